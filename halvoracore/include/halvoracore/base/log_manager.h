#pragma once
// Process-wide logging to ~/.halvora/logs/halvora.log. Thread-safe; a call
// never throws, whatever happens to the file.
#include <QMutex>
#include <QString>
#include <memory>

namespace halvoracore {

class LogManager;

class Logger {
public:
    enum Level { DEBUG = 10, INFO = 20, WARNING = 30, ERROR = 40, CRITICAL = 50 };
    // exc_info: append the exception being handled, with its traceback.
    void debug(const QString& msg, bool exc_info = false) noexcept { log(DEBUG, msg, exc_info); }
    void info(const QString& msg, bool exc_info = false) noexcept { log(INFO, msg, exc_info); }
    void warning(const QString& msg, bool exc_info = false) noexcept { log(WARNING, msg, exc_info); }
    void error(const QString& msg, bool exc_info = false) noexcept { log(ERROR, msg, exc_info); }
    void critical(const QString& msg, bool exc_info = false) noexcept { log(CRITICAL, msg, exc_info); }
    void log(Level level, const QString& msg, bool exc_info) noexcept;

private:
    friend class LogManager;
    explicit Logger(LogManager* mgr) : mgr_(mgr) {}
    LogManager* mgr_;
};

class LogManager {
public:
    LogManager();
    ~LogManager();
    Logger* get_logger() noexcept { return &logger_; }
    // Folder of the log file; default ~/.halvora/logs, read when first written.
    QString log_dir() const;
    void set_log_dir(const QString& dir);
    QString log_file_path() const;
    void write(Logger::Level level, const QString& line) noexcept;

private:
    mutable QMutex mutex_;
    QString dir_;
    Logger logger_;
};

extern LogManager log_manager_glbl;

}  // namespace halvoracore
