/*
 * Builds a chart description from a form, one layer at a time. The constructor fills the combo
 * boxes and connects the signals; from then on the chosen graph type and the advanced checkbox
 * decide which fields are visible. Adding a layer turns the form into name and value pairs at the
 * end of arr_layer, and the visible list is then rebuilt from arr_layer, which is the state behind
 * it. Adding and listing depend on the same pair order and the same short type codes, so change
 * both sides together.
 */
#include "prep_forms/graph_dialog.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFrame>
#include <QItemSelectionModel>
#include <QLabel>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStyledItemDelegate>

#include "runtime_context/context_services.h"
#include "halvoracore/base/err.h"
#include "shared/app_def.h"
#include "ui_graphdialog.h"

using namespace halvoracore;

namespace {

// Layer texts grow with their extra features: each wraps within the list's
// width instead of being cut at its edge.
class WrappingDelegate : public QStyledItemDelegate {
public:
    // The view is also the QObject parent, so it deletes the delegate and view_ stays valid for as
    // long as the delegate lives.
    explicit WrappingDelegate(QListView* view) : QStyledItemDelegate(view), view_(view) {}
    // Asks the style for the item's size with wrapping switched on and the width pinned to the
    // viewport, so a long text yields a taller row instead of a wider one.
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        QStyleOptionViewItem o(option);
        initStyleOption(&o, index);
        o.features |= QStyleOptionViewItem::WrapText;
        o.rect.setWidth(view_->viewport()->width());
        // A QRect of zero height counts as invalid, and Qt's common style wraps text only within a
        // valid rectangle, so one pixel is enough to keep the wrapping.
        if (o.rect.height() <= 0) o.rect.setHeight(1);
        const QStyle* style = view_->style();
        return style->sizeFromContents(QStyle::CT_ItemViewItem, &o, QSize(), view_);
    }

private:
    QListView* view_;
};

// A field showing its first entry's text has no column.
QString chosen(const QComboBox* combo) {
    // The null string is the "nothing chosen" answer that add_layer tests for. It depends on the
    // placeholder being entry 0 of the combo box.
    return combo->currentText() == combo->itemText(0) ? QString() : combo->currentText();
}

// Selects the first entry whose text matches exactly. A name that is not listed leaves the current
// choice alone, so a stale preselection falls back to the placeholder.
void select_named(QComboBox* combo, const QString& name) {
    const int at = combo->findText(name, Qt::MatchExactly);
    if (at >= 0) combo->setCurrentIndex(at);
}

}  // namespace

GraphDialog::GraphDialog(QWidget* parent, RuntimeContext* runtime_context, const QString& parent_tab_name,
                         const QStringList& arr_column, const QStringList& arr_type,
                         const QStringList& arr_selected_columns)
    : HLVDialog(parent, runtime_context), ui(std::make_unique<Ui_GraphDialog>()) {
    ui->setupUi(this);
    // OK with no layer listed takes the form as the layer; when the form is
    // refused, the dialog stays open with everything the user chose.
    // (uic connects by signature, so the accept is let go that way).
    disconnect(ui->buttonBox, SIGNAL(accepted()), this, SLOT(accept()));
    // Takes the place of the direct accept removed above; on_ok_ calls accept() itself once there
    // is a layer.
    connect(ui->buttonBox, &QDialogButtonBox::accepted, this, guard([this] { on_ok_(); }));
    setWindowTitle(QStringLiteral("Ad-hoc graph for %1").arg(parent_tab_name));
    this->arr_column = arr_column;
    this->arr_type = arr_type;
    this->arr_selected_columns = arr_selected_columns;
    ui->addNewGraphFrame->hide();
    ui->applyPushButton->hide();
    connect(ui->graphTypeComboBox, qOverload<int>(&QComboBox::currentIndexChanged), this,
            guard([this](int) { update_widget_visibility_(); }));
    connect(ui->deleteLayerPushButton, &QPushButton::clicked, this, guard([this](bool) { on_delete_layer_(); }));
    ui->additionalFeaturesTextEdit->setPlaceholderText(
        QStringLiteral("feature=value\n...\nClick Tip for more info"));
    // Sized by lines, so the advanced face stays inside the main window.
    const int line = ui->additionalFeaturesTextEdit->fontMetrics().lineSpacing();
    // Room for five lines plus 12 pixels: with a line spacing of 16 that is 5 * 16 + 12 = 92.
    ui->additionalFeaturesTextEdit->setFixedHeight(5 * line + 12);
    QListWidget* layers = ui->layersListWidget;
    layers->setWordWrap(true);
    layers->setTextElideMode(Qt::ElideNone);
    // Adjust lays the rows out again when the list is resized, so WrappingDelegate measures them
    // against the new viewport width.
    layers->setResizeMode(QListView::Adjust);
    layers->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    layers->setItemDelegate(new WrappingDelegate(layers));
    // With a line spacing of 16 the list may be between 6 * 16 + 8 = 104 and 12 * 16 = 192 pixels
    // high; beyond that it scrolls vertically.
    layers->setMinimumSize(36 * fontMetrics().averageCharWidth(), 6 * line + 8);
    layers->setMaximumHeight(12 * line);
    connect(ui->displayAdvancedOptions, &QCheckBox::clicked, this,
            guard([this](bool) { update_widget_visibility_(); }));
    SELECT_COLUMN = QStringLiteral("Select column");
    SELECT_COLUMN_OPTIONAL = QStringLiteral("Select column (optional)");
    // The placeholder has to go in first: chosen() reads entry 0 as "no column", and add_layer
    // resets the fields by selecting index 0.
    for (QComboBox* c : {ui->xAxisComboBox, ui->yAxisComboBox}) {
        c->addItem(SELECT_COLUMN);
        c->addItems(arr_column);
    }
    for (QComboBox* c : {ui->sizeComboBox, ui->colorComboBox}) {
        c->addItem(SELECT_COLUMN_OPTIONAL);
        c->addItems(arr_column);
    }
    QComboBox* fields[] = {ui->xAxisComboBox, ui->yAxisComboBox, ui->sizeComboBox, ui->colorComboBox};
    // Preselected columns are matched by position: X, Y, size, color. Two names fill X and Y and
    // leave the other two on their placeholders; names past the fourth are ignored.
    for (int i = 0; i < 4 && i < arr_selected_columns.size(); ++i) select_named(fields[i], arr_selected_columns[i]);
    ui->updateLayerPushButton->hide();
    connect(ui->addLayerPushButton, &QPushButton::clicked, this, guard([this](bool) { add_layer(); }));
    // The entry text doubles as the key that update_widget_visibility_ and add_layer compare with,
    // so a new type needs a branch in both, and its code needs one in update_layers_list_.
    ui->graphTypeComboBox->addItem(icons->graph_plot_icon(), AppDef::GRAPH_PLOT);
    ui->graphTypeComboBox->addItem(icons->graph_bar_icon(), AppDef::GRAPH_BAR);
    ui->graphTypeComboBox->addItem(icons->graph_barh_icon(), AppDef::GRAPH_BARH);
    ui->graphTypeComboBox->addItem(icons->graph_hist_icon(), AppDef::GRAPH_HIST);
    ui->graphTypeComboBox->addItem(icons->graph_scatter_icon(), AppDef::GRAPH_SCATTER);
    update_widget_visibility_();
    update_layers_list_();
    // Connected only after the preselection above, which would otherwise wipe arr_selected_columns
    // at once. Any later change of a field, including the reset after adding a layer, empties it.
    // The this-> is needed because the constructor's parameter hides the member.
    for (QComboBox* c : fields)
        connect(c, qOverload<int>(&QComboBox::currentIndexChanged), this,
                guard([this](int) { this->arr_selected_columns = QStringList(); }));
}

// Defined here because unique_ptr needs the complete Ui_GraphDialog to delete it, and the header
// only forward-declares that class.
GraphDialog::~GraphDialog() = default;

// Derives every visibility from the current type and checkbox, so it can run at any time and in
// any order. A histogram shows X alone, the plot and bar types add Y, and a scatter adds size and
// color too. Hiding a field does not clear it; add_layer therefore reads Y, size and color only
// for the types that use them.
void GraphDialog::update_widget_visibility_() {
    const bool advanced = ui->displayAdvancedOptions->isChecked();
    const QString kind = ui->graphTypeComboBox->currentText();
    bool y = false, size = false, color = false;
    if (kind == AppDef::GRAPH_PLOT || kind == AppDef::GRAPH_BAR || kind == AppDef::GRAPH_BARH) y = true;
    if (kind == AppDef::GRAPH_SCATTER) y = size = color = true;
    ui->yAxisLabel->setVisible(y);
    ui->yAxisComboBox->setVisible(y);
    ui->sizeLabel->setVisible(size);
    ui->sizeComboBox->setVisible(size);
    ui->colorLabel->setVisible(color);
    ui->colorComboBox->setVisible(color);
    // The casts give the braced list a single element type, which the range-for needs to deduce
    // it.
    for (QWidget* w : {static_cast<QWidget*>(ui->resampleFrame), static_cast<QWidget*>(ui->additionalFeaturesLabel),
                       static_cast<QWidget*>(ui->additionalFeaturesTextEdit),
                       static_cast<QWidget*>(ui->advancedAddLayerButtonsFrame),
                       static_cast<QWidget*>(ui->deleteLayerPushButton), static_cast<QWidget*>(ui->layersLabel),
                       static_cast<QWidget*>(ui->layersListWidget), static_cast<QWidget*>(ui->titleFrame)})
        w->setVisible(advanced);
    adjustSize();
}

// add_layer returns nothing, so a list that is still empty afterwards is the sign that the form
// was refused. When layers are already listed, the form's present content is not added.
void GraphDialog::on_ok_() {
    if (arr_layer.isEmpty()) add_layer();
    if (!arr_layer.isEmpty()) accept();
}

// Collects everything in a local layer and appends it only at the end, so a refusal at any check
// leaves both arr_layer and the form as they were.
void GraphDialog::add_layer() {
    const QString kind = ui->graphTypeComboBox->currentText();
    const QString x = chosen(ui->xAxisComboBox);
    if (x.isNull()) {
        msg_box.error(QStringLiteral("Please select a column for X Axis."), QString(), QString(), true);
        return;
    }
    QString size, color, code;
    bool needs_y = true;
    // Maps the displayed type to the short code stored in the layer. update_layers_list_
    // recognizes these same codes and throws on any other.
    if (kind == AppDef::GRAPH_HIST) {
        code = QStringLiteral("hist");
        needs_y = false;
    } else if (kind == AppDef::GRAPH_PLOT) {
        code = QStringLiteral("plot");
    } else if (kind == AppDef::GRAPH_BAR) {
        code = QStringLiteral("bar");
    } else if (kind == AppDef::GRAPH_BARH) {
        code = QStringLiteral("barh");
    } else if (kind == AppDef::GRAPH_SCATTER) {
        code = QStringLiteral("scatter");
        size = chosen(ui->sizeComboBox);
        color = chosen(ui->colorComboBox);
    } else {
        throw ValueError(QStringLiteral("Unknown graph type: %1").arg(kind));
    }
    // Pair order matters: update_layers_list_ finds type, x, y, s and c by index, not by name.
    GraphLayer layer{{QStringLiteral("type"), code}, {QStringLiteral("x"), x}};
    QString y;
    if (needs_y) {
        y = chosen(ui->yAxisComboBox);
        if (y.isNull()) {
            msg_box.error(QStringLiteral("Please select a column for Y Axis."), QString(), QString(), true);
            return;
        }
    }
    if (!y.isEmpty()) layer.append({QStringLiteral("y"), y});
    // A scatter stores s and c even when they are empty, so its extra features start at index 5 in
    // every case. With X a, Y b and nothing else chosen, the layer is type=scatter, x=a, y=b, s=
    // and c=.
    if (!size.isEmpty()) layer.append({QStringLiteral("s"), size});
    else if (kind == AppDef::GRAPH_SCATTER) layer.append({QStringLiteral("s"), QString("")});
    if (!color.isEmpty()) layer.append({QStringLiteral("c"), color});
    else if (kind == AppDef::GRAPH_SCATTER) layer.append({QStringLiteral("c"), QString("")});

    QString features = ui->additionalFeaturesTextEdit->toPlainText();
    if (!features.isEmpty()) {
        // Quotes are dropped throughout the text, so color='red' is stored as the pair color and
        // red.
        features.remove(QLatin1Char('"'));
        features.remove(QLatin1Char('\''));
        for (const QString& line : features.split(QLatin1Char('\n'))) {
            if (line.isEmpty()) continue;
            // Exactly one equals sign is required: alpha=0.5 gives two parts and passes, while
            // alpha gives one and a=b=c gives three, and both are refused. Spaces are kept as
            // typed, so a line of blanks is not skipped but refused.
            const QStringList parts = line.split(QLatin1Char('='));
            if (parts.size() != 2) {
                msg_box.error(QStringLiteral("Please use feature_name=some_value format\nfor the below feature.\n") +
                                  line,
                              QString(), QString(), true);
                return;
            }
            layer.append({parts[0], parts[1]});
        }
    }
    arr_layer.append(layer);
    update_layers_list_();
    // Clears the fields for the next layer but keeps the graph type, so several layers of one kind
    // can be added in a row.
    ui->xAxisComboBox->setCurrentIndex(0);
    ui->yAxisComboBox->setCurrentIndex(0);
    ui->sizeComboBox->setCurrentIndex(0);
    ui->colorComboBox->setCurrentIndex(0);
    ui->additionalFeaturesTextEdit->clear();
}

// Rebuilds every row from arr_layer, so row i always shows arr_layer[i]; on_delete_layer_ relies
// on that.
void GraphDialog::update_layers_list_() {
    ui->layersListWidget->clear();
    for (const GraphLayer& layer : arr_layer) {
        // Yields a null string past the end, so a layer with fewer pairs than its type expects is
        // still listed, with blanks.
        auto value = [&layer](int i) { return i < layer.size() ? layer[i].second : QString(); };
        const QString code = value(0);
        QString text;
        QIcon icon;
        // Index of the first extra feature: 3 after type, x and y, 2 for a histogram, which has no
        // y, and 5 for a scatter, which also has s and c.
        int extra_from = 3;
        if (code == QLatin1String("hist")) {
            text = QStringLiteral("Histogram (X: %1").arg(value(1));
            icon = icons->graph_hist_icon();
            extra_from = 2;
        } else if (code == QLatin1String("plot")) {
            text = QStringLiteral("Plot (X: ") + value(1) + QStringLiteral(", Y: ") + value(2);
            icon = icons->graph_plot_icon();
        } else if (code == QLatin1String("bar")) {
            text = QStringLiteral("Bar (X: ") + value(1) + QStringLiteral(", Y: ") + value(2);
            icon = icons->graph_bar_icon();
        } else if (code == QLatin1String("barh")) {
            text = QStringLiteral("Horizontal Bar (X: ") + value(1) + QStringLiteral(", Y: ") + value(2);
            icon = icons->graph_barh_icon();
        } else if (code == QLatin1String("scatter")) {
            const QString s = value(3).isEmpty() ? QStringLiteral("None") : value(3);
            const QString c = value(4).isEmpty() ? QStringLiteral("None") : value(4);
            text = QStringLiteral("Scatter Plot (X: ") + value(1) + QStringLiteral(", Y: ") + value(2) +
                   QStringLiteral(", Size: ") + s + QStringLiteral(", Color: ") + c;
            icon = icons->graph_scatter_icon();
            extra_from = 5;
        } else {
            throw ValueError(QStringLiteral("Unknown chart type %1").arg(code));
        }
        // A plot of a and b with the feature alpha=0.5 ends up as "Plot (X: a, Y: b, alpha: 0.5)".
        for (int i = extra_from; i < layer.size(); ++i)
            text += QStringLiteral(", ") + layer[i].first + QStringLiteral(": ") + layer[i].second;
        text += QLatin1Char(')');
        // The list widget takes ownership of the item, and the clear() at the next rebuild deletes
        // it.
        ui->layersListWidget->addItem(new QListWidgetItem(icon, text));
    }
}

void GraphDialog::on_delete_layer_() {
    // With no current row the index is invalid and its row is -1, which the check below turns into
    // a message.
    const int row = ui->layersListWidget->selectionModel()->currentIndex().row();
    if (row < 0) {
        msg_box.error(QStringLiteral("Please select a layer to delete."), QString(), QString(), true);
        return;
    }
    // The row number can be used directly on arr_layer because both share one order; the rebuild
    // afterwards brings them back in step.
    arr_layer.removeAt(row);
    ui->layersListWidget->clearSelection();
    update_layers_list_();
}
