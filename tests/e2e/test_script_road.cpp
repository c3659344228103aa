// The scripts road on the real executable: scripts in a node's files run
// from the Explore tab's Run Script (not as superuser); a failing one shows
// its exit code and last lines, one past the node's time limit is stopped
// with everything it started; Install Driver runs the kind's installer.
// The node is launched through the core library before the studio starts,
// with a short script time limit.
#include <signal.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "halvoracore/cloud/cloud_manager.h"
#include "halvoracore/cloud/api_manager.h"
#include "road_node.h"
#include "walk.h"

using e2e::dump;
using e2e::read_all;
using e2e::json_strings;
using namespace halvoracore;

namespace {

// The tests share one node and one studio, both started by the suite set-up, and run in the order
// written. The first chooses the node and the Cloud Node File kind, and the two after it rely on
// that choice; the last switches to PostgreSQL. Outcomes are read from three places: the status
// messages seen so far, the error boxes, and the files the scripts leave in the node's scripts
// folder.
const QString kNodeName = QStringLiteral("Script node");
// Used for the node's argument and again for the expected error text, so the two cannot drift
// apart. It has to stay well below the 600 s that slow.sh sleeps and the 60 s for which
// wait_error_box waits.
constexpr int kTimeLimitSec = 4;

}  // namespace

class ScriptRoad : public e2e::Walk<ScriptRoad>, protected e2e::RoadNode<ScriptRoad> {
protected:
    static void SetUpTestSuite() {
        // Gives "--script-time-limit-sec 4". The variable is set only around the launch, so the
        // studio started later does not inherit it.
        qputenv("HALVORA_NODE_ARGS", QByteArray("--script-time-limit-sec ") + QByteArray::number(kTimeLimitSec));
        start_error = launch_node(kNodeName);
        qunsetenv("HALVORA_NODE_ARGS");
        if (!start_error.isEmpty()) return;
        const QString scripts = node_home() + "/scripts";
        QDir().mkpath(scripts);
        const struct {
            const char* name;
            const char* body;
        } files[] = {
            {"hello.sh", "echo hello > ran.txt\n"},
            {"fails.sh", "echo first line\necho last line\nexit 3\n"},
            // A child left behind and a wait past the limit.
            {"slow.sh", "sleep 600 &\necho $! > slow.pid\nsleep 600\n"},
        };
        // Each QFile is closed by its destructor at the end of its pass, so the scripts are
        // complete on disk before the studio starts.
        for (const auto& f : files) {
            QFile out(scripts + "/" + f.name);
            out.open(QIODevice::WriteOnly);
            out.write(f.body);
        }
        start_studio();
    }
    // The studio quits first, while its node is still running.
    static void TearDownTestSuite() {
        quit_studio();
        terminate_node();
    }
    e2e::Studio& s() { return *studio; }
    // This is a history, not the text now showing: messages from earlier tests remain in it, so a
    // test may need to compare counts.
    QStringList status_seen() { return json_strings(s().must("status").value("seen")); }

    // Picks the script in the node's files and runs it, not as superuser.
    void run(const QString& name) {
        s().wait_for("item", {{"name", "navigate_tree_view"}, {"path", QJsonArray{"scripts"}}, {"how", "expand"}},
                     [](const QJsonObject&) { return true; });
        s().wait_for("item", {{"name", "navigate_tree_view"}, {"path", QJsonArray{"scripts", name}}},
                     [](const QJsonObject&) { return true; });
        // The answer is put in place before the action, because the action itself raises the
        // prompt that asks whether to run as sudo.
        s().answer_prompt("No");
        s().must("action", {{"name", "run_script"}, {"tab", 0}});
    }
    // Waits up to 60 s and returns an empty object if no error box came, which callers assert on.
    // If several are present, the last one in the list is returned.
    QJsonObject wait_error_box() {
        QJsonObject found;
        s().wait_until(
            [&] {
                for (const QJsonValue& b : new_boxes())
                    if (b.toObject().value("kind").toString() == "error") found = b.toObject();
                return !found.isEmpty();
            },
            60000);
        return found;
    }
    // The prompt the dialog seam answered last.
    static QJsonObject last_prompt() {
        // With no prompts an empty object is returned, so the caller's comparisons fail on empty
        // strings instead of reading past the end of the array.
        const QJsonArray all = studio->prompts();
        return all.isEmpty() ? QJsonObject() : all.last().toObject();
    }

};

TEST_F(ScriptRoad, AScriptRunsFromTheNodesFilesAndEndsWithRunScriptFinished) {
    s().must("status");
    ASSERT_TRUE(s().choose_node(kNodeName));
    s().wait_for("item", {{"name", "navigate_tree_view"}, {"path", QJsonArray{"samples"}}, {"anywhere", true}},
                 [](const QJsonObject&) { return true; });
    s().must("item", {{"name", "conn_type_list_widget"}, {"path", QJsonArray{"Cloud Node File"}}});
    // Confirms the switch, since run looks for the scripts in whichever tree the current kind
    // shows.
    ASSERT_EQ(s().must("text", {{"name", "conn_type_list_widget"}}).value("text").toString(), "Cloud Node File");

    run("hello.sh");
    ASSERT_TRUE(s().wait_until([&] { return status_seen().contains("Run script finished"); }, 60000))
        << status_seen().join(" | ").toStdString() << dump(new_boxes()).toStdString();
    const QJsonObject asked = last_prompt();
    EXPECT_EQ(asked.value("title").toString(), "Run Script Dialog") << dump(asked).toStdString();
    EXPECT_EQ(asked.value("label").toString(), "Run As Sudo?");
    // It ran in its own folder.
    EXPECT_EQ(read_all(node_home() + "/scripts/ran.txt"), QByteArray("hello\n"));
}

TEST_F(ScriptRoad, AFailingScriptShowsItsExitCodeAndLastLines) {
    // The first test's message is still in the history, so looking for it would prove nothing. The
    // count is taken before the run and must be unchanged after the failure, for instance 1 and
    // still 1.
    const int finished = status_seen().count("Run script finished");
    run("fails.sh");
    const QJsonObject box = wait_error_box();
    ASSERT_FALSE(box.isEmpty()) << dump(new_boxes()).toStdString();
    provoke(box.value("msg").toString());
    const QString msg = box.value("msg").toString();
    EXPECT_TRUE(msg.startsWith("Error occurred while running script")) << msg.toStdString();
    EXPECT_TRUE(msg.contains("exit code 3")) << msg.toStdString();
    // Message and details are joined because the script's output may appear in either.
    const QString text = msg + "\n" + box.value("details").toString();
    EXPECT_TRUE(text.contains("first line") && text.contains("last line")) << dump(box).toStdString();
    EXPECT_EQ(status_seen().count("Run script finished"), finished);
}

TEST_F(ScriptRoad, AScriptPastTheTimeLimitFailsAndLeavesNoProcess) {
    run("slow.sh");
    const QString pid_file = node_home() + "/scripts/slow.pid";
    // The shell creates the file before echo writes to it, and empty text converts to 0, so the
    // wait is for a positive number and not just for the file.
    ASSERT_TRUE(s().wait_until([&] { return read_all(pid_file).trimmed().toLongLong() > 0; }, 20000));
    // This is the background sleep, not the script's shell. Signal 0 delivers nothing and only
    // tests whether the pid exists; it is polled for up to 10 s because a killed process keeps its
    // pid until it is reaped.
    const pid_t child = pid_t(read_all(pid_file).trimmed().toLongLong());
    const QJsonObject box = wait_error_box();
    ASSERT_FALSE(box.isEmpty()) << dump(new_boxes()).toStdString();
    provoke(box.value("msg").toString());
    EXPECT_TRUE(box.value("msg").toString().contains(QString("time limit of %1 s").arg(kTimeLimitSec)))
        << dump(box).toStdString();
    // Neither the script nor what it started runs on.
    EXPECT_TRUE(s().wait_until([&] { return ::kill(child, 0) != 0; }, 10000)) << child;
    // Finds the shell by the script's path on its command line. The sleep processes do not carry
    // that path, which is why the background one is checked by pid above.
    const QByteArray script = QFileInfo(node_home() + "/scripts/slow.sh").canonicalFilePath().toUtf8();
    // Entries of /proc that are not processes, such as "self" or "sys", convert to 0 and are
    // passed over.
    for (const QString& pid : QDir("/proc").entryList(QDir::Dirs))
        if (pid.toInt() > 0) EXPECT_FALSE(read_all("/proc/" + pid + "/cmdline").contains(script)) << pid.toStdString();
}

TEST_F(ScriptRoad, InstallDriverWithPostgresqlActiveFinishes) {
    const QStringList kinds = json_strings(s().must("find", {{"name", "conn_type_list_widget"}}).value("items"));
    ASSERT_TRUE(kinds.contains("PostgreSQL")) << kinds.join(" | ").toStdString();
    // The installer is chosen by the active kind, so PostgreSQL has to be selected, and confirmed
    // as selected, before the action is triggered.
    s().must("item", {{"name", "conn_type_list_widget"}, {"path", QJsonArray{"PostgreSQL"}}});
    ASSERT_EQ(s().must("text", {{"name", "conn_type_list_widget"}}).value("text").toString(), "PostgreSQL");
    s().must("action", {{"name", "install_driver"}, {"tab", 0}});
    ASSERT_TRUE(s().wait_until([&] { return status_seen().contains("Finished installing postgresql driver."); }, 90000))
        << status_seen().join(" | ").toStdString() << dump(new_boxes()).toStdString();
    // Can be checked after the finish because the history still holds the earlier message.
    EXPECT_TRUE(status_seen().contains("Starting to install postgresql driver."));
}
