#include "halvoracore/worksheet/dp_text.h"

#include <QDateTime>
#include <QStringList>
#include <algorithm>
#include <stdexcept>

#include "halvoracore/base/err.h"
#include "halvoracore/worksheet/wsm.h"
#include "lang/dp_format.h"

namespace halvoracore {
namespace {

using lang::DpValue;

QVariant to_variant(const DpValue& v) {
    using T = DpValue::Type;
    switch (v.type) {
    case T::Null: return QVariant();
    case T::Bool: return QVariant(v.flag);
    case T::Int: {
        bool ok = false;
        const qlonglong n = QString::fromStdString(v.text).toLongLong(&ok);
        // Beyond int64 a whole number travels as its decimal text.
        return ok ? QVariant(n) : QVariant(QString::fromStdString(v.text));
    }
    case T::Float: return QVariant(v.real);
    case T::Str: return QVariant(QString::fromStdString(v.text));
    case T::List: {
        QVariantList out;
        for (const DpValue& i : v.items) out << to_variant(i);
        return out;
    }
    case T::Dict: {
        OrderedVariantMap m;
        for (const auto& [k, e] : v.entries) m.insert(QString::fromStdString(k), to_variant(e));
        return QVariant::fromValue(m);
    }
    case T::Timestamp: {
        HLVTimestamp ts;
        ts.ns = v.ns;
        ts.tz = QString::fromStdString(v.text);
        return QVariant::fromValue(ts);
    }
    case T::Timedelta: {
        HLVTimedelta td;
        td.ns = v.ns;
        return QVariant::fromValue(td);
    }
    }
    return QVariant();
}

DpValue from_variant(const QVariant& v, const QString& where) {
    DpValue out;
    if (!v.isValid() || v.isNull()) return out;
    const int t = v.userType();
    if (t == QMetaType::Bool) {
        out.type = DpValue::Type::Bool;
        out.flag = v.toBool();
    } else if (t == QMetaType::Int || t == QMetaType::LongLong || t == QMetaType::Short || t == QMetaType::Long) {
        out.type = DpValue::Type::Int;
        out.text = QString::number(v.toLongLong()).toStdString();
    } else if (t == QMetaType::UInt || t == QMetaType::ULongLong || t == QMetaType::UShort || t == QMetaType::ULong) {
        out.type = DpValue::Type::Int;
        out.text = QString::number(v.toULongLong()).toStdString();
    } else if (t == QMetaType::Double || t == QMetaType::Float) {
        out.type = DpValue::Type::Float;
        out.real = v.toDouble();
    } else if (t == QMetaType::QString) {
        out.type = DpValue::Type::Str;
        out.text = v.toString().toStdString();
    } else if (t == QMetaType::QStringList || t == QMetaType::QVariantList) {
        out.type = DpValue::Type::List;
        for (const QVariant& i : v.toList()) out.items.push_back(from_variant(i, where));
    } else if (t == qMetaTypeId<OrderedVariantMap>() || t == QMetaType::QVariantMap) {
        out.type = DpValue::Type::Dict;
        for (const auto& it : to_ordered_map(v).items)
            out.entries.emplace_back(it.first.toStdString(), from_variant(it.second, where));
    } else if (t == qMetaTypeId<HLVTimestamp>() || t == QMetaType::QDateTime) {
        const HLVTimestamp ts =
            t == QMetaType::QDateTime ? HLVTimestamp::from_qdatetime(v.toDateTime()) : v.value<HLVTimestamp>();
        out.type = DpValue::Type::Timestamp;
        out.ns = ts.ns;
        out.text = ts.tz.toStdString();
    } else if (t == qMetaTypeId<HLVTimedelta>()) {
        out.type = DpValue::Type::Timedelta;
        out.ns = v.value<HLVTimedelta>().ns;
    } else {
        throw ValueError(QStringLiteral("%1: a value of type %2 cannot be written as a step command")
                             .arg(where, QString::fromLatin1(v.typeName())));
    }
    return out;
}

}  // namespace

// The worksheet manager reads step commands through this parser; its hook is
// a constant-initialised atomic, so the order of static initialisation does
// not matter.
[[maybe_unused]] const bool dp_parser_registered =
    (WorksheetManager::set_dp_parser(&process_dp_commands), true);

QString DpCommands::error_text() const {
    QStringList lines;
    for (const auto& e : errors) lines << QStringLiteral("Line %1: %2").arg(e.first).arg(e.second);
    return lines.join('\n');
}

DpCommands parse_dp_commands(const QString& text) {
    DpCommands out;
    const lang::DpParseResult r = lang::parse_dp(text.toStdString());
    out.errors.reserve(int(r.errors.size()));
    for (const auto& e : r.errors) out.errors.append({e.line, QString::fromStdString(e.message)});
    for (const lang::DpStep& s : r.steps) {
        OrderedVariantMap params;
        for (const auto& [k, v] : s.params) params.insert(QString::fromStdString(k), to_variant(v));
        OrderedVariantMap d;
        d.insert("step_type", QString::fromStdString(s.step_type));
        d.insert("step_params", QVariant::fromValue(params));
        // The text parser knows every kind and parameter; this only catches
        // one that this build's steps lack.
        try {
            out.steps.append(Step::from_dict(QVariant::fromValue(d)));
        } catch (const HLVException& e) {
            out.errors.append({s.line, e.message()});
        } catch (const std::exception& e) {
            out.errors.append({s.line, QString::fromUtf8(e.what())});
        }
    }
    std::stable_sort(out.errors.begin(), out.errors.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    return out;
}

QPair<StepList, QString> process_dp_commands(const QString& text) {
    const DpCommands r = parse_dp_commands(text);
    return {r.steps, r.error_text()};
}

QString write_dp_commands(const StepList& steps) {
    std::vector<lang::DpStep> out;
    out.reserve(size_t(steps.size()));
    for (const Step& s : steps) {
        const OrderedVariantMap d = s.to_dict(false);
        lang::DpStep step;
        step.step_type = d.value("step_type").toString().toStdString();
        for (const auto& it : to_ordered_map(d.value("step_params")).items)
            step.params.emplace_back(it.first.toStdString(),
                                     from_variant(it.second, QString::fromStdString(step.step_type) + " " + it.first));
        out.push_back(std::move(step));
    }
    try {
        return QString::fromStdString(lang::write_dp(out));
    } catch (const std::invalid_argument& e) {
        throw ValueError(QString::fromUtf8(e.what()));
    }
}

}  // namespace halvoracore
