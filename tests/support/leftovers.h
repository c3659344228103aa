#pragma once
// What this test process starts (local servers, nodes, the studio) is
// recorded in the test's folder, HALVORA_TEST_PID_DIR, while it runs; a later
// run stops what a killed one left (scripts/test-leftovers.sh). Without the
// variable nothing is recorded.
#include <QList>
#include <QString>
#include <QStringList>

namespace halvora_test {

class LeftoverRecord {
public:
    LeftoverRecord() = default;
    // A process whose command line holds `match`.
    static LeftoverRecord process(qint64 pid, const QString& match);
    // The servers of local-sources.sh in dir; a temporary dir goes with them.
    static LeftoverRecord sources(const QString& dir, bool temporary);
    // The nodes launched under home.
    static LeftoverRecord home(const QString& home);
    // Removes the record: what it named was stopped.
    ~LeftoverRecord();
    LeftoverRecord(LeftoverRecord&& other) noexcept;
    LeftoverRecord& operator=(LeftoverRecord&& other) noexcept;
    LeftoverRecord(const LeftoverRecord&) = delete;
    LeftoverRecord& operator=(const LeftoverRecord&) = delete;

    QString path() const { return path_; }

private:
    static LeftoverRecord write_(const QStringList& lines);
    QString path_;
};

// The test's folder, or a null text when none is set.
QString leftovers_dir();
// Stops what earlier runs recorded in the test's folder and did not stop.
void stop_leftovers();
// The processes below pid, children first.
QList<qint64> descendants(qint64 pid);

}  // namespace halvora_test
