#pragma once
// The JSON field readers and writers that every record file shares.
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>

#include "halvoracore/node_api/records/record.h"

namespace halvoracore::record_json {

inline QJsonValue opt_text(const QString& s) { return s.isNull() ? QJsonValue(QJsonValue::Null) : QJsonValue(s); }
inline QString text_of(const QJsonObject& o, const char* key) {
    const QJsonValue v = o.value(QLatin1String(key));
    return v.isString() ? v.toString() : QString();
}
inline bool flag_of(const QJsonObject& o, const char* key) { return o.value(QLatin1String(key)).toBool(false); }
inline qint64 int_of(const QJsonObject& o, const char* key) {
    return static_cast<qint64>(o.value(QLatin1String(key)).toDouble(0));
}
inline std::optional<qint64> opt_int_of(const QJsonObject& o, const char* key) {
    const QJsonValue v = o.value(QLatin1String(key));
    if (!v.isDouble()) return std::nullopt;
    return static_cast<qint64>(v.toDouble());
}
inline QJsonValue opt_int(const std::optional<qint64>& v) {
    return v ? QJsonValue(static_cast<double>(*v)) : QJsonValue(QJsonValue::Null);
}
inline QJsonArray texts(const QStringList& l) { return QJsonArray::fromStringList(l); }
inline QStringList texts_of(const QJsonObject& o, const char* key) {
    QStringList out;
    for (const QJsonValue& v : o.value(QLatin1String(key)).toArray()) out << v.toString();
    return out;
}
inline QJsonObject text_map(const QMap<QString, QString>& m) {
    QJsonObject o;
    for (auto it = m.begin(); it != m.end(); ++it) o.insert(it.key(), it.value());
    return o;
}
inline QMap<QString, QString> text_map_of(const QJsonObject& o, const char* key) {
    QMap<QString, QString> m;
    const QJsonObject v = o.value(QLatin1String(key)).toObject();
    for (auto it = v.begin(); it != v.end(); ++it)
        if (it.value().isString()) m.insert(it.key(), it.value().toString());
    return m;
}
inline QVariantMap map_of(const QJsonObject& o, const char* key) {
    return o.value(QLatin1String(key)).toObject().toVariantMap();
}
inline std::optional<QVariantMap> opt_map_of(const QJsonObject& o, const char* key) {
    const QJsonValue v = o.value(QLatin1String(key));
    if (!v.isObject()) return std::nullopt;
    return v.toObject().toVariantMap();
}
inline QJsonValue opt_map(const std::optional<QVariantMap>& m) {
    return m ? QJsonValue(QJsonObject::fromVariantMap(*m)) : QJsonValue(QJsonValue::Null);
}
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
