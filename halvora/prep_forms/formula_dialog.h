#pragma once
// The formula builder: the function catalogue with its search and help, one
// grid row per parameter of the chosen function, the call added to the
// formula, live tests of the call and of the formula on one row, and the
// editor of the user's own functions (UDFs).
//
// The class is spread over three files: formula_dialog.cpp (construction and
// the catalogue), formula_params.cpp (the parameter side and the live tests)
// and formula_udf_editor.cpp (the UDF editor).
//
// Made through HLVDialog::create<FormulaDialog>(parent, runtime_context, df).
// After an accepted run the caller reads ui->newColumnNameLineEdit,
// get_formula_text() and arr_used_udf.
#include <QList>
#include <QSizePolicy>
#include <QStringList>
#include <memory>
#include <optional>
#include <tuple>

#include "common_widgets/hlv_dialog.h"
#include "halvoracore/base/core_def.h"
#include "halvoracore/worksheet/dataprep.h"
#include "halvoracore/pybridge/df_handle.h"
#include "shared/number_format_util.h"

class HLVCodeTextEdit;
class HLVHighlighter;
class LiveEvaluator;
class QComboBox;
class QHBoxLayout;
class QLabel;
class QTreeWidgetItem;
class Ui_FormulaDialog;
struct LiveOutcome;

class FormulaDialog : public HLVDialog {
    Q_OBJECT
public:
    static inline const QString SELECT_OR_TYPE = QStringLiteral("Select column or type a value");
    static inline const QString SELECT_OR_TYPE_OPTIONAL = QStringLiteral("Select column or type a value (optional)");
    // How long typing must pause before a live test runs.
    static constexpr int LIVE_TEST_QUIET_MS = 150;

    ~FormulaDialog() override;

    std::unique_ptr<Ui_FormulaDialog> ui;
    halvoracore::DataFrameHandle df;
    // Shared with the live tests' worker threads.
    std::shared_ptr<halvoracore::DataPrepC> dpc;
    QList<QLabel*> arr_param_label;
    QList<QSizePolicy> arr_param_label_size_policy;
    QList<QComboBox*> arr_param_combo;
    QList<QLabel*> arr_param_test_label;
    std::optional<halvoracore::HLVFunction> current_hlv_function;
    // The code of each UDF the formula calls, one entry per call.
    QStringList arr_used_udf;
    NumberFormatUtil hlv_number_format_util;
    int fn_param_grid_last_processed_param_id = -1;
    int fn_param_grid_total_dynamic_param_shown = 0;
    QStringList arr_column;
    qint64 row_count = 0;
    bool new_column_name_edited_by_user = false;
    QSizePolicy h_pref_v_fixed_size_policy;
    HLVCodeTextEdit* udf_code_text_edit = nullptr;
    QHBoxLayout* code_box_layout = nullptr;
    bool edit_udf_mode = false;

    QTreeWidgetItem* cat_math_tree_item = nullptr;
    QTreeWidgetItem* cat_text_tree_item = nullptr;
    QTreeWidgetItem* cat_statistics_tree_item = nullptr;
    QTreeWidgetItem* cat_datetime_tree_item = nullptr;
    QTreeWidgetItem* cat_logic_tree_item = nullptr;
    QTreeWidgetItem* cat_udf_tree_item = nullptr;
    // The formula box's highlighter of the latest catalogue.
    HLVHighlighter* highlighter = nullptr;
    QComboBox* last_added_non_dynamic_param_combo = nullptr;
    QLabel* last_added_non_dynamic_test_label = nullptr;

    // The formula box's text, trimmed, line feeds removed.
    QString get_formula_text() const;

    // The details text of a catalogue entry: description, return type and
    // one line per parameter.
    static QString get_function_details(const halvoracore::HLVFunction& hlv_function);

    // The display text of a cell or an evaluated value.
    QString get_val_formatted(const QVariant& value) const;

    // Whether a live test or a UDF run is working right now.
    bool is_busy() const;

protected:
    friend class HLVDialog;
    FormulaDialog(QWidget* parent, RuntimeContext* runtime_context, const halvoracore::DataFrameHandle& df);

    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // catalogue side
    void on_function_tree_item_selection_changed_();
    void on_formula_help_();
    void populate_function_tree_();
    std::pair<int, int> find_closest_match_in_function_tree_(const QString& search_text);
    void on_search_text_changed_();
    void on_new_column_name_edited_();
    void on_add_function_();
    void on_cancel_();
    void on_ok_();
    void add_used_udf_to_list_(const QString& formula_text);

    // UDF editor (formula_udf_editor.cpp)
    void setup_udf_editor_();
    void toggle_udf_editing_mode_(bool udf_components_visible);
    void on_add_udf_();
    void on_edit_udf_();
    void on_delete_udf_();
    void on_ignore_udf_();
    void on_run_udf_();
    void on_register_or_update_udf_();
    void save_checked_udf_(const QString& code);
    void highlight_error_(const QString& udf_code, const QString& err_details);
    void set_udf_running_(bool running, const QString& what);

    // parameter side (formula_params.cpp)
    void populate_add_function_grid_();
    void add_param_to_function_grid_();
    void add_function_grid_bottom_widgets_();
    void on_test_function_checkbox_clicked_();
    void on_test_formula_checkbox_clicked_();
    QString check_df_param_type_(const QString& param_name, const QString& dtype, const QString& expected_type);
    QString check_typed_param_type_(const QString& param_name, const QString& typed_text,
                                    const QString& expected_type);
    void handle_param_combo_(QComboBox* param_combo_box, const QString& text = QString());
    void on_prev_row_for_test_func_clicked_();
    void on_next_row_for_test_func_clicked_();
    void on_prev_row_for_test_formula_clicked_();
    void on_next_row_for_test_formula_clicked_();
    void on_test_function_row_no_edited_();
    void on_test_formula_row_no_edited_();
    void on_final_formula_text_changed_();
    std::tuple<QString, bool, QString> build_function_(bool use_test_values = true);
    void test_function_();
    void test_formula_();
    // The row of a row field when it names one of the frame's rows.
    std::optional<qint64> test_row_(const QString& text) const;
    // The formatted cell, "" for a row outside the frame.
    QString cell_formatted_(qint64 row, const QString& col_name) const;

    QStringList column_dtypes_;
    QString edited_udf_name_;
    LiveEvaluator* function_eval_ = nullptr;
    LiveEvaluator* formula_eval_ = nullptr;
    LiveEvaluator* udf_eval_ = nullptr;
};
