#pragma once
// The connection form of a database kind, generated from the fields that its
// configuration declares: one labelled line per shown field, then the
// destination table of a save, the save-for-later row, a hidden connection
// name and the connection test button.
#include <QList>
#include <QWidget>
#include <memory>

namespace halvoracore {
class RelationalConnConf;
}

class QCheckBox;
class QGridLayout;
class QLabel;
class QLineEdit;
class QPushButton;
class QSpacerItem;
class QVBoxLayout;

class RelationalWidgetBase {
public:
    static constexpr int MAX_WIDTH_FOR_LINE_EDITS = 500;

    // Builds the form on widget_base (its layout becomes
    // relational_vertical_layout) from the configuration's declared fields.
    void setupUi(QWidget* widget_base, const std::shared_ptr<halvoracore::RelationalConnConf>& conn_conf);

    QVBoxLayout* relational_vertical_layout = nullptr;
    QGridLayout* fields_grid_layout = nullptr;
    // One per shown field, in declaration order; each edit carries the
    // property "field_name".
    QList<QLabel*> dynamic_field_labels;
    QList<QLineEdit*> dynamic_field_line_edits;
    int grid_row_index = 0;
    QLabel* target_table_label = nullptr;
    QLineEdit* target_table_line_edit = nullptr;
    QSpacerItem* vertical_fixed_spacer = nullptr;
    QLabel* save_for_future_use_label = nullptr;
    QCheckBox* save_for_future_use_check_box = nullptr;
    QSpacerItem* horizontal_spacer = nullptr;
    QLabel* connection_name_label = nullptr;
    QLineEdit* connection_name_line_edit = nullptr;
    QPushButton* test_connection_button = nullptr;
};

class RelationalWidget : public QWidget {
    Q_OBJECT
public:
    RelationalWidget(QWidget* parent, std::shared_ptr<halvoracore::RelationalConnConf> conn_conf);

    std::shared_ptr<halvoracore::RelationalConnConf> conn_conf;
    std::unique_ptr<RelationalWidgetBase> ui;
};
