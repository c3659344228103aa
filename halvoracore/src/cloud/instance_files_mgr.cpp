/*
 * Keeps the files that belong to one node under the local provider's nodes folder: its
 * certificates, the recorded path of its ssh key and a script that opens a terminal on it. Paths
 * are built from the node id, so the methods that write or delete check its form first. The key
 * path recorded by save_certificates() is read back by key_pair_path(), which
 * save_ssh_connection_file() uses for its ssh command; the certificates therefore need saving
 * before the script if a key path of its own is to count.
 */
#include "halvoracore/cloud/instance_files_mgr.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSaveFile>
#include <cerrno>
#include <cstring>

#include "halvoracore/base/err.h"
#include "halvoracore/base/util.h"
#include "halvoracore/cloud/local_provider.h"

namespace halvoracore {

namespace {

// One word for sh, whatever the text holds.
QString sh_quoted(const QString& s) {
    QString q = s;
    // A single quote can't stand inside single quotes, so each one closes the word, adds an
    // escaped quote and opens it again: it's becomes 'it'\''s'.
    q.replace(QLatin1Char('\''), QLatin1String("'\\''"));
    return QLatin1Char('\'') + q + QLatin1Char('\'');
}

bool is_node_id(const QString& uuid) {
    // Neither slash nor dot can occur, so an id put into a path can't lead out of the nodes
    // folder.
    static const QRegularExpression form(QStringLiteral("^[A-Za-z0-9][A-Za-z0-9_-]{0,127}$"));
    return form.match(uuid).hasMatch();
}

}  // namespace

// A label has at most 63 characters (1 + 61 + 1), and the lookahead holds the whole name to 253.
// One final dot is accepted; an empty name is not.
bool InstanceFilesManager::is_host_name(const QString& dns) {
    // Labels of letters, digits and inner hyphens: nothing a shell or ssh
    // would read as more than a host (no blank, quote, option or user@).
    static const QRegularExpression form(
        QStringLiteral("^(?=.{1,253}$)[A-Za-z0-9](?:[A-Za-z0-9-]{0,61}[A-Za-z0-9])?"
                       "(?:\\.[A-Za-z0-9](?:[A-Za-z0-9-]{0,61}[A-Za-z0-9])?)*\\.?$"));
    return form.match(dns).hasMatch();
}

QString InstanceFilesManager::certs_dir(const QString& uuid) {
    return LocalProvider::nodes_dir() + QStringLiteral("/") + uuid + QStringLiteral(".certs");
}

QString InstanceFilesManager::key_pair_path(const QString& uuid) {
    QFile f(certs_dir(uuid) + QStringLiteral("/key_pair_path"));
    // A recorded path wins; with a malformed id, no record or a blank one, the default .pem beside
    // the certificates folder is returned, whether or not it exists.
    if (is_node_id(uuid) && f.open(QIODevice::ReadOnly)) {
        const QString saved = QString::fromUtf8(f.readAll()).trimmed();
        if (!saved.isEmpty()) return saved;
    }
    return LocalProvider::nodes_dir() + QStringLiteral("/") + uuid + QStringLiteral(".pem");
}

void InstanceFilesManager::write_private_file(const QString& path, const QByteArray& data) {
    // The temporary file lies beside the target, so the rename stays within one folder and swaps
    // the whole content in at once.
    const QByteArray tmp = (path + QStringLiteral(".tmp")).toLocal8Bit();
    ::unlink(tmp.constData());
    // With O_EXCL the open fails if the name has reappeared since the unlink, so the data goes
    // into a file created here with owner-only access.
    const int fd = ::open(tmp.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) throw RuntimeError(QStringLiteral("Could not write %1: %2").arg(path, QString::fromLocal8Bit(strerror(errno))));
    ::fchmod(fd, 0600);
    qint64 done = 0;
    while (done < data.size()) {
        // A write may take fewer bytes than asked: of 10, perhaps 6 and then 4. An error or zero
        // ends the loop with done too small, which the check below catches.
        const ssize_t n = ::write(fd, data.constData() + done, size_t(data.size() - done));
        if (n <= 0) break;
        done += n;
    }
    // Flushed before the rename, so that the final name doesn't come to stand for data not yet on
    // disk.
    const bool ok = done == data.size() && ::fsync(fd) == 0;
    ::close(fd);
    if (!ok || ::rename(tmp.constData(), path.toLocal8Bit().constData()) != 0) {
        ::unlink(tmp.constData());
        throw RuntimeError(QStringLiteral("Could not write %1").arg(path));
    }
}

void InstanceFilesManager::save_certificates(const QString& uuid, const QString& srv_rootCA_pem,
                                             const QString& app_user_pem, const QString& key_pair_full_path) {
    if (!is_node_id(uuid)) throw ValueError(QStringLiteral("Not a node id: %1").arg(uuid));
    const QString dir = certs_dir(uuid);
    if (!QDir().mkpath(dir)) throw RuntimeError(QStringLiteral("Could not make %1").arg(dir));
    QFile::setPermissions(LocalProvider::nodes_dir(),
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    QFile::setPermissions(dir, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    write_private_file(dir + QStringLiteral("/rootCA.pem"), srv_rootCA_pem.toUtf8());
    write_private_file(dir + QStringLiteral("/app_user.pem"), app_user_pem.toUtf8());
    // Without a path, an earlier record stays and key_pair_path() goes on returning it.
    if (!key_pair_full_path.isEmpty())
        write_private_file(dir + QStringLiteral("/key_pair_path"), key_pair_full_path.toUtf8());
}

void InstanceFilesManager::remove_certificates(const QString& uuid) {
    if (!is_node_id(uuid)) return;
    const QString dir = certs_dir(uuid);
    const QFileInfo fi(dir);
    // Tested before isDir(), which follows links: the link itself goes and the folder it points to
    // is left alone.
    if (fi.isSymLink()) {
        QFile::remove(dir);
        return;
    }
    if (fi.isDir() && FilePathUtil::is_inside(dir, LocalProvider::nodes_dir())) QDir(dir).removeRecursively();
}

QString InstanceFilesManager::save_ssh_connection_file(const QString& uuid, const QString& dns) {
    if (!is_node_id(uuid)) throw ValueError(QStringLiteral("Not a node id: %1").arg(uuid));
    const QString dir = LocalProvider::nodes_dir();
    const QString home = dir + QStringLiteral("/") + uuid + QStringLiteral("/home");
    QString script = QStringLiteral("#!/bin/sh\n");
    // A home folder under the node's id gets a login shell there and needs no host name; otherwise
    // the script connects by ssh, and dns must pass the check.
    if (QFileInfo(home).isDir()) {
        script += QStringLiteral("HOME=%1\nexport HOME\ncd \"$HOME\" || exit 1\nexec \"${SHELL:-/bin/sh}\" -l\n")
                      .arg(sh_quoted(home));
    } else {
        if (!is_host_name(dns)) throw ValueError(QStringLiteral("Not a host name: %1").arg(dns));
        // The closing "exec bash" keeps the terminal open once ssh ends, so its last messages can
        // still be read.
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
    // Until commit() succeeds, an earlier script at this path stays as it was.
    if (f.write(data) != data.size() || !f.commit())
        throw RuntimeError(QStringLiteral("Could not write %1: %2").arg(path, f.errorString()));
    QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    return path;
}

}  // namespace halvoracore
