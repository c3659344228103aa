#pragma once
// The real studio executable under test: started with a private HOME, its
// message boxes recorded, its file and input prompts answered from a script,
// and driven through its automation channel (app/drive/drive_server.h lists
// the commands).
#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QLocalSocket>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QTemporaryDir>
#include <functional>
#include <memory>
#include <vector>

#include "leftovers.h"

namespace e2e {

class Studio {
public:
    Studio();
    ~Studio();

    // Starts the executable and waits until its channel answers; false (with
    // the reason in error()) when it does not come up.
    bool start(const QStringList& args = {});
    // Closes the windows as a user would and waits for the process to end.
    bool quit(int timeout_ms = 60000);
    bool running() const;
    QString error() const { return error_; }

    // One request; the reply (with "ok" false and "error" on a refusal).
    QJsonObject call(const QString& cmd, QJsonObject args = {});
    // One request that must succeed; a refusal fails the running test.
    QJsonObject must(const QString& cmd, QJsonObject args = {});
    // Asks until pred holds for the reply or timeout_ms pass; the last reply.
    QJsonObject wait_for(const QString& cmd, QJsonObject args, const std::function<bool(const QJsonObject&)>& pred,
                         int timeout_ms = 60000);
    bool wait_until(const std::function<bool()>& pred, int timeout_ms = 60000);

    // Shortcuts over the commands.
    QJsonObject grid(QJsonObject args = {}) { return must("grid", args); }
    // The current tab's grid (its first `count` rows) once the tab is ready
    // and pred holds.
    QJsonObject wait_grid(const std::function<bool(const QJsonObject&)>& pred, int count = 100);
    // The current tab's grid, every row.
    QJsonObject full_grid();
    // Picks the node called name in the toolbar's node list once it is
    // listed; false, the running test failed, when it is not.
    bool choose_node(const QString& name);
    // Save As of the current worksheet to the file at path through the save
    // dialog; true once the file holds something.
    bool save_worksheet_as(const QString& path);
    QJsonObject wait_ready(int timeout_ms = 120000);
    QJsonObject wait_modal(const QString& cls_or_title = QString(), int timeout_ms = 30000);
    bool wait_no_modal(int timeout_ms = 60000);
    QJsonArray boxes();
    // The boxes from the from-th on whose kind is one of kinds, as text: what
    // a step showed that it did not provoke.
    QStringList boxes_of_kinds(int from, const QStringList& kinds);
    // The prompts the dialog seam answered so far.
    QJsonArray prompts() const;
    // Queues the answer to the next file or input prompt (null cancels it).
    void answer_prompt(const QJsonValue& reply);

    QString home() const { return home_.path(); }
    // Set before start(): overrides the studio's environment, HOME included
    // (e.g. a HOME already holding a node launched by the test).
    void set_env(const QString& name, const QString& value) { extra_env_.insert(name, value); }
    // Set before start(): the studio gets an X server of its own whose one
    // screen is this size ("1600x900"), whatever display the test has.
    void set_screen(const QString& size) { screen_ = size; }
    QString output() const;

private:
    QTemporaryDir home_;
    QProcessEnvironment extra_env_;
    QProcess proc_;
    QLocalSocket socket_;
    QString error_;
    QString socket_path_;
    QString script_path_;
    QString screen_;
    // The studio's processes (xvfb-run's included) and the nodes under its HOME.
    std::vector<halvora_test::LeftoverRecord> records_;
};

// The grid's rows as text, e.g. for comparing two grids.
QStringList grid_rows(const QJsonObject& grid);
QStringList json_strings(const QJsonValue& v);
// The grid's header names without the sort arrow a sorted column's header carries.
QStringList columns_of(const QJsonObject& grid);
// The shown texts of one column, top down; none for a column not shown.
QStringList column_values(const QJsonObject& grid, const QString& column);
// A reply, box or grid as compact JSON, for failure messages.
QString dump(const QJsonValue& v);
// The file's bytes; none when it cannot be read.
QByteArray read_all(const QString& path);

}  // namespace e2e
