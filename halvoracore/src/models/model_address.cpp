/*
 * Reads and writes the two address forms of a model, one by name and version and one by run id.
 * parse strips the fixed parts, builds the address with of_model or of_run, and only then checks
 * it; those two accept anything.
 */
#include "halvoracore/models/model_address.h"

#include <QRegularExpression>

#include "halvoracore/base/core_def.h"

namespace halvoracore {

namespace {
const QString kModels = QStringLiteral("models:/");
const QString kRuns = QStringLiteral("runs:/");
const QString kRunTail = QStringLiteral("/model");

// A number has 1 to 9 digits, which fits a 32-bit int; the three words are case-sensitive.
bool is_valid_version(const QString& v) {
    static const QRegularExpression digits(QStringLiteral("^[0-9]{1,9}$"));
    return digits.match(v).hasMatch() || v == QLatin1String("latest") || v == QLatin1String("Staging") ||
           v == QLatin1String("Production");
}
}  // namespace

bool ModelAddress::is_valid_name(const QString& name) {
    if (name.trimmed().isEmpty()) return false;
    for (const QChar c : name)
        if (c == QLatin1Char('/') || c.category() == QChar::Other_Control) return false;
    return true;
}

bool ModelAddress::is_valid_run_id(const QString& run_id) {
    static const QRegularExpression hex(QStringLiteral("^[0-9a-fA-F]{32}$"));
    return hex.match(run_id).hasMatch();
}

std::optional<ModelAddress> ModelAddress::parse(const QString& text) {
    const QString t = text.trimmed();
    if (t.startsWith(kModels)) {
        const QString rest = t.mid(kModels.size());
        // Splits at the last slash: "models:/churn/3" gives "churn" and "3". "models:/a/b/3" gives
        // the name "a/b", which is_valid_name then refuses.
        const int slash = rest.lastIndexOf(QLatin1Char('/'));
        if (slash < 0) return std::nullopt;
        ModelAddress a = of_model(rest.left(slash), rest.mid(slash + 1));
        if (!is_valid_name(a.model_name) || !is_valid_version(a.version)) return std::nullopt;
        return a;
    }
    if (t.startsWith(kRuns) && t.endsWith(kRunTail)) {
        // In "runs:/model" the two fixed parts share a slash, so the length is 11 - 12 = -1 and
        // mid returns "model", which fails the run id check.
        ModelAddress a = of_run(t.mid(kRuns.size(), t.size() - kRuns.size() - kRunTail.size()));
        if (!is_valid_run_id(a.run_id)) return std::nullopt;
        return a;
    }
    return std::nullopt;
}

ModelAddress ModelAddress::of_model(const QString& model_name, const QString& version) {
    ModelAddress a;
    a.kind = Kind::MODEL;
    a.model_name = model_name;
    a.version = version;
    return a;
}

ModelAddress ModelAddress::of_run(const QString& run_id) {
    ModelAddress a;
    a.kind = Kind::RUN;
    a.run_id = run_id;
    return a;
}

// For a valid address, parse reads this text back to the same parts.
QString ModelAddress::to_text() const {
    return kind == Kind::RUN ? kRuns + run_id + kRunTail : kModels + model_name + QLatin1Char('/') + version;
}

QString ModelAddress::grammar() {
    return QStringLiteral(
        "\"models:/<name>/<version>\" (a version number, \"latest\", \"Staging\" or \"Production\") or "
        "\"runs:/<run id>/model\" (32 hexadecimal characters)");
}

}  // namespace halvoracore
