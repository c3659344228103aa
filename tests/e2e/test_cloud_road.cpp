// The accounts and nodes road on the real executable: a fresh HOME has
// "This machine" as its account and no node; nodes of this machine are
// launched, stopped, started, rebooted, reset, terminated, read and opened
// in a terminal from the Cloud Nodes tab; after a restart the node is back.
// With moto_server standing in for AWS, accounts are added through the
// add-account dialog, their region's nodes are listed, and "This machine"
// is chosen again. The terminal and xdg-open are recording stand-ins.
#include <signal.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QTemporaryDir>

#include "halvoracore/cloud/cloud_manager.h"
#include "halvoracore/pybridge/py.h"
#include "moto_server.h"
#include "walk.h"

using e2e::dump;
using e2e::read_all;
using e2e::json_strings;
using namespace halvoracore;

namespace {

const QString kNode = QStringLiteral("Road node");
const QString kSpare = QStringLiteral("Spare node");
// Both region texts are compared whole with what the combo box shows, so the two blanks before the
// bracket and the one after it are part of the value.
const QString kThisMachineRegion = QStringLiteral("This machine  [local] ");
const QString kIreland = QStringLiteral("Europe (Ireland)  [eu-west-1] ");

// Creates missing folders and replaces an existing file. The execute bit is set after the file is
// closed, since Linux refuses to run a file that is still open for writing.
void write_file(const QString& path, const QByteArray& text, bool executable = false) {
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly)) return;
    f.write(text);
    f.close();
    if (executable) QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
}

}  // namespace

class CloudRoad : public e2e::Walk<CloudRoad> {
protected:
    static void SetUpTestSuite() {
        // moto and standins come first because env() reads both when the studio is started at the
        // end.
        moto = std::make_unique<halvora_test::MotoServer>(QStringList{halvora_test::MotoServer::MANAGED_POLICIES});
        standins = std::make_unique<QTemporaryDir>();
        const QString bin = standins->filePath("bin");
        // The terminal runs what it is given with a shell that says where it
        // started; xdg-open only records.
        write_file(bin + "/shell", "#!/bin/sh\nprintf '%s|%s|%s' \"$HOME\" \"$(pwd)\" \"$1\" > '" +
                                       standins->filePath("shell.out").toUtf8() + "'\n",
                   true);
        // Notes its arguments one per line, drops a leading "--" and then becomes the command that
        // follows, with SHELL pointing at the recording shell above. Whatever that command does to
        // open the user's shell therefore ends in shell.out.
        write_file(bin + "/gnome-terminal",
                   "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + standins->filePath("terminal.args").toUtf8() +
                       "'\n[ \"$1\" = -- ] && shift\nSHELL='" + bin.toUtf8() + "/shell' exec \"$@\"\n",
                   true);
        // Appends, unlike the other two scripts, so several calls stay on record.
        write_file(bin + "/xdg-open",
                   "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" + standins->filePath("xdg-open.args").toUtf8() + "'\n", true);
        start_studio(env());
    }
    static QMap<QString, QString> env() {
        // Without moto, AWS calls go to a closed port here, never out.
        return {{"PATH", standins->filePath("bin") + ":" + qEnvironmentVariable("PATH")},
                {"HALVORA_NODE_EXE", HALVORA_NODE_EXE},
                {"HALVORA_BROWSER_LOG", standins->filePath("browser.log")},
                {"HALVORA_AWS_ENDPOINT_URL", moto->running() ? moto->url() : QStringLiteral("http://127.0.0.1:9")}};
    }
    static void TearDownTestSuite() {
        quit_studio();
        // Every node the walk launched ends with it.
        qputenv("HALVORA_NODE_EXE", HALVORA_NODE_EXE);
        CloudManager cm;
        try {
            // A failed refresh is swallowed so that the rest of the tear-down still runs, with
            // whatever nodes the list then holds.
            cm.refresh_node_list(CloudManager::local_region(), nullptr);
        } catch (...) {
        }
        for (const CloudNodePtr& n : cm.node_list()) {
            // Passes over the AWS nodes, which end with moto, and nodes already terminated, such
            // as the spare one.
            if (!n->is_local_machine_node() || n->state.load() == NodeState::TERMINATED) continue;
            // Each node has its own try, so one that cannot be terminated does not keep the others
            // running.
            try {
                cm.terminate_node(CloudManager::local_region(), nullptr, n->instance_id);
            } catch (...) {
            }
        }
        moto.reset();
        standins.reset();
    }

    e2e::Studio& s() { return *studio; }

    // The node table's rows, each by its header texts.
    QList<QMap<QString, QString>> node_rows() {
        const QJsonObject r = s().must("rows", {{"name", "nodes_tree_view"}, {"scope", "all"}});
        const QStringList columns = json_strings(r.value("columns"));
        QList<QMap<QString, QString>> out;
        for (const QJsonValue& row : r.value("rows").toArray()) {
            QMap<QString, QString> m;
            const QStringList cells = json_strings(row);
            // value() gives an empty string where a row has fewer cells than the header, so each
            // header text gets an entry. A row "Running", "Ready!", "Road node" under State,
            // Ready? and Name becomes m["Name"] = "Road node".
            for (int c = 0; c < columns.size(); ++c) m[columns[c]] = cells.value(c);
            out << m;
        }
        return out;
    }
    QMap<QString, QString> row_of(const QString& name) {
        for (const auto& r : node_rows())
            if (r.value("Name") == name) return r;
        // An empty map means that no row has this name. Reading a cell from it gives an empty
        // string, so comparisons fail quietly, and isEmpty() is the test for absence.
        return {};
    }
    // Waits until the node's row shows these cells.
    QMap<QString, QString> wait_row(const QString& name, const QMap<QString, QString>& cells, int timeout_ms = 90000) {
        QMap<QString, QString> last;
        s().wait_until(
            [&] {
                // Reads the table anew each round and compares the named cells exactly; other
                // columns do not matter. An expected empty cell also matches a missing row, which
                // is why the stop step asks for State "Stopped" together with an empty "Ready?".
                last = row_of(name);
                for (auto it = cells.begin(); it != cells.end(); ++it)
                    if (last.value(it.key()) != it.value()) return false;
                return true;
            },
            timeout_ms);
        // After a timeout this is the last row seen, not a matching one, so the callers check the
        // cells they need again.
        return last;
    }
    static QString text_of(const QMap<QString, QString>& row) {
        QStringList out;
        for (auto it = row.begin(); it != row.end(); ++it) out << it.key() + "=" + it.value();
        return out.join(", ");
    }
    QStringList selector_items() {
        return json_strings(s().must("find", {{"name", "cloud_node_combobox"}, {"scope", "all"}}).value("items"));
    }
    static QString node_dir(const QMap<QString, QString>& row) {
        // The folder is named by the id without its prefix: "local-ab12" gives the folder ab12. An
        // empty row would give the nodes folder itself, so the row has to be one that was found.
        return CloudManager::local_nodes_dir() + "/" + row.value("Instance Id").mid(QStringLiteral("local-").size());
    }

    void open_cloud_tab() {
        s().must("action", {{"name", "action_main_cloud_0"}});
        // Having the tab in the list is not enough; it must also be the current one before a test
        // works with its widgets.
        s().wait_for("tabs", {}, [](const QJsonObject& t) {
            for (const QJsonValue& v : t.value("tabs").toArray())
                if (v.toObject().value("text").toString() == "Cloud Nodes" && v.toObject().value("current").toBool())
                    return true;
            return false;
        });
    }
    void fleet(const QString& action) { s().must("action", {{"name", action}, {"tab", 1}}); }
    void select(const QString& name) {
        // The name is the path of a top-level row. Column 2, counted from zero, is Name, the third
        // header that the first test checks.
        s().must("item", {{"name", "nodes_tree_view"}, {"path", QJsonArray{name}}, {"column", 2}});
    }
    int ready_boxes(const QString& name) {
        int n = 0;
        // Counts the boxes instead of looking for one, because the same text comes up after a
        // launch, a start, a reboot and a reset. Callers take the count before they act and wait
        // for one more.
        for (const QJsonValue& b : s().boxes())
            if (b.toObject().value("msg").toString() == "Your cloud node is ready: " + name) ++n;
        return n;
    }
    // Launch New with a typed name, up to the node's ready box.
    void launch(const QString& name) {
        // Taken before anything is clicked, so a box that comes up quickly is not counted as an
        // old one.
        const int before = ready_boxes(name);
        fleet("launch");
        s().wait_modal("CloudLaunchDialog");
        // The dialog fetches the machine types and templates first.
        s().wait_for("find", {{"text", "OK"}}, [](const QJsonObject& r) { return r.value("enabled").toBool(); });
        EXPECT_EQ(s().must("text", {{"name", "cloud_region_combo"}}).value("text").toString(), kThisMachineRegion);
        s().must("set", {{"name", "name_edit"}, {"value", name}});
        s().must("click", {{"text", "OK"}});
        // An ASSERT in a helper returns from the helper alone. The calling test is marked failed
        // but carries on with its next line.
        ASSERT_TRUE(s().wait_no_modal());
        ASSERT_TRUE(s().wait_until([&] { return ready_boxes(name) == before + 1; }, 90000))
            << dump(s().boxes()).toStdString();
    }
    QStringList status_seen() { return json_strings(s().must("status").value("seen")); }
    void settings() {
        s().must("action", {{"name", "action_main_settings_0"}});
        s().wait_modal("SettingsDialog");
    }
    // The combo box belongs to the settings dialog, so settings() has to come first.
    QStringList accounts() { return json_strings(s().must("find", {{"name", "config_combobox"}}).value("items")); }

    static inline std::unique_ptr<halvora_test::MotoServer> moto;
    static inline std::unique_ptr<QTemporaryDir> standins;
};

TEST_F(CloudRoad, AFreshHomeHasThisMachineAsItsAccountAndNoNode) {
    settings();
    const QStringList items = accounts();
    // The two items are this machine's account and the entry for adding another, which a later
    // test picks by its text.
    ASSERT_EQ(items.size(), 2) << items.join(" | ").toStdString();
    EXPECT_TRUE(items[0].endsWith("-this-machine- (Default)")) << items[0].toStdString();
    EXPECT_EQ(s().must("text", {{"name", "config_combobox"}}).value("text").toString(), items[0]);
    s().must("click", {{"text", "Cancel"}});
    ASSERT_TRUE(s().wait_no_modal());

    open_cloud_tab();
    EXPECT_EQ(s().must("text", {{"name", "aws_region_combobox"}}).value("text").toString(), kThisMachineRegion);
    // The first refresh gives the table its header, and no row.
    const QJsonObject table = s().wait_for("rows", {{"name", "nodes_tree_view"}}, [](const QJsonObject& r) {
        return !r.value("columns").toArray().isEmpty();
    });
    EXPECT_EQ(json_strings(table.value("columns")).mid(0, 3), (QStringList{"State", "Ready?", "Name"}))
        << dump(table).toStdString();
    EXPECT_TRUE(table.value("rows").toArray().isEmpty()) << dump(table).toStdString();
}

TEST_F(CloudRoad, LaunchesANodeHereWithATypedName) {
    s().must("status");
    launch(kNode);
    const QJsonObject box = s().boxes().last().toObject();
    EXPECT_EQ(box.value("title").toString(), "Cloud node ready");
    EXPECT_EQ(box.value("kind").toString(), "information");
    // The box and the table are separate signs of readiness, so the row is waited for even though
    // launch() has already seen the box.
    const auto row = wait_row(kNode, {{"State", "Running"}, {"Ready?", "Ready!"}});
    EXPECT_EQ(row.value("Ready?"), "Ready!") << text_of(row).toStdString();
    EXPECT_TRUE(row.value("Instance Id").startsWith("local-")) << text_of(row).toStdString();
    EXPECT_TRUE(QFileInfo(node_dir(row) + "/home").isDir());
    EXPECT_TRUE(status_seen().contains("Launching " + kNode)) << status_seen().join(" | ").toStdString();
    EXPECT_TRUE(s().wait_until([&] { return selector_items().contains(kNode); }, 20000))
        << selector_items().join(" | ").toStdString();
}

TEST_F(CloudRoad, StopStartRebootAndResetChangeTheRow) {
    // Worked out once from the row and used through all the steps below: the node keeps its folder
    // while it is stopped, started, rebooted and reset.
    const QString dir = node_dir(row_of(kNode));
    // The node's service process, as its run file names it; 0 when none runs.
    const auto service = [&] {
        const qint64 pid = qint64(QJsonDocument::fromJson(read_all(dir + ".json")).object().value("pid").toDouble());
        // Signal 0 delivers nothing and just asks whether the process exists, so a run file left
        // behind by an ended process gives 0 and not its old pid.
        return pid > 0 && ::kill(pid_t(pid), 0) == 0 ? pid : 0;
    };
    qint64 pid = service();
    ASSERT_GT(pid, 0);
    select(kNode);
    fleet("stop");
    auto row = wait_row(kNode, {{"State", "Stopped"}, {"Ready?", ""}});
    EXPECT_EQ(row.value("State"), "Stopped") << text_of(row).toStdString();
    // The process is watched as well as the row, because a row that says Stopped does not by
    // itself show that the service has ended.
    EXPECT_TRUE(s().wait_until([&] { return ::kill(pid_t(pid), 0) != 0; }, 20000));
    EXPECT_TRUE(QFileInfo(dir + "/home").isDir());  // stopping keeps its files
    EXPECT_FALSE(selector_items().contains(kNode)) << selector_items().join(" | ").toStdString();
    EXPECT_TRUE(status_seen().contains("Stopping " + kNode));

    // A start and a reboot run a new service process; a reset keeps it.
    const struct {
        const char* action;
        const char* status;
        bool new_process;
    } steps[] = {{"start", "Starting ", true},
                 {"reboot", "Rebooting ", true},
                 {"reset", "Resetting cloud node service ..", false}};
    // The order matters: start needs the node as the stop above left it, and the other two need it
    // running.
    for (const auto& step : steps) {
        SCOPED_TRACE(step.action);
        // After the stop this is 0, so for the start step any live pid counts as a new process.
        // For reboot it is the pid that must change, for reset the one that must stay.
        pid = service();
        const int before = ready_boxes(kNode);
        select(kNode);
        fleet(step.action);
        ASSERT_TRUE(s().wait_until([&] { return ready_boxes(kNode) == before + 1; }, 90000))
            << dump(new_boxes()).toStdString();
        row = wait_row(kNode, {{"State", "Running"}, {"Ready?", "Ready!"}});
        EXPECT_EQ(row.value("Ready?"), "Ready!") << text_of(row).toStdString();
        const QString status = QString::fromLatin1(step.status);
        // A trailing blank marks a status that ends in the node's name: "Starting " becomes
        // "Starting Road node". The reset text has no such blank and is compared as it stands.
        const QString expected = status.endsWith(' ') ? status + kNode : status;
        EXPECT_TRUE(status_seen().contains(expected)) << status_seen().join(" | ").toStdString();
        EXPECT_TRUE(s().wait_until([&] { return selector_items().contains(kNode); }, 20000));
        EXPECT_GT(service(), 0);
        // Compares two truths: "the pid changed" must equal new_process, so a reset that replaced
        // the service fails here just as a reboot that kept it would.
        EXPECT_EQ(service() != pid, step.new_process) << pid << " " << service();
    }
}

TEST_F(CloudRoad, TheNodeLogSavesAsALogFile) {
    const QString path = QDir::homePath() + "/walk/road node.log";
    QDir().mkpath(QFileInfo(path).path());
    select(kNode);
    fleet("node_log");
    ASSERT_EQ(s().wait_modal("ActivityLogDialog", 60000).value("title").toString(), "Node Log");
    // Read while the dialog is open and kept, so that the saved file can be compared with what was
    // on screen after the dialog has closed.
    const QString shown = s().must("text", {{"name", "activityLogsTextEdit"}}).value("text").toString();
    EXPECT_FALSE(shown.trimmed().isEmpty());
    // Queued before the click, because Save brings up the file prompt and the answer has to be in
    // the script by then.
    s().answer_prompt(path);
    s().must("click", {{"text", "Save"}});
    ASSERT_TRUE(s().wait_no_modal());
    const QJsonObject saved = wait_box("Node Log saved to " + path);
    EXPECT_EQ(saved.value("kind").toString(), "information") << dump(new_boxes()).toStdString();
    EXPECT_EQ(QString::fromUtf8(read_all(path)), shown);
    const QJsonArray prompts = s().prompts();
    ASSERT_FALSE(prompts.isEmpty());
    // The last prompt on record is the one just answered; its text shows the file filter that was
    // offered.
    EXPECT_TRUE(dump(prompts.last()).contains("Log File (*.log)")) << dump(prompts.last()).toStdString();
}

TEST_F(CloudRoad, TerminalOpensAShellInTheNodesHome) {
    const QString home = node_dir(row_of(kNode)) + "/home";
    select(kNode);
    fleet("ssh");
    const QString out = standins->filePath("shell.out");
    ASSERT_TRUE(s().wait_until([&] { return QFileInfo(out).size() > 0; }, 20000))
        << read_all(standins->filePath("terminal.args")).toStdString();
    // The three parts are HOME, the working directory and the first argument. Both paths must be
    // the node's home, and -l asks for a login shell.
    EXPECT_EQ(QString::fromUtf8(read_all(out)), home + "|" + home + "|-l");
    EXPECT_TRUE(status_seen().contains("Opening terminal for node " + kNode));
}

TEST_F(CloudRoad, ASecondNodeIsLaunchedAndTerminatedWithItsFolder) {
    launch(kSpare);
    const auto row = wait_row(kSpare, {{"Ready?", "Ready!"}});
    // Kept from the live row, as the folder is checked again after the node is terminated.
    const QString dir = node_dir(row);
    ASSERT_TRUE(QFileInfo(dir + "/home").isDir()) << text_of(row).toStdString();
    select(kSpare);
    // Set through the channel because the studio is already running: set_env() has an effect only
    // before start(). It is in place before the action whose question it answers.
    s().must("env", {{"name", "HALVORA_MSGBOX_ANSWER"}, {"value", "Yes"}});
    fleet("terminate");
    s().must("env", {{"name", "HALVORA_MSGBOX_ANSWER"}, {"value", ""}});
    const QJsonObject asked = wait_box("Are you sure that you want to terminate this cloud node?");
    EXPECT_EQ(asked.value("kind").toString(), "question");
    EXPECT_EQ(wait_row(kSpare, {{"State", "Terminated"}}).value("State"), "Terminated");
    // The row can say Terminated while the folder is still being removed, so the removal gets its
    // own wait.
    EXPECT_TRUE(s().wait_until([&] { return !QFileInfo::exists(dir); }, 30000)) << dir.toStdString();
    EXPECT_EQ(row_of(kNode).value("Ready?"), "Ready!");
    EXPECT_FALSE(selector_items().contains(kSpare));
}

TEST_F(CloudRoad, AfterARestartTheFirstNodeIsListedAgain) {
    quit_studio();
    start_studio(env());
    ASSERT_TRUE(start_error.isEmpty()) << start_error.toStdString();
    boxes_before = 0;
    open_cloud_tab();
    // Nothing here starts the node. It must show as running and ready because it went on while the
    // studio was closed and the new studio found it again.
    const auto row = wait_row(kNode, {{"State", "Running"}, {"Ready?", "Ready!"}});
    EXPECT_EQ(row.value("Ready?"), "Ready!") << text_of(row).toStdString();
    EXPECT_TRUE(s().wait_until([&] { return selector_items().contains(kNode); }, 20000))
        << selector_items().join(" | ").toStdString();
}

// AWS through moto from here on.
TEST_F(CloudRoad, AccountsAddedThroughTheDialogAreListedWithMaskedKeys) {
    if (!moto->running()) GTEST_SKIP() << moto->failure().toStdString();
    {
        // A node of the account in Ireland, and a local profile of the user.
        Gil gil;
        py::dict scope;
        scope["url"] = to_py(moto->url());
        // Puts one instance into moto's eu-west-1, the region that kIreland stands for. The image
        // is registered first because run_instances needs an image id, and the Name tag is the
        // text the node's row is later found by.
        py::exec(R"(
import boto3
ec2 = boto3.session.Session(aws_access_key_id="AKIASEED", aws_secret_access_key="seed",
                            region_name="eu-west-1").client("ec2", endpoint_url=url)
image = ec2.register_image(Name="raw", RootDeviceName="/dev/sda1")["ImageId"]
ec2.run_instances(ImageId=image, InstanceType="t3.small", MinCount=1, MaxCount=1,
                  TagSpecifications=[{"ResourceType": "instance", "Tags": [
                      {"Key": "Name", "Value": "Ireland node"}, {"Key": "halvora:node", "Value": "1"}]}])
)",
                 scope);
    }
    // The profile names eu-west-1, yet us-east-1 is expected after saving: the profile's own
    // region does not decide what the tab turns to.
    write_file(QDir::homePath() + "/.aws/config", "[profile road]\nregion = eu-west-1\n");
    write_file(QDir::homePath() + "/.aws/credentials",
               "[road]\naws_access_key_id = AKIAROADPROFILE00001\naws_secret_access_key = road-profile-secret\n");

    // A local profile, added while the tab shows this machine: AWS's us-east-1.
    settings();
    // The item is picked by its exact text, with one blank in front and two behind.
    s().must("set", {{"name", "config_combobox"}, {"value", " (+) Create New  "}});
    s().wait_modal("AddCloudUserDialog");
    s().must("set", {{"name", "aws_local_profile_combobox"}, {"value", "road"}});
    s().must("click", {{"text", "OK"}});
    s().wait_modal("SettingsDialog", 30000);
    // Three items are this machine, the new account and the entry for adding one, so the new
    // account is items[1].
    QStringList items = s().wait_for("find", {{"name", "config_combobox"}}, [](const QJsonObject& r) {
                               return r.value("items").toArray().size() == 3;
                           }).value("items").toVariant().toStringList();
    ASSERT_EQ(items.size(), 3) << items.join(" | ").toStdString();
    // 123456789012 is the account id moto reports by default, so accounts added against it end in
    // the same number.
    EXPECT_TRUE(items[1].endsWith("-123456789012- (Default)")) << items[1].toStdString();
    EXPECT_EQ(s().must("text", {{"name", "profile_value_label"}}).value("text").toString(), "road");
    // An account taken from a local profile shows the profile's name and no key.
    EXPECT_EQ(s().must("text", {{"name", "access_key_value_label"}}).value("text").toString(), "");
    s().must("click", {{"text", "Save"}});
    ASSERT_TRUE(s().wait_no_modal());
    EXPECT_TRUE(s().wait_for("find", {{"name", "aws_region_combobox"}}, [](const QJsonObject& r) {
                       return r.value("text").toString().contains("[us-east-1]");
                   }).value("text").toString().contains("[us-east-1]"));

    // Ireland: the account's node there is listed; this machine's stays.
    s().must("set", {{"name", "aws_region_combobox"}, {"value", kIreland}});
    const auto ireland = wait_row("Ireland node", {{"State", "Running"}}, 30000);
    // moto just simulates the instance: its state becomes Running, but no node service answers
    // behind it, so it stays at Waiting.
    EXPECT_EQ(ireland.value("Ready?"), "Waiting..") << text_of(ireland).toStdString();
    EXPECT_TRUE(ireland.value("Instance Id").startsWith("i-")) << text_of(ireland).toStdString();
    EXPECT_EQ(row_of(kNode).value("Ready?"), "Ready!");

    // Typed keys, then a user created with them, both in Ireland.
    const struct {
        const char* key_id;
        const char* secret;
        const char* user;  // none: the keys' own user
        // The masks keep the first and last three characters: "AKIAROADTYPEDKEY0001" shows as
        // "AKI...001", and a secret ending in 789 as "roa...789".
        const char* masked_id;
        const char* masked_secret;
    } rows[] = {
        {"AKIAROADTYPEDKEY0001", "road/Typed+Secret-0123456789", nullptr, "AKI...001", "roa...789"},
        {"AKIAROADCREATOR00002", "road/Creator+Secret-987654", "road-carol", "AKI...002", "roa...654"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.key_id);
        settings();
        // Taken from the open dialog in each round, as the account saved in the round before has
        // already made the list one longer.
        const int before = accounts().size();
        s().must("set", {{"name", "config_combobox"}, {"value", " (+) Create New  "}});
        s().wait_modal("AddCloudUserDialog");
        s().must("set", {{"name", "i_will_enter_my_credentials_checkbox"}, {"value", true}});
        s().must("set", {{"name", "aws_access_key_edit"}, {"value", r.key_id}});
        s().must("set", {{"name", "aws_secret_key_edit"}, {"value", r.secret}});
        // The first row has no user, so the box for creating one is left alone and the keys are
        // used as they are.
        if (r.user) {
            s().must("set", {{"name", "create_new_user_checkbox"}, {"value", true}});
            s().must("set", {{"name", "username_edit"}, {"value", r.user}});
            s().must("set", {{"name", "email_edit"}, {"value", "carol@example.com"}});
        }
        s().must("click", {{"text", "OK"}});
        s().wait_modal("SettingsDialog", 30000);
        items = s().wait_for("find", {{"name", "config_combobox"}}, [&](const QJsonObject& f) {
                       return f.value("items").toArray().size() == before + 1;
                   }).value("items").toVariant().toStringList();
        ASSERT_EQ(items.size(), before + 1) << items.join(" | ").toStdString();
        const QString current = s().must("text", {{"name", "config_combobox"}}).value("text").toString();
        // The account just added must be the selected one and the default, without being picked.
        EXPECT_TRUE(current.endsWith("-123456789012- (Default)")) << current.toStdString();
        if (r.user) EXPECT_TRUE(current.startsWith(QString(r.user) + "-")) << current.toStdString();
        // The masks are those of the typed keys in both rows, also where a new user was created
        // with them.
        EXPECT_EQ(s().must("text", {{"name", "access_key_value_label"}}).value("text").toString(), r.masked_id);
        EXPECT_EQ(s().must("text", {{"name", "secret_key_value_label"}}).value("text").toString(), r.masked_secret);
        s().must("click", {{"text", "Save"}});
        ASSERT_TRUE(s().wait_no_modal());
        EXPECT_TRUE(s().wait_for("find", {{"name", "aws_region_combobox"}}, [](const QJsonObject& f) {
                           return f.value("text").toString() == kIreland;
                       }).value("text").toString() == kIreland);
    }
    // The secrets are in the store only.
    const QByteArray conf = read_all(QDir::homePath() + "/.halvora/core.conf");
    for (const auto& r : rows) {
        EXPECT_FALSE(conf.contains(r.secret));
        EXPECT_TRUE(read_all(QDir::homePath() + "/.halvora/credentials.json").contains(r.secret));
    }
}

TEST_F(CloudRoad, SavingWithThisMachineTurnsTheTabBackToIt) {
    if (!moto->running()) GTEST_SKIP() << moto->failure().toStdString();
    settings();
    // Searched for by its middle part, since the "(Default)" ending that the first test saw has
    // moved to the accounts added since.
    QString here;
    for (const QString& item : accounts())
        if (item.contains("-this-machine")) here = item;
    ASSERT_FALSE(here.isEmpty()) << accounts().join(" | ").toStdString() << dump(s().must("modal")).toStdString();
    s().must("set", {{"name", "config_combobox"}, {"value", here}});
    // The labels follow the selection at once, before Save is clicked.
    EXPECT_EQ(s().must("text", {{"name", "account_id_value_label"}}).value("text").toString(), "this-machine");
    EXPECT_EQ(s().must("text", {{"name", "access_key_value_label"}}).value("text").toString(), "");
    s().must("click", {{"text", "Save"}});
    ASSERT_TRUE(s().wait_no_modal());
    // The region box is not touched here: saving the account alone must turn it from Ireland back
    // to this machine.
    const QJsonObject region = s().wait_for("find", {{"name", "aws_region_combobox"}}, [](const QJsonObject& r) {
        return r.value("text").toString() == kThisMachineRegion;
    });
    EXPECT_EQ(region.value("text").toString(), kThisMachineRegion);
    // Back here, only this machine's node is listed.
    s().wait_until([&] { return row_of("Ireland node").isEmpty(); }, 30000);
    EXPECT_TRUE(row_of("Ireland node").isEmpty());
    EXPECT_EQ(row_of(kNode).value("Ready?"), "Ready!");
    // Opened a second time to see that the choice was stored as the default, not just shown until
    // the dialog closed.
    settings();
    EXPECT_TRUE(s().must("text", {{"name", "config_combobox"}}).value("text").toString().endsWith(
        "-this-machine- (Default)"));
    s().must("click", {{"text", "Cancel"}});
    ASSERT_TRUE(s().wait_no_modal());
}
