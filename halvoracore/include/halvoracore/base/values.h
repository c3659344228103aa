#pragma once
// Values that pandas has and Qt lacks: time stamps with their zone, time
// spans, and mappings that keep their keys' order. Every layer passes them
// in QVariants (steps, configurations, cells, node records).
#include <QMetaType>
#include <QPair>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVector>

class QDateTime;

namespace halvoracore {

// A pandas Timestamp as a value: nanoseconds since the epoch and its zone.
// For a naive stamp (tz empty) ns is the wall time counted as if it were UTC,
// as pandas does.
struct HLVTimestamp {
    qint64 ns = 0;
    QString tz;  // "UTC", "Europe/Paris", "+05:30"; empty when naive

    bool is_aware() const { return !tz.isEmpty(); }
    // Millisecond precision; UTC for an aware stamp, local wall time for a naive one.
    QDateTime to_qdatetime() const;
    static HLVTimestamp from_qdatetime(const QDateTime& dt);
    // "2021-03-04 10:15:00" (fraction only when there is one), as pandas prints a naive stamp.
    QString to_string() const;
    bool operator==(const HLVTimestamp& o) const { return ns == o.ns && tz == o.tz; }
    bool operator!=(const HLVTimestamp& o) const { return !(*this == o); }
};

// A pandas Timedelta: nanoseconds.
struct HLVTimedelta {
    qint64 ns = 0;
    bool operator==(const HLVTimedelta& o) const { return ns == o.ns; }
    bool operator!=(const HLVTimedelta& o) const { return ns != o.ns; }
};

// A mapping whose keys keep their order (QVariantMap sorts them): the dict
// form of steps and configurations, the group-by aggregations.
struct OrderedVariantMap {
    QVector<QPair<QString, QVariant>> items;

    bool contains(const QString& key) const;
    QVariant value(const QString& key, const QVariant& def = QVariant()) const;
    void insert(const QString& key, const QVariant& value);
    QStringList keys() const;
    QVariantMap to_map() const;
    static OrderedVariantMap from_map(const QVariantMap& map);
    bool operator==(const OrderedVariantMap& o) const { return items == o.items; }
};

// Reads a mapping value that may be an OrderedVariantMap or a QVariantMap.
OrderedVariantMap to_ordered_map(const QVariant& v);

}  // namespace halvoracore

Q_DECLARE_METATYPE(halvoracore::HLVTimestamp)
Q_DECLARE_METATYPE(halvoracore::HLVTimedelta)
Q_DECLARE_METATYPE(halvoracore::OrderedVariantMap)
