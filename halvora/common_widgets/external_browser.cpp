/*
 * Opens addresses through the desktop's handler, or records them in a log file when the
 * environment asks for it. A login address takes a longer path: the private directory is prepared,
 * expired pages are swept, a forwarding page is written under a fresh name, its removal is
 * scheduled, and only then does the page's own file address go through the same open call. The
 * sweep and the removal timer share one lifetime value.
 */
#include "common_widgets/external_browser.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTimer>
#include <QUuid>
#include <atomic>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "halvoracore/base/core_def.h"
#include "halvoracore/base/log_manager.h"

namespace {

// Read anew at each use: a change moves the next sweep's cutoff and later timers, while timers
// already started keep their old delay.
std::atomic<int> g_lifetime_ms{60000};

const QString kLoginPrefix = QStringLiteral("login-");

// A single write may take only part of the bytes, so the loop goes on from done; a signal that
// interrupts it (EINTR) is a retry, not a failure.
bool write_all(int fd, const QByteArray& bytes) {
    qint64 done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.constData() + done, size_t(bytes.size() - done));
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += n;
    }
    return true;
}

// One line per address, appended whole so parallel writers never interleave.
bool log_address(const QString& log_path, const QUrl& url) {
    QByteArray line = QJsonDocument(QJsonObject{{QStringLiteral("url"), url.toString(QUrl::FullyEncoded)}})
                          .toJson(QJsonDocument::Compact);
    line += '\n';
    const int fd = ::open(QFile::encodeName(log_path).constData(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    const bool ok = write_all(fd, line);
    ::close(fd);
    return ok;
}

// Pages an earlier run left when it quit before their time.
void remove_stale_pages(const QString& dir) {
    // With the lifetime at 60000, a sweep at 12:01:00 removes pages last modified before 12:00:00;
    // one from exactly 12:00:00 stays.
    const QDateTime cutoff = QDateTime::currentDateTimeUtc().addMSecs(-qint64(g_lifetime_ms.load()));
    for (const QFileInfo& fi : QDir(dir).entryInfoList({kLoginPrefix + "*.html"}, QDir::Files | QDir::Hidden))
        if (fi.lastModified().toUTC() < cutoff) QFile::remove(fi.absoluteFilePath());
}

QString login_page_html(const QString& url) {
    // Escaping keeps quotes and ampersands from breaking the attributes: a=1&b=2 is written as
    // a=1&amp;b=2.
    const QString attr = url.toHtmlEscaped();
    return QStringLiteral(
               "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\">"
               "<meta name=\"referrer\" content=\"no-referrer\">"
               "<meta http-equiv=\"refresh\" content=\"0;url=%1\">"
               "<title>Opening page</title></head>\n"
               "<body><p>This page should forward you; if it does not, <a href=\"%1\">open it here</a>.</p>"
               "</body></html>\n")
        .arg(attr);
}

}  // namespace

int ExternalBrowser::login_page_lifetime_ms() { return g_lifetime_ms.load(); }
void ExternalBrowser::set_login_page_lifetime_ms(int ms) { g_lifetime_ms.store(ms); }

QString ExternalBrowser::run_dir() {
    const QString dir = QDir::homePath() + "/" + halvoracore::CoreDef::CONFIG_DIR + "/run";
    // mkdir creates one level only, so the parent comes first. An existing directory makes it
    // fail, which is ignored; chmod then sets the mode even on a directory made earlier with other
    // rights.
    const QByteArray parent = QFile::encodeName(QDir::homePath() + "/" + halvoracore::CoreDef::CONFIG_DIR);
    ::mkdir(parent.constData(), 0700);
    const QByteArray d = QFile::encodeName(dir);
    ::mkdir(d.constData(), 0700);
    ::chmod(d.constData(), 0700);
    return dir;
}

bool ExternalBrowser::open(const QUrl& url) {
    const QString log_path = qEnvironmentVariable("HALVORA_BROWSER_LOG");
    if (!log_path.isEmpty()) {
        if (log_address(log_path, url)) return true;
        halvoracore::log_manager_glbl.get_logger()->error(QStringLiteral("Could not write the browser log ") + log_path, false);
        return false;
    }
    return QDesktopServices::openUrl(url);
}

QString ExternalBrowser::open_login(const QString& url) {
    const QString dir = run_dir();
    remove_stale_pages(dir);
    const QString path =
        dir + "/" + kLoginPrefix + QUuid::createUuid().toString(QUuid::WithoutBraces) + QStringLiteral(".html");
    // O_EXCL refuses an existing file instead of overwriting it, and the mode is given at
    // creation, so the page is never readable by others in between.
    const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        halvoracore::log_manager_glbl.get_logger()->error(QStringLiteral("Could not write a login page in ") + dir, false);
        return QString();
    }
    const bool written = write_all(fd, login_page_html(url).toUtf8());
    ::close(fd);
    if (!written) {
        QFile::remove(path);
        halvoracore::log_manager_glbl.get_logger()->error(QStringLiteral("Could not write a login page in ") + dir, false);
        return QString();
    }
    // The timer needs a running event loop. If the application ends first, the page stays until a
    // later open_login sweeps it.
    if (auto* app = QCoreApplication::instance())
        QTimer::singleShot(g_lifetime_ms.load(), app, [path] { QFile::remove(path); });
    if (!open(QUrl::fromLocalFile(path))) {
        QFile::remove(path);
        return QString();
    }
    return path;
}
