/*
 * Converts time stamps, held as nanoseconds since the epoch plus a time zone text, to and from
 * QDateTime and to text, and keeps a small map in insertion order. A stamp without a zone is a
 * plain clock reading: it is stored as if it were UTC and is never shifted. The types are
 * registered with Qt's meta-type system while the library loads, so they can travel inside
 * QVariant.
 */
#include "halvoracore/base/values.h"

#include <QDateTime>
#include <QTimeZone>
#include <cmath>

namespace halvoracore {

namespace {
[[maybe_unused]] const bool value_types_registered = [] {
    qRegisterMetaType<HLVTimestamp>("halvoracore::HLVTimestamp");
    qRegisterMetaType<HLVTimedelta>("halvoracore::HLVTimedelta");
    qRegisterMetaType<OrderedVariantMap>("halvoracore::OrderedVariantMap");
    return true;
}();
}  // namespace

// --- time stamps -------------------------------------------------------------------

QDateTime HLVTimestamp::to_qdatetime() const {
    // Rounds down rather than towards zero, so -1 ns falls in millisecond -1, not 0. Anything
    // finer than a millisecond is lost.
    const qint64 ms = qint64(std::floor(ns / 1e6));
    QDateTime utc = QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC);
    if (is_aware()) return utc;
    // Keeps the same clock reading and merely relabels it as local time.
    return QDateTime(utc.date(), utc.time(), Qt::LocalTime);
}

HLVTimestamp HLVTimestamp::from_qdatetime(const QDateTime& dt) {
    HLVTimestamp ts;
    switch (dt.timeSpec()) {
        case Qt::UTC: ts.tz = QStringLiteral("UTC"); break;
        case Qt::OffsetFromUTC: {
            // Seconds to minutes: -12600 becomes -210 and prints as "-03:30". The sign is written
            // apart, so the hour and minute come from the absolute value.
            const int off = dt.offsetFromUtc() / 60;
            ts.tz = QStringLiteral("%1%2:%3")
                        .arg(off < 0 ? '-' : '+')
                        .arg(std::abs(off) / 60, 2, 10, QChar('0'))
                        .arg(std::abs(off) % 60, 2, 10, QChar('0'));
            break;
        }
        case Qt::TimeZone: ts.tz = QString::fromUtf8(dt.timeZone().id()); break;
        case Qt::LocalTime:
            // The reverse of the zone-less branch of to_qdatetime: the local clock reading is
            // counted as UTC and no zone is set.
            ts.ns = QDateTime(dt.date(), dt.time(), Qt::UTC).toMSecsSinceEpoch() * 1000000LL;
            return ts;
    }
    ts.ns = dt.toMSecsSinceEpoch() * 1000000LL;
    return ts;
}

QString HLVTimestamp::to_string() const {
    const qint64 sec = qint64(std::floor(ns / 1e9));
    const qint64 frac = ns - sec * 1000000000LL;
    QDateTime t = QDateTime::fromSecsSinceEpoch(sec, Qt::UTC);
    QString offset;
    if (is_aware()) {
        int off_sec = 0;
        if (tz[0] == '+' || tz[0] == '-') {
            // "+05:30" gives (5 * 60 + 30) * 60 = 19800 seconds.
            off_sec = (tz.mid(1, 2).toInt() * 60 + tz.mid(4, 2).toInt()) * 60 * (tz[0] == '-' ? -1 : 1);
        } else {
            const QTimeZone zone(tz.toUtf8());
            // Asked for this very instant, so daylight saving is respected. An unknown zone name
            // leaves the offset at 0 and prints "+00:00".
            if (zone.isValid()) off_sec = zone.offsetFromUtc(t);
        }
        t = t.addSecs(off_sec);
        const int m = std::abs(off_sec) / 60;
        offset = QStringLiteral("%1%2:%3")
                     .arg(off_sec < 0 ? '-' : '+')
                     .arg(m / 60, 2, 10, QChar('0'))
                     .arg(m % 60, 2, 10, QChar('0'));
    }
    QString out = t.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
    if (frac) {
        // Six digits when whole microseconds suffice, nine otherwise: half a second prints
        // ".500000", one nanosecond ".000000001".
        if (frac % 1000 == 0)
            out += QStringLiteral(".%1").arg(frac / 1000, 6, 10, QChar('0'));
        else
            out += QStringLiteral(".%1").arg(frac, 9, 10, QChar('0'));
    }
    return out + offset;
}

// --- ordered map ---------------------------------------------------------------------

bool OrderedVariantMap::contains(const QString& key) const {
    for (const auto& it : items)
        if (it.first == key) return true;
    return false;
}

QVariant OrderedVariantMap::value(const QString& key, const QVariant& def) const {
    for (const auto& it : items)
        if (it.first == key) return it.second;
    return def;
}

// A known key keeps its place and just gets the new value; a new key goes to the end. The search
// is linear, which suits small maps.
void OrderedVariantMap::insert(const QString& key, const QVariant& v) {
    for (auto& it : items)
        if (it.first == key) {
            it.second = v;
            return;
        }
    items.append({key, v});
}

QStringList OrderedVariantMap::keys() const {
    QStringList out;
    for (const auto& it : items) out << it.first;
    return out;
}

// The insertion order is lost here, since QVariantMap sorts by key.
QVariantMap OrderedVariantMap::to_map() const {
    QVariantMap m;
    for (const auto& it : items) m.insert(it.first, it.second);
    return m;
}

OrderedVariantMap OrderedVariantMap::from_map(const QVariantMap& map) {
    OrderedVariantMap m;
    // Appended without a search, because the keys of a QVariantMap are already unique. The result
    // is in key order.
    for (auto it = map.begin(); it != map.end(); ++it) m.items.append({it.key(), it.value()});
    return m;
}

// A value of another type gives an empty map, which callers cannot tell from a map that was empty.
OrderedVariantMap to_ordered_map(const QVariant& v) {
    if (v.userType() == qMetaTypeId<OrderedVariantMap>()) return v.value<OrderedVariantMap>();
    if (v.userType() == QMetaType::QVariantMap) return OrderedVariantMap::from_map(v.toMap());
    return {};
}

}  // namespace halvoracore
