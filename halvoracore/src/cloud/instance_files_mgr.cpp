#include "halvoracore/cloud/instance_files_mgr.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSaveFile>

#include "halvoracore/base/err.h"
#include "halvoracore/cloud/local_provider.h"

namespace halvoracore {

namespace {

// One word for sh, whatever the text holds.
QString sh_quoted(const QString& s) {
    QString q = s;
    q.replace(QLatin1Char('\''), QLatin1String("'\\''"));
    return QLatin1Char('\'') + q + QLatin1Char('\'');
}

bool is_node_id(const QString& uuid) {
    static const QRegularExpression form(QStringLiteral("^[A-Za-z0-9][A-Za-z0-9_-]{0,127}$"));
    return form.match(uuid).hasMatch();
}

}  // namespace

bool InstanceFilesManager::is_host_name(const QString& dns) {
    // Labels of letters, digits and inner hyphens: nothing a shell or ssh
    // would read as more than a host (no blank, quote, option or user@).
    static const QRegularExpression form(
        QStringLiteral("^(?=.{1,253}$)[A-Za-z0-9](?:[A-Za-z0-9-]{0,61}[A-Za-z0-9])?"
                       "(?:\\.[A-Za-z0-9](?:[A-Za-z0-9-]{0,61}[A-Za-z0-9])?)*\\.?$"));
    return form.match(dns).hasMatch();
}

QString InstanceFilesManager::key_pair_path(const QString& uuid) {
    return LocalProvider::nodes_dir() + QStringLiteral("/") + uuid + QStringLiteral(".pem");
}

QString InstanceFilesManager::save_ssh_connection_file(const QString& uuid, const QString& dns) {
    if (!is_node_id(uuid)) throw ValueError(QStringLiteral("Not a node id: %1").arg(uuid));
    const QString dir = LocalProvider::nodes_dir();
    const QString home = dir + QStringLiteral("/") + uuid + QStringLiteral("/home");
    QString script = QStringLiteral("#!/bin/sh\n");
    if (QFileInfo(home).isDir()) {
        script += QStringLiteral("HOME=%1\nexport HOME\ncd \"$HOME\" || exit 1\nexec \"${SHELL:-/bin/sh}\" -l\n")
                      .arg(sh_quoted(home));
    } else {
        if (!is_host_name(dns)) throw ValueError(QStringLiteral("Not a host name: %1").arg(dns));
        script += QStringLiteral("ssh -i %1 %2\nexec bash\n")
                      .arg(sh_quoted(key_pair_path(uuid)), sh_quoted(QStringLiteral("ubuntu@") + dns));
    }
    QDir().mkpath(dir);
    const QString path = dir + QStringLiteral("/") + uuid + QStringLiteral(".terminal.sh");
    QSaveFile f(path);
    if (!f.open(QIODevice::WriteOnly))
        throw RuntimeError(QStringLiteral("Could not write %1: %2").arg(path, f.errorString()));
    f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    const QByteArray data = script.toUtf8();
    if (f.write(data) != data.size() || !f.commit())
        throw RuntimeError(QStringLiteral("Could not write %1: %2").arg(path, f.errorString()));
    QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    return path;
}

}  // namespace halvoracore
