/*
 * Turns column names, dtypes and typed texts into the steps that the sheet view runs; nothing is
 * run or shown here. Dialog texts are reduced to step parameters on the way, by helpers that rely
 * on the wording and order of the item lists offered beside them. Quick filters build an operand
 * first, then the expression, which filter_step() wraps. The visibility and move functions make no
 * step: they change a ColViewStatList in place and treat view_index as a column's position. The
 * functions share no changing state, so a result depends on the arguments alone.
 */
#include "sheet_view/sheet_view_prep_steps.h"

#include <QLocale>
#include <QRegularExpression>
#include <algorithm>
#include <cmath>
#include <limits>

#include <halvoracore/sources/api_base.h>

#include "prep_forms/filter_values.h"

using namespace halvoracore;

namespace prep_steps {

// --- dtypes -----------------------------------------------------------------------

bool is_numeric_dtype(const QString& dtype) {
    // Anchored at both ends: int64, UInt8 and Float64 match, while interval and datetime64[ns]
    // don't. Case is ignored because pandas writes its nullable dtypes with a capital letter.
    static const QRegularExpression numeric(QStringLiteral("^(u?int|float)\\d*$"),
                                            QRegularExpression::CaseInsensitiveOption);
    return numeric.match(dtype).hasMatch();
}

bool is_bool_dtype(const QString& dtype) {
    // pandas has two names here: bool for the plain dtype and boolean for the nullable one.
    return dtype == QLatin1String("bool") || dtype == QLatin1String("boolean");
}

bool is_text_dtype(const QString& dtype) {
    return dtype == QLatin1String("object") || dtype == QLatin1String("string") || dtype == QLatin1String("str");
}

namespace {

bool is_integer_dtype(const QString& dtype) {
    // The numeric pattern admits only the int, uint and float families, so ruling out float leaves
    // the integers.
    return is_numeric_dtype(dtype) && !dtype.startsWith(QLatin1String("float"), Qt::CaseInsensitive);
}

// Bool isn't listed, so True is never written or converted as a number.
bool is_number_value(const QVariant& v) {
    switch (v.type()) {
        case QVariant::Int:
        case QVariant::UInt:
        case QVariant::LongLong:
        case QVariant::ULongLong:
        case QVariant::Double:
            return true;
        default:
            return false;
    }
}

}  // namespace

// --- value texts -------------------------------------------------------------------

QString float_repr(double d) { return filter_values::float_text(d); }

bool is_missing(const QVariant& value) { return filter_values::is_missing(value); }

QString scalar_text(const QVariant& value) {
    // Booleans get Python's spelling, so a cell shows as True rather than true in a filter and in
    // the change-value prompt.
    return filter_values::value_text(value, QString(), QStringLiteral("True"), QStringLiteral("False"));
}

// --- sort and filter --------------------------------------------------------------

Step sort_step(const QStringList& columns, const QList<bool>& ascending) {
    // The flags are wrapped one by one because the parameter holds a QVariantList. Nothing here
    // checks that there are as many flags as columns; the caller sees to that.
    QVariantList asc;
    for (bool a : ascending) asc << a;
    return Step(StepType::SORT, {{StepParam::COLUMN_LIST, columns}, {StepParam::ASCENDING_LIST, asc}});
}

StepList steps_with_new_sort(const StepList& recorded, const Step& sort) {
    // The other steps keep their order and the new sort goes last, so it meets the columns under
    // the names that earlier renames have left, which are the names the user picked from.
    StepList out;
    for (const Step& s : recorded)
        if (s.step_type != StepType::SORT && !is_load_step(s.step_type)) out << s;
    out << sort;
    return out;
}

std::optional<Step> filter_step(const QString& text) {
    if (text.isEmpty()) return std::nullopt;
    return Step(StepType::RUN_FILTER, {{StepParam::FILTER_EXPRESSION, text}});
}

QString quick_filter_operand(const QVariant& value, const QString& dtype) {
    // The order of the tests matters. A missing value comes first, as BLANK. Booleans and numbers
    // are written bare only where the dtype can hold them, and whatever is left is quoted: a 5
    // from an int64 or object column stays a bare 5, but from a column of another dtype it becomes
    // a quoted text.
    if (is_missing(value)) return QStringLiteral("BLANK");
    const bool object_column = dtype == QLatin1String("object");
    if (value.type() == QVariant::Bool && (is_bool_dtype(dtype) || object_column)) return scalar_text(value);
    if (is_number_value(value) && (is_numeric_dtype(dtype) || object_column)) {
        const QString text = scalar_text(value);
        // inf has no number form in the language; as a quoted text the engine
        // names the problem instead of failing on a bare word.
        if (filter_values::reads_as_number(text)) return text;
    }
    return filter_values::quote(scalar_text(value));
}

QString quick_filter_expression(const QString& col_name, const QString& op, const QVariant& value,
                                const QString& dtype) {
    // For the column price, the operator >= and the value 10 in an int64 column this gives
    // col[price] >= 10.
    return QStringLiteral("col[") + col_name + QStringLiteral("] ") + op + QLatin1Char(' ') +
           quick_filter_operand(value, dtype);
}

QString bound_filter_expression(const QString& col_name, const QString& op, double bound) {
    // The bound is always a number, so it skips the dtype rules of quick_filter_operand(): price,
    // < and 2.5 give col[price] < 2.5.
    return QStringLiteral("col[") + col_name + QStringLiteral("] ") + op + QLatin1Char(' ') + float_repr(bound);
}

// --- columns ----------------------------------------------------------------------

Step delete_columns_step(const QStringList& columns) {
    return Step(StepType::DELETE_COLUMNS, {{StepParam::COLUMN_LIST, columns}});
}

QStringList convert_type_items(const QDateTime& now) {
    // Two functions depend on this list: convert_type_preselection() returns positions in it, and
    // convert_type_value() keeps the words before the parenthesis as the type stored in the step.
    // Reordering or rewording an item means changing them too.
    return {QStringLiteral("Text (ABC)"), QStringLiteral("Integer (123)"), QStringLiteral("Decimal (123.45)"),
            QStringLiteral("Date Time (%1)").arg(now.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"))),
            QStringLiteral("Boolean (True/False)")};
}

int convert_type_preselection(const QString& dtype) {
    // By kind, so the nullable Int64, Float64 and boolean offer their own type.
    if (dtype == QLatin1String("object")) return 0;
    // Integers must be tested before the general numeric case, which accepts them as well and
    // would offer Decimal.
    if (is_integer_dtype(dtype)) return 1;
    if (is_numeric_dtype(dtype)) return 2;
    // Only the start is compared, as the dtype goes on with a unit and perhaps a time zone, as in
    // datetime64[ns, UTC].
    if (dtype.startsWith(QLatin1String("datetime"))) return 3;
    if (is_bool_dtype(dtype)) return 4;
    return 0;
}

QString convert_type_value(const QString& item) {
    const int paren = item.indexOf(QLatin1Char('('));
    if (paren < 0) return item;
    // Drops the space before the parenthesis too: in "Decimal (123.45)" the parenthesis is at 8,
    // so the first 7 characters remain. A text that starts with the parenthesis would give -1, for
    // which left() returns the whole text; the lower bound makes it empty instead.
    return item.left(std::max(0, paren - 1));
}

Step change_type_step(const QString& column, const QString& item) {
    return Step(StepType::CHANGE_COLUMN_TYPE,
                {{StepParam::COLUMN_NAME, column}, {StepParam::COLUMN_TYPE, convert_type_value(item)}});
}

Step one_hot_step(const QString& column, const QString& prefix) {
    return Step(StepType::ONE_HOT, {{StepParam::COLUMN_NAME, column}, {StepParam::COLUMN_PREFIX, prefix}});
}

Step categorical_map_step(const QString& column, const QString& suffix) {
    return Step(StepType::CATEGORICAL_MAP, {{StepParam::COLUMN_NAME, column}, {StepParam::COLUMN_SUFFIX, suffix}});
}

QStringList numeric_columns(const QStringList& columns, const QStringList& dtypes) {
    QStringList out;
    // Stops at the shorter list, so a column without a known dtype is left out.
    for (int i = 0; i < columns.size() && i < dtypes.size(); ++i)
        if (is_numeric_dtype(dtypes[i])) out << columns[i];
    return out;
}

Step group_by_step(const QStringList& keys, const OrderedVariantMap& aggregations) {
    return Step(StepType::GROUP_BY,
                {{StepParam::COLUMN_LIST, keys}, {StepParam::GROUP_BY_AGG_DICT, QVariant::fromValue(aggregations)}});
}

QString join_technique(const QString& combo_text) {
    // Keeps the lower-cased words before " (", so "Cross (all pairs)" would become cross, the form
    // that on_join() and join_step() compare with.
    const int at = combo_text.indexOf(QLatin1String(" ("));
    return (at < 0 ? combo_text : combo_text.left(at)).toLower();
}

Step join_step(const JoinChoice& c) {
    // A cross join stores empty keys whatever the combos held. An empty suffix becomes _right, so
    // overlapping column names can still be told apart.
    const bool cross = c.technique == QLatin1String("cross");
    Step step(StepType::JOIN, {{StepParam::CONN_CONF, QVariant::fromValue(c.right_source)},
                               {StepParam::RIGHT_WS_UUID, c.right_ws_uuid},
                               {StepParam::LEFT_KEY_COLUMN_NAME, cross ? QString("") : c.left_key},
                               {StepParam::RIGHT_KEY_COLUMN_NAME, cross ? QString("") : c.right_key},
                               {StepParam::JOIN_TECHNIQUE, c.technique},
                               {StepParam::JOIN_SUFFIX_FOR_OVERLAP,
                                c.suffix.isEmpty() ? QStringLiteral("_right") : c.suffix},
                               {StepParam::JOIN_SUMMARY_COLUMN, c.summary}});
    if (c.node_eng_conf) step.step_params.insert(StepParam::NODE_ENG_CONF, QVariant::fromValue(c.node_eng_conf));
    return step;
}

// --- rename ----------------------------------------------------------------------

QString duplicate_new_name(const QStringList& new_names) {
    // Returns the first name that occurs twice: x, y, x gives x. Null is reserved for "no
    // duplicate", so a doubled null name is returned as an empty text and callers can rely on
    // isNull().
    for (int i = 0; i < new_names.size(); ++i)
        for (int j = i + 1; j < new_names.size(); ++j)
            if (new_names[i] == new_names[j]) return new_names[i].isNull() ? QString("") : new_names[i];
    return QString();
}

StepList rename_steps(const RenamePairs& pairs) {
    StepList out;
    for (int i = 0; i < pairs.old_names.size() && i < pairs.new_names.size(); ++i)
        out << Step(StepType::RENAME_COLUMN, {{StepParam::FROM_COLUMN_NAME, pairs.old_names[i]},
                                              {StepParam::TO_COLUMN_NAME, pairs.new_names[i]}});
    return out;
}

// --- missing values, change value, split ------------------------------------------

QStringList missing_technique_items() {
    return {QStringLiteral("Delete rows with missing values"),
            QStringLiteral("Replace missing values with column average"),
            QStringLiteral("Replace missing values with column minimum"),
            QStringLiteral("Replace missing values with column maximum"),
            QStringLiteral("Replace missing values with a custom value"),
            QStringLiteral("Polynomial interpolation (needs to be sorted in natural order)")};
}

QString missing_technique(const QString& item) {
    const QString lower = item.toLower();
    // The first keyword found in the item wins. Each item offered above contains exactly one of
    // these words, so the order has no effect now; a new item that contained two would take the
    // earlier. An unknown text gives a null string.
    for (const char* t : {"delete", "average", "minimum", "maximum", "polynomial", "custom"})
        if (lower.contains(QLatin1String(t))) return QString::fromLatin1(t);
    return QString();
}

Step handle_missing_step(const QString& technique, const QStringList& columns, const QVariant& custom_value) {
    return Step(StepType::HANDLE_MISSING, {{StepParam::HANDLE_MISSING_TECHNIQUE, technique},
                                           {StepParam::COLUMN_LIST, columns},
                                           {StepParam::HANDLE_MISSING_CUSTOM_VALUE, custom_value}});
}

namespace {

// Python's int() of a text: blanks around, a sign, digits with single
// underscores between them. Beyond int64 the normalised decimal text.
std::optional<QVariant> read_int(const QString& text) {
    // Underscores may stand only between digits: 1_000 is read as 1000, while _1, 1_ and 1__0 are
    // refused and fall through to the next reader.
    static const QRegularExpression re(QStringLiteral("^[+-]?\\d(_?\\d)*$"));
    const QString t = text.trimmed();
    if (!re.match(t).hasMatch()) return std::nullopt;
    QString digits = t;
    digits.remove(QLatin1Char('_'));
    bool ok = false;
    const qlonglong v = digits.toLongLong(&ok);
    if (ok) return QVariant(v);
    // Reached only when the digits don't fit into int64. The sign is set aside while leading zeros
    // are stripped, so -000123456789012345678901 becomes the text -123456789012345678901.
    const bool negative = digits.startsWith(QLatin1Char('-'));
    if (digits.startsWith(QLatin1Char('-')) || digits.startsWith(QLatin1Char('+'))) digits.remove(0, 1);
    while (digits.size() > 1 && digits.startsWith(QLatin1Char('0'))) digits.remove(0, 1);
    return QVariant((negative ? QStringLiteral("-") : QString()) + digits);
}

// Python's float() of a text, finite values only; a whole value that int64
// holds becomes that int.
std::optional<QVariant> read_float(const QString& text) {
    // Three forms before the optional exponent: digits with a point, a point followed by digits,
    // and digits alone. The words nan and inf match none of them and so stay text.
    static const QRegularExpression re(
        QStringLiteral("^[+-]?(\\d(_?\\d)*\\.(\\d(_?\\d)*)?|\\.\\d(_?\\d)*|\\d(_?\\d)*)([eE][+-]?\\d(_?\\d)*)?$"));
    const QString t = text.trimmed();
    if (!re.match(t).hasMatch()) return std::nullopt;
    QString clean = t;
    clean.remove(QLatin1Char('_'));
    bool ok = false;
    // The C locale keeps the point as the decimal sign whatever the user's system settings are.
    const double d = QLocale::c().toDouble(clean, &ok);
    // A text such as 1e999 has the right form but no finite value, so it isn't taken as a number.
    if (!ok || !std::isfinite(d)) return std::nullopt;
    const double whole = std::trunc(d);
    // 3.0 and 1e3 become the integers 3 and 1000, while 2.5 stays a double. The limit is two to
    // the power of 63; the strict comparison keeps the cast within the range of qlonglong.
    if (whole == d && std::fabs(d) < 9.2233720368547758e18) return QVariant(qlonglong(whole));
    return QVariant(d);
}

QVariant number_or_text(const QString& typed) {
    // Integers go first because read_float() accepts plain digits too and would round long ones to
    // a double's precision. A text that neither can read is returned as typed.
    if (auto v = read_int(typed)) return *v;
    if (auto v = read_float(typed)) return *v;
    return typed;
}

}  // namespace

QVariant change_value_new_value(const QString& typed, const QString& dtype, const QVariant& old_value) {
    // An emptied prompt means a missing value, not an empty text. Blanks alone don't count as
    // empty.
    if (typed.isEmpty()) return QVariant();
    if (is_numeric_dtype(dtype)) return number_or_text(typed);
    if (is_bool_dtype(dtype)) {
        // True and false are accepted in any case and with blanks around. Other input isn't
        // refused: 1 becomes a number and yes stays text.
        const QString t = typed.trimmed().toLower();
        if (t == QLatin1String("true")) return true;
        if (t == QLatin1String("false")) return false;
        return number_or_text(typed);
    }
    // An object column may mix kinds: a number replaces a number, a text a text.
    if (dtype == QLatin1String("object") && is_number_value(old_value) && old_value.type() != QVariant::Bool)
        return number_or_text(typed);
    return typed;
}

Step update_column_step(const QString& column, const QVariant& old_value, const QVariant& new_value) {
    return Step(StepType::UPDATE_COLUMN, {{StepParam::COLUMN_NAME, column},
                                          {StepParam::OLD_VALUE, old_value},
                                          {StepParam::NEW_VALUE, new_value}});
}

Step split_step(const QString& column, const QString& delimiter) {
    return Step(StepType::SPLIT_COLUMN, {{StepParam::COLUMN_NAME, column},
                                         {StepParam::SPLIT_USING, delimiter},
                                         {StepParam::NUMBER_OF_SPLITS, -1}});
}

// --- formula and custom code ------------------------------------------------------

Step formula_step(const QString& new_column, const QString& formula, const QStringList& udf_code) {
    Step step(StepType::RUN_FORMULA,
              {{StepParam::NEW_COLUMN_NAME, new_column}, {StepParam::FORMULA_EXPRESSION, formula}});
    // Added only when there is code, so a formula without user functions has no such parameter.
    if (!udf_code.isEmpty()) step.step_params.insert(StepParam::UDF_DEF_CODE_LIST, udf_code);
    return step;
}

Step run_code_step(const QString& code) {
    // The code is stored as Base64 of its UTF-8 bytes, and the flag beside it says so: x=1 is kept
    // as eD0x. Base64 is pure ASCII, so the Latin-1 conversion loses nothing.
    return Step(StepType::RUN_CODE, {{StepParam::CODE_BLOCK, QString::fromLatin1(code.toUtf8().toBase64())},
                                     {StepParam::CODE_BLOCK_IS_ENCODED, true}});
}

// --- view-only column operations --------------------------------------------------

namespace {

void move_pass(ColViewStatList& list, int step) {
    const int n = list.size();
    for (int k = 0; k < n; ++k) {
        // Starts at the end the columns move towards, so a selected block moves as one. With A B C
        // D and C, D selected, a left move swaps C with B, then D with B, giving A C D B. From the
        // other end D would be blocked by C and the block would break up.
        const int p = step < 0 ? k : n - 1 - k;
        for (ColViewStat& e : list) {
            if (e.view_index != p || !e.is_selected) continue;
            const int q = p + step;
            for (ColViewStat& f : list) {
                // A selected neighbour is never swapped. At the edge there is no entry at q, so
                // the column stays, and selected columns right behind it stay as well.
                if (&f == &e || f.view_index != q || f.is_selected) continue;
                f.view_index = p;
                e.view_index = q;
                break;
            }
        }
    }
}

void clear_selection(ColViewStat& e) {
    e.is_selected = false;
    e.select_order = -1;
}

}  // namespace

void move_selected_left(ColViewStatList& list) { move_pass(list, -1); }
void move_selected_right(ColViewStatList& list) { move_pass(list, +1); }

ToggleOutcome toggle_visibility(ColViewStatList& list) {
    // Decides from three facts about the whole list before changing anything. With nothing
    // selected the list is left alone and the caller learns whether to ask. If no selected column
    // is hidden, the selection is hidden; one hidden column in it is enough to make this an
    // unhide.
    bool any_selected = false, any_hidden = false, selected_hidden = false;
    for (const ColViewStat& e : list) {
        any_selected |= e.is_selected;
        any_hidden |= e.is_hidden;
        selected_hidden |= e.is_selected && e.is_hidden;
    }
    if (!any_selected) return any_hidden ? ToggleOutcome::AskShowAll : ToggleOutcome::NothingToDo;
    if (!selected_hidden) {
        for (ColViewStat& e : list)
            if (e.is_selected) {
                e.is_hidden = true;
                clear_selection(e);
            }
        return ToggleOutcome::Hidden;
    }
    for (int i = 0; i < list.size(); ++i) {
        // Tested afresh for each entry, because an earlier round may have revealed this one and
        // cleared its flag.
        if (!list[i].is_selected) continue;
        const int at = list[i].view_index;
        // Searches for the nearest visible columns on both sides; the start values lie outside the
        // positions, so a missing neighbour leaves that side open. With 0 and 3 visible, 1 and 2
        // hidden and only 1 selected, left is 0 and right is 3: column 2 reappears too. A visible
        // selected column finds itself on both sides and is merely deselected.
        int left = -1, right = 100000000;
        for (const ColViewStat& f : list) {
            if (f.is_hidden) continue;
            if (left <= f.view_index && f.view_index <= at) left = f.view_index;
            if (at <= f.view_index && f.view_index <= right) right = f.view_index;
        }
        for (ColViewStat& f : list)
            if (left <= f.view_index && f.view_index <= right) {
                f.is_hidden = false;
                clear_selection(f);
            }
    }
    return ToggleOutcome::Unhidden;
}

void show_all_columns(ColViewStatList& list) {
    // Positions and selection flags are left as they are, so the columns reappear where they
    // stood.
    for (ColViewStat& e : list) e.is_hidden = false;
}

}  // namespace prep_steps
