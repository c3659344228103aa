#include "runtime_context/service_url.h"

#include "halvoracore/base/core_def.h"
#include "shared/url_util.h"

QString ServiceUrl::page(const QString& path) { return QStringLiteral("http://127.0.0.1:{port}") + path; }

QString ServiceUrl::notebook(const QString& node_path, const QString& local_home, bool is_windows) {
    const QString node_home = halvoracore::CoreDef::NODE_HOME_PATH + QLatin1Char('/');
    // Only a leading home folder goes: one further inside the path is part of its name.
    QString rel = node_path.startsWith(node_home) ? node_path.mid(node_home.size()) : node_path;
    if (!local_home.isEmpty()) {
        QString home = local_home;
        while (home.size() > 1 && (home.endsWith(QLatin1Char('/')) || home.endsWith(QLatin1Char('\\')))) home.chop(1);
        if (rel.startsWith(home)) rel = rel.mid(home.size());
        // A node's own paths are POSIX ones, where a backslash is part of a name.
        if (is_windows) rel.replace(QLatin1Char('\\'), QLatin1Char('/'));
    }
    return page(QStringLiteral("/doc/tree/") + UrlUtil::encode_path(rel));
}
