#pragma once
// The JSON field readers and writers that every record file shares, with
// those of the node's own kinds (step lists, file statuses, outcomes).
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>

#include "halvoracore/node_api/records/record.h"
#include "../../base/json_fields.h"

namespace halvoracore::record_json {

// The list as a JSON string; a JSON array from an older writer is read too
// (its mappings' order is already gone).
inline QJsonValue steps_value(const StepDictList& l) {
    return QString::fromUtf8(l.text().isEmpty() ? QByteArray("[]") : l.text());
}
inline StepDictList steps_of(const QJsonObject& o) {
    const QJsonValue v = o.value(QLatin1String("step_dict_list"));
    if (v.isString()) return StepDictList::from_text(v.toString().toUtf8());
    if (v.isArray()) return StepDictList::from_text(QJsonDocument(v.toArray()).toJson(QJsonDocument::Compact));
    return {};
}
// The credential-store id a configuration's dict form names, added once.
inline void add_ref(QStringList& refs, const QVariantMap& conf) {
    const QString ref = conf.value(QStringLiteral("credential_ref")).toString();
    if (!ref.isEmpty() && !refs.contains(ref)) refs << ref;
}
inline void add_ref(QStringList& refs, const std::optional<QVariantMap>& conf) {
    if (conf) add_ref(refs, *conf);
}
// The ids the steps' CONN_CONF name. Only the ids are wanted, so the order of
// the mappings does not matter here and Qt's reader will do.
inline void add_step_refs(QStringList& refs, const StepDictList& steps) {
    if (steps.is_empty()) return;
    for (const QJsonValue& s : QJsonDocument::fromJson(steps.text()).array()) {
        const QJsonValue c = s.toObject().value(QLatin1String("step_params")).toObject().value(QLatin1String("CONN_CONF"));
        if (c.isObject()) add_ref(refs, c.toObject().toVariantMap());
    }
}
inline QJsonArray statuses(const QList<FileStatus>& l) {
    QJsonArray a;
    for (const FileStatus& f : l) a.append(f.to_json());
    return a;
}
inline QList<FileStatus> statuses_of(const QJsonObject& o, const char* key) {
    QList<FileStatus> l;
    for (const QJsonValue& v : o.value(QLatin1String(key)).toArray()) l << FileStatus::from_json(v.toObject());
    return l;
}
inline QJsonValue creds(const QVariantMap& m) { return QJsonObject::fromVariantMap(m); }
inline QJsonObject with_result(const APIResponse& r, QJsonObject o) {
    o.insert(QStringLiteral("op_result"), r.op_result.to_json_object());
    return o;
}
inline OPResult result_of(const QJsonObject& o) {
    const QJsonValue v = o.value(QLatin1String("op_result"));
    return v.isObject() ? OPResult::from_json(v.toObject()) : OPResult();
}

}  // namespace halvoracore::record_json
