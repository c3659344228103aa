#pragma once
// From what the user chose (columns, dtypes, dialog answers, a clicked cell)
// to the exact data-prep step, and the view-only column moves. No widgets and
// no interpreter here, so each rule is tested on its own and against the
// engine that runs the steps.
#include <QDateTime>
#include <QList>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <optional>

#include <halvoracore/sources/api_base.h>
#include <halvoracore/worksheet/steps.h>
#include <halvoracore/worksheet/ws.h>

namespace prep_steps {

// --- dtypes, tested by kind on pandas' dtype text -------------------------------
// int*, uint*, float* in any letter case (Int64, UInt8, Float64 too); not
// bool, not interval[...] and not complex.
bool is_numeric_dtype(const QString& dtype);
// "bool" and the nullable "boolean".
bool is_bool_dtype(const QString& dtype);
bool is_text_dtype(const QString& dtype);  // object, string, str

// --- value texts ------------------------------------------------------------------
// Python's repr of a float: the shortest digits that read back (0.1, 0.0,
// 1e-05, 1e+16), so a bound keeps its exact value.
QString float_repr(double value);
// The value as pandas prints a scalar: True, 7, 12.5, 2021-03-04 10:15:00,
// 0 days 01:00:00, texts unchanged; the empty text for a missing value.
QString scalar_text(const QVariant& value);
bool is_missing(const QVariant& value);

// --- sort and filter --------------------------------------------------------------
halvoracore::Step sort_step(const QStringList& columns, const QList<bool>& ascending);
// What the sort runner submits: the recorded steps without their sorts (load
// steps dropped too: a replay keeps them) and then the new sort.
halvoracore::StepList steps_with_new_sort(const halvoracore::StepList& recorded, const halvoracore::Step& sort);
// A RUN_FILTER step; none for an empty text (blanks alone still make one).
std::optional<halvoracore::Step> filter_step(const QString& text);

// The operand of a quick filter for a clicked cell: BLANK for a missing
// value; a bare number or True/False where the column holds numbers or
// booleans (an object column judged by the value itself); every other
// value single-quoted with \ and ' escaped.
QString quick_filter_operand(const QVariant& value, const QString& dtype);
// "col[" + name + "] " + op + " " + operand; the name goes in verbatim.
QString quick_filter_expression(const QString& col_name, const QString& op, const QVariant& value,
                                const QString& dtype);
// A histogram bar's bound, kept as a number.
QString bound_filter_expression(const QString& col_name, const QString& op, double bound);

// --- columns ----------------------------------------------------------------------
halvoracore::Step delete_columns_step(const QStringList& columns);

// "Text (ABC)", ..., "Date Time (<now>)", "Boolean (True/False)".
QStringList convert_type_items(const QDateTime& now);
// The item pre-selected for a column of this dtype.
int convert_type_preselection(const QString& dtype);
// "Text", "Integer", ...: the item's text before " (".
QString convert_type_value(const QString& item);
halvoracore::Step change_type_step(const QString& column, const QString& item);

halvoracore::Step one_hot_step(const QString& column, const QString& prefix);
halvoracore::Step categorical_map_step(const QString& column, const QString& suffix);

// The names whose dtype is numeric, in frame order.
QStringList numeric_columns(const QStringList& columns, const QStringList& dtypes);
halvoracore::Step group_by_step(const QStringList& keys, const halvoracore::OrderedVariantMap& aggregations);

struct JoinChoice {
    halvoracore::ConnConfPtr right_source;
    QString right_ws_uuid;
    QString left_key;
    QString right_key;
    QString technique;  // lower case
    QString suffix;     // as typed
    bool summary = false;
    halvoracore::EngConfPtr node_eng_conf;
};
// The combo's text up to the first " (", lower-cased.
QString join_technique(const QString& combo_text);
// Keys emptied for a cross join, "_right" for an empty suffix.
halvoracore::Step join_step(const JoinChoice& choice);

// --- rename ----------------------------------------------------------------------
struct RenamePairs {
    QStringList old_names;
    QStringList new_names;
};
// The first new name given twice, or a null text.
QString duplicate_new_name(const QStringList& new_names);
halvoracore::StepList rename_steps(const RenamePairs& pairs);

// --- missing values, change value, split ------------------------------------------
QStringList missing_technique_items();
// The first of delete, average, minimum, maximum, polynomial, custom in the item.
QString missing_technique(const QString& item);
halvoracore::Step handle_missing_step(const QString& technique, const QStringList& columns,
                                      const QVariant& custom_value);

// The typed text as the new value for a column of this dtype; old_value is
// the clicked cell's. The empty text is a missing value. Numeric columns (and
// numbers in an object column) get an int, else a float; a whole number
// beyond int64 stays its decimal text, and so does what reads as no number,
// for the engine to refuse. Boolean columns take True/False (any case) and
// 0/1. Text, category and every other column get the text as typed.
QVariant change_value_new_value(const QString& typed, const QString& dtype, const QVariant& old_value);
halvoracore::Step update_column_step(const QString& column, const QVariant& old_value, const QVariant& new_value);
halvoracore::Step split_step(const QString& column, const QString& delimiter);

// --- formula and custom code ------------------------------------------------------
halvoracore::Step formula_step(const QString& new_column, const QString& formula, const QStringList& udf_code);
halvoracore::Step run_code_step(const QString& code);

// --- view-only column operations --------------------------------------------------
// Each selected entry passes its unselected neighbour one position left or
// right; hidden neighbours count as positions.
void move_selected_left(halvoracore::ColViewStatList& list);
void move_selected_right(halvoracore::ColViewStatList& list);

enum class ToggleOutcome { Hidden, Unhidden, NothingToDo, AskShowAll };
// With a selection: hides it, or, when a selected column is hidden, shows
// the hidden runs around the selected columns. Without one: NothingToDo when
// nothing is hidden, else AskShowAll (the list is left alone).
ToggleOutcome toggle_visibility(halvoracore::ColViewStatList& list);
void show_all_columns(halvoracore::ColViewStatList& list);

}  // namespace prep_steps
