/*
 * Drives the sort, quick pivot and graph dialogs through their widgets and compares the fields a
 * caller would read afterwards. Each dialog is built with its column names and the current
 * selection, is never run modally, and is changed by setting combos and clicking buttons. Where a
 * refusal is possible, a message box recorder is created before the dialog, so the tests can count
 * the boxes and read their texts. The graph dialogs also need the global icons loaded before they
 * are built.
 */
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFrame>
#include <QLabel>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <memory>

#include "glyph_store/glyph_store.h"
#include "prep_forms/graph_dialog.h"
#include "prep_forms/quick_pivot_dialog.h"
#include "prep_forms/sort_dialog.h"
#include "test_support.h"
#include "ui_graphdialog.h"
#include "ui_quickpivotdialog.h"
#include "ui_sortdialog.h"

using halvora_test::MsgBoxRecording;

namespace {
// Seven letters are more than the five sort rows and more than the six pivot combos that come
// before the value, so a selection can overflow both dialogs.
const QStringList kColumns{"a", "b", "c", "d", "e", "f", "g", "n1", "n2"};
}

TEST(SortDialog, RowsPrefilledFromTheSelectionAndReadBackInRowOrder) {
    struct Row {
        QStringList selected;
        std::function<void(Ui_SortDialog&)> change;
        // Empty means that OK must be refused; the loop then checks the refusal instead of the
        // directions.
        QStringList columns;
        QList<bool> asc;
    };
    // An unset combo in the middle leaves no gap: a, b, c with the second combo cleared reads back
    // as a, c with two directions. Of seven selected columns only the first five find a row, so f
    // and g are dropped.
    const Row rows[] = {
        {{}, {}, {}, {}},
        {{"a", "b", "c"}, {}, {"a", "b", "c"}, {true, true, true}},
        {{"a", "b", "c"}, [](Ui_SortDialog& ui) { ui.sortOrderComboBox_2->setCurrentText("Sort Z to A"); },
         {"a", "b", "c"}, {true, false, true}},
        {{"a", "b", "c"}, [](Ui_SortDialog& ui) { ui.columnComboBox_2->setCurrentIndex(0); }, {"a", "c"},
         {true, true}},
        {{}, [](Ui_SortDialog& ui) { ui.sortOrderComboBox_1->setCurrentText("Sort Z to A"); }, {}, {}},
        {{"a"}, [](Ui_SortDialog& ui) {
             // The same column may be chosen twice. Both entries are kept, giving a, a with
             // directions true, false.
             ui.columnComboBox_2->setCurrentText("a");
             ui.sortOrderComboBox_2->setCurrentText("Sort Z to A");
         }, {"a", "a"}, {true, false}},
        {{"a", "b", "c", "d", "e", "f", "g"}, {}, {"a", "b", "c", "d", "e"}, {true, true, true, true, true}},
    };
    for (const Row& r : rows) {
        // A new recorder for each row lets the box count start from zero.
        MsgBoxRecording rec;
        std::unique_ptr<SortDialog> d(HLVDialog::create<SortDialog>(nullptr, nullptr, kColumns, r.selected));
        // The field holds five directions from the start, one for each sort row. An accepted OK
        // leaves one for each chosen column.
        EXPECT_EQ(d->arr_asc, QList<bool>({true, true, true, true, true}));
        EXPECT_EQ(d->ui->columnComboBox_5->itemText(0), "Select column");
        // The extra entry is the placeholder at index 0, which is why setting that index clears a
        // row.
        EXPECT_EQ(d->ui->columnComboBox_5->count(), kColumns.size() + 1);
        if (r.change) r.change(*d->ui);
        d->show();
        d->ui->buttonBox->button(QDialogButtonBox::Ok)->click();
        // Both refused rows start with nothing selected, so for them this expects an empty list.
        EXPECT_EQ(d->arr_selected_col_name, r.columns.isEmpty() ? r.selected : r.columns)
            << r.selected.join(",").toStdString();
        if (r.columns.isEmpty()) {
            // No column: refused in the dialog, which stays open as the user left it.
            EXPECT_TRUE(d->isVisible());
            // Rejected is also the result of a dialog that has not finished yet, so it takes the
            // visibility check as well to show that the dialog is still open.
            EXPECT_EQ(d->result(), QDialog::Rejected);
            ASSERT_EQ(rec.boxes().size(), 1);
            EXPECT_EQ(rec.boxes()[0]["msg"].toString(), "Please select a column to sort by.");
            EXPECT_TRUE(rec.boxes()[0]["user_error"].toBool());
            // The fifth row set its first order to Z to A; a refused OK must not carry that into
            // the field.
            EXPECT_EQ(d->arr_asc, QList<bool>({true, true, true, true, true}));
            // The refused dialog can still be completed. Choosing only the third combo also shows
            // that the rows before it may stay empty.
            d->ui->columnComboBox_3->setCurrentText("b");
            d->ui->buttonBox->button(QDialogButtonBox::Ok)->click();
            EXPECT_EQ(d->arr_selected_col_name, QStringList{"b"});
        } else {
            EXPECT_TRUE(rec.boxes().isEmpty());
            EXPECT_EQ(d->arr_asc, r.asc);
        }
        EXPECT_EQ(d->result(), QDialog::Accepted);
        EXPECT_FALSE(d->isVisible());
    }
}

// With several columns selected, the last one is meant for the value combo and the others fill the
// levels and then the label. If the last is not numeric it is placed nowhere: a, b fills only the
// first level with a. A single column goes to the first level even when it is numeric.
TEST(QuickPivotDialog, SelectionFillsLevelsLabelAndValue) {
    const QStringList numeric{"n1", "n2"};
    struct Row {
        QStringList selected;
        QStringList want;  // L1..L5, label, value; "" keeps the placeholder
    };
    const Row rows[] = {
        {{}, {"", "", "", "", "", "", ""}},
        {{"n1"}, {"n1", "", "", "", "", "", ""}},
        {{"a", "n1"}, {"a", "", "", "", "", "", "n1"}},
        {{"a", "b"}, {"a", "", "", "", "", "", ""}},
        {{"a", "b", "n2"}, {"a", "b", "", "", "", "", "n2"}},
        {{"a", "b", "c", "d", "e", "f", "n1"}, {"a", "b", "c", "d", "e", "f", "n1"}},
        {{"a", "b", "c", "d", "e", "f", "g", "b", "n2"}, {"a", "b", "c", "d", "e", "f", "n2"}},
    };
    for (const Row& r : rows) {
        std::unique_ptr<QuickPivotDialog> d(
            HLVDialog::create<QuickPivotDialog>(nullptr, nullptr, kColumns, numeric, r.selected));
        Ui_QuickPivotDialog& ui = *d->ui;
        // The order must match that of the wanted texts, since the two are compared by index.
        QComboBox* combos[] = {ui.groupByL1ComboBox, ui.groupByL2ComboBox, ui.groupByL3ComboBox,
                               ui.groupByL4ComboBox, ui.groupByL5ComboBox, ui.columnLabelComboBox,
                               ui.summaryColumnComboBox};
        for (int i = 0; i < 7; ++i) {
            const QString text = combos[i]->currentText();
            if (r.want[i].isEmpty())
                EXPECT_TRUE(text.toLower().startsWith("select")) << i << " " << r.selected.join(",").toStdString();
            else
                EXPECT_EQ(text, r.want[i]) << i;
        }
        // Two numeric columns and the placeholder; the other columns are not offered as a value.
        EXPECT_EQ(ui.summaryColumnComboBox->count(), 3);
        // every method is one the pivot job knows by its beginning
        for (int i = 0; i < ui.summaryMethodComboBox->count(); ++i) {
            const QString m = ui.summaryMethodComboBox->itemText(i).toLower();
            // Only the beginning has to match, so the text after the method's name may change
            // freely.
            bool known = false;
            for (const char* p : {"average", "sum", "median", "min", "max", "std", "var", "prod"})
                known = known || m.startsWith(p);
            EXPECT_TRUE(known) << m.toStdString();
        }
    }
}

namespace {
// Names and dtypes are paired by position. The dialog is returned without being shown, so tests on
// it ask isHidden(), which works before show(), and not isVisible().
std::unique_ptr<GraphDialog> graph(const QStringList& selected = {}) {
    icons_glbl.reset_icons();  // the main window does this before any dialog
    return std::unique_ptr<GraphDialog>(HLVDialog::create<GraphDialog>(
        nullptr, nullptr, "sales", QStringList{"age", "income", "city", "size"},
        QStringList{"int64", "float64", "object", "int64"}, selected));
}
}  // namespace

TEST(GraphDialog, OpensOnPlotWithTheSelectionPreselected) {
    // Selected names are taken by position: x, y, size, color. The unknown third name leaves the
    // size unset without moving city up, and the fifth name has no combo to go to.
    auto d = graph({"age", "income", "nope", "city", "size"});
    Ui_GraphDialog& ui = *d->ui;
    EXPECT_EQ(d->windowTitle(), "Ad-hoc graph for sales");
    EXPECT_EQ(ui.graphTypeComboBox->currentText(), "Plot");
    EXPECT_EQ(ui.graphTypeComboBox->count(), 5);
    EXPECT_EQ(ui.xAxisComboBox->currentText(), "age");
    EXPECT_EQ(ui.yAxisComboBox->currentText(), "income");
    EXPECT_EQ(ui.sizeComboBox->currentText(), "Select column (optional)");  // "nope" is no column
    EXPECT_EQ(ui.colorComboBox->currentText(), "city");
    EXPECT_EQ(d->arr_selected_columns.size(), 5);  // pre-selection keeps it
    EXPECT_TRUE(ui.sizeComboBox->isHidden());
    EXPECT_FALSE(ui.yAxisComboBox->isHidden());
    EXPECT_TRUE(ui.layersListWidget->isHidden());
    EXPECT_TRUE(ui.updateLayerPushButton->isHidden());
    ui.xAxisComboBox->setCurrentText("city");
    // Changing a combo by hand empties the list that the preselection had kept.
    EXPECT_TRUE(d->arr_selected_columns.isEmpty());

    struct Row {
        const char* kind;
        bool y, size;
    };
    // One dialog goes through all three kinds, so the scatter row also proves that the y axis
    // comes back after the histogram hid it.
    for (const Row& r : {Row{"Histogram", false, false}, Row{"Scatter Plot", true, true}, Row{"Bar", true, false}}) {
        ui.graphTypeComboBox->setCurrentText(r.kind);
        EXPECT_EQ(!ui.yAxisComboBox->isHidden(), r.y) << r.kind;
        EXPECT_EQ(!ui.sizeComboBox->isHidden(), r.size) << r.kind;
        EXPECT_EQ(!ui.colorLabel->isHidden(), r.size) << r.kind;
    }
    ui.displayAdvancedOptions->click();
    EXPECT_FALSE(ui.layersListWidget->isHidden());
    EXPECT_FALSE(ui.titleFrame->isHidden());
}

TEST(GraphDialog, LayersAreAddedListedAndDeleted) {
    MsgBoxRecording rec;
    auto d = graph();
    Ui_GraphDialog& ui = *d->ui;
    ui.graphTypeComboBox->setCurrentText("Scatter Plot");
    ui.xAxisComboBox->setCurrentText("age");
    ui.yAxisComboBox->setCurrentText("income");
    ui.colorComboBox->setCurrentText("city");
    // The empty line between the features is skipped, and the quotes around 0.5 are removed.
    ui.additionalFeaturesTextEdit->setPlainText("alpha='0.5'\n\nzorder=2");
    d->add_layer();
    ASSERT_EQ(d->arr_layer.size(), 1);
    // A layer is an ordered list of pairs, so the order counts in the comparison. The unset size
    // stays in it as an empty text, which the list row shows as None.
    const GraphLayer want{{"type", "scatter"}, {"x", "age"}, {"y", "income"}, {"s", ""}, {"c", "city"},
                          {"alpha", "0.5"},    {"zorder", "2"}};
    EXPECT_EQ(d->arr_layer[0], want);
    EXPECT_EQ(ui.layersListWidget->item(0)->text(),
              "Scatter Plot (X: age, Y: income, Size: None, Color: city, alpha: 0.5, zorder: 2)");
    // Adding a layer resets the column combos and the features, so the next layer must fill them
    // again.
    EXPECT_EQ(ui.xAxisComboBox->currentText(), "Select column");
    EXPECT_EQ(ui.colorComboBox->currentText(), "Select column (optional)");
    EXPECT_TRUE(ui.additionalFeaturesTextEdit->toPlainText().isEmpty());

    ui.graphTypeComboBox->setCurrentText("Histogram");
    ui.xAxisComboBox->setCurrentText("age");
    ui.yAxisComboBox->setCurrentText("income");  // hidden: not read
    d->add_layer();
    ASSERT_EQ(d->arr_layer.size(), 2);
    // A histogram layer has no keys for y, size or color at all, not even empty ones.
    EXPECT_EQ(d->arr_layer[1], GraphLayer({{"type", "hist"}, {"x", "age"}}));
    EXPECT_EQ(ui.layersListWidget->item(1)->text(), "Histogram (X: age)");

    struct Bad {
        const char* kind;
        const char* x;
        const char* y;
        const char* features;
        QString msg;
    };
    // The first case has both a missing x and a bad feature, yet only the x message appears, so
    // the axes are checked first. A feature line must split into exactly two parts at the equals
    // sign: a=1=2 gives three. A line of spaces is refused, unlike an empty one.
    const Bad bad[] = {
        {"Plot", "Select column", "income", "a==b", "Please select a column for X Axis."},
        {"Bar", "age", "Select column", "", "Please select a column for Y Axis."},
        {"Plot", "age", "income", "a=1=2", "Please use feature_name=some_value format\nfor the below feature.\na=1=2"},
        {"Plot", "age", "income", "   ", "Please use feature_name=some_value format\nfor the below feature.\n   "},
    };
    for (const Bad& b : bad) {
        rec.clear();
        ui.graphTypeComboBox->setCurrentText(b.kind);
        ui.xAxisComboBox->setCurrentText(b.x);
        ui.yAxisComboBox->setCurrentText(b.y);
        ui.additionalFeaturesTextEdit->setPlainText(b.features);
        d->add_layer();
        EXPECT_EQ(d->arr_layer.size(), 2) << b.msg.toStdString();
        ASSERT_EQ(rec.boxes().size(), 1);
        EXPECT_EQ(rec.boxes()[0]["msg"].toString(), b.msg);
    }

    rec.clear();
    // Two layers are listed, but adding them made neither current, so there is nothing to delete
    // yet.
    ui.deleteLayerPushButton->click();
    ASSERT_EQ(rec.boxes().size(), 1);
    EXPECT_EQ(rec.boxes()[0]["msg"].toString(), "Please select a layer to delete.");
    ui.layersListWidget->setCurrentRow(0);
    ui.deleteLayerPushButton->click();
    ASSERT_EQ(d->arr_layer.size(), 1);
    // The scatter layer was removed and the histogram moved up to index 0, in step with the list.
    EXPECT_EQ(d->arr_layer[0][0].second, "hist");
    rec.clear();
    ui.deleteLayerPushButton->click();  // nothing current after a delete
    EXPECT_EQ(rec.boxes().size(), 1);
}

// A refused OK keeps the dialog open with everything the user chose; an OK
// with a valid form and no listed layer takes the form as the layer.
TEST(GraphDialog, OkTakesTheFormOrSaysWhatIsMissingAndStaysOpen) {
    MsgBoxRecording rec;
    auto d = graph();
    Ui_GraphDialog& ui = *d->ui;
    d->show();
    ui.displayAdvancedOptions->click();
    ui.graphTypeComboBox->setCurrentText("Scatter Plot");
    // The x axis is left at its placeholder on purpose; it is the only thing missing.
    ui.yAxisComboBox->setCurrentText("income");
    ui.colorComboBox->setCurrentText("city");
    ui.titleLineEdit->setText("Income by age");
    ui.additionalFeaturesTextEdit->setPlainText("alpha=0.5");
    QPushButton* ok = ui.buttonBox->button(QDialogButtonBox::Ok);
    ok->click();
    ASSERT_EQ(rec.boxes().size(), 1);
    EXPECT_EQ(rec.boxes()[0]["msg"].toString(), "Please select a column for X Axis.");
    EXPECT_TRUE(d->isVisible());
    EXPECT_EQ(d->result(), QDialog::Rejected);
    EXPECT_TRUE(d->arr_layer.isEmpty());
    EXPECT_EQ(ui.graphTypeComboBox->currentText(), "Scatter Plot");
    EXPECT_EQ(ui.yAxisComboBox->currentText(), "income");
    EXPECT_EQ(ui.colorComboBox->currentText(), "city");
    EXPECT_EQ(ui.titleLineEdit->text(), "Income by age");
    EXPECT_EQ(ui.additionalFeaturesTextEdit->toPlainText(), "alpha=0.5");
    EXPECT_TRUE(ui.displayAdvancedOptions->isChecked());

    ui.xAxisComboBox->setCurrentText("age");
    ok->click();
    // The one box is still that of the first click, so the accepted OK raised none.
    EXPECT_EQ(rec.boxes().size(), 1);
    EXPECT_EQ(d->result(), QDialog::Accepted);
    ASSERT_EQ(d->arr_layer.size(), 1);
    EXPECT_EQ(d->arr_layer[0].value(0).second, "scatter");
    // Extra features follow the fixed keys, so the only one is the last pair.
    EXPECT_EQ(d->arr_layer[0].last(), qMakePair(QString("alpha"), QString("0.5")));
    EXPECT_EQ(ui.titleLineEdit->text(), "Income by age");

    // Layers already listed are the chart: OK adds nothing of the form.
    auto e = graph();
    e->show();
    e->ui->displayAdvancedOptions->click();
    e->ui->xAxisComboBox->setCurrentText("age");
    e->ui->graphTypeComboBox->setCurrentText("Histogram");
    e->add_layer();
    // The x axis is filled again, so a layer wrongly taken from the form would show in the count.
    e->ui->xAxisComboBox->setCurrentText("size");
    e->ui->buttonBox->button(QDialogButtonBox::Ok)->click();
    EXPECT_EQ(e->result(), QDialog::Accepted);
    EXPECT_EQ(e->arr_layer.size(), 1);
}

// The advanced face with long layers fits inside the main window's default
// size, every control on it, and each layer's text is shown whole.
TEST(GraphDialog, AdvancedFaceFitsAndShowsWholeLayerTexts) {
    MsgBoxRecording rec;
    icons_glbl.reset_icons();
    QWidget main_window;
    main_window.resize(1400, 800);
    // Declared after its parent window, the dialog is destroyed first and removes itself from the
    // parent, which therefore does not delete it a second time.
    std::unique_ptr<GraphDialog> d(HLVDialog::create<GraphDialog>(
        &main_window, nullptr, "sales", QStringList{"age_of_the_customer_in_years", "yearly_income_in_dollars", "city", "size"},
        QStringList{"int64", "float64", "object", "int64"}, QStringList{}));
    Ui_GraphDialog& ui = *d->ui;
    d->show();
    ui.displayAdvancedOptions->click();
    // Five extras, none and one give rows of different heights. Every combo is set again in each
    // round because adding a layer clears the form.
    for (const char* features : {"alpha=0.5\nzorder=2\nmarker=o\nlinewidth=3\nedgecolor=black", "", "rwidth=0.8"}) {
        ui.graphTypeComboBox->setCurrentText("Scatter Plot");
        ui.xAxisComboBox->setCurrentText("age_of_the_customer_in_years");
        ui.yAxisComboBox->setCurrentText("yearly_income_in_dollars");
        ui.sizeComboBox->setCurrentText("size");
        ui.colorComboBox->setCurrentText("city");
        ui.additionalFeaturesTextEdit->setPlainText(features);
        d->add_layer();
    }
    ASSERT_EQ(d->arr_layer.size(), 3);
    // Pending layout work must be done before the sizes are measured.
    QCoreApplication::processEvents();
    EXPECT_LE(d->frameGeometry().width(), 1400);
    EXPECT_LE(d->frameGeometry().height(), 800 - 40);  // room for a title bar
    for (QWidget* w : d->findChildren<QWidget*>()) {
        // Skips hidden widgets and those whose parent is neither the dialog nor a frame, such as
        // the inner parts of a combo box.
        if (!w->isVisible() || (w->parentWidget() != d.get() && !qobject_cast<QFrame*>(w->parentWidget()))) continue;
        // A widget's own position is relative to its parent, so it is mapped to the dialog before
        // the comparison.
        const QRect r(w->mapTo(d.get(), QPoint(0, 0)), w->size());
        EXPECT_TRUE(d->rect().contains(r)) << w->objectName().toStdString();
    }
    QListWidget* list = ui.layersListWidget;
    const int width = list->viewport()->width();
    for (int i = 0; i < list->count(); ++i) {
        const QRect shown = list->visualItemRect(list->item(i));
        // Wrapping the text 40 pixels narrower than the viewport asks for at least the height the
        // full width would need. The huge rectangle height keeps the measured text from being
        // limited.
        const QRect text = list->fontMetrics().boundingRect(QRect(0, 0, width - 40, 100000), Qt::TextWordWrap,
                                                            list->item(i)->text());
        EXPECT_LE(shown.right(), width) << i;
        EXPECT_GE(shown.height(), text.height()) << i << " " << list->item(i)->text().toStdString();
    }
    // The layer with five extras must take more than two text lines, which proves that the row
    // really wraps.
    EXPECT_GT(list->visualItemRect(list->item(0)).height(), list->fontMetrics().height() * 2);
}
