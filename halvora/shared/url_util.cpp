/*
 * Percent-encodes text for URLs, either whole or segment by segment with the slashes kept.
 */
#include "shared/url_util.h"

#include <QStringList>
#include <QUrl>

QString UrlUtil::encode_component(const QString& text) {
    return QString::fromLatin1(QUrl::toPercentEncoding(text));
}

QString UrlUtil::encode_path(const QString& path) {
    // split() keeps empty parts, so "/data//x" becomes "", "data", "", "x" and joins back with the
    // same slashes.
    QStringList segments = path.split(QLatin1Char('/'));
    for (QString& segment : segments) segment = encode_component(segment);
    return segments.join(QLatin1Char('/'));
}
