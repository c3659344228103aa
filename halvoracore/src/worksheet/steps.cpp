/*
 * Defines data preparation steps: their kinds and parameters with fixed names, an ordered
 * parameter store, the labels shown for them, and their dict form. to_dict flattens configuration
 * objects into dicts, and from_dict maps names back to enum values but leaves configurations as
 * dicts, so code that reads CONN_CONF has to cope with both forms. Separate checks tell which
 * steps carry code and which can run on the node alone. unique_value_less gives one order over
 * values of mixed types.
 */
#include "halvoracore/worksheet/steps.h"

#include <QDateTime>
#include <QRegularExpression>
#include <cmath>

#include "halvoracore/sources/api_base.h"
#include "halvoracore/base/err.h"
#include "halvoracore/pybridge/py.h"
#include "halvoracore/pybridge/pyconv.h"

namespace halvoracore {

namespace {
// The constant exists for its initialiser, which registers the type during static initialisation
// without a call from elsewhere.
[[maybe_unused]] const bool step_types_registered = [] {
    qRegisterMetaType<StepType>("halvoracore::StepType");
    // A step kind reaches Python as its name.
    set_py_form(qMetaTypeId<StepType>(), [](const QVariant& v) -> py::object {
        return to_py(step_type_name(v.value<StepType>()));
    });
    return true;
}();

struct TypeInfo {
    StepType type;
    const char* name;
    const char* friendly;
};
// The row order is the order step_type_members returns. The name column is what to_dict writes and
// from_dict looks up, so changing one makes dicts written earlier unreadable, while the friendly
// text is for display and may change. A kind without a row would get an empty name and could not
// be read back.
const TypeInfo kTypes[] = {
    {StepType::LOAD, "LOAD", "Load"},
    {StepType::SAVE, "SAVE", "Save"},
    {StepType::SORT, "SORT", "Sort"},
    {StepType::RUN_FILTER, "RUN_FILTER", "Filter"},
    {StepType::RUN_FORMULA, "RUN_FORMULA", "Formula"},
    {StepType::RUN_CODE, "RUN_CODE", "Custom code"},
    {StepType::UPDATE_COLUMN, "UPDATE_COLUMN", "Change value"},
    {StepType::HANDLE_MISSING, "HANDLE_MISSING", "Missing values"},
    {StepType::CHANGE_COLUMN_TYPE, "CHANGE_COLUMN_TYPE", "Change type"},
    {StepType::SPLIT_COLUMN, "SPLIT_COLUMN", "Split column"},
    {StepType::ONE_HOT, "ONE_HOT", "One-hot encoding"},
    {StepType::CATEGORICAL_MAP, "CATEGORICAL_MAP", "Categorical map"},
    {StepType::GROUP_BY, "GROUP_BY", "Group by"},
    {StepType::RENAME_COLUMN, "RENAME_COLUMN", "Rename column"},
    {StepType::DELETE_COLUMNS, "DELETE_COLUMNS", "Delete columns"},
    {StepType::JOIN, "JOIN", "Join"},
    {StepType::NODE_PREDICT, "NODE_PREDICT", "Prediction"},
};

// The position in this array is the enum value: entry 0 names StepParam(0), and so on. The names
// must follow the order of the enum, because the check below compares only the count and would not
// notice two swapped entries.
const char* const kParamNames[] = {
    "CONN_CONF", "NODE_ENG_CONF", "COLUMN_LIST", "ASCENDING_LIST", "COLUMN_NAME", "COLUMN_TYPE",
    "NEW_COLUMN_NAME", "FROM_COLUMN_NAME", "TO_COLUMN_NAME", "COLUMN_PREFIX", "COLUMN_SUFFIX",
    "FILTER_EXPRESSION", "FORMULA_EXPRESSION", "UDF_DEF_CODE_LIST", "CODE_BLOCK", "CODE_BLOCK_IS_ENCODED",
    "OLD_VALUE", "NEW_VALUE", "SPLIT_USING", "NUMBER_OF_SPLITS", "HANDLE_MISSING_TECHNIQUE",
    "HANDLE_MISSING_CUSTOM_VALUE", "GROUP_BY_AGG_DICT", "RIGHT_WS_UUID", "LEFT_KEY_COLUMN_NAME",
    "RIGHT_KEY_COLUMN_NAME", "JOIN_TECHNIQUE", "JOIN_SUMMARY_COLUMN", "JOIN_SUFFIX_FOR_OVERLAP",
    "NODE_MODEL_MLFLOW_TRACKING_URI", "NODE_MODEL_MLFLOW_MODEL_URI", "NODE_MODEL_CONF_PATH",
};
constexpr int kParamCount = int(sizeof(kParamNames) / sizeof(kParamNames[0]));
// The 32 names here require NODE_MODEL_CONF_PATH to have the value 31. It has to remain the last
// enumerator for this check to cover them all, so one added after it needs both a name above and a
// change here.
static_assert(kParamCount == int(StepParam::NODE_MODEL_CONF_PATH) + 1, "every StepParam has a name");

// Filter texts hold " and\n": one line for lists and logs.
QString one_line(const QString& s) {
    static const QRegularExpression breaks(QStringLiteral("\\s*[\\r\\n]+\\s*"));
    // Spaces around a break go with it: "a > 1 and\n  b < 2" becomes "a > 1 and b < 2". The copy
    // is needed because replace changes the string in place.
    return QString(s).replace(breaks, QStringLiteral(" ")).trimmed();
}

QString value_text(const QVariant& v) {
    if (!v.isValid() || v.isNull()) return QStringLiteral("Blank");
    if (v.userType() == qMetaTypeId<HLVTimestamp>()) return v.value<HLVTimestamp>().to_string();
    // The quotes let a reader tell the text '5' from the number 5. Items inside a list are joined
    // without them.
    if (v.userType() == QMetaType::QString) return "'" + v.toString() + "'";
    if (v.userType() == QMetaType::QVariantList || v.userType() == QMetaType::QStringList) {
        QStringList parts;
        for (const QVariant& x : v.toList()) parts << x.toString();
        return parts.join(", ");
    }
    return v.toString();
}

QString list_text(const QVariant& v) {
    QStringList parts;
    for (const QVariant& x : v.toList()) parts << x.toString();
    return parts.join(", ");
}

// Gives the group a value sorts in: booleans, numbers, dates and timestamps, durations, text,
// other types, and last the missing values. unique_value_less relies on values of one rank being
// comparable with each other.
int rank_of(const QVariant& v) {
    if (!v.isValid() || v.isNull()) return 6;
    switch (v.userType()) {
        case QMetaType::Bool: return 0;
        case QMetaType::Int:
        case QMetaType::UInt:
        case QMetaType::Long:
        case QMetaType::ULong:
        case QMetaType::LongLong:
        case QMetaType::ULongLong:
        case QMetaType::Short:
        case QMetaType::UShort:
        case QMetaType::Float: return 1;
        // NaN compares false against every number, which would make it look equal to all of them
        // and spoil the sort order, so a double NaN is ranked with the missing values.
        case QMetaType::Double: return std::isnan(v.toDouble()) ? 6 : 1;
        case QMetaType::QDateTime:
        case QMetaType::QDate: return 2;
        case QMetaType::QString:
        case QMetaType::QChar: return 4;
        default: break;
    }
    // Ids of registered types are known only at run time, so they cannot be case labels in the
    // switch above.
    if (v.userType() == qMetaTypeId<HLVTimestamp>()) return 2;
    if (v.userType() == qMetaTypeId<HLVTimedelta>()) return 3;
    return 5;
}

// Meant for values of rank 1 only, since anything that is not a Double or Float counts as integral
// here.
bool is_integral(const QVariant& v) {
    const int t = v.userType();
    return t != QMetaType::Double && t != QMetaType::Float;
}

// Integers are compared as integers, because converting to double would make neighbours above 2^53
// look equal. Signed and unsigned 64-bit values need care: a plain cast would turn -1 into
// 18446744073709551615 and sort it after 5.
bool number_less(const QVariant& a, const QVariant& b) {
    if (is_integral(a) && is_integral(b)) {
        // UInt and UShort are not listed because their values fit in a signed 64-bit integer.
        const bool au = a.userType() == QMetaType::ULongLong || a.userType() == QMetaType::ULong;
        const bool bu = b.userType() == QMetaType::ULongLong || b.userType() == QMetaType::ULong;
        if (!au && !bu) return a.toLongLong() < b.toLongLong();
        if (au && bu) return a.toULongLong() < b.toULongLong();
        // An unsigned a can be below b only if b is not negative: for a = 5 and b = -1 the first
        // test already gives false, and the cast is never made on a negative value.
        if (au) return b.toLongLong() >= 0 && a.toULongLong() < qulonglong(b.toLongLong());
        return a.toLongLong() < 0 || qulonglong(a.toLongLong()) < b.toULongLong();
    }
    // Used once at least one side is a floating-point value. Unsigned 64-bit values take their own
    // branch, since toLongLong cannot hold their upper half.
    auto as_ld = [](const QVariant& v) -> long double {
        if (v.userType() == QMetaType::ULongLong || v.userType() == QMetaType::ULong) return (long double)v.toULongLong();
        if (is_integral(v)) return (long double)v.toLongLong();
        return (long double)v.toDouble();
    };
    const long double x = as_ld(a), y = as_ld(b);
    if (x != y) return x < y;
    // 1 and 1.0 are equal values; ints first keeps the order strict.
    return is_integral(a) && !is_integral(b);
}

HLVTimestamp stamp_of(const QVariant& v) {
    if (v.userType() == qMetaTypeId<HLVTimestamp>()) return v.value<HLVTimestamp>();
    // A plain date counts as midnight at the start of that day, so it can be ordered among
    // timestamps.
    if (v.userType() == QMetaType::QDate) return HLVTimestamp::from_qdatetime(QDateTime(v.toDate(), QTime(0, 0)));
    return HLVTimestamp::from_qdatetime(v.toDateTime());
}

}  // namespace

// --- names ----------------------------------------------------------------------

const QVector<StepType>& step_type_members() {
    // Built on the first call and shared afterwards, so the returned reference stays valid for
    // later use.
    static const QVector<StepType> all = [] {
        QVector<StepType> v;
        for (const TypeInfo& t : kTypes) v << t.type;
        return v;
    }();
    return all;
}

// A kind without a table row gives an empty string, whereas the reverse lookup throws on a name it
// does not find.
QString step_type_name(StepType t) {
    for (const TypeInfo& i : kTypes)
        if (i.type == t) return QString::fromLatin1(i.name);
    return QString();
}

StepType step_type_from_name(const QString& name) {
    // The match is exact, including case: "SORT" is found and "sort" throws.
    for (const TypeInfo& i : kTypes)
        if (name == QLatin1String(i.name)) return i.type;
    throw ValueError(QStringLiteral("Unknown step type: %1").arg(name));
}

QString step_type_friendly_name(StepType t) {
    for (const TypeInfo& i : kTypes)
        if (i.type == t) return QString::fromLatin1(i.friendly);
    return QString();
}

bool is_load_step(StepType t) { return t == StepType::LOAD; }

const QVector<StepParam>& step_param_members() {
    static const QVector<StepParam> all = [] {
        QVector<StepParam> v;
        for (int i = 0; i < kParamCount; ++i) v << StepParam(i);
        return v;
    }();
    return all;
}

QString step_param_name(StepParam p) {
    const int i = int(p);
    // The range check covers enum values made by a cast from a number, which could otherwise index
    // outside the array.
    return i >= 0 && i < kParamCount ? QString::fromLatin1(kParamNames[i]) : QString();
}

StepParam step_param_from_name(const QString& name) {
    for (int i = 0; i < kParamCount; ++i)
        if (name == QLatin1String(kParamNames[i])) return StepParam(i);
    throw ValueError(QStringLiteral("Unknown step parameter: %1").arg(name));
}

// --- value order -----------------------------------------------------------------------

bool unique_value_less(const QVariant& a, const QVariant& b) {
    // Different ranks settle the order alone, whatever the values: the number 5 sorts before the
    // text "1", and both come before a missing value.
    const int ra = rank_of(a), rb = rank_of(b);
    if (ra != rb) return ra < rb;
    switch (ra) {
        case 0: return !a.toBool() && b.toBool();
        case 1: return number_less(a, b);
        case 2: {
            const HLVTimestamp x = stamp_of(a), y = stamp_of(b);
            if (x.ns != y.ns) return x.ns < y.ns;
            // The same instant in two time zones stays two distinct values, ordered by zone name.
            return x.tz < y.tz;
        }
        case 3: return a.value<HLVTimedelta>().ns < b.value<HLVTimedelta>().ns;
        case 4: return a.toString() < b.toString();
        case 5: {
            // Comparing the type first keeps values of two types apart even when they give the
            // same text.
            if (a.userType() != b.userType()) return a.userType() < b.userType();
            return a.toString() < b.toString();
        }
        default: return false;  // two missing values are equal
    }
}

// --- params and steps --------------------------------------------------------------------

StepParams::StepParams(std::initializer_list<QPair<StepParam, QVariant>> items) {
    // Going through insert means a repeated key keeps its first position and takes the last value.
    for (const auto& it : items) insert(it.first, it.second);
}

// A linear search over the pairs, which are kept in a list so that their order survives. The
// result is -1 when the key is absent.
int StepParams::find_(StepParam key) const {
    for (int i = 0; i < items_.size(); ++i)
        if (items_[i].first == key) return i;
    return -1;
}

QVariant StepParams::value(StepParam key) const {
    const int i = find_(key);
    // An absent key and a stored invalid value look the same here; contains tells them apart.
    return i < 0 ? QVariant() : items_[i].second;
}

void StepParams::insert(StepParam key, const QVariant& value) {
    const int i = find_(key);
    // A new key goes to the end and a known one is overwritten in place, so editing a parameter
    // does not change the order in which to_dict writes them.
    if (i < 0)
        items_.append({key, value});
    else
        items_[i].second = value;
}

bool StepParams::remove(StepParam key) {
    const int i = find_(key);
    if (i < 0) return false;
    items_.remove(i);
    return true;
}

QVector<StepParam> StepParams::keys() const {
    QVector<StepParam> out;
    out.reserve(items_.size());
    for (const auto& it : items_) out.append(it.first);
    return out;
}

// Builds the one-line label of a step from its parameters. Missing parameters read as empty text,
// and a configuration that cannot be read only shortens the label, because the LOAD and JOIN
// branches catch the exceptions. A name passed in join_right_name takes the place of the
// connection's own description.
QString Step::get_friendly_name(const QString& join_right_name) const {
    const StepParams& p = step_params;
    auto s = [&](StepParam k) { return p.value(k).toString(); };
    switch (step_type) {
        case StepType::LOAD: {
            QString desc;
            try {
                if (p.contains(StepParam::CONN_CONF))
                    desc = ConnConfFactory::create_or_get(p.value(StepParam::CONN_CONF))->friendly_desc();
            } catch (const std::exception&) {
            }
            return desc.isEmpty() ? QStringLiteral("Load data") : "Load " + desc;
        }
        case StepType::SAVE: return QStringLiteral("Save");
        case StepType::SORT: {
            const QVariantList cols = p.value(StepParam::COLUMN_LIST).toList();
            const QVariantList asc = p.value(StepParam::ASCENDING_LIST).toList();
            QStringList parts;
            // A column without a flag counts as ascending: columns a and b with the single flag
            // false give "Sort by a (Z to A), b (A to Z)".
            for (int i = 0; i < cols.size(); ++i)
                parts << cols[i].toString() + (i < asc.size() && !asc[i].toBool() ? " (Z to A)" : " (A to Z)");
            return parts.isEmpty() ? QStringLiteral("Sort") : "Sort by " + parts.join(", ");
        }
        case StepType::RUN_FILTER: return "Filter: " + one_line(s(StepParam::FILTER_EXPRESSION));
        case StepType::RUN_FORMULA:
            return "Formula: " + s(StepParam::NEW_COLUMN_NAME) + " = " + one_line(s(StepParam::FORMULA_EXPRESSION));
        case StepType::RUN_CODE: {
            QString code = s(StepParam::CODE_BLOCK);
            if (p.value(StepParam::CODE_BLOCK_IS_ENCODED).toBool())
                code = QString::fromUtf8(QByteArray::fromBase64(code.toLatin1()));
            // No Python here: the list is drawn while a step may hold the interpreter.
            static const QRegularExpression def(QStringLiteral("^(?:async\\s+)?def\\s+([^\\W\\d_]\\w*)\\s*\\("),
                                                QRegularExpression::MultilineOption |
                                                    QRegularExpression::UseUnicodePropertiesOption);
            // The multiline option lets ^ match at each line start, so the first unindented def is
            // taken and methods inside a class are passed over. A name starting with an underscore
            // does not match: with _h defined before run, the label is "Custom code: run".
            const auto m = def.match(code);
            const QString name = m.hasMatch() ? m.captured(1) : QString();
            return name.isEmpty() ? QStringLiteral("Custom code") : "Custom code: " + name;
        }
        case StepType::UPDATE_COLUMN:
            // The form of arg with several values fills all markers in one pass, so a cell value
            // that contains "%1" is shown as it is.
            return QStringLiteral("Change value in %1: %2 to %3")
                .arg(s(StepParam::COLUMN_NAME), value_text(p.value(StepParam::OLD_VALUE)),
                     value_text(p.value(StepParam::NEW_VALUE)));
        case StepType::HANDLE_MISSING: {
            // An empty column list is shown as all columns.
            const QString cols = list_text(p.value(StepParam::COLUMN_LIST));
            QString out = "Missing values (" + s(StepParam::HANDLE_MISSING_TECHNIQUE) + ") in " +
                          (cols.isEmpty() ? QStringLiteral("all columns") : cols);
            if (p.value(StepParam::HANDLE_MISSING_TECHNIQUE).toString() == QLatin1String("custom"))
                out += ": " + s(StepParam::HANDLE_MISSING_CUSTOM_VALUE);
            return out;
        }
        case StepType::CHANGE_COLUMN_TYPE:
            return "Change type of " + s(StepParam::COLUMN_NAME) + " to " + s(StepParam::COLUMN_TYPE);
        case StepType::SPLIT_COLUMN: return "Split " + s(StepParam::COLUMN_NAME) + " at '" + s(StepParam::SPLIT_USING) + "'";
        case StepType::ONE_HOT: return "One-hot encoding of " + s(StepParam::COLUMN_NAME);
        case StepType::CATEGORICAL_MAP: return "Categorical map of " + s(StepParam::COLUMN_NAME);
        case StepType::GROUP_BY: {
            QStringList aggs;
            // For the column city and the aggregation price with sum and mean, the label is "Group
            // by city: price (sum, mean)".
            const OrderedVariantMap agg = to_ordered_map(p.value(StepParam::GROUP_BY_AGG_DICT));
            for (const auto& it : agg.items) aggs << it.first + " (" + list_text(it.second) + ")";
            QString out = "Group by " + list_text(p.value(StepParam::COLUMN_LIST));
            if (!aggs.isEmpty()) out += ": " + aggs.join(", ");
            return out;
        }
        case StepType::RENAME_COLUMN:
            return "Rename " + s(StepParam::FROM_COLUMN_NAME) + " to " + s(StepParam::TO_COLUMN_NAME);
        case StepType::DELETE_COLUMNS: return "Delete columns " + list_text(p.value(StepParam::COLUMN_LIST));
        case StepType::JOIN: {
            QString out = "Join (" + s(StepParam::JOIN_TECHNIQUE) + ")";
            // If the configuration cannot be read, the exception leaves the text built so far, and
            // the key columns are still added below. An in-memory source is left out of the label.
            try {
                if (!join_right_name.isEmpty()) {
                    out += " with " + join_right_name;
                } else if (p.contains(StepParam::CONN_CONF)) {
                    auto c = ConnConfFactory::create_or_get(p.value(StepParam::CONN_CONF));
                    if (c->conn_type != HLVConn::IN_MEMORY) out += " with " + c->friendly_desc();
                }
            } catch (const std::exception&) {
            }
            if (!s(StepParam::LEFT_KEY_COLUMN_NAME).isEmpty())
                out += " on " + s(StepParam::LEFT_KEY_COLUMN_NAME) + " = " + s(StepParam::RIGHT_KEY_COLUMN_NAME);
            return out;
        }
        case StepType::NODE_PREDICT: {
            QString model = s(StepParam::NODE_MODEL_MLFLOW_MODEL_URI);
            // The MLflow URI wins when both are set.
            if (model.isEmpty()) model = s(StepParam::NODE_MODEL_CONF_PATH);
            return "Predict " + s(StepParam::NEW_COLUMN_NAME) + " with " + model;
        }
    }
    return step_type_friendly_name(step_type);
}

// Writes names instead of enum values and turns shared configuration objects into dicts; other
// values are passed on as they are. A null configuration pointer keeps its key with an invalid
// value. with_frame is handed to the connection configuration, which decides what it means for its
// own dict.
OrderedVariantMap Step::to_dict(bool with_frame) const {
    OrderedVariantMap params;
    for (const auto& it : step_params.items()) {
        QVariant v = it.second;
        if (v.userType() == qMetaTypeId<ConnConfPtr>()) {
            const ConnConfPtr c = v.value<ConnConfPtr>();
            v = c ? QVariant::fromValue(c->to_dict(with_frame)) : QVariant();
        } else if (v.userType() == qMetaTypeId<EngConfPtr>()) {
            const EngConfPtr e = v.value<EngConfPtr>();
            v = e ? QVariant::fromValue(e->to_dict()) : QVariant();
        }
        params.insert(step_param_name(it.first), v);
    }
    OrderedVariantMap d;
    d.insert("step_type", step_type_name(step_type));
    d.insert("step_params", QVariant::fromValue(params));
    return d;
}

// The reverse of to_dict for names and plain values. A missing or unknown step_type and an unknown
// parameter name all throw ValueError, so no step is built with a parameter silently left out.
Step Step::from_dict(const QVariant& dict) {
    const OrderedVariantMap d = to_ordered_map(dict);
    if (!d.contains("step_type")) throw ValueError("A step needs a step_type");
    Step step(step_type_from_name(d.value("step_type").toString()));
    const QVariant pv = d.value("step_params");
    // Absent or null step_params give a step without parameters, while a list or a text is refused
    // instead of being read as an empty mapping.
    if (pv.isValid() && !pv.isNull() && pv.userType() != qMetaTypeId<OrderedVariantMap>() &&
        pv.userType() != QMetaType::QVariantMap)
        throw ValueError("step_params must be a mapping");
    // Configurations stay in their dict form: ConnConfFactory reads them when used.
    for (const auto& it : to_ordered_map(pv).items) step.step_params.insert(step_param_from_name(it.first), it.second);
    return step;
}

// Finds the first top-level function with an acceptable name by letting Python's ast module parse
// the code, which does not run it. Needs a running interpreter and takes the Gil, unlike the
// pattern used in get_friendly_name. Blank code, code that does not parse and a stopped
// interpreter all give an empty string.
QString Step::get_method_name_in_code(const QString& code) {
    if (code.trimmed().isEmpty() || !PyRuntime::is_running()) return QString();
    Gil gil;
    // The Gil guard stands outside the try block, so a caught Python error is also destroyed while
    // the Gil is held.
    try {
        py::module_ ast = py::module_::import("ast");
        py::object tree = ast.attr("parse")(to_py(code));
        py::object fn_types = py::make_tuple(ast.attr("FunctionDef"), ast.attr("AsyncFunctionDef"));
        // Only the direct children of the module are looked at, so functions nested in a class or
        // another function are not found.
        for (py::handle node : tree.attr("body")) {
            if (!py::isinstance(node, fn_types)) continue;
            const QString name = to_qstring(node.attr("name"));
            if (is_valid_method_name(name)) return name;
        }
    } catch (const py::error_already_set&) {
        // Code that does not parse defines nothing.
    }
    return QString();
}

bool Step::is_valid_method_name(const QString& name) {
    // The first character must be a letter and the rest word characters, in any script: "größe"
    // passes, "_x" and "2x" do not.
    static const QRegularExpression ident(QStringLiteral("^[^\\W\\d_]\\w*$"),
                                          QRegularExpression::UseUnicodePropertiesOption);
    return ident.match(name).hasMatch();
}

// Reading a pickle runs what it holds: a JOIN from one is held back as code is.
QString step_pickle_source(const Step& step) {
    // Returns the path when a JOIN or LOAD reads a local or node file ending in .pickle or
    // .pickle.zip in any letter case, and an empty string otherwise. Callers use the emptiness as
    // the test.
    if (step.step_type != StepType::JOIN && step.step_type != StepType::LOAD) return QString();
    if (!step.step_params.contains(StepParam::CONN_CONF)) return QString();
    QString path;
    try {
        const ConnConfPtr c = ConnConfFactory::create_or_get(step.step_params.value(StepParam::CONN_CONF));
        // Only these two configuration types have a file path here; with another type the path
        // stays empty and the step does not count as a pickle.
        if (auto* local = dynamic_cast<const LocalFileConnConf*>(c.get()))
            path = local->file_path;
        else if (auto* node = dynamic_cast<const NodeFileConnConf*>(c.get()))
            path = node->file_path;
    } catch (const std::exception&) {
        // A configuration that cannot be built names no file, so the step is reported as having no
        // pickle source.
        return QString();
    }
    const bool pickle = path.endsWith(QLatin1String(".pickle"), Qt::CaseInsensitive) ||
                        path.endsWith(QLatin1String(".pickle.zip"), Qt::CaseInsensitive);
    return pickle ? path : QString();
}

// True for custom code, for a JOIN that reads a pickle, and for a formula with at least one UDF
// definition that is not blank. A LOAD is not counted here, even though step_pickle_source can
// name its file.
bool Step::carries_code() const {
    if (step_type == StepType::RUN_CODE) return true;
    if (step_type == StepType::JOIN) return !step_pickle_source(*this).isEmpty();
    if (step_type != StepType::RUN_FORMULA) return false;
    for (const QVariant& c : step_params.value(StepParam::UDF_DEF_CODE_LIST).toList())
        if (!c.toString().trimmed().isEmpty()) return true;
    return false;
}

QVariantList steps_to_dict_list(const StepList& steps, bool with_frame) {
    QVariantList out;
    for (const Step& s : steps) out << QVariant::fromValue(s.to_dict(with_frame));
    return out;
}

// All or nothing: one bad entry throws and no list is returned, unlike parse_dp_commands, which
// keeps the good steps. Entries are counted from 1 in the message, so a failure in list[1] reads
// "Step 2: ...".
StepList steps_from_dict_list(const QVariantList& list) {
    StepList out;
    for (int i = 0; i < list.size(); ++i) {
        try {
            out << Step::from_dict(list[i]);
        } catch (const HLVException& e) {
            throw ValueError(QStringLiteral("Step %1: %2").arg(i + 1).arg(e.message()));
        }
    }
    return out;
}

namespace {

// Node files, S3 and databases are read by the node's own readers: the studio
// cannot run a step that reads one, so that step runs on the node alone.
bool reads_node_source(const Step& step) {
    if (step.step_type != StepType::JOIN && step.step_type != StepType::LOAD) return false;
    const QVariant value = step.step_params.value(StepParam::CONN_CONF);
    // A configuration set as an object answers through its conn_type. A null pointer names no
    // source and so does not tie the step to the node.
    if (value.userType() == qMetaTypeId<ConnConfPtr>()) {
        const ConnConfPtr c = value.value<ConnConfPtr>();
        return c && c->conn_type != HLVConn::LOCAL_FILE && c->conn_type != HLVConn::IN_MEMORY;
    }
    // By its kind's name alone: no saved secret is looked up to decide this.
    if (value.userType() != qMetaTypeId<OrderedVariantMap>() && value.userType() != QMetaType::QVariantMap)
        return false;
    const QString kind = to_ordered_map(value).value("conn_conf_type").toString();
    // The names come from the classes themselves, so this test follows if a class name changes.
    // Being static, the two objects are built only once.
    static const QString local = LocalFileConnConf().class_name(), in_memory = InMemoryConnConf().class_name();
    // A dict without a kind is not treated as a node source.
    return !kind.isEmpty() && kind != local && kind != in_memory;
}

}  // namespace

// One such step is enough to make the whole list count. A prediction qualifies by its kind, and a
// LOAD or JOIN by the source it reads.
bool has_node_only_step(const StepList& steps) {
    for (const Step& s : steps)
        if (s.step_type == StepType::NODE_PREDICT || reads_node_source(s)) return true;
    return false;
}

}  // namespace halvoracore
