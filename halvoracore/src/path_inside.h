#pragma once
// Whether a path, resolved, lies inside a folder: links and ".." resolved,
// compared component by component. Paths that do not exist yet are resolved
// through their nearest existing parent.
#include <QDir>
#include <QFileInfo>
#include <QString>

namespace halvoracore::detail {

inline QString resolved_path(const QString& path) {
    QString p = QDir::cleanPath(QFileInfo(path).absoluteFilePath());
    QString tail;
    while (!p.isEmpty()) {
        const QFileInfo fi(p);
        if (fi.exists() || fi.isSymLink()) {
            const QString c = fi.canonicalFilePath();
            if (c.isEmpty()) return QString();  // a dangling link
            return QDir::cleanPath(c + tail);
        }
        const int slash = p.lastIndexOf('/');
        if (slash < 0) break;
        tail = p.mid(slash) + tail;
        p = p.left(slash);
        if (p.isEmpty()) return QDir::cleanPath(QStringLiteral("/") + tail);
    }
    return QDir::cleanPath(p + tail);
}

inline bool path_is_inside(const QString& path, const QString& folder) {
    const QString p = resolved_path(path);
    const QString f = resolved_path(folder);
    if (p.isEmpty() || f.isEmpty()) return false;
    if (p == f) return true;
    return p.startsWith(f.endsWith('/') ? f : f + QLatin1Char('/'));
}

}  // namespace halvoracore::detail
