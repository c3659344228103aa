// Start, reboot, reset, stop and terminate on real nodes of this machine,
// as the user meets them: status texts, boxes, the studio told.
#include <signal.h>

#include <QComboBox>

#include "fleet_fixture.h"
#include "halvoracore/cloud/local_provider.h"
#include "halvoracore/tunnel/tcp_tunnel.h"

using namespace halvoracore;

namespace {

// Asks the provider for a running process and ignores the node's own ready and state fields, so
// the tests can compare what the node claims with what runs.
bool runs(const CloudNodePtr& n) { return LocalProvider::running(n).has_value(); }

}  // namespace

TEST_F(FleetTest, EachActionWithoutARowSaysSoAndDoesNothing) {
    open_page();
    // The exact box expected for each action with no row selected. The first six are plain
    // information; the last four are errors marked as the user's. Texts are compared whole, so
    // "reset" has no full stop here on purpose.
    const struct {
        const char* action;
        const char* kind;
        const char* msg;
        bool user_error;
    } cases[] = {
        {"start", "information", "Node is not selected, please select a node to start.", false},
        {"reboot", "information", "Node is not selected, please select a node to reboot.", false},
        {"reset", "information", "Node is not selected, please select a node to reset", false},
        {"stop", "information", "Node is not selected, please select a node to stop.", false},
        {"terminate", "information", "Node is not selected, please select a node to terminate.", false},
        {"ssh", "information", "Node is not selected, please select a node to use ssh connection.", false},
        {"notebook", "error", "Please select a node which is ready to use Jupyter Notebook", true},
        {"mlflow", "error", "Please select a node which is ready to use MLflow", true},
        {"airflow", "error", "Please select a node which is ready to use Airflow", true},
        {"node_log", "error", "Node is not selected, please select a node to view its log.", true},
    };
    const int changed = nodes_changed;
    for (const auto& c : cases) {
        // Cleared for each case so that one box and no status text can be asserted per action, not
        // over the whole loop.
        boxes->clear();
        status.clear();
        trigger(c.action);
        ASSERT_EQ(boxes->boxes().size(), 1) << c.action;
        const QJsonObject b = boxes->boxes().first();
        EXPECT_EQ(b.value("kind").toString(), c.kind) << c.action;
        EXPECT_EQ(b.value("msg").toString(), c.msg) << c.action;
        EXPECT_EQ(b.value("user_error").toBool(), c.user_error) << c.action;
        EXPECT_TRUE(b.value("title").toString().isEmpty()) << c.action;
        EXPECT_TRUE(status.isEmpty()) << c.action;
    }
    EXPECT_EQ(nodes_changed, changed);
    EXPECT_FALSE(page->node_logs_thread);
}

TEST_F(FleetTest, StopStartRebootAndResetEndAsTheUserIsTold) {
    const CloudNodePtr node = launch("Node 1");
    ASSERT_TRUE(node);
    open_page();
    EXPECT_EQ(cell(node, HLVCloudNodeHierarchyModel::COLUMN_INDEX_READY), "Ready!");
    EXPECT_EQ(cell(node, HLVCloudNodeHierarchyModel::COLUMN_INDEX_NAME), "Node 1");

    // Stop: out of service at once, its process gone after, its folder kept;
    // its tunnels are closed.
    auto* tunnels = ctx->tcp_tunnel_manager.get();
    // Opened first so that the count of zero after the stop shows a tunnel being closed, not one
    // that never was.
    ASSERT_TRUE(tunnels->get_or_start_known_service("mlflow", node, page->api_manager.get()));
    ASSERT_TRUE(select(node));
    int before = nodes_changed;
    trigger("stop");
    // Checked without waiting: the node is taken out of service within the trigger call, while the
    // process may still be running. The tunnel, process and state checks come after the job's end.
    EXPECT_FALSE(node->ready);
    EXPECT_TRUE(node->worker_id_list.isEmpty());
    EXPECT_EQ(nodes_changed, before + 1);
    EXPECT_TRUE(status.contains("Stopping Node 1"));
    // Stop announces two changes, one at once and one when the job ends. Waiting for the second
    // makes the checks below see the finished stop.
    ASSERT_TRUE(halvora_test::wait_until([&] { return nodes_changed == before + 2; }, 60000));
    EXPECT_EQ(node->state.load(), NodeState::STOPPED);
    EXPECT_FALSE(runs(node));
    EXPECT_TRUE(QFileInfo(node_dir(node) + "/home").isDir());
    EXPECT_EQ(cell(node, HLVCloudNodeHierarchyModel::COLUMN_INDEX_STATE), "Stopped");
    EXPECT_EQ(tunnels->tunnel_count(node->instance_id), 0);
    EXPECT_EQ(page->_get_selected_node(), nullptr);  // a rebuild forgets the row
    EXPECT_TRUE(boxes->boxes().isEmpty());

    const QString ready_box = "Your cloud node is ready: Node 1";
    const struct {
        const char* action;
        const char* status;
    } roads[] = {
        {"start", "Starting Node 1"}, {"reboot", "Rebooting Node 1"}, {"reset", "Resetting cloud node service .."}};
    int ready_boxes = 0;
    // The order matters: start needs the node stopped above, and it leaves a running node for
    // reboot and reset. Each pass selects the row again, since a rebuild of the list drops the
    // selection.
    for (const auto& r : roads) {
        ASSERT_TRUE(select(node)) << r.action;
        status.clear();
        before = nodes_changed;
        trigger(r.action);
        EXPECT_TRUE(status.contains(r.status)) << r.action;
        // Start is left out because the stopped node was not ready to begin with. The wrapper
        // makes this a comparison of text; two plain char pointers would compare addresses.
        if (QLatin1String(r.action) != QLatin1String("start")) {
            EXPECT_FALSE(node->ready) << r.action;
            // At least one change, not exactly one: the job is already running and may have
            // announced more by now.
            EXPECT_GE(nodes_changed, before + 1) << r.action;
        }
        // The three actions end with the same text, so its presence alone would be satisfied by an
        // earlier pass. The count has to grow from 0 to 1, then 2, then 3.
        ASSERT_TRUE(halvora_test::wait_until([&] { return box_texts().count(ready_box) == ready_boxes + 1; }, 90000))
            << r.action << ": " << box_texts().join(" | ").toStdString();
        ++ready_boxes;
        const QJsonObject b = boxes->boxes().last();
        EXPECT_EQ(b.value("title").toString(), "Cloud node ready");
        EXPECT_EQ(b.value("kind").toString(), "information");
        EXPECT_TRUE(node->ready) << r.action;
        EXPECT_TRUE(runs(node)) << r.action;
        EXPECT_TRUE(status.contains("New Cloud Node is ready")) << r.action;
    }
    // Three ready boxes and nothing else: neither the stop nor the three actions raised an extra
    // message.
    EXPECT_EQ(boxes->boxes().size(), 3);
}

TEST_F(FleetTest, TerminateAsksFirstAndRemovesTheNodeFolder) {
    const CloudNodePtr node = launch("Node 2");
    ASSERT_TRUE(node);
    open_page();
    const QString question =
        "Are you sure that you want to terminate this cloud node?\nYou will lose all your data "
        "stored in it.\ninstance-id: " +
        node->instance_id + ".";
    // The default answer is No: nothing happens.
    ASSERT_TRUE(select(node));
    int before = nodes_changed;
    trigger("terminate");
    ASSERT_EQ(boxes->boxes().size(), 1);
    EXPECT_EQ(boxes->boxes()[0].value("kind").toString(), "question");
    EXPECT_EQ(boxes->boxes()[0].value("title").toString(), "Confirm terminating Node");
    EXPECT_EQ(boxes->boxes()[0].value("msg").toString(), question);
    EXPECT_TRUE(node->ready);
    // An unchanged counter together with the empty status list shows that declining stops the
    // action before anything is announced.
    EXPECT_EQ(nodes_changed, before);
    EXPECT_TRUE(status.isEmpty());

    boxes.reset();  // the old recording ends before the new one begins
    boxes = std::make_unique<halvora_test::MsgBoxRecording>("Yes");
    ASSERT_TRUE(ctx->tcp_tunnel_manager->get_or_start_known_service("mlflow", node, page->api_manager.get()));
    ASSERT_TRUE(select(node));
    trigger("terminate");
    EXPECT_FALSE(node->ready);
    EXPECT_TRUE(status.contains("Terminating Node 2"));
    // As with stop, the first change comes at once and the second with the end of the job, after
    // which the folder is expected to be gone.
    ASSERT_TRUE(halvora_test::wait_until([&] { return nodes_changed == before + 2; }, 60000));
    EXPECT_EQ(node->state.load(), NodeState::TERMINATED);
    // The difference from stop, which keeps the node's folder so that it can be started again.
    EXPECT_FALSE(QFileInfo::exists(node_dir(node)));
    EXPECT_FALSE(runs(node));
    EXPECT_EQ(cell(node, HLVCloudNodeHierarchyModel::COLUMN_INDEX_STATE), "Terminated");
    EXPECT_EQ(ctx->tcp_tunnel_manager->tunnel_count(node->instance_id), 0);

    // A terminated node: terminate refuses it, a start fails saying why.
    boxes->clear();
    // The terminated node still has a row that can be selected, yet terminate answers as if none
    // were.
    ASSERT_TRUE(select(node));
    trigger("terminate");
    EXPECT_EQ(box_texts(), QStringList{"Node is not selected, please select a node to terminate."});
    boxes->clear();
    ASSERT_TRUE(select(node));
    trigger("start");
    // Unlike terminate, start is not refused up front: it runs and fails, so the reason arrives in
    // the details of an error box.
    ASSERT_TRUE(wait_box("Could not start node"));
    EXPECT_TRUE(
        boxes->boxes()[0].value("details").toString().contains("The node " + node->instance_id + " is terminated"));
    // The failed start must not bring the removed folder back.
    EXPECT_FALSE(QFileInfo::exists(node_dir(node)));
}

// "This machine" is the default account: an AWS region says at once that no
// AWS account is the default, the nodes here stay listed, and an operation on
// one of them goes to this machine whatever region the selector shows.
TEST_F(FleetTest, ANodeHereUnderAnAwsRegionStaysListedAndStartable) {
    const CloudNodePtr node = launch("Node 3");
    ASSERT_TRUE(node);
    open_page();
    const int ireland = page->cloud_region_combo->findText("Europe (Ireland)  [eu-west-1] ");
    // Greater than zero, since entry 0 is "Please select" and -1 would mean the text was not
    // found.
    ASSERT_GT(ireland, 0);
    const int before = nodes_changed;
    page->cloud_region_combo->setCurrentIndex(ireland);
    ASSERT_TRUE(halvora_test::wait_until([&] { return nodes_changed > before; }, 15000));
    ASSERT_EQ(boxes->boxes().size(), 1);
    const QJsonObject b = boxes->boxes()[0];
    EXPECT_EQ(b.value("kind").toString(), "error");
    EXPECT_TRUE(b.value("msg").toString().startsWith("Could not refresh nodes"));
    EXPECT_TRUE(b.value("details").toString().contains(CloudManager::no_aws_account_text()))
        << b.value("details").toString().toStdString();
    // The choice is stored although its refresh failed, so the operations below run with an AWS
    // region selected.
    EXPECT_EQ(core_conf_glbl.cloud_config_region()->name, "eu-west-1");
    EXPECT_EQ(cell(node, HLVCloudNodeHierarchyModel::COLUMN_INDEX_READY), "Ready!");

    boxes->clear();
    ASSERT_TRUE(select(node));
    // A fresh base for the counter, because the failed refresh has already moved it.
    const int stop_before = nodes_changed;
    trigger("stop");
    ASSERT_TRUE(halvora_test::wait_until([&] { return nodes_changed == stop_before + 2; }, 60000));
    EXPECT_TRUE(boxes->boxes().isEmpty()) << box_texts().join(" | ").toStdString();
    EXPECT_EQ(node->state.load(), NodeState::STOPPED);
    ASSERT_TRUE(select(node));
    trigger("start");
    // The selector still shows Ireland here, so the start can only have been directed by the node
    // itself.
    ASSERT_TRUE(wait_box("Your cloud node is ready: Node 3", 90000)) << box_texts().join(" | ").toStdString();
    EXPECT_TRUE(runs(node));
}
