// Nodes on AWS as the core drives them, against moto_server (a stand-in of
// EC2 in its own process): launch, list, each operation, the states the
// table shows, and a running AWS node that never counts ready from here.
#include <gtest/gtest.h>

#include <memory>

#include "halvoracore/base/err.h"
#include "halvoracore/cloud/cloud_aws.h"
#include "halvoracore/base/cloud_def.h"
#include "halvoracore/cloud/cloud_manager.h"
#include "moto_server.h"

using namespace halvoracore;
using halvora_test::MotoServer;

namespace {

class AwsStandIn : public ::testing::Test {
protected:
    static void SetUpTestSuite() { moto = new MotoServer(); }
    static void TearDownTestSuite() {
        delete moto;
        moto = nullptr;
    }
    void SetUp() override {
        if (!moto->running()) GTEST_SKIP() << moto->failure().toStdString();
        ASSERT_TRUE(moto->reset());
    }

    CloudNodePtr launch(const CloudRegionDef& region, const QString& name) {
        CloudInstanceConfig conf(QString(), 16, QString(), name, InstanceTemplate{"ami-12345678", "Halvora", false, {}});
        conf.uuid = "u-" + name;
        return cm.launch_node(region, auth, *CloudInstances::find_by_type("t3.small"), conf, "ann");
    }
    NodeState listed_state(const QString& instance_id) {
        cm.refresh_node_list(ireland, auth);
        const CloudNodePtr n = cm.find_node_by_instance_id(instance_id);
        return n ? n->state.load() : NodeState::UNKNOWN;
    }

    static inline MotoServer* moto = nullptr;
    const CloudRegionDef ireland = *CloudRegions::find_by_name("eu-west-1");
    const CloudAuthPtr auth = AWSCloudAuth::from_keys("AKIATEST", "secret");
    CloudManager cm;
};

}  // namespace

TEST_F(AwsStandIn, ARefreshListsTheRegionsNodesInPlaceOfThoseOfTheRegionBefore) {
    const CloudNodePtr made = launch(ireland, "Node 1");
    EXPECT_EQ(made->region, ireland);
    EXPECT_TRUE(made->instance_id.startsWith("i-"));
    const CloudRegionDef virginia = *CloudRegions::find_by_name("us-east-1");
    const CloudNodePtr east = launch(virginia, "East");

    cm.refresh_node_list(ireland, auth);
    ASSERT_EQ(cm.node_list().size(), 1);
    const CloudNodePtr n = cm.node_list().first();
    EXPECT_EQ(n->instance_id, made->instance_id);
    EXPECT_EQ(n->name, "Node 1");
    EXPECT_EQ(n->uuid, "u-Node 1");
    EXPECT_EQ(n->region, ireland);
    EXPECT_EQ(n->instance_type_def.instance_type, "t3.small");
    EXPECT_EQ(n->state.load(), NodeState::RUNNING);
    EXPECT_FALSE(n->ready);
    EXPECT_FALSE(n->dns_address.get().isEmpty());

    cm.refresh_node_list(virginia, auth);
    ASSERT_EQ(cm.node_list().size(), 1);
    EXPECT_EQ(cm.node_list().first()->instance_id, east->instance_id);

    // This machine's region lists no AWS node.
    cm.refresh_node_list(CloudManager::local_region(), auth);
    EXPECT_TRUE(cm.node_list().isEmpty());
}

TEST_F(AwsStandIn, EachOperationGoesByTheNodesRegionAndTheListShowsItsState) {
    const QString id = launch(ireland, "Node 1")->instance_id;
    struct Step {
        const char* op;
        NodeState listed;
    };
    const Step steps[] = {
        {"stop", NodeState::STOPPED}, {"start", NodeState::RUNNING}, {"reboot", NodeState::RUNNING},
        {"stop", NodeState::STOPPED}, {"terminate", NodeState::TERMINATED},
    };
    for (const Step& s : steps) {
        const QString op = s.op;
        if (op == "stop") cm.stop_node(ireland, auth, id);
        if (op == "start" || op == "reboot") cm.start_node(ireland, auth, id, op == "reboot");
        if (op == "terminate") cm.terminate_node(ireland, auth, id);
        EXPECT_EQ(listed_state(id), s.listed) << s.op;
    }
    // AWS's own refusal comes back in its words.
    try {
        cm.stop_node(ireland, auth, "i-0123456789abcdef0");
        ADD_FAILURE() << "stopped a node that does not exist";
    } catch (const CloudError& e) {
        EXPECT_TRUE(e.message().contains("InvalidInstanceID")) << e.message().toStdString();
    }
}

TEST_F(AwsStandIn, ARunningAwsNodeIsNeverReadyFromHere) {
    const QString id = launch(ireland, "Node 1")->instance_id;
    cm.refresh_node_list(ireland, auth);
    try {
        cm.wait_until_node_to_be_ready(ireland, auth, id);
        ADD_FAILURE() << "counted ready";
    } catch (const CloudError& e) {
        EXPECT_EQ(e.message(), "The node " + id + " runs, but its service cannot be reached from here");
    }
    cm.stop_node(ireland, auth, id);
    EXPECT_FALSE(cm.wait_until_node_to_be_ready(ireland, auth, id));  // stopped: not ready, no error
    EXPECT_FALSE(cm.find_node_by_instance_id(id)->ready);
}

TEST_F(AwsStandIn, ThisMachinesAccountUnderAnAwsRegionAsksNoAws) {
    const CloudNodePtr made = launch(ireland, "Node 1");
    const auto here = std::make_shared<LocalCloudAuth>();
    for (auto op : {0, 1, 2}) {
        try {
            if (op == 0) cm.refresh_node_list(ireland, here);
            if (op == 1) cm.start_node(ireland, here, "i-0123456789abcdef0");
            if (op == 2) cm.terminate_node(ireland, here, "i-0123456789abcdef0");
            ADD_FAILURE() << "op " << op << " went through";
        } catch (const CloudError& e) {
            EXPECT_EQ(e.message(), CloudManager::no_aws_account_text()) << op;
        }
    }
    // Only the node the launch listed: nothing was asked of AWS.
    EXPECT_EQ(cm.node_list(), QList<CloudNodePtr>{made});
}
