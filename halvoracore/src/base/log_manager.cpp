/*
 * Appends log lines to a file in a folder that can change at run time. Logger::log() adds the
 * current traceback if asked and hands the text to LogManager::write(), which stamps it and writes
 * it under the mutex. Both swallow exceptions, so a failed log call doesn't disturb its caller.
 */
#include "halvoracore/base/log_manager.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QThread>
#include <cstdio>

#include "halvoracore/base/err.h"

namespace halvoracore {

LogManager log_manager_glbl;

namespace {
const char* level_name(Logger::Level l) {
    switch (l) {
        case Logger::DEBUG: return "DEBUG";
        case Logger::INFO: return "INFO";
        case Logger::WARNING: return "WARNING";
        case Logger::ERROR: return "ERROR";
        case Logger::CRITICAL: return "CRITICAL";
    }
    return "INFO";
}
}  // namespace

void Logger::log(Level level, const QString& msg, bool exc_info) noexcept {
    try {
        QString text = msg;
        if (exc_info) {
            // Outside a catch block this is empty, and the message stays as it is.
            const QString tb = Err::get_err_traceback();
            if (!tb.isEmpty()) text += '\n' + tb;
        }
        mgr_->write(level, text);
    } catch (...) {
    }
}

LogManager::LogManager() : logger_(this) {}
LogManager::~LogManager() = default;

QString LogManager::log_dir() const {
    QMutexLocker lock(&mutex_);
    return dir_.isEmpty() ? QDir::homePath() + "/.halvora/logs" : dir_;
}

void LogManager::set_log_dir(const QString& dir) {
    QMutexLocker lock(&mutex_);
    dir_ = dir;
}

QString LogManager::log_file_path() const { return log_dir() + "/halvora.log"; }

void LogManager::write(Logger::Level level, const QString& text) noexcept {
    try {
        // Fetched before the lock below, because log_dir() takes mutex_ itself and would lock it
        // twice in one thread.
        const QString path = log_file_path();
        // The message is filled in last, so a "%1" inside it isn't taken for a place to fill.
        const QString line = QStringLiteral("%1 %2 [%3] %4\n")
                                 .arg(QDateTime::currentDateTime().toString(Qt::ISODateWithMs),
                                      level_name(level))
                                 .arg(quintptr(QThread::currentThreadId()), 0, 16)
                                 .arg(text);
        QMutexLocker lock(&mutex_);
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile f(path);
        if (f.open(QIODevice::Append | QIODevice::Text)) f.write(line.toUtf8());
        if (level >= Logger::ERROR && qEnvironmentVariableIsSet("HALVORA_LOG_STDERR"))
            std::fputs(line.toLocal8Bit().constData(), stderr);
    } catch (...) {
    }
}

}  // namespace halvoracore
