/*
 * Keeps one small text file for each thing a test process starts, and deletes it when the
 * LeftoverRecord that owns it is destroyed, so a file still there names something whose owner did
 * not get that far. The functions process, sources and home differ in the lines they hand to
 * write_, which adds the owner line and picks the file name. stop_leftovers gives the same folder
 * to the script that deals with what remains. With no folder set, records stay empty and their
 * destructors do nothing.
 */
#include "leftovers.h"

#include <QAtomicInt>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <unistd.h>

namespace halvora_test {

namespace {

QAtomicInt record_count;

// Field 22 of /proc/PID/stat: with the pid, it names one process for good.
QString start_time(qint64 pid) {
    QFile f(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!f.open(QIODevice::ReadOnly)) return QString();
    const QByteArray stat = f.readAll();
    // The command name stands in parentheses and may itself hold spaces or ')', so the split
    // starts behind the last ')'. The first piece there is field 3, which puts field 22 at index
    // 19.
    const int close = stat.lastIndexOf(')');
    if (close < 0) return QString();
    const QList<QByteArray> fields = stat.mid(close + 2).split(' ');
    return fields.size() > 19 ? QString::fromLatin1(fields[19]) : QString();
}

}  // namespace

QString leftovers_dir() {
    const QString dir = qEnvironmentVariable("HALVORA_TEST_PID_DIR");
    return dir.isEmpty() ? QString() : dir;
}

void stop_leftovers() {
    const QString dir = leftovers_dir();
    if (dir.isNull() || !QDir(dir).exists()) return;
    QProcess p;
    p.setProcessChannelMode(QProcess::ForwardedChannels);
    p.start(QStringLiteral("bash"),
            {QStringLiteral(HALVORA_SOURCE_DIR "/scripts/test-leftovers.sh"), QStringLiteral("stop"), dir});
    if (!p.waitForFinished(120000)) p.kill();
}

LeftoverRecord LeftoverRecord::write_(const QStringList& lines) {
    LeftoverRecord r;
    const QString dir = leftovers_dir();
    if (dir.isNull() || !QDir().mkpath(dir)) return r;
    const qint64 self = QCoreApplication::applicationPid();
    const QString path = QStringLiteral("%1/%2-%3.rec").arg(dir).arg(self).arg(record_count.fetchAndAddRelaxed(1));
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate)) return r;
    // The start time goes with the pid because the system can give the same pid to a later
    // process.
    QStringList all{QStringLiteral("owner=%1 %2").arg(self).arg(start_time(self))};
    all += lines;
    f.write((all.join(QLatin1Char('\n')) + QLatin1Char('\n')).toUtf8());
    r.path_ = path;
    return r;
}

LeftoverRecord LeftoverRecord::process(qint64 pid, const QString& match) {
    // QProcess reports pid 0 when nothing runs, and 1 is init, so neither is recorded.
    if (pid <= 1 || match.isEmpty()) return {};
    return write_({QStringLiteral("kind=pid"), QStringLiteral("pid=%1").arg(pid), QStringLiteral("match=") + match});
}

LeftoverRecord LeftoverRecord::sources(const QString& dir, bool temporary) {
    return write_({QStringLiteral("kind=sources"), QStringLiteral("dir=") + dir,
                   QStringLiteral("temporary=") + (temporary ? QLatin1Char('1') : QLatin1Char('0'))});
}

LeftoverRecord LeftoverRecord::home(const QString& home) {
    return write_({QStringLiteral("kind=home"), QStringLiteral("dir=") + home});
}

LeftoverRecord::~LeftoverRecord() {
    if (!path_.isEmpty()) QFile::remove(path_);
}

LeftoverRecord::LeftoverRecord(LeftoverRecord&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }

LeftoverRecord& LeftoverRecord::operator=(LeftoverRecord&& other) noexcept {
    if (this != &other) {
        if (!path_.isEmpty()) QFile::remove(path_);
        path_ = std::move(other.path_);
        // The emptied path leaves one owner, so the file is deleted once.
        other.path_.clear();
    }
    return *this;
}

QList<qint64> descendants(qint64 pid) {
    QList<qint64> out;
    const QDir tasks(QStringLiteral("/proc/%1/task").arg(pid));
    for (const QString& tid : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile f(tasks.filePath(tid + QStringLiteral("/children")));
        if (!f.open(QIODevice::ReadOnly)) continue;
        for (const QByteArray& c : f.readAll().split(' ')) {
            const qint64 child = c.trimmed().toLongLong();
            if (child <= 1) continue;
            // Going down before adding the child puts the deepest first: for 10 with child 20 and
            // grandchild 30, the list is 30, 20.
            out += descendants(child);
            out << child;
        }
    }
    return out;
}

}  // namespace halvora_test
