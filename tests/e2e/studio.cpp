/*
 * Runs the studio executable as a child process and drives it over a local socket, one compact
 * JSON object per line in each direction. start() builds the environment, launches the process and
 * polls until a ping is answered; after that every request goes through call(), which blocks until
 * its reply line arrives, since requests carry no id and order alone pairs them. The waiting
 * helpers repeat call() until a condition holds. Message boxes, prompts and process output come
 * back through files under the private home, so they can still be read once the process has ended.
 */
#include "studio.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QProcessEnvironment>
#include <QStandardPaths>
#include <QThread>

namespace e2e {

namespace {

// A missing file gives an empty array, the same as one with no records yet. A line that does not
// parse still adds an empty object, so an index into the result keeps counting the non-blank
// lines.
QJsonArray read_jsonl(const QString& path) {
    QJsonArray out;
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return out;
    for (const QByteArray& line : f.readAll().split('\n'))
        if (!line.trimmed().isEmpty()) out << QJsonDocument::fromJson(line).object();
    return out;
}

}  // namespace

Studio::Studio() {
    socket_path_ = home_.path() + "/drive.sock";
    script_path_ = home_.path() + "/dialogs.jsonl";
}

Studio::~Studio() {
    // quit() gets 20 seconds before the kill. The wait after the kill lets the process end while
    // home_ still exists: home_ is the first member, so its folder is removed last.
    if (running()) {
        quit(20000);
        if (running()) {
            proc_.kill();
            proc_.waitForFinished(10000);
        }
    }
}

bool Studio::start(const QStringList& args) {
    // Opening for writing empties the script, so answers queued for an earlier start are not
    // replayed. It also means answer_prompt() has to be called after start().
    QFile script(script_path_);
    script.open(QIODevice::WriteOnly);
    script.close();

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("HOME", home_.path());
    env.insert("HALVORA_MSGBOX_LOG", home_.path() + "/boxes.jsonl");
    env.insert("HALVORA_DIALOG_SCRIPT", script_path_);
    env.insert("HALVORA_DIALOG_LOG", script_path_ + ".log");
    env.insert("HALVORA_DRIVE_SOCKET", socket_path_);
    env.insert("HALVORA_LOG_STDERR", "1");
    env.insert("LANG", "en_US.UTF-8");
    env.insert("LC_ALL", "en_US.UTF-8");
    // Goes last so that names given to set_env() win over the values above. The display choice
    // below reads the merged result, so a DISPLAY set that way counts too, while QT_QPA_PLATFORM
    // is set again afterwards.
    for (const QString& name : extra_env_.keys()) env.insert(name, extra_env_.value(name));

    QString program = HALVORA_EXE;
    QStringList argv = args;
    if (!screen_.isEmpty()) {
        const QString xvfb = QStandardPaths::findExecutable("xvfb-run");
        if (xvfb.isEmpty()) {
            error_ = "a screen of " + screen_ + " needs xvfb-run";
            return false;
        }
        // With screen_ "1600x900" this runs xvfb-run -a -s "-screen 0 1600x900x24", then the
        // studio and its arguments. -a looks for a free server number, so parallel runs do not
        // clash, and x24 is the colour depth.
        argv = QStringList{"-a", "-s", "-screen 0 " + screen_ + "x24", program} + args;
        program = xvfb;
        env.remove("DISPLAY");
        env.insert("QT_QPA_PLATFORM", "xcb");
    } else if (env.value("DISPLAY").isEmpty()) {
        const QString xvfb = QStandardPaths::findExecutable("xvfb-run");
        if (xvfb.isEmpty()) {
            env.insert("QT_QPA_PLATFORM", "offscreen");
        } else {
            argv = QStringList{"-a", program} + args;
            program = xvfb;
            env.insert("QT_QPA_PLATFORM", "xcb");
        }
    } else {
        env.insert("QT_QPA_PLATFORM", "xcb");
    }
    proc_.setProcessEnvironment(env);
    proc_.setProcessChannelMode(QProcess::MergedChannels);
    // With the channels merged, stderr lands in this file too. A file needs no draining while the
    // test blocks elsewhere, and output() can quote it after the process is gone.
    proc_.setStandardOutputFile(home_.path() + "/studio.out");
    proc_.start(program, argv);
    if (!proc_.waitForStarted(20000)) {
        error_ = "the studio did not start: " + proc_.errorString();
        return false;
    }
    records_.clear();
    records_.push_back(halvora_test::LeftoverRecord::process(proc_.processId(), program));
    // Taken from env and not from home_, because set_env() may have put another HOME there.
    const QString studio_home = env.value("HOME");
    records_.push_back(halvora_test::LeftoverRecord::home(studio_home));
    bool studio_recorded = program == QLatin1String(HALVORA_EXE);
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < 120000) {
        if (proc_.state() == QProcess::NotRunning) {
            error_ = "the studio ended while starting:\n" + output();
            return false;
        }
        if (!studio_recorded) {
            // Under xvfb-run: the studio itself is one of its children.
            for (qint64 pid : halvora_test::descendants(proc_.processId())) {
                QFile cmdline(QStringLiteral("/proc/%1/cmdline").arg(pid));
                // The arguments in cmdline are separated by zero bytes. Asking for the path plus
                // that byte matches the whole first argument, so xvfb-run, which carries the same
                // path as a later argument, is passed over.
                if (cmdline.open(QIODevice::ReadOnly) && cmdline.readAll().startsWith(QByteArray(HALVORA_EXE) + '\0')) {
                    records_.push_back(halvora_test::LeftoverRecord::process(pid, HALVORA_EXE));
                    studio_recorded = true;
                }
            }
        }
        socket_.connectToServer(socket_path_);
        if (socket_.waitForConnected(1000)) {
            // A connection alone is not enough; the studio must also answer. If it does not,
            // abort() returns the socket to its unconnected state so that the next round can
            // connect afresh.
            if (call("ping").value("ok").toBool()) return true;
        }
        socket_.abort();
        QThread::msleep(200);
    }
    error_ = "the studio's channel did not answer:\n" + output();
    return false;
}

bool Studio::quit(int timeout_ms) {
    if (!running()) return true;
    // The reply is dropped, as the studio may be gone before it can send one. What counts is
    // whether the process ends in time.
    call("quit");
    socket_.disconnectFromServer();
    return proc_.waitForFinished(timeout_ms);
}

bool Studio::running() const { return proc_.state() != QProcess::NotRunning; }

QString Studio::output() const {
    QFile f(home_.path() + "/studio.out");
    if (!f.open(QIODevice::ReadOnly)) return QString();
    return QString::fromUtf8(f.readAll()).right(20000);
}

QJsonObject Studio::call(const QString& cmd, QJsonObject args) {
    args["cmd"] = cmd;
    if (socket_.state() != QLocalSocket::ConnectedState)
        return {{"ok", false}, {"error", "not connected to the studio"}};
    socket_.write(QJsonDocument(args).toJson(QJsonDocument::Compact) + '\n');
    socket_.waitForBytesWritten(10000);
    QElapsedTimer t;
    t.start();
    // Waits in slices of 200 ms, so a dropped connection is noticed soon and not after the full
    // two minutes.
    while (!socket_.canReadLine()) {
        if (t.elapsed() > 120000 || socket_.state() != QLocalSocket::ConnectedState)
            return {{"ok", false}, {"error", "no answer to '" + cmd + "' (the studio is stuck or gone)"}};
        socket_.waitForReadyRead(200);
    }
    return QJsonDocument::fromJson(socket_.readLine()).object();
}

QJsonObject Studio::must(const QString& cmd, QJsonObject args) {
    const QJsonObject r = call(cmd, args);
    args["cmd"] = cmd;
    // EXPECT and not ASSERT: the test is marked failed but goes on, and the caller gets the
    // refusal, whose missing values read as empty.
    EXPECT_TRUE(r.value("ok").toBool()) << QJsonDocument(args).toJson(QJsonDocument::Compact).toStdString()
                                        << " refused: " << r.value("error").toString().toStdString();
    return r;
}

bool Studio::wait_until(const std::function<bool()>& pred, int timeout_ms) {
    QElapsedTimer t;
    t.start();
    while (!pred()) {
        // pred is asked once more at the end, so a change during the last sleep, or a file left by
        // a studio that has just ended, still counts.
        if (t.elapsed() > timeout_ms || !running()) return pred();
        QThread::msleep(100);
    }
    return true;
}

QJsonObject Studio::wait_for(const QString& cmd, QJsonObject args,
                             const std::function<bool(const QJsonObject&)>& pred, int timeout_ms) {
    QJsonObject last;
    wait_until(
        [&] {
            last = call(cmd, args);
            return last.value("ok").toBool() && pred(last);
        },
        timeout_ms);
    // Returned whether or not pred held, so a caller that depends on the condition checks the
    // reply again, as choose_node() does.
    return last;
}

QJsonObject Studio::wait_grid(const std::function<bool(const QJsonObject&)>& pred, int count) {
    return wait_for("grid", {{"scope", "tab"}, {"count", count}},
                    [&](const QJsonObject& g) { return call("tab_ready").value("ready").toBool() && pred(g); });
}

QJsonObject Studio::full_grid() {
    // Asks for a single row first, just to learn row_count, then for that many.
    const int rows = grid({{"scope", "tab"}, {"count", 1}}).value("row_count").toInt();
    return grid({{"scope", "tab"}, {"count", rows}});
}

bool Studio::choose_node(const QString& name) {
    const QJsonObject combo = wait_for("find", {{"name", "cloud_node_combobox"}}, [&](const QJsonObject& r) {
        return json_strings(r.value("items")).contains(name);
    });
    if (!json_strings(combo.value("items")).contains(name)) {
        ADD_FAILURE() << name.toStdString() << " is not listed: " << dump(combo).toStdString();
        return false;
    }
    must("set", {{"name", "cloud_node_combobox"}, {"value", name}});
    return true;
}

bool Studio::save_worksheet_as(const QString& path) {
    QDir().mkpath(QFileInfo(path).path());
    must("action", {{"name", "action_main_save_as_0"}});
    wait_modal("SaveDialog");
    must("set", {{"name", "output_conn_edit"}, {"value", path}});
    must("click", {{"text", "OK"}});
    if (!wait_no_modal()) return false;
    wait_ready();
    return wait_until([&] { return QFileInfo(path).size() > 0; }, 60000);
}

QJsonObject Studio::wait_ready(int timeout_ms) {
    return wait_for("tab_ready", {}, [](const QJsonObject& r) { return r.value("ready").toBool(); }, timeout_ms);
}

QJsonObject Studio::wait_modal(const QString& cls_or_title, int timeout_ms) {
    return wait_for(
        "modal", {},
        [&](const QJsonObject& r) {
            if (!r.value("found").toBool()) return false;
            return cls_or_title.isEmpty() || r.value("class").toString() == cls_or_title ||
                   r.value("title").toString() == cls_or_title;
        },
        timeout_ms);
}

bool Studio::wait_no_modal(int timeout_ms) {
    return wait_for("modal", {}, [](const QJsonObject& r) { return !r.value("found").toBool(); }, timeout_ms)
        .value("ok")
        .toBool();
}

QJsonArray Studio::boxes() { return read_jsonl(home_.path() + "/boxes.jsonl"); }

QStringList Studio::boxes_of_kinds(int from, const QStringList& kinds) {
    const QJsonArray all = boxes();
    QStringList out;
    // With from 2 and five boxes this looks at indexes 2, 3 and 4; a from past the end gives an
    // empty list.
    for (int i = qMax(0, from); i < all.size(); ++i)
        if (kinds.contains(all.at(i).toObject().value("kind").toString())) out << dump(all.at(i));
    return out;
}

QJsonArray Studio::prompts() const { return read_jsonl(script_path_ + ".log"); }

void Studio::answer_prompt(const QJsonValue& reply) {
    QFile f(script_path_);
    if (f.open(QIODevice::Append))
        f.write(QJsonDocument(QJsonObject{{"answer", reply}}).toJson(QJsonDocument::Compact) + '\n');
}

QStringList json_strings(const QJsonValue& v) {
    QStringList out;
    for (const QJsonValue& x : v.toArray()) out << x.toString();
    return out;
}

QStringList grid_rows(const QJsonObject& grid) {
    QStringList out;
    for (const QJsonValue& row : grid.value("rows").toArray()) out << json_strings(row).join(" | ");
    return out;
}

QStringList columns_of(const QJsonObject& grid) {
    QStringList out;
    // Taken by value because remove() edits the string in place; the two characters are the up and
    // down arrows.
    for (QString c : json_strings(grid.value("columns")))
        out << c.remove(QChar(0x2191)).remove(QChar(0x2193)).trimmed();
    return out;
}

QStringList column_values(const QJsonObject& grid, const QString& column) {
    const int at = columns_of(grid).indexOf(column);
    QStringList out;
    if (at < 0) return out;
    // A row too short for the column adds an empty string, so the result keeps one entry per row.
    for (const QJsonValue& row : grid.value("rows").toArray()) out << row.toArray().at(at).toString();
    return out;
}

QString dump(const QJsonValue& v) {
    // Anything that is not an object goes through toArray(), so a plain string or null prints as
    // [].
    return v.isObject() ? QString::fromUtf8(QJsonDocument(v.toObject()).toJson(QJsonDocument::Compact))
                        : QString::fromUtf8(QJsonDocument(v.toArray()).toJson(QJsonDocument::Compact));
}

QByteArray read_all(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

}  // namespace e2e
