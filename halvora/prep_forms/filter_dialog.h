#pragma once
// Builds a filter text one condition at a time (column, condition, value) or
// lets the user type it. Every value goes in as the column's dtype needs it:
// texts quoted and escaped, numbers checked, missing values as BLANK.
#include <QStringList>
#include <QVariant>
#include <memory>
#include <optional>

#include "common_widgets/hlv_dialog.h"
#include "prep_forms/filter_values.h"

class HLVHighlighter;
class Ui_FilterDialog;

class FilterDialog : public HLVDialog {
    Q_OBJECT
public:
    static inline const QString SELECT_COLUMN = QStringLiteral("Select column");

    ~FilterDialog() override;

    std::unique_ptr<Ui_FilterDialog> ui;
    filter_values::UniqueValueProvider unique_value_provider;
    QStringList arr_column;
    QStringList arr_type;
    QString selected_column;
    QString selected_column_type;
    // No value: no cell was clicked. An invalid QVariant: the clicked cell
    // holds a missing value.
    std::optional<QVariant> selected_cell_value;
    HLVHighlighter* highlighter = nullptr;

    void _on_ok();

protected:
    friend class HLVDialog;
    FilterDialog(QWidget* parent, RuntimeContext* runtime_context,
                 filter_values::UniqueValueProvider unique_value_provider, const QString& selected_column,
                 std::optional<QVariant> cell_value, const QStringList& column_list,
                 const QStringList& col_type_list);

private:
    void on_tip_button_();
    void on_column_name_changed_();
    void on_filter_condition_changed_();
    void on_pick_value_();
    void on_add_();
    // The value text of the row, written for the column's dtype; a null text
    // after telling the user what is wrong.
    QString value_for_text_(const QString& raw, const QString& op);
    void set_condition_(const QString& prefix);

    // What the last pick of several values wrote; only that text counts as
    // a list, anything typed is one value.
    QString picked_list_text_;
};
