// The clean-up at exit: workers of ready nodes are killed, each node tried
// whatever the one before did, failures only logged.
#include <signal.h>

#include <QFile>

#include "fleet_common/node_clean_up.h"
#include "halvoracore/base/log_manager.h"
#include "halvoracore/cloud/local_provider.h"
#include "node_fixture.h"

using namespace halvoracore;
using node_test::NodeTest;

namespace {

QString log_since(qint64 at) {
    QFile f(log_manager_glbl.log_file_path());
    if (!f.open(QIODevice::ReadOnly)) return QString();
    f.seek(at);
    return QString::fromUtf8(f.readAll());
}

}  // namespace

TEST_F(NodeTest, CleanUpKillsTheWorkersOfReadyNodesOnlyAndGoesOnAfterAFailure) {
    auto [client, wid, r] = api->create_worker(node);
    ASSERT_TRUE(r.success);
    // Before it in the list: a ready node that cannot be reached, and two that are skipped.
    auto gone = std::make_shared<CloudNode>();
    gone->name = "Gone";
    gone->instance_id = "i-gone";
    gone->ready = true;
    gone->ws_port = 1;  // nobody listens there
    gone->worker_id_list = QStringList{"w1", "w2", "w3"};
    auto idle = std::make_shared<CloudNode>();
    idle->name = "Idle";
    idle->ready = false;
    idle->worker_id_list = QStringList{"w9"};
    auto empty = std::make_shared<CloudNode>();
    empty->name = "Empty";
    empty->ready = true;
    cm->set_node_list({gone, idle, empty, node});

    const qint64 at = QFile(log_manager_glbl.log_file_path()).size();
    NodeCleanUp(cm.get()).clean_up_workers();
    const QString log = log_since(at);
    EXPECT_TRUE(log.contains("Killing 3 workers of Gone"));
    EXPECT_TRUE(log.contains("Could not kill workers of Gone. Consider resetting cloud node"));
    EXPECT_TRUE(log.contains("Killing 1 workers of Test node"));
    EXPECT_FALSE(log.contains("Idle"));
    EXPECT_FALSE(log.contains("Empty"));
    EXPECT_LT(log.indexOf("Killing 3 workers of Gone"), log.indexOf("Killing 1 workers of Test node"));
    EXPECT_FALSE(log.contains("Could not kill workers of Test node"));
    EXPECT_TRUE(node->worker_id_list.isEmpty());
    EXPECT_FALSE(api->get_response(client, GetWSStateRequest())->op_result.success);  // its worker is gone
    EXPECT_EQ(gone->worker_id_list.size(), 3);                                        // the list is left as it was
}

// A hung node first in the list: its kill gives up at the node's time limit
// and the next node is cleaned all the same.
TEST_F(NodeTest, AHungNodeDoesNotHoldTheCleanUp) {
    CloudInstanceConfig conf;
    conf.name = QStringLiteral("Second node");
    auto [second, lr] = api->launch_node(CloudManager::local_region(), nullptr, {}, conf, QStringLiteral("tester"));
    ASSERT_TRUE(lr.success);
    ASSERT_TRUE(api->wait_until_node_to_be_ready(CloudManager::local_region(), nullptr, second->instance_id));
    auto [c1, w1, r1] = api->create_worker(node);
    auto [c2, w2, r2] = api->create_worker(second);
    ASSERT_TRUE(r1.success && r2.success);
    cm->set_node_list({node, second});
    const qint64 at = QFile(log_manager_glbl.log_file_path()).size();
    {
        node_test::Frozen frozen(node);
        NodeCleanUp(cm.get()).clean_up_workers();
    }
    const QString log = log_since(at);
    EXPECT_TRUE(log.contains("Could not kill workers of Test node. Consider resetting cloud node"));
    EXPECT_FALSE(log.contains("Could not kill workers of Second node"));
    EXPECT_TRUE(second->worker_id_list.isEmpty());
    cm->terminate_node(CloudManager::local_region(), nullptr, second->instance_id);
}
