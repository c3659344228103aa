/*
 * Turns typed values into formula text, splices new calls into a formula and words the type
 * warnings. The functions keep no state and touch no widget. They are tied together by one
 * delimiter: missing_param wraps a name in it, placeholder_position finds it, and insert_call
 * replaces the whole wrapped name with a call.
 */
#include "prep_forms/formula_assembly.h"

#include "prep_forms/filter_values.h"
#include "shared/app_def.h"

namespace formula_assembly {

QString written_value(const QString& value, const QStringList& columns) {
    // Columns come first, so a column named 12 gives col[12] and not the number 12.
    if (columns.contains(value)) return QStringLiteral("col[%1]").arg(value);
    // The tests look at the value without leading minus signs and its first dot;
    // what is written is always the value as typed.
    QString n = value;
    int lead = 0;
    while (lead < n.size() && n.at(lead) == QLatin1Char('-')) ++lead;
    n.remove(0, lead);
    const int dot = n.indexOf(QLatin1Char('.'));
    // Only the first dot goes: "-1.5" is tested as "15" and written as typed, while "1.2.3" leaves
    // "12.3", fails the digit test and is quoted.
    if (dot >= 0) n.remove(dot, 1);
    // An empty rest, as from "-" alone, is no number and ends up quoted.
    bool digits = !n.isEmpty();
    for (const QChar c : n) {
        if (!c.isDigit()) {
            digits = false;
            break;
        }
    }
    if (digits) return value;
    const QString lower = n.toLower();
    if (lower == QLatin1String("true")) return QStringLiteral("True");
    if (lower == QLatin1String("false")) return QStringLiteral("False");
    if (n.startsWith(QLatin1Char('\'')) || n.startsWith(QLatin1Char('"'))) return value;
    return filter_values::quote(value);
}

QString name_piece(const QString& value) {
    QString out = value;
    for (const QChar c : {QChar(' '), QChar('.'), QChar('"'), QChar('\''), QChar(':')}) out.remove(c);
    return out;
}

QString missing_param(const QString& param_name) {
    const QString& p = AppDef::FORMULA_MISSING_PARAM_PLACEHOLDER;
    return p + param_name + p;
}

QString insert_call(const QString& formula, const QString& call, int start, int end) {
    static const QString joiner = QStringLiteral(" + \n");
    if (formula.isEmpty()) return call;
    if (start >= formula.size()) return formula + joiner + call;
    // A selection that reaches past the end of the text is harmless here, as mid then gives an
    // empty rest.
    if (start != end) return formula.left(start) + call + formula.mid(end);
    const QString& p = AppDef::FORMULA_MISSING_PARAM_PLACEHOLDER;
    // the last delimiter wholly before the cursor and the first from it on; a
    // delimiter at the very start counts as found
    const int a = start >= p.size() ? formula.left(start).lastIndexOf(p) : -1;
    const int b = formula.indexOf(p, start);
    // With # as the delimiter, "f(#x#)" and the cursor after x, a is 2 and b is 4, so the call
    // replaces "#x#" and the brackets stay.
    if (a >= 0 && b >= 0) return formula.left(a) + call + formula.mid(b + p.size());
    return formula + joiner + call;
}

int placeholder_position(const QString& formula) {
    return formula.indexOf(AppDef::FORMULA_MISSING_PARAM_PLACEHOLDER);
}

QString type_warning(const QString& param_name, const QString& expected_type, const QString& provided) {
    return QStringLiteral("Potential parameter type error: \n Parameter [%1] expects [%2] data type(s) but was "
                          "provided [%3] \n Function might fail")
        .arg(param_name, expected_type, provided);
}

QString check_dtype(const QString& param_name, const QString& dtype_name, const QString& expected_type) {
    if (expected_type.contains(QLatin1String("Any"))) return QString();
    static const QStringList ints{"int8", "int16", "int32", "int64"};
    static const QStringList floats{"float32", "float64"};
    QStringList accepted;
    QString provided;
    if (ints.contains(dtype_name)) {
        // Whole numbers also fit a Decimal parameter, but floats do not fit an Integer one.
        accepted = QStringList{"Integer", "Decimal"};
        provided = QStringLiteral("Integer (%1)").arg(dtype_name);
    } else if (floats.contains(dtype_name)) {
        accepted = QStringList{"Decimal"};
        provided = QStringLiteral("Decimal (%1)").arg(dtype_name);
    } else if (dtype_name == QLatin1String("object")) {
        accepted = QStringList{"Text"};
        provided = QStringLiteral("Text");
    } else if (dtype_name == QLatin1String("bool")) {
        accepted = QStringList{"Boolean"};
        provided = QStringLiteral("Boolean");
    } else if (dtype_name.startsWith(QLatin1String("datetime64")) && !dtype_name.contains(QLatin1Char(','))) {
        // numpy's own datetime64 in any unit; a zoned pandas dtype is no family
        accepted = QStringList{"DateTime"};
        provided = QStringLiteral("Date Time (%1)").arg(dtype_name);
    } else {
        return QString();
    }
    // One accepted word inside the expected text is enough, so int64 passes for "Text, Decimal".
    for (const QString& word : accepted)
        if (expected_type.contains(word)) return QString();
    return type_warning(param_name, expected_type, provided);
}

bool read_whole_number(const QString& text, qint64* out) {
    bool ok = false;
    const qint64 v = text.trimmed().toLongLong(&ok, 10);
    // On failure, which includes a number too large for 64 bits, *out keeps its old value; out may
    // be null when only the test matters.
    if (ok && out) *out = v;
    return ok;
}

}  // namespace formula_assembly
