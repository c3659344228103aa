/*
 * Builds a connection form at run time from the fields that a configuration declares.
 * RelationalWidget keeps the configuration and passes itself to setupUi, which fills a grid with
 * the shown fields first and a fixed block of rows after them. grid_row_index carries the next
 * free row through the build, so the order of the statements is the order of the rows. Each
 * generated edit carries its field's name as a property, which lets other code find an edit
 * without knowing its row.
 */
#include "sql_sources/relational_widget.h"

#include <QCheckBox>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMetaObject>
#include <QPushButton>
#include <QSpacerItem>
#include <QVBoxLayout>

#include <halvoracore/sources/api_base.h>

using namespace halvoracore;

namespace {

// Each widget keeps its own height-for-width flag.
void apply_policy(QWidget* w, QSizePolicy policy) {
    // setSizePolicy replaces the whole policy, so the widget's own flag is copied in first. The
    // policy is passed by value, which keeps this change out of the object shared by the next
    // widgets.
    policy.setHeightForWidth(w->sizePolicy().hasHeightForWidth());
    w->setSizePolicy(policy);
}

}  // namespace

// A QWidget accepts a single layout, so widget_base must come without one and this runs once per
// widget.
void RelationalWidgetBase::setupUi(QWidget* widget_base, const std::shared_ptr<RelationalConnConf>& conn_conf) {
    if (widget_base->objectName().isEmpty()) widget_base->setObjectName(QStringLiteral("RelationalWidgetBase"));
    relational_vertical_layout = new QVBoxLayout(widget_base);
    relational_vertical_layout->setObjectName(QStringLiteral("relational_vertical_layout"));
    relational_vertical_layout->setContentsMargins(20, 10, 5, 5);
    fields_grid_layout = new QGridLayout();
    fields_grid_layout->setObjectName(QStringLiteral("fields_grid_layout"));

    QSizePolicy fixed_size_policy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    fixed_size_policy.setHorizontalStretch(0);
    fixed_size_policy.setVerticalStretch(0);
    QSizePolicy horizontal_expanding_size_policy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    horizontal_expanding_size_policy.setHorizontalStretch(1);
    horizontal_expanding_size_policy.setVerticalStretch(0);

    // The two lists are filled in step, so one index names the label and the edit of the same
    // field.
    dynamic_field_labels.clear();
    dynamic_field_line_edits.clear();
    grid_row_index = 0;
    for (const ConnConfField& field : conn_conf->fields()) {
        const std::optional<UIMap> ui_map = field.ui_map();
        // A skipped field takes no grid row and no list slot, so the index counts shown fields. If
        // the second and fourth of five fields are skipped, rows 0, 1 and 2 hold the first, third
        // and fifth.
        if (!ui_map || !ui_map->auto_display) continue;
        const QString k = QString::number(grid_row_index);
        auto* label = new QLabel(widget_base);
        label->setObjectName("dynamic_field_label_" + k);
        label->setText(ui_map->visible_name +
                       (ui_map->is_required ? QStringLiteral(" : ") : QStringLiteral(" (Optional): ")));
        apply_policy(label, fixed_size_policy);
        fields_grid_layout->addWidget(label, grid_row_index, 0, 1, 1, Qt::AlignLeft);
        dynamic_field_labels << label;

        auto* edit = new QLineEdit(widget_base);
        edit->setObjectName("dynamic_field_line_edit_" + k);
        edit->setMaximumSize(MAX_WIDTH_FOR_LINE_EDITS, 1000);
        edit->setProperty("field_name", field.name);
        // A default value wins over the tip: with both given, the edit starts with the default as
        // its text and gets no placeholder.
        if (!ui_map->default_value.isEmpty())
            edit->setText(ui_map->default_value);
        else if (!ui_map->tip.isEmpty())
            edit->setPlaceholderText(ui_map->tip);
        // This masks the display alone; text() still returns the real password.
        if (ui_map->is_password) edit->setEchoMode(QLineEdit::Password);
        apply_policy(edit, horizontal_expanding_size_policy);
        fields_grid_layout->addWidget(edit, grid_row_index, 1, 1, 1);
        dynamic_field_line_edits << edit;
        ++grid_row_index;
    }

    target_table_label = new QLabel(widget_base);
    target_table_label->setObjectName(QStringLiteral("target_table_label"));
    target_table_label->setText(QStringLiteral("Destination Table Name : "));
    fields_grid_layout->addWidget(target_table_label, grid_row_index, 0, 1, 1, Qt::AlignLeft);
    target_table_line_edit = new QLineEdit(widget_base);
    target_table_line_edit->setObjectName(QStringLiteral("target_table_line_edit"));
    target_table_line_edit->setMaximumSize(MAX_WIDTH_FOR_LINE_EDITS, 1000);
    fields_grid_layout->addWidget(target_table_line_edit, grid_row_index, 1, 1, 1);
    // Keeps the row and the label column open while the row is hidden.
    vertical_fixed_spacer = new QSpacerItem(10, 10, QSizePolicy::Fixed, QSizePolicy::Fixed);
    // The spacer goes into the cell that the label already occupies, which QGridLayout allows.
    fields_grid_layout->addItem(vertical_fixed_spacer, grid_row_index, 0, 1, 1);
    ++grid_row_index;

    save_for_future_use_label = new QLabel(widget_base);
    save_for_future_use_label->setObjectName(QStringLiteral("save_for_future_use_label"));
    apply_policy(save_for_future_use_label, fixed_size_policy);
    save_for_future_use_label->setText(QStringLiteral("Save for Future Use: "));
    fields_grid_layout->addWidget(save_for_future_use_label, grid_row_index, 0, 1, 1);
    save_for_future_use_check_box = new QCheckBox(widget_base);
    save_for_future_use_check_box->setObjectName(QStringLiteral("save_for_future_use_check_box"));
    save_for_future_use_check_box->setText(QString());
    fields_grid_layout->addWidget(save_for_future_use_check_box, grid_row_index, 1, 1, 1);
    // Nothing else is placed in column 2, so this spacer alone makes that column take up spare
    // width.
    horizontal_spacer = new QSpacerItem(1, 1, QSizePolicy::Expanding, QSizePolicy::Minimum);
    fields_grid_layout->addItem(horizontal_spacer, grid_row_index, 2, 1, 1);
    ++grid_row_index;

    connection_name_label = new QLabel(widget_base);
    connection_name_label->setObjectName(QStringLiteral("connection_name_label"));
    apply_policy(connection_name_label, fixed_size_policy);
    connection_name_label->setText(QStringLiteral("Connection Name:"));
    fields_grid_layout->addWidget(connection_name_label, grid_row_index, 0, 1, 1);
    // Hidden explicitly, so showing the form does not bring the row up; label and edit each need
    // their own show().
    connection_name_label->hide();
    connection_name_line_edit = new QLineEdit(widget_base);
    connection_name_line_edit->setObjectName(QStringLiteral("connection_name_line_edit"));
    connection_name_line_edit->setMaximumSize(MAX_WIDTH_FOR_LINE_EDITS, 1000);
    fields_grid_layout->addWidget(connection_name_line_edit, grid_row_index, 1, 1, 1);
    connection_name_line_edit->hide();
    ++grid_row_index;

    test_connection_button = new QPushButton(widget_base);
    test_connection_button->setObjectName(QStringLiteral("test_connection_button"));
    test_connection_button->setText(QStringLiteral("Test connection"));
    // The index is not advanced after the button, so it ends on the button's row: three shown
    // fields leave it at 6.
    fields_grid_layout->addWidget(test_connection_button, grid_row_index, 0, 1, 1);

    relational_vertical_layout->addLayout(fields_grid_layout);
    // Matches slots to children by object name, so it has to follow the creation and naming of the
    // children.
    QMetaObject::connectSlotsByName(widget_base);
}

RelationalWidget::RelationalWidget(QWidget* parent, std::shared_ptr<RelationalConnConf> conn_conf)
    : QWidget(parent), conn_conf(std::move(conn_conf)), ui(std::make_unique<RelationalWidgetBase>()) {
    // Plain conn_conf would name the constructor's parameter, which has been moved from and is
    // null by now.
    ui->setupUi(this, this->conn_conf);
}
