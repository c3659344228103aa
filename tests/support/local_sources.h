#pragma once
// The local S3, PostgreSQL and MariaDB servers of scripts/local-sources.sh,
// started in a temporary folder and stopped by their pids. A server that
// cannot start fails the test that asked for it; none is skipped.
#include <QJsonObject>
#include <QString>
#include <QTemporaryDir>
#include <memory>

#include "leftovers.h"

namespace halvora_test {

class LocalSources {
public:
    // Starts the servers in a new temporary folder (or in dir).
    explicit LocalSources(const QString& dir = QString());
    // Stops them.
    ~LocalSources();
    LocalSources(const LocalSources&) = delete;
    LocalSources& operator=(const LocalSources&) = delete;

    // One set for the whole test executable, started on first use and
    // stopped when the tests end.
    static LocalSources& shared();

    bool ok() const { return error_.isEmpty(); }
    // Why the servers did not start, with the script's output.
    QString error() const { return error_; }
    QString dir() const { return dir_; }
    QString sources_json_path() const { return dir_ + QStringLiteral("/sources.json"); }
    // "s3", "postgresql" or "mysql" as sources.json holds it.
    QJsonObject server(const QString& name) const { return state_.value(name).toObject(); }
    int port(const QString& name) const { return server(name).value(QLatin1String("port")).toInt(); }
    QString password(const QString& name) const { return server(name).value(QLatin1String("password")).toString(); }
    QString s3_endpoint_url() const { return server(QStringLiteral("s3")).value(QLatin1String("endpoint_url")).toString(); }

    // Runs the script with a command ("start", "stop", "env"); its output,
    // or a null text when it failed (error() then says why).
    QString run(const QString& command);
    // Removes the servers' data folder when it lies outside dir() (run as
    // root); call after stopping them.
    void discard_data();
    // Reads sources.json again.
    void reload();
    static QString script_path();

private:
    std::unique_ptr<QTemporaryDir> tmp_;
    // Written before the start, so a run killed while starting is covered.
    LeftoverRecord record_;
    QString dir_;
    QString error_;
    QJsonObject state_;
};

}  // namespace halvora_test
