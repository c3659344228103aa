// Run Script and Install Driver on a real node of this machine, answered
// through the dialog seam, and the cloud-account prompt with an account
// list kept empty.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QLabel>
#include <QListWidget>
#include <QPointer>
#include <QTimer>

#include <halvoracore/base/cloud_def.h>
#include <halvoracore/cloud/cloud_manager.h>
#include <halvoracore/node_api/api_def.h>
#include <halvoracore/cloud/api_manager.h>
#include <halvoracore/node_api/webs_client.h>
#include <halvoracore/settings/core_conf.h>

#include "browse_page/explore_tab.h"
#include "browse_page/run_script_thread.h"
#include "common_widgets/hlv_status_bar.h"
#include "event_hub/event_hub.h"
#include "hierarchy_model/hlv_directory_hierarchy_model.h"
#include "main_frame/app_theme.h"
#include "main_frame/main_win.h"
#include "page_deck/page_deck.h"
#include "preferences_window/settings_dialog.h"
#include "runtime_context/runtime_context.h"
#include "source_contracts/i_explore_connections.h"
#include "explore_window.h"
#include "test_support.h"

using namespace halvoracore;
using halvora_test::DialogScript;
using halvora_test::MsgBoxRecording;
using halvora_test::wait_until;

namespace {

// Adds a real local node to the window fixture, with helpers that start runs through the tab's own
// slots. Tests that need no node leave start_node out, and node stays null.
class ExploreWindow : public ExploreWindowTest {
protected:
    void SetUp() override {
        ExploreWindowTest::SetUp();
        // An ASSERT in the base SetUp returns only from that function, so the failure has to be
        // checked for here before going on.
        if (HasFatalFailure()) return;
        // The window's delayed start chooses the first kind; let it pass.
        wait_until([] { return false; }, 700);
    }
    void TearDown() override {
        // The order of this teardown matters. A running job uses the node and the window, so it
        // has to end first; the events then deliver its finish handler. The node is terminated
        // next through the cloud manager, which belongs to the window, and the window goes last.
        wait_until([&] { return !explore->run_script_thread || explore->run_script_thread->isFinished(); }, 30000);
        QCoreApplication::processEvents();
        if (node) {
            try {
                // A node that cannot be terminated must not keep the window from being torn down,
                // so exceptions are dropped.
                cm()->terminate_node(CloudManager::local_region(), nullptr, node->instance_id);
            } catch (...) {
            }
        }
        ExploreWindowTest::TearDown();
    }
    CloudManager* cm() const { return ctx()->cloud_manager.get(); }
    void start_node() {
        // Set before the launch, so that the node executable named by the build is the one in the
        // environment when the node starts.
        qputenv("HALVORA_NODE_EXE", HALVORA_NODE_EXE);
        api = std::make_unique<APIManager>(cm());
        CloudInstanceConfig conf;
        conf.name = QStringLiteral("Scripts node");
        auto [n, r] = api->launch_node(CloudManager::local_region(), nullptr, {}, conf, QStringLiteral("tester"));
        ASSERT_TRUE(r.success) << r.msg.toStdString();
        // Stored before the wait below, so TearDown terminates the node even if it never becomes
        // ready.
        node = n;
        ASSERT_TRUE(api->wait_until_node_to_be_ready(CloudManager::local_region(), nullptr, node->instance_id));
        ctx()->set_current_ready_node(node);
    }
    void write_script(const QString& name, const QByteArray& body) const {
        // The node's home directory is an ordinary folder on this machine. A script written here
        // as "hello.sh" is run under the key "/home/ubuntu/hello.sh".
        const QString home = CloudManager::local_nodes_dir() + "/" + node->uuid + "/home";
        QFile f(home + "/" + name);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(body);
    }
    QString status() const {
        return win->statusbar->currentMessage();
    }
    // Waits until the tab has reported the job (its finish handler ran).
    bool reported(RunScriptThread* job) const {
        // The raw pointer is polled, so the job must stay alive during the wait. That holds for
        // the newest job, which the tab keeps in its field after the report.
        return wait_until([job] { return job && job->property("reported").toBool(); }, 60000);
    }
    QStringList node_workers() const {
        // Asks the node itself rather than the tab, so a worker that was left open would show up
        // in the list.
        auto r = std::dynamic_pointer_cast<NodeStatusResponse>(cm()->node_client(node)->request(NodeStatusRequest()));
        return r ? r->worker_id_list : QStringList();
    }
    // Selects the key as a file row and triggers the slot. The field keeps the previous job when a
    // run is refused or cancelled, so comparing it before and after tells whether a new one
    // started; null means that none did.
    RunScriptThread* run(const QString& key) {
        explorer_of(HLVConn::NODE_FILE)->selected_tree_element = element(key, false);
        RunScriptThread* before = explore->run_script_thread;
        explore->_on_run_script();
        return explore->run_script_thread != before ? explore->run_script_thread.data() : nullptr;
    }

    std::unique_ptr<APIManager> api;
    CloudNodePtr node;
};

}  // namespace

// Covers the refusals first, then the three answers to the sudo question: No, Yes and cancel. The
// box and prompt counts build up from step to step, so new steps shift the later numbers.
TEST_F(ExploreWindow, RunScriptAsksAboutSuperuserAndReportsEachRun) {
    start_node();
    write_script("hello.sh", "echo hello\n");
    write_script("notes.txt", "hi\n");
    MsgBoxRecording boxes;
    DialogScript script;
    choose(HLVConn::NODE_FILE);

    // Nothing chosen, a folder or another kind of file: said so, no question.
    IExploreConnections* files = explorer_of(HLVConn::NODE_FILE);
    // The slot is called directly for these two because run() would put a file row in place of the
    // selection under test.
    files->selected_tree_element = nullptr;
    explore->_on_run_script();
    files->selected_tree_element = element("/home/ubuntu/scripts", true);
    explore->_on_run_script();
    EXPECT_FALSE(run("/home/ubuntu/notes.txt"));
    ASSERT_EQ(boxes.boxes().size(), 3);
    for (const auto& b : boxes.boxes()) {
        EXPECT_EQ(b["msg"].toString(), "You must select a script file ( .sh | .py | .command ) to run");
        EXPECT_TRUE(b["user_error"].toBool());
    }
    EXPECT_TRUE(script.prompts().isEmpty());
    // Cleared so that the counts below start from zero.
    boxes.clear();

    // Answers are queued and used in order, one for each of the three runs below. The null value
    // stands for closing the dialog.
    script.answer("No");
    script.answer("Yes");
    script.answer(QJsonValue());
    RunScriptThread* plain = run("/home/ubuntu/hello.sh");
    ASSERT_TRUE(plain);
    ASSERT_EQ(script.prompts().size(), 1);
    const QJsonObject prompt = script.prompts()[0];
    EXPECT_EQ(prompt["title"].toString(), "Run Script Dialog");
    EXPECT_EQ(prompt["label"].toString(), "Run As Sudo?");
    EXPECT_EQ(prompt["items"].toArray(), (QJsonArray{"Yes", "No"}));
    // Yes is preselected, being the first of the two items.
    EXPECT_EQ(prompt["current"].toInt(), 0);
    EXPECT_FALSE(prompt["editable"].toBool());
    EXPECT_FALSE(plain->run_as_sudo);
    ASSERT_TRUE(reported(plain));
    // A success shows in the status bar only; the next line checks that no box came with it.
    EXPECT_EQ(status(), "Run script finished");
    EXPECT_TRUE(boxes.boxes().isEmpty());
    EXPECT_FALSE(node_workers().contains(plain->worker_id));  // its own worker, closed

    // Yes: this machine's node refuses, and the box says why.
    RunScriptThread* sudo = run("/home/ubuntu/hello.sh");
    ASSERT_TRUE(sudo) << boxes.boxes().size() << " " << script.prompts().size() << " "
                      << hlv_conn_member_name(*explore->active_conn_explorer()->conn_type).toStdString() << " "
                      << (explore->active_conn_explorer()->selected_tree_element ? explore->active_conn_explorer()->selected_tree_element->key.toStdString() : "none") << " "
                      << (boxes.boxes().isEmpty() ? std::string() : boxes.boxes()[0]["msg"].toString().toStdString());
    EXPECT_TRUE(sudo->run_as_sudo);
    ASSERT_TRUE(reported(sudo));
    ASSERT_EQ(boxes.boxes().size(), 1);
    const QString msg = boxes.boxes()[0]["msg"].toString();
    // The box starts with the job's error text and a blank line, and the node's own reason
    // follows.
    EXPECT_TRUE(msg.startsWith("Error occurred while running script\n\n")) << msg.toStdString();
    EXPECT_TRUE(msg.contains("choose No")) << msg.toStdString();

    // Cancelled: nothing starts, nothing is shown.
    EXPECT_FALSE(run("/home/ubuntu/hello.sh"));
    EXPECT_EQ(boxes.boxes().size(), 1);
    // The third prompt did appear, so it was the cancelled answer that stopped the run and not an
    // earlier check.
    EXPECT_EQ(script.prompts().size(), 3);
}

// Two jobs overlap and the newer one fails first. Each must report its own outcome, and the older
// one must close its worker on the node where it was opened, although that node is no longer the
// current one.
TEST_F(ExploreWindow, OverlappingRunsReportThemselvesAndWorkersCloseWhereTheyOpened) {
    start_node();
    // The three seconds keep this run alive while the second one starts, fails and is reported.
    write_script("slow.sh", "sleep 3\necho done\n");
    write_script("fail.command", "echo bad >&2\nexit 4\n");
    MsgBoxRecording boxes;
    DialogScript script;
    script.answer("No");
    script.answer("No");
    choose(HLVConn::NODE_FILE);
    // A QPointer, because this job is deleted after its report and the test has to notice that.
    QPointer<RunScriptThread> slow = run("/home/ubuntu/slow.sh");
    ASSERT_TRUE(slow);
    // The id is set once the worker has been created, so from here on the run is known to have its
    // node and worker.
    ASSERT_TRUE(wait_until([&] { return !slow->worker_id.isEmpty(); }, 20000));
    // Copied now, since the job is gone by the time the worker list is checked.
    const CloudNodePtr opened_on = slow->node;
    const QString slow_worker = slow->worker_id;
    EXPECT_EQ(opened_on, node);
    // This run takes the tab's field. The slow job has not been reported yet, so it is not deleted
    // at this point.
    RunScriptThread* fail = run("/home/ubuntu/fail.command");
    ASSERT_TRUE(fail);
    ASSERT_TRUE(reported(fail));
    ASSERT_EQ(boxes.boxes().size(), 1);
    EXPECT_TRUE(boxes.boxes()[0]["msg"].toString().contains("exit code 4"));
    // The node changes while the slow script runs.
    ctx()->set_current_ready_node(nullptr);
    // Reported, then let go: the field keeps the newest job.
    ASSERT_TRUE(wait_until([&] { return !slow || slow->property("reported").toBool(); }, 60000));
    // The field holds the failed job, so the slow one is deleted as soon as its report is done.
    ASSERT_TRUE(wait_until([&] { return !slow; }, 5000));
    EXPECT_EQ(explore->run_script_thread, fail);
    EXPECT_EQ(boxes.boxes().size(), 1);  // the slow run is not reported as the failed one
    EXPECT_EQ(status(), "Run script finished");
    // The current ready node is null by now; the worker is closed all the same because the job
    // kept the node it started with.
    EXPECT_FALSE(node_workers().contains(slow_worker));
    // Reading the failed job is still valid here because the field keeps it.
    EXPECT_FALSE(node_workers().contains(fail->worker_id));
}

// Checks the path, the messages and the missing sudo for ten kinds. Only PostgreSQL and Snowflake
// have their outcome checked; for the others it is enough that the job is reported.
TEST_F(ExploreWindow, InstallDriverRunsTheKindsInstallerWithoutSuperuser) {
    start_node();
    MsgBoxRecording boxes;
    DialogScript script;
    const QList<HLVConn> kinds = {HLVConn::REDSHIFT, HLVConn::ATHENA, HLVConn::SNOWFLAKE, HLVConn::HIVE_HADOOP,
                                  HLVConn::POSTGRESQL, HLVConn::MYSQL, HLVConn::MSSQL, HLVConn::ORACLE,
                                  HLVConn::ELASTIC_SEARCH, HLVConn::AWS_ELASTIC_SEARCH};
    for (HLVConn kind : kinds) {
        const QString name = hlv_conn_member_name(kind).toLower();
        SCOPED_TRACE(name.toStdString());
        choose(kind);
        explore->_on_install_driver();
        RunScriptThread* job = explore->run_script_thread;
        ASSERT_TRUE(job);
        // Read before the event loop runs again, because the finish replaces this text.
        EXPECT_EQ(status(), "Starting to install " + name + " driver.");
        EXPECT_EQ(job->script_path, "/home/ubuntu/halvora/scripts/connectors/install_" + name + "_driver.sh");
        EXPECT_FALSE(job->run_as_sudo);
        // Installers that failed for earlier kinds have left boxes behind, so only the difference
        // counts.
        const int before = boxes.boxes().size();
        // Waiting for each job also keeps the installers from overlapping, which would mix up
        // their status texts.
        ASSERT_TRUE(reported(job));
        if (kind == HLVConn::POSTGRESQL) {
            EXPECT_EQ(status(), "Finished installing postgresql driver.");
            EXPECT_EQ(boxes.boxes().size(), before);
        }
        if (kind == HLVConn::SNOWFLAKE) {
            ASSERT_EQ(boxes.boxes().size(), before + 1);
            const QJsonObject box = boxes.boxes().last();
            EXPECT_TRUE(box["msg"].toString().startsWith("Error occurred while installing snowflake driver."));
            EXPECT_TRUE(box["details"].toString().contains("snowflake-connector-python"))
                << box["details"].toString().toStdString();
        }
    }
    // Installing never opens the sudo question that Run Script asks.
    EXPECT_TRUE(script.prompts().isEmpty());
}

// The account list kept empty, as the prompt can only be reached so.
TEST_F(ExploreWindow, CloudSetupIsAskedOnlyWhenNoAccountIsStored) {
    std::unique_ptr<CoreConf> conf = CoreConf::create();
    conf->keep_empty_account_list();
    ASSERT_TRUE(conf->get_cloud_config_list().isEmpty());
    // The tab holds a plain pointer to a configuration that this test owns, so it is pointed back
    // at the global one before the test ends.
    explore->core_conf = conf.get();
    QStringList events;
    // Serves as the context object of both connections.
    QObject receiver;
    ctx()->signals->connect_to_on_cloud_configuration_ready([&] { events << "cloud_configuration_ready"; }, &receiver);
    ctx()->signals->connect_to_on_create_new_node([&] { events << "create_new_node"; }, &receiver);

    {
        MsgBoxRecording no("No");
        choose(HLVConn::LOCAL_FILE);
        // A local file needs no cloud account, so choosing that kind does not ask.
        EXPECT_TRUE(no.boxes().isEmpty());
        choose(HLVConn::POSTGRESQL);
        ASSERT_EQ(no.boxes().size(), 1);
        EXPECT_EQ(no.boxes()[0]["title"].toString(), "Cloud setup");
        EXPECT_EQ(no.boxes()[0]["msg"].toString(),
                  "You need a cloud account activated for this feature (free tier available)\n\n"
                  "Would you like to open cloud settings to activate?");
        EXPECT_EQ(explore->active_conn_explorer(), explorer_of(HLVConn::POSTGRESQL));
        // One box so far; S3 and then PostgreSQL again add one each, which makes the three
        // expected below.
        choose(HLVConn::S3);
        choose(HLVConn::POSTGRESQL);
        EXPECT_EQ(no.boxes().size(), 3);  // every change of kind asks again
        EXPECT_TRUE(events.isEmpty());
    }

    // Yes: the settings open on the first region; closed with nothing stored,
    // nothing follows; with a default account stored, the three steps in order.
    QList<CloudRegionDef> regions;
    // The timer reads this flag by reference, so the same handler first closes the settings with
    // nothing stored and later stores an account.
    bool store = false;
    QTimer closer;
    // The settings dialog is modal and blocks the test inside choose(). The timer keeps firing in
    // the dialog's own event loop, which makes it the place from which the dialog can be closed.
    QObject::connect(&closer, &QTimer::timeout, [&] {
        QWidget* modal = QApplication::activeModalWidget();
        if (auto* dialog = qobject_cast<SettingsDialog*>(modal)) {
            regions << dialog->region;
            if (store) {
                CloudConf account = CoreConf::this_machine_account();
                // Stored before the dialog is closed, because the prompt looks for an account once
                // the dialog returns.
                conf->add_cloud_config_as_default(account);
            }
            dialog->reject();
        } else if (auto* other = qobject_cast<QDialog*>(modal)) {
            other->reject();  // the node launch that create_new_node opens
        }
    });
    closer.start(20);
    MsgBoxRecording yes("Yes");
    choose(HLVConn::S3);
    EXPECT_EQ(regions.size(), 1);
    // The settings opened once but were closed without an account, so neither event may follow.
    EXPECT_TRUE(events.isEmpty());

    // The explorers refresh between the two events.
    class Probe : public IExploreConnections {
    public:
        Probe(QStringList* events, ExploreTab* tab)
            : IExploreConnections(tab->tab_widget, nullptr, nullptr, nullptr, tab->runtime_context), events(events) {
            // A kind that this test does not choose, so the probe does not become the active
            // explorer.
            conn_type = HLVConn::CUSTOM_DB;
        }
        void create_widgets_and_event_handlers() override {}
        void display() override {}
        void hide() override {}
        // Writes to the same list as the two signal handlers, which makes the order of all three
        // visible.
        void refresh_ui() override { *events << "refresh_ui"; }
        void reload() override {}
        void show_ui() override {}
        void display_default_data() override {}
        void on_preview_ready(const QString&, qint64) override {}
        QStringList* events;
    };
    // The tab owns the probe from here on, and the probe points to this test's event list, so it
    // is removed again before that list goes out of scope.
    explore->connection_explorers.push_back(std::make_unique<Probe>(&events, explore));
    store = true;
    choose(HLVConn::POSTGRESQL);
    closer.stop();
    // One region from the attempt without an account and one from the attempt that stores it.
    ASSERT_EQ(regions.size(), 2);
    for (const CloudRegionDef& r : regions) EXPECT_EQ(r, CloudRegions::region_list().first());
    EXPECT_EQ(events, (QStringList{"cloud_configuration_ready", "refresh_ui", "create_new_node"}));
    EXPECT_EQ(explore->active_conn_explorer(), explorer_of(HLVConn::POSTGRESQL));
    explore->connection_explorers.pop_back();
    explore->core_conf = &core_conf_glbl;
}

// A fresh home stores the "This machine" account: no kind asks.
TEST_F(ExploreWindow, WithThisMachinesAccountNoKindAsks) {
    // Should a prompt appear after all, it is answered and recorded, so the test fails on the
    // count instead of hanging.
    MsgBoxRecording boxes("No");
    // Without a stored account the loop below would test the wrong case, so the precondition is
    // checked first.
    ASSERT_FALSE(explore->core_conf->get_cloud_config_list().isEmpty());
    for (HLVConn kind : {HLVConn::S3, HLVConn::POSTGRESQL, HLVConn::NODE_FILE, HLVConn::SQLITE}) choose(kind);
    EXPECT_TRUE(boxes.boxes().isEmpty());
}
