/*
 * Reads a model's JSON description into fields while it is constructed, without throwing. Faults
 * are left as a message in error_, which stays empty for a usable file. The model address is
 * checked through ModelAddress::parse.
 */
#include "halvoracore/models/model_conf_parser.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include "../base/json_fields.h"
#include "halvoracore/models/model_address.h"

namespace halvoracore {

namespace {
// False when the member is absent or holds anything but texts.
bool texts_of(const QJsonObject& o, const char* key, QStringList& out) {
    // On false, out may already hold the texts before the bad entry, so the caller must not use
    // it.
    const QJsonValue v = o.value(QLatin1String(key));
    if (!v.isArray()) return false;
    for (const QJsonValue& e : v.toArray()) {
        if (!e.isString()) return false;
        out << e.toString();
    }
    return true;
}
}  // namespace

ModelConfParser::ModelConfParser(const QString& path_, const QString& text_) : path(path_), text(text_) {
    QJsonParseError err;
    const QJsonDocument doc = QJsonDocument::fromJson(text.toUtf8(), &err);
    if (err.error != QJsonParseError::NoError) {
        error_ = QStringLiteral("The file is not JSON text (%1 at character %2)").arg(err.errorString()).arg(err.offset);
        return;
    }
    if (!doc.isObject()) {
        error_ = QStringLiteral("The file holds no JSON object");
        return;
    }
    const QJsonObject o = doc.object();
    name = record_json::text_of(o, "name");
    desc = record_json::text_of(o, "desc");
    contact = record_json::text_of(o, "contact");
    predicted_label_name = record_json::text_of(o, "predicted_label_name");
    // Trimmed here so that the stored address has the same form that parse checks, as parse trims
    // only its own copy.
    model_uri = record_json::text_of(o, "model_uri").trimmed();
    tracking_uri = record_json::text_of(o, "tracking_uri");
    problem_type = record_json::text_of(o, "problem_type");
    target = record_json::text_of(o, "target");
    // Collected locally first, so the members get the lists only when every check has passed. The
    // text fields above are set even if a later check fails.
    QStringList features, help;
    const bool features_ok = texts_of(o, "features_list", features);
    // Help texts are optional: absent and null both pass, but any other value must be a list of
    // texts.
    const bool help_ok = o.value(QLatin1String("features_help_list")).isUndefined() ||
                         o.value(QLatin1String("features_help_list")).isNull() ||
                         texts_of(o, "features_help_list", help);
    // Only the first fault is reported. The sizes are compared after both lists are known to be
    // good: 3 help texts for 2 features are refused, 2 for 3 are accepted.
    if (name.trimmed().isEmpty())
        error_ = QStringLiteral("It names no model (\"name\")");
    else if (!features_ok)
        error_ = QStringLiteral("Its \"features_list\" is not a list of texts");
    else if (!help_ok)
        error_ = QStringLiteral("Its \"features_help_list\" is not a list of texts");
    else if (help.size() > features.size())
        error_ = QStringLiteral("It has more help texts (%1) than features (%2)").arg(help.size()).arg(features.size());
    else if (!ModelAddress::parse(model_uri))
        error_ = QStringLiteral("It has no valid model address (\"model_uri\"); addresses read ") + ModelAddress::grammar();
    if (!error_.isEmpty()) return;
    features_list = features;
    features_help_list = help;
}

}  // namespace halvoracore
