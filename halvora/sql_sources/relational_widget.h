#pragma once
// The connection form of a database kind, generated from the fields that its
// configuration declares: one labelled line per shown field, the destination
// table of a save, and the connection test button.
#include <QList>
#include <QPointer>
#include <QWidget>
#include <memory>

namespace halvoracore {
class RelationalConnConf;
}

class QFormLayout;
class QLabel;
class QLineEdit;
class QPushButton;
class QVBoxLayout;

class RelationalWidgetBase {
public:
    // Builds the form's widgets, children of holder, and its layout
    // relational_vertical_layout, from the configuration's declared fields.
    void setupUi(QWidget* holder, const std::shared_ptr<halvoracore::RelationalConnConf>& conn_conf);

    QVBoxLayout* relational_vertical_layout = nullptr;
    QFormLayout* fields_form_layout = nullptr;
    // One per shown field, in declaration order; property "field_name".
    QList<QLineEdit*> dynamic_field_line_edits;
    QList<QLabel*> dynamic_field_labels;
    QLabel* target_table_label = nullptr;
    QLineEdit* target_table_line_edit = nullptr;
    QPushButton* test_connection_button = nullptr;
};

class RelationalWidget : public QWidget {
    Q_OBJECT
public:
    RelationalWidget(QWidget* parent, std::shared_ptr<halvoracore::RelationalConnConf> conn_conf);

    std::shared_ptr<halvoracore::RelationalConnConf> conn_conf;
    std::unique_ptr<RelationalWidgetBase> ui;
};
