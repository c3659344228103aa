#include "sql_sources/relational_widget.h"

#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include <halvoracore/sources/api_base.h>

using namespace halvoracore;

void RelationalWidgetBase::setupUi(QWidget* holder, const std::shared_ptr<RelationalConnConf>& conn_conf) {
    // Not installed on the holder: the connection section takes the layout
    // over, and Qt moves no layout from one widget to another.
    relational_vertical_layout = new QVBoxLayout();
    relational_vertical_layout->setObjectName(QStringLiteral("relational_vertical_layout"));
    fields_form_layout = new QFormLayout();
    fields_form_layout->setObjectName(QStringLiteral("fields_form_layout"));
    relational_vertical_layout->addLayout(fields_form_layout);
    for (const ConnConfField& field : conn_conf->fields()) {
        const std::optional<UIMap> ui_map = field.ui_map();
        if (!ui_map || !ui_map->auto_display) continue;
        const QString visible = ui_map->visible_name.isEmpty() ? field.name : ui_map->visible_name;
        auto* label = new QLabel(visible + (ui_map->is_required ? QStringLiteral(" *") : QString()), holder);
        label->setObjectName(field.name + "_label");
        auto* edit = new QLineEdit(holder);
        edit->setObjectName(field.name + "_line_edit");
        edit->setProperty("field_name", field.name);
        const QString value = conn_conf->value(field.name);
        edit->setText(value.isEmpty() ? ui_map->default_value : value);
        if (!ui_map->tip.isEmpty()) {
            edit->setToolTip(ui_map->tip);
            edit->setPlaceholderText(ui_map->tip);
        }
        if (ui_map->is_password) edit->setEchoMode(QLineEdit::Password);
        fields_form_layout->addRow(label, edit);
        dynamic_field_labels << label;
        dynamic_field_line_edits << edit;
    }
    target_table_label = new QLabel(QStringLiteral("Destination table"), holder);
    target_table_label->setObjectName(QStringLiteral("target_table_label"));
    target_table_line_edit = new QLineEdit(holder);
    target_table_line_edit->setObjectName(QStringLiteral("target_table_line_edit"));
    fields_form_layout->addRow(target_table_label, target_table_line_edit);
    test_connection_button = new QPushButton(QStringLiteral("Test Connection"), holder);
    test_connection_button->setObjectName(QStringLiteral("test_connection_button"));
    relational_vertical_layout->addWidget(test_connection_button, 0, Qt::AlignLeft);
}

RelationalWidget::RelationalWidget(QWidget* parent, std::shared_ptr<RelationalConnConf> conn_conf)
    : QWidget(parent), conn_conf(std::move(conn_conf)), ui(std::make_unique<RelationalWidgetBase>()) {
    ui->setupUi(this, this->conn_conf);
    // Only the record of the form: its fields live in the section.
    hide();
}
