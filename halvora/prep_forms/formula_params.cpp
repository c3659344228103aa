// The formula dialog's parameter side: one grid row per parameter, the type
// hints of each choice, the call text, and the live tests of the call and of
// the whole formula on one row.
#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QTextEdit>

#include "halvoracore/base/err.h"
#include "halvoracore/base/log_manager.h"
#include "halvoracore/pybridge/py.h"
#include "halvoracore/pybridge/pyconv.h"
#include "prep_forms/formula_assembly.h"
#include "prep_forms/formula_dialog.h"
#include "prep_forms/formula_live_eval.h"
#include "shared/app_def.h"
#include "ui_formuladialog.h"

using namespace halvoracore;

namespace {

const char* const kParamName = "Param_Name";
const char* const kParamType = "Param_Type";
const char* const kDynamicParamName = "Dynamic_Param_Name";

// The display text of a value from pandas; the caller holds the GIL.
QString formatted_py(py::handle v, const NumberFormatUtil& fmt) {
    py::object isnull = py::module_::import("pandas").attr("isnull")(v);
    // isnull gives an array for a list-like value, which has a length and so counts as not null; a
    // scalar such as None or NaN gives a true value and shows as empty text.
    if (!py::hasattr(isnull, "__len__") && PyObject_IsTrue(isnull.ptr()) == 1) return QString();
    // The type's name picks the format: numpy.float64 contains float. The match is loose, and the
    // type of a pandas Interval contains int too, but int() then raises and the value falls
    // through to its plain text; an integer beyond 64 bits gets there by the cast_error.
    const QString type_text = to_qstring(py::str(py::type::of(v)));
    try {
        if (type_text.contains(QLatin1String("float")))
            return fmt.format_float(py::float_(py::reinterpret_borrow<py::object>(v)).cast<double>());
        if (type_text.contains(QLatin1String("int")))
            return fmt.format_int(py::int_(py::reinterpret_borrow<py::object>(v)).cast<qint64>());
    } catch (const py::error_already_set&) {
        // a value that only looks like a number shows as its text
    } catch (const py::cast_error&) {
    }
    return to_qstring(py::str(v));
}

bool is_prompt(const QString& text) {
    return text == FormulaDialog::SELECT_OR_TYPE || text == FormulaDialog::SELECT_OR_TYPE_OPTIONAL;
}

}  // namespace

QString FormulaDialog::get_val_formatted(const QVariant& value) const {
    if (!value.isValid()) return QString();
    Gil gil;
    return formatted_py(variant_to_py(value), hlv_number_format_util);
}

QString FormulaDialog::cell_formatted_(qint64 row, const QString& col_name) const {
    const int col = arr_column.indexOf(col_name);
    // Checked by hand because iloc also takes negative positions: -1 would read the last row
    // instead of failing. A name that is not a column gives col -1 and empty text as well.
    if (row < 0 || row >= row_count || col < 0) return QString();
    Gil gil;
    py::object frame = py::reinterpret_borrow<py::object>(py::handle(df.ptr()));
    py::object cell = frame.attr("iloc")[py::make_tuple(py::int_(row), py::int_(col))];
    return formatted_py(cell, hlv_number_format_util);
}

std::optional<qint64> FormulaDialog::test_row_(const QString& text) const {
    qint64 row = 0;
    // With five rows, 0 to 4 pass and 5 gives nullopt; callers read nullopt as no row to test and
    // show a hint instead.
    if (!formula_assembly::read_whole_number(text, &row) || row < 0 || row >= row_count) return std::nullopt;
    return row;
}

// --- the grid ---------------------------------------------------------------------

void FormulaDialog::populate_add_function_grid_() {
    // Rebuilds the grid for current_hlv_function, which must be set. The old rows are hidden and
    // taken out of the layout first, walking the label, combo and test label lists by one index,
    // so those three must stay equal in length.
    try {
        for (int k = 0; k < arr_param_label.size(); ++k) {
            QWidget* widgets[] = {arr_param_label.at(k), arr_param_combo.at(k), arr_param_test_label.at(k)};
            for (QWidget* w : widgets) w->hide();
            for (QWidget* w : widgets) ui->addFunctionGridLayout->removeWidget(w);
        }
    } catch (...) {
        logger->error("Could not clear dynamic combos", true);
    }
    arr_param_label.clear();
    arr_param_label_size_policy.clear();
    arr_param_combo.clear();
    arr_param_test_label.clear();
    // an outcome still coming belongs to the function shown before
    function_eval_->cancel();
    ui->testFunctionResultLabel->setText(QStringLiteral(" "));
    ui->testFormulaResultLabel->setText(QStringLiteral(" "));
    // Both counters feed the index and row arithmetic of add_param_to_function_grid_, so they go
    // back to their start before the first row is added; -1 means no parameter placed, which puts
    // the bottom widgets of a function without parameters in row 2.
    fn_param_grid_total_dynamic_param_shown = 0;
    fn_param_grid_last_processed_param_id = -1;
    ui->addFunctionGroupBox->setTitle(current_hlv_function->name);
    ui->functionDescriptionLabel->setText(get_function_details(*current_hlv_function));
    ui->addFunctionGridLayout->addWidget(ui->functionDescriptionLabel, 0, 0, 1, -1);
    const int n = current_hlv_function->arr_param.size();
    for (int i = 0; i < n; ++i) {
        // Set before the call, since add_param_to_function_grid_ takes its parameter from this
        // field and not from an argument.
        fn_param_grid_last_processed_param_id = i;
        add_param_to_function_grid_();
    }
    add_function_grid_bottom_widgets_();
}

void FormulaDialog::add_param_to_function_grid_() {
    // Parameter rows start at 2, below the description in row 0. With one plain parameter and then
    // a starred one, the rows are 2 and 3; when the starred one is asked for again, the index is
    // still 1 and one is already shown, so the new row is 2 + 1 + 1 = 4.
    const int current_row = 2 + fn_param_grid_last_processed_param_id + fn_param_grid_total_dynamic_param_shown;
    // The place the new widgets take in the three lists, which at(k) reads back at the end. It
    // matches the list length only while a starred parameter is the last of arr_param: a parameter
    // after it would add the starred count and skip a place.
    const int k = fn_param_grid_last_processed_param_id + fn_param_grid_total_dynamic_param_shown;
    const QStringList& entry = current_hlv_function->arr_param.at(fn_param_grid_last_processed_param_id);
    const QString raw_name = entry.value(0);
    QString param_name = raw_name;
    const QString param_data_type = entry.value(1);
    const QString param_description = entry.value(2);

    // A leading star marks a parameter that repeats: *args shows as args 1, and the next row as
    // args 2. The number keeps the names distinct, which handle_param_combo_ relies on to find the
    // matching test label.
    const bool is_dynamic_param = param_name.startsWith(QLatin1Char('*'));
    if (is_dynamic_param) {
        param_name.remove(QLatin1Char('*'));
        param_name += QLatin1Char(' ') + QString::number(fn_param_grid_total_dynamic_param_shown + 1);
        ++fn_param_grid_total_dynamic_param_shown;
    }
    // A leading exclamation mark means required: !price is shown as price and gets the prompt that
    // build_function_ treats as missing. Tested after the star has gone, so the two marks can be
    // combined as *!.
    const bool is_optional_param = !param_name.startsWith(QLatin1Char('!'));
    if (!is_optional_param) param_name.remove(QLatin1Char('!'));
    const QString tool_tip = param_description + QStringLiteral(" (") + param_data_type + QLatin1Char(')');
    const QString suffix = QString::number(k);

    auto* label = new QLabel(ui->addFunctionGroupBox);
    label->setObjectName(QStringLiteral("param_label_") + suffix);
    QSizePolicy label_policy(QSizePolicy::Minimum, QSizePolicy::Fixed);
    label_policy.setHorizontalStretch(0);
    label_policy.setVerticalStretch(0);
    label_policy.setHeightForWidth(label->sizePolicy().hasHeightForWidth());
    arr_param_label_size_policy << label_policy;
    label->setSizePolicy(label_policy);
    label->setAlignment(Qt::AlignRight | Qt::AlignTrailing | Qt::AlignVCenter);
    label->setText(param_name + QStringLiteral(" :"));
    label->setToolTip(tool_tip);
    label->setToolTipDuration(5000);
    arr_param_label << label;

    auto* combo = new QComboBox(ui->addFunctionGroupBox);
    combo->setObjectName(QStringLiteral("param_combo_") + suffix);
    combo->setMaximumSize(700, 16777215);
    fix_dark_mode(combo);
    QSizePolicy combo_policy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    combo_policy.setHorizontalStretch(0);
    combo_policy.setVerticalStretch(0);
    combo_policy.setHeightForWidth(combo->sizePolicy().hasHeightForWidth());
    combo->setSizePolicy(combo_policy);
    combo->setEditable(true);
    combo->setToolTip(tool_tip);
    combo->setToolTipDuration(5000);
    const QString prompt = is_optional_param ? SELECT_OR_TYPE_OPTIONAL : SELECT_OR_TYPE;
    combo->addItem(prompt);
    combo->addItems(arr_column);
    combo->setCurrentText(prompt);
    combo->setProperty(kParamName, param_name);
    // Connected after the items and the prompt are set, so filling the combo does not set off type
    // checks and tests.
    connect(combo, &QComboBox::currentTextChanged, this,
            guard([this, combo](const QString& new_text) { handle_param_combo_(combo, new_text); }));
    arr_param_combo << combo;
    last_added_non_dynamic_param_combo = combo;

    auto* test_label = new QLabel(ui->addFunctionGroupBox);
    test_label->setObjectName(QStringLiteral("param_test_label_") + suffix);
    h_pref_v_fixed_size_policy.setHeightForWidth(test_label->sizePolicy().hasHeightForWidth());
    test_label->setSizePolicy(h_pref_v_fixed_size_policy);
    test_label->setVisible(ui->testFunctionCheckBox->isChecked());
    test_label->setProperty(kParamName, param_name);
    last_added_non_dynamic_test_label = test_label;

    combo->setProperty(kParamType, param_data_type);
    const QString dynamic_name = is_dynamic_param ? raw_name : QString();
    combo->setProperty(kDynamicParamName, dynamic_name);
    test_label->setProperty(kDynamicParamName, dynamic_name);
    arr_param_test_label << test_label;

    ui->addFunctionGridLayout->addWidget(arr_param_label.at(k), current_row, 0, 1, 1);
    ui->addFunctionGridLayout->addWidget(arr_param_combo.at(k), current_row, 1, 1, 1);
    ui->addFunctionGridLayout->addWidget(arr_param_test_label.at(k), current_row, 2, 1, 1);
}

void FormulaDialog::add_function_grid_bottom_widgets_() {
    // One row more than the parameters need when a starred one is shown: parameters in rows 2 and
    // 3 with the last starred give 3 + 1 + 1 = 5, and row 4 is free for the next argument. Without
    // a starred one the buttons follow directly. Adding a widget again moves it, so this may be
    // called after each new row.
    const int current_row = 3 + fn_param_grid_last_processed_param_id + fn_param_grid_total_dynamic_param_shown;
    ui->addFunctionGridLayout->addWidget(ui->addFunctionButtonFrame, current_row, 1, 1, 1);
    ui->addFunctionGridLayout->addWidget(ui->testFunctionButtonsFrame, current_row, 2, 1, 1);
    ui->addFunctionGridLayout->addWidget(ui->testFunctionResultLabel, current_row + 1, 2, 1, 1);
}

// --- one parameter's choice --------------------------------------------------------

void FormulaDialog::handle_param_combo_(QComboBox* param_combo_box, const QString& given_text) {
    // Runs on each change of a combo: shows the value the parameter would take on the test row,
    // warns about its type, adds a further row for a starred parameter when needed, and last asks
    // for a test of the call. What the parameter is comes from the properties set on the combo.
    const QString param_name = param_combo_box->property(kParamName).toString();
    const QString param_type = param_combo_box->property(kParamType).toString();
    const QString dynamic_param_name = param_combo_box->property(kDynamicParamName).toString();
    const QString text = given_text.isEmpty() ? param_combo_box->currentText() : given_text;
    const bool combo_has_value = !text.isEmpty() && !is_prompt(text);
    QString val_to_use;
    if (combo_has_value) {
        QString type_err;
        const int col = arr_column.indexOf(text);
        if (col >= 0) {
            qint64 row_no = 0;
            if (!formula_assembly::read_whole_number(ui->testFunctionUsingRowLineEdit->text(), &row_no)) {
                row_no = 0;
                ui->testFunctionUsingRowLineEdit->setText(QStringLiteral("0"));
            }
            // a row outside the frame has no value to show
            val_to_use = cell_formatted_(row_no, text);
            type_err = check_df_param_type_(param_name, column_dtypes_.value(col), param_type);
        } else {
            val_to_use = text;
            type_err = check_typed_param_type_(param_name, text, param_type);
        }
        if (!type_err.isEmpty()) {
            ui->paramErrorLabel->setText(type_err);
            ui->paramErrorLabel->show();
        } else {
            ui->paramErrorLabel->hide();
        }
    }
    for (QLabel* label : arr_param_test_label) {
        if (label->property(kParamName).toString() == param_name) {
            label->setText(val_to_use);
            break;
        }
    }
    if (!dynamic_param_name.isEmpty()) {
        // Place of the newest starred row: with the starred parameter at index 1 and two rows
        // shown, 1 + 2 - 1 = 2. Another row comes only when that one is filled, so changing an
        // earlier argument adds none while an empty row waits. value() gives null for an index out
        // of range.
        const int newest = fn_param_grid_last_processed_param_id + fn_param_grid_total_dynamic_param_shown - 1;
        QComboBox* last_dynamic_param_combo_box = arr_param_combo.value(newest);
        if (last_dynamic_param_combo_box) {
            const QString newest_text = last_dynamic_param_combo_box->currentText();
            if (!newest_text.isEmpty() && !is_prompt(newest_text)) {
                add_param_to_function_grid_();
                add_function_grid_bottom_widgets_();
            }
        }
    }
    test_function_();
}

QString FormulaDialog::check_df_param_type_(const QString& param_name, const QString& dtype,
                                            const QString& expected_type) {
    try {
        return formula_assembly::check_dtype(param_name, dtype, expected_type);
    } catch (...) {
        logger->error("Can't verify dataframe type", true);
        return QString();
    }
}

QString FormulaDialog::check_typed_param_type_(const QString& param_name, const QString& typed_text,
                                               const QString& expected_type) {
    // Compares what Python would make of the typed text with the type hint, trying number, then
    // true or false, then date, then plain text. Nothing typed, a hint of Any or a failed check
    // gives no warning.
    if (typed_text.isEmpty()) return QString();
    if (expected_type.contains(QLatin1String("Any"))) return QString();
    QStringList accepted;
    QString provided;
    try {
        Gil gil;
        py::module_ builtins = py::module_::import("builtins");
        const py::str text = to_py(typed_text);
        // Tries a Python constructor on the text. A ValueError means the text is not of that kind;
        // any other error leaves the whole check through the outer catch.
        auto reads = [&](const char* kind, py::object* out) {
            try {
                *out = builtins.attr(kind)(text);
                return true;
            } catch (const py::error_already_set& e) {
                if (!e.matches(PyExc_ValueError)) throw;
                return false;
            }
        };
        py::object float_num, int_num;
        if (reads("float", &float_num)) {
            // 5 reads as both float and int with equal values and counts as Integer, which a
            // Decimal parameter takes too. 5.0 is refused by int() and counts as Decimal, as does
            // 9007199254740993, whose float reading is rounded and no longer equals the int.
            const bool is_integer = reads("int", &int_num) && int_num.equal(float_num);
            if (is_integer) {
                accepted = QStringList{"Integer", "Decimal"};
                provided = QStringLiteral("Integer");
            } else {
                accepted = QStringList{"Decimal"};
                provided = QStringLiteral("Decimal");
            }
        } else if (typed_text.toLower() == QLatin1String("true") || typed_text.toLower() == QLatin1String("false")) {
            accepted = QStringList{"Boolean", "Text"};
            provided = QStringLiteral("Boolean");
        } else {
            bool is_date = true;
            try {
                py::module_::import("dateutil.parser").attr("parse")(text);
            } catch (const py::error_already_set& e) {
                // dateutil rejects what is no date with ValueError or OverflowError
                if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_OverflowError)) throw;
                is_date = false;
            }
            if (is_date) {
                // The date parser is lenient and takes a bare word such as May, so Text is
                // accepted beside DateTime.
                accepted = QStringList{"DateTime", "Text"};
                provided = QStringLiteral("Date Time");
            } else {
                accepted = QStringList{"Text"};
                provided = QStringLiteral("Text");
            }
        }
    } catch (...) {
        logger->error("Can't verify entered value type", true);
        return QString();
    }
    for (const QString& word : accepted)
        if (expected_type.contains(word)) return QString();
    return formula_assembly::type_warning(param_name, expected_type, provided);
}

// --- the call text ----------------------------------------------------------------

std::tuple<QString, bool, QString> FormulaDialog::build_function_(bool use_test_values) {
    Q_UNUSED(use_test_values);
    // The three parts returned are the call text, a flag that turns false when a required
    // parameter still shows its prompt, and a proposed name joined from the function and its
    // values. No function picked gives empty texts and false.
    if (!current_hlv_function) return {QString(), false, QString()};
    QString proposal = current_hlv_function->name;
    proposal.remove(QLatin1String("UDF_"));
    QString args;
    bool all_given = true;
    for (QComboBox* combo : arr_param_combo) {
        const QString v = combo->currentText();
        const bool missing = v == SELECT_OR_TYPE;
        // An optional parameter at its prompt, or an emptied field, is left out of both the call
        // and the name.
        if (!missing && (v.isEmpty() || v == SELECT_OR_TYPE_OPTIONAL)) continue;
        if (!args.isEmpty()) args += QLatin1String(", ");
        if (missing) {
            // A placeholder keeps its place in the call, so the text shows what is still to be
            // filled in.
            args += formula_assembly::missing_param(combo->property(kParamName).toString());
            all_given = false;
        } else {
            proposal += QLatin1Char('_') + formula_assembly::name_piece(v);
            args += formula_assembly::written_value(v, arr_column);
        }
    }
    return {current_hlv_function->name + QLatin1Char('(') + args + QLatin1Char(')'), all_given, proposal};
}

// --- live tests ---------------------------------------------------------------------

void FormulaDialog::on_test_function_checkbox_clicked_() {
    // isHidden() tells the frame's own setting, whereas isVisible() would also be false while a
    // parent is hidden. The frame decides here but test_function_ looks at the check box, so the
    // two must start in step: unchecked and hidden.
    const bool was_hidden = ui->testFunctionDetailsFrame->isHidden();
    ui->testFunctionDetailsFrame->setVisible(was_hidden);
    ui->testFunctionResultLabel->setVisible(was_hidden);
    for (QLabel* label : arr_param_test_label) label->setVisible(was_hidden);
    if (was_hidden) {
        ui->testFunctionCheckBox->setText(QStringLiteral("Test using row #"));
        test_function_();
    } else {
        ui->testFunctionCheckBox->setText(QStringLiteral("Test"));
        function_eval_->cancel();
    }
}

void FormulaDialog::on_test_formula_checkbox_clicked_() {
    const bool was_hidden = ui->testFormulaFrame->isHidden();
    ui->testFormulaFrame->setVisible(was_hidden);
    ui->testFormulaResultLabel->setText(QStringLiteral(" "));
    if (was_hidden) {
        ui->testFormulaCheckBox->setText(QStringLiteral("Test using row #"));
        test_formula_();
    } else {
        ui->testFormulaCheckBox->setText(QStringLiteral("Test"));
        formula_eval_->cancel();
    }
}

void FormulaDialog::on_test_function_row_no_edited_() {
    // rows added during the pass are refreshed too
    for (int i = 0; i < arr_param_combo.size(); ++i) handle_param_combo_(arr_param_combo.at(i));
    test_function_();
}

void FormulaDialog::on_test_formula_row_no_edited_() { test_formula_(); }

void FormulaDialog::on_final_formula_text_changed_() { test_formula_(); }

namespace {

// One row back or on within the frame; a field without a whole number stays.
void step_row(QLineEdit* field, qint64 row_count, int by) {
    qint64 n = 0;
    if (!formula_assembly::read_whole_number(field->text(), &n)) return;
    // In a frame of five rows, stepping back from 0 and on from 4 changes nothing.
    if (by < 0 && n <= 0) return;
    if (by > 0 && n + 1 >= row_count) return;
    field->setText(QString::number(n + by));
}

QString row_hint(qint64 row_count) {
    return QStringLiteral("Please enter a row number from 0 to %1").arg(row_count - 1);
}

}  // namespace

void FormulaDialog::on_prev_row_for_test_func_clicked_() { step_row(ui->testFunctionUsingRowLineEdit, row_count, -1); }
void FormulaDialog::on_next_row_for_test_func_clicked_() { step_row(ui->testFunctionUsingRowLineEdit, row_count, 1); }
void FormulaDialog::on_prev_row_for_test_formula_clicked_() {
    step_row(ui->testFormulaUsingRowLineEdit, row_count, -1);
}
void FormulaDialog::on_next_row_for_test_formula_clicked_() {
    step_row(ui->testFormulaUsingRowLineEdit, row_count, 1);
}

void FormulaDialog::test_function_() {
    // Once testing is on, a way out without a request cancels first; otherwise an earlier test
    // could finish later and replace the message.
    if (!ui->testFunctionCheckBox->isChecked()) return;
    const std::optional<qint64> row = test_row_(ui->testFunctionUsingRowLineEdit->text());
    if (!row) {
        function_eval_->cancel();
        ui->testFunctionResultLabel->setText(row_hint(row_count));
        return;
    }
    const QString call = std::get<0>(build_function_(false));
    if (call.isEmpty()) {
        function_eval_->cancel();
        ui->testFunctionResultLabel->setText(QString());
        return;
    }
    // Done before arr_used_udf is copied for the job, so that the copy includes what this call
    // adds.
    add_used_udf_to_list_(call);
    std::shared_ptr<DataPrepC> core = dpc;
    const DataFrameHandle frame = df;
    const QStringList udfs = arr_used_udf;
    const qint64 r = *row;
    // The job runs on a worker thread, so it holds copies and a shared pointer and touches neither
    // the dialog nor its widgets.
    function_eval_->request([core, frame, call, r, udfs] { return core->instant_eval(call, frame, r, udfs); },
                            [this, call](const LiveOutcome& outcome) {
                                // Runs on the GUI thread. The call is captured because the combos
                                // may have changed while the job ran, and the result has to stand
                                // beside the call it came from.
                                if (outcome.ok)
                                    ui->testFunctionResultLabel->setText(call + QStringLiteral(" = ") +
                                                                         get_val_formatted(outcome.value));
                                else
                                    ui->testFunctionResultLabel->setText(call + QStringLiteral(" =\n ") +
                                                                         outcome.error.type_name + QStringLiteral(": ") +
                                                                         outcome.error.text);
                            });
}

void FormulaDialog::test_formula_() {
    if (!ui->testFormulaCheckBox->isChecked()) return;
    const QString text = get_formula_text();
    if (text.isEmpty()) {
        formula_eval_->cancel();
        ui->testFormulaResultLabel->setText(QStringLiteral(" "));
        return;
    }
    const std::optional<qint64> row = test_row_(ui->testFormulaUsingRowLineEdit->text());
    if (!row) {
        formula_eval_->cancel();
        ui->testFormulaResultLabel->setText(row_hint(row_count));
        return;
    }
    add_used_udf_to_list_(text);
    std::shared_ptr<DataPrepC> core = dpc;
    const DataFrameHandle frame = df;
    const QStringList udfs = arr_used_udf;
    const qint64 r = *row;
    // As in test_function_ the job works on copies; the label shows the outcome without repeating
    // the formula.
    formula_eval_->request([core, frame, text, r, udfs] { return core->instant_eval(text, frame, r, udfs); },
                           [this](const LiveOutcome& outcome) {
                               if (outcome.ok)
                                   ui->testFormulaResultLabel->setText(QStringLiteral(" = ") +
                                                                       get_val_formatted(outcome.value));
                               else
                                   ui->testFormulaResultLabel->setText(outcome.error.type_name + QStringLiteral(": ") +
                                                                       outcome.error.text);
                           });
}
