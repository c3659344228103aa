/*
 * Converts between C++ values and JSON fields, with writers that take a value and readers, named
 * with "_of", that take an object and a key. A reader doesn't throw on a missing or wrongly typed
 * field but gives an empty, zero or absent value. Absence is null in JSON, and a null QString or
 * an empty optional in C++.
 */
#pragma once
// The JSON field readers and writers of every record with a JSON form: the
// node's requests and answers, and the model configuration they carry.
#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QMap>
#include <QStringList>
#include <QVariantMap>
#include <optional>

namespace halvoracore::record_json {

inline QJsonValue opt_text(const QString& s) { return s.isNull() ? QJsonValue(QJsonValue::Null) : QJsonValue(s); }
inline QString text_of(const QJsonObject& o, const char* key) {
    const QJsonValue v = o.value(QLatin1String(key));
    return v.isString() ? v.toString() : QString();
}
inline bool flag_of(const QJsonObject& o, const char* key) { return o.value(QLatin1String(key)).toBool(false); }
// JSON numbers pass through a double, so whole numbers are exact up to 2^53, and a fraction is cut
// toward zero: 2.9 gives 2.
inline qint64 int_of(const QJsonObject& o, const char* key) {
    return static_cast<qint64>(o.value(QLatin1String(key)).toDouble(0));
}
inline std::optional<qint64> opt_int_of(const QJsonObject& o, const char* key) {
    const QJsonValue v = o.value(QLatin1String(key));
    // Keeps a missing field apart from a zero, which int_of() can't do.
    if (!v.isDouble()) return std::nullopt;
    return static_cast<qint64>(v.toDouble());
}
inline QJsonValue opt_int(const std::optional<qint64>& v) {
    return v ? QJsonValue(static_cast<double>(*v)) : QJsonValue(QJsonValue::Null);
}
inline QJsonArray texts(const QStringList& l) { return QJsonArray::fromStringList(l); }
inline QStringList texts_of(const QJsonObject& o, const char* key) {
    QStringList out;
    // An entry that isn't a text becomes an empty one, so positions hold: ["a", 5] gives "a" and
    // "". text_map_of() drops such entries instead.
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
    // An empty object still counts as present and gives an empty map.
    if (!v.isObject()) return std::nullopt;
    return v.toObject().toVariantMap();
}
inline QJsonValue opt_map(const std::optional<QVariantMap>& m) {
    return m ? QJsonValue(QJsonObject::fromVariantMap(*m)) : QJsonValue(QJsonValue::Null);
}

}  // namespace halvoracore::record_json
