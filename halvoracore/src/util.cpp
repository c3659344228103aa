/*
 * Small stateless helpers that report the platform the build was made for, read the user's name
 * from the environment, open a path with the desktop's own launcher, and work out file extensions
 * and percentages.
 */
#include "halvoracore/util.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QStringList>
#include <QtGlobal>

namespace halvoracore {

bool OSHelper::is_windows() {
#ifdef Q_OS_WIN
    return true;
#else
    return false;
#endif
}

bool OSHelper::is_mac() {
#ifdef Q_OS_MACOS
    return true;
#else
    return false;
#endif
}

bool OSHelper::is_linux() {
#ifdef Q_OS_LINUX
    return true;
#else
    return false;
#endif
}

QString OSHelper::get_current_user_name() {
    QString name = qEnvironmentVariable("USER");
    if (name.isEmpty()) name = qEnvironmentVariable("USERNAME");
    if (name.isEmpty()) name = qEnvironmentVariable("LOGNAME");
    return name;
}

bool OSHelper::open_file(const QString& path) {
    const QFileInfo info(path);
    if (!info.exists()) return false;
    const QString abs = info.absoluteFilePath();
    if (is_windows()) return QProcess::startDetached(QStringLiteral("explorer"), {QDir::toNativeSeparators(abs)});
    if (is_mac()) return QProcess::startDetached(QStringLiteral("open"), {abs});
    // The result only tells whether the launcher started, not whether it could show the file.
    return QProcess::startDetached(QStringLiteral("xdg-open"), {abs});
}

QString FilePathUtil::get_extension(const QString& path) {
    const QString name = QFileInfo(path).fileName();
    const int dot = name.lastIndexOf('.');
    // A dot at the very start or end marks no extension: ".bashrc" and "notes." give an empty
    // string, while "a.tar.gz" gives ".gz", dot included.
    if (dot <= 0 || dot == name.size() - 1) return QString();
    return name.mid(dot);
}

// A zero total gives 0 instead of infinity or NaN.
double MathUtil::to_percentage(double value, double total) { return total == 0 ? 0 : value * 100.0 / total; }

double MathUtil::calculate_with_percentage(double total, double percentage) { return total / 100.0 * percentage; }

}  // namespace halvoracore
