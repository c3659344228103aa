/*
 * Turns the text of step commands into Step objects. lang::parse_dp reads the text, its values
 * become QVariants, and each parsed step is packed into the dict form that Step::from_dict
 * accepts, so typed steps pass the same name checks as stored ones. A bad step does not stop the
 * others: errors of both stages are gathered with their line numbers. process_dp_commands returns
 * the good steps with the errors as one text, and WorksheetManager receives it as a hook during
 * static initialisation.
 */
#include "halvoracore/worksheet/dp_text.h"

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
        // 9223372036854775807 still fits and becomes a number; 9223372036854775808 clears ok and
        // stays text, so no digit is lost.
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

}  // namespace

// The worksheet manager reads step commands through this parser; its hook is
// a constant-initialised atomic, so the order of static initialisation does
// not matter.
[[maybe_unused]] const bool dp_parser_registered =
    (WorksheetManager::set_dp_parser(&process_dp_commands), true);

QString DpCommands::error_text() const {
    QStringList lines;
    // The message is filled in last, so a percent sign inside it is not taken for a place marker.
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
            // from_dict throws on a name it does not know; only this step is dropped, and its
            // error takes the step's line.
            out.steps.append(Step::from_dict(QVariant::fromValue(d)));
        } catch (const HLVException& e) {
            out.errors.append({s.line, e.message()});
        } catch (const std::exception& e) {
            out.errors.append({s.line, QString::fromUtf8(e.what())});
        }
    }
    // Errors from building steps were appended after the parser's, so they are merged by line
    // here. The stable sort keeps the parser's error first where two share a line.
    std::stable_sort(out.errors.begin(), out.errors.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    return out;
}

// Steps and errors can both be present, so a caller must check the text before treating the list
// as complete.
QPair<StepList, QString> process_dp_commands(const QString& text) {
    const DpCommands r = parse_dp_commands(text);
    return {r.steps, r.error_text()};
}

}  // namespace halvoracore
