#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "halvoracore/base/cloud_def.h"
#include "halvoracore/cloud/cloud_manager.h"
#include "halvoracore/base/err.h"

using namespace halvoracore;

namespace {
CloudNodePtr make_node(const QString& name, const QString& instance_id, bool ready) {
    auto n = std::make_shared<CloudNode>();
    n->name = name;
    n->instance_id = instance_id;
    n->ready = ready;
    n->state = NodeState::RUNNING;
    return n;
}
}  // namespace

TEST(CloudDef, RecordsTheStudioLooksUp) {
    const auto& regions = CloudRegions::region_list();
    ASSERT_FALSE(regions.isEmpty());
    // This machine first, served by its own provider, then AWS.
    EXPECT_EQ(regions.first(), CloudManager::local_region());
    EXPECT_EQ(regions.first().cloud, "LOCAL");
    EXPECT_EQ(regions.first().long_name, "This machine");
    EXPECT_EQ(regions.at(1).name, "us-east-1");
    EXPECT_NE(regions.first(), (CloudRegionDef{"AWS", "local", ""}));
    const auto ireland = CloudRegions::find_by_name("eu-west-1");
    ASSERT_TRUE(ireland);
    // Equal by cloud and code: a record rebuilt from a stored code finds its entry.
    EXPECT_EQ(regions.indexOf(CloudRegionDef{"AWS", "eu-west-1", ""}), regions.indexOf(*ireland));
    EXPECT_NE(*ireland, (CloudRegionDef{"AWS", "eu-west-2", ""}));
    EXPECT_TRUE(CloudInstances::find_by_type("t3.small"));
    EXPECT_GT(CloudInstances::find_by_type("g4dn.xlarge")->gpu_cores, 0);

    EXPECT_EQ(to_display_state(NodeState::SHUTTING_DOWN).value, "Shutting down");
    EXPECT_EQ(node_state_from_ec2("shutting-down"), NodeState::SHUTTING_DOWN);
    EXPECT_EQ(node_state_from_ec2("rebooting?"), NodeState::UNKNOWN);

    LocalTestCloudNode local(NodeState::RUNNING);
    EXPECT_TRUE(local.is_local_test());
    EXPECT_FALSE(local.ready);
    EXPECT_FALSE(local.uuid.isEmpty());
    EXPECT_NE(LocalTestCloudNode().uuid, local.uuid);

    auto keys = AWSCloudAuth::from_keys("AKIAIOSFODNN7EXAMPLE", "very/secret+key");
    EXPECT_FALSE(keys->to_string().contains("very/secret+key"));
    EXPECT_FALSE(keys->to_string().contains("AKIAIOSFODNN7EXAMPLE"));
    CloudInstanceConfig cfg("-----BEGIN RSA PRIVATE KEY-----abc", 64, "kp-1", "Node 1", std::nullopt);
    EXPECT_FALSE(cfg.to_string().contains("PRIVATE KEY"));
}

TEST(CloudManager, Lookups) {
    CloudManager m;
    EXPECT_EQ(m.find_node_by_uuid(QString()), nullptr);
    EXPECT_EQ(m.get_ready_node_next_in_line(), nullptr);
    auto a = make_node("a", "i-a", false), b = make_node("b", "i-b", true), c = make_node("c", "i-c", true);
    m.set_node_list({a, b, c});
    EXPECT_EQ(m.find_node_by_instance_id("i-b"), b);
    EXPECT_EQ(m.find_node_by_instance_id("i-x"), nullptr);
    EXPECT_EQ(m.find_node_by_uuid(c->uuid), c);
    EXPECT_EQ(m.find_node_by_uuid(QString()), nullptr);
    EXPECT_EQ(m.get_ready_node_next_in_line(), b);
    b->ready = false;
    EXPECT_EQ(m.get_ready_node_next_in_line(), c);

    auto local = std::make_shared<LocalTestCloudNode>();
    m.add_node(local);
    m.add_node(local);
    EXPECT_EQ(m.node_list().size(), 4);
}

TEST(CloudManager, ListIsNeverTornUnderConcurrentRefresh) {
    CloudManager m;
    auto stable = make_node("stable", "i-stable", true);
    std::atomic<bool> stop{false};
    std::thread refresher([&] {
        for (int gen = 0; gen < 3000; ++gen) {
            QList<CloudNodePtr> nodes{stable};
            for (int i = 0; i < 1 + gen % 7; ++i)
                nodes << make_node(QString::number(gen), QString("i-%1-%2").arg(gen).arg(i), false);
            m.set_node_list(nodes);
        }
        stop = true;
    });
    auto reader = [&] {
        int bad = 0;
        while (!stop) {
            const QList<CloudNodePtr> snap = m.node_list();
            if (snap.isEmpty()) continue;
            // Every node after the first belongs to one refresh.
            for (int i = 1; i < snap.size(); ++i)
                if (snap[i]->name != snap[1]->name) ++bad;
            if (snap.size() - 1 != 1 + snap[1]->name.toInt() % 7) ++bad;
            if (m.find_node_by_instance_id("i-stable") != stable) ++bad;
            if (m.get_ready_node_next_in_line() != stable) ++bad;
        }
        return bad;
    };
    int bad2 = 0;
    std::thread other([&] { bad2 = reader(); });
    const int bad1 = reader();
    refresher.join();
    other.join();
    EXPECT_EQ(bad1 + bad2, 0);
}
