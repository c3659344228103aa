#pragma once
// The texts the formula builder writes and the checks it makes, apart from
// any widget: how a typed or chosen value becomes an argument, where an added
// call lands in the formula, and whether a choice fits a parameter's types.
#include <QString>
#include <QStringList>

namespace formula_assembly {

// One argument as the formula language reads it: a column name becomes
// col[name] (verbatim), numbers and the user's own quoted texts stay as typed,
// true/false become True/False, anything else is quoted with \ and ' escaped.
QString written_value(const QString& value, const QStringList& columns);

// A value's piece of the proposed column name: blanks, ".", quotes and ":" go.
QString name_piece(const QString& value);

// The placeholder form of a required parameter without a value.
QString missing_param(const QString& param_name);

// The formula after adding `call` with the cursor's selection [start, end):
// appended after " + \n" at the end, over a selection, or over the placeholder
// the cursor stands in.
QString insert_call(const QString& formula, const QString& call, int start, int end);

// Position of the first placeholder in the formula, -1 when there is none.
int placeholder_position(const QString& formula);

// The warning for a column of numpy dtype `dtype_name` given to a parameter
// expecting `expected_type`; "" when it fits or the dtype has no family.
QString check_dtype(const QString& param_name, const QString& dtype_name, const QString& expected_type);

// The warning text for a parameter given a value of another kind.
QString type_warning(const QString& param_name, const QString& expected_type, const QString& provided);

// A whole number in decimal notation, sign and surrounding blanks allowed.
bool read_whole_number(const QString& text, qint64* out);

}  // namespace formula_assembly
