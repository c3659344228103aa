// What a launch prepares and what this machine's provider makes of a machine
// type, without starting a node: budgets, refusals, key pairs, the saved
// certificates and the templates offered.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <cmath>

#include "halvoracore/base/err.h"
#include "halvoracore/cloud/cloud_manager.h"
#include "halvoracore/cloud/instance_files_mgr.h"
#include "halvoracore/cloud/key_pair_mgr.h"
#include "halvoracore/cloud/local_provider.h"
#include "halvoracore/cloud/session_mgr.h"
#include "halvoracore/settings/core_conf.h"

using namespace halvoracore;

namespace {

int mode_of(const QString& path) {
    struct stat st {};
    return ::stat(path.toLocal8Bit().constData(), &st) == 0 ? int(st.st_mode & 0777) : -1;
}

QString error_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return QString::fromUtf8(e.what());
    }
    return QString();
}

}  // namespace

TEST(LocalProviderBudget, TheTypeIsTheNodesBudgetCappedToThisMachine) {
    const int cpus = LocalProvider::usable_cpus().size();
    const double machine_gb = std::floor(double(LocalProvider::total_memory_bytes()) / (1 << 30) * 10) / 10;
    ASSERT_GT(machine_gb, 0);
    struct Case {
        const char* type;
        int want_cpus;
        double want_gb;
    };
    const Case cases[] = {
        {"t3.small", std::min(2, cpus), std::min(2.0, machine_gb)},
        {"m5.8xlarge", std::min(32, cpus), std::min(128.0, machine_gb)},
    };
    for (const Case& c : cases) {
        CloudInstanceConfig conf;
        conf.disk_size = 7;
        const CloudNodePtr n = LocalProvider::make_node(*CloudInstances::find_by_type(c.type), conf);
        EXPECT_TRUE(n->budgeted) << c.type;
        EXPECT_EQ(n->instance_type_def.instance_type, c.type);
        EXPECT_EQ(n->instance_type_def.cpu_cores, c.want_cpus) << c.type;
        EXPECT_DOUBLE_EQ(n->instance_type_def.memory_gb, std::round(c.want_gb * 10) / 10) << c.type;
        // Stored with the node, so every start binds and budgets the same way.
        const CloudNodePtr back = LocalProvider::node_from_json(LocalProvider::node_to_json(n));
        EXPECT_TRUE(back->budgeted);
        EXPECT_EQ(back->instance_type_def, n->instance_type_def);
        EXPECT_EQ(back->disk_size_gb, std::optional<int>(7));
    }
    // No type: the whole machine, unbound, no disk budget.
    const CloudNodePtr bare = LocalProvider::make_node({}, CloudInstanceConfig());
    EXPECT_FALSE(bare->budgeted);
    EXPECT_FALSE(bare->disk_size_gb);
    EXPECT_FALSE(LocalProvider::node_from_json(LocalProvider::node_to_json(bare))->budgeted);
}

TEST(LocalProviderBudget, AGpuTypeIsRefusedBeforeAnythingIsMade) {
    CloudManager cm;
    CloudInstanceConfig conf;
    const QString err = error_of([&] {
        cm.launch_node(CloudManager::local_region(), nullptr, *CloudInstances::find_by_type("g4dn.xlarge"), conf, "u");
    });
    EXPECT_TRUE(err.contains("This machine has no GPU")) << err.toStdString();
    EXPECT_TRUE(cm.node_list().isEmpty());
    EXPECT_FALSE(QFileInfo::exists(CloudManager::local_nodes_dir() + "/" + conf.uuid));
}

TEST(LocalProviderBudget, ALaunchWhoseServiceCannotStartLeavesNothing) {
    const QByteArray old = qgetenv("HALVORA_NODE_EXE");
    qputenv("HALVORA_NODE_EXE", "/bin/false");
    CloudManager cm;
    CloudInstanceConfig conf;
    conf.cert_pkg_str = R"({"token":"0123456789abcdef0123"})";
    const QString err = error_of([&] {
        cm.launch_node(CloudManager::local_region(), nullptr, *CloudInstances::find_by_type("t3.small"), conf, "u");
    });
    qputenv("HALVORA_NODE_EXE", old);
    EXPECT_FALSE(err.isEmpty());
    EXPECT_TRUE(cm.node_list().isEmpty());
    const QString dir = CloudManager::local_nodes_dir() + "/" + conf.uuid;
    for (const QString& p : {dir, dir + ".session", dir + ".token"}) EXPECT_FALSE(QFileInfo::exists(p)) << p.toStdString();
}

TEST(LocalProviderBudget, ANewNodeTakesTheCpusTheRunningNodesUseLeast) {
    const QList<int> cpus = LocalProvider::usable_cpus();
    if (cpus.size() < 3) GTEST_SKIP() << "needs 3 CPUs";
    auto running = std::make_shared<CloudNode>();
    running->ws_port = 1;
    running->cpu_set = QList<int>{cpus[0], cpus[1]};
    auto stopped = std::make_shared<CloudNode>();
    stopped->cpu_set = QList<int>{cpus[2]};
    const QList<int> got = LocalProvider::least_used_cpus(1, {running, stopped});
    EXPECT_EQ(got, QList<int>{cpus[2]});
    EXPECT_EQ(LocalProvider::least_used_cpus(2, {running}), (QList<int>{cpus[2], cpus.size() > 3 ? cpus[3] : cpus[0]}));
    EXPECT_EQ(LocalProvider::least_used_cpus(999, {}).size(), cpus.size());
}

TEST(KeyPairs, ThisMachineHasNoneAndAnAwsRegionNeedsAnAwsAccount) {
    KeyPairManager kp(core_conf_glbl.get_key_pairs_dir());
    EXPECT_EQ(core_conf_glbl.get_key_pairs_dir(), QDir::homePath() + "/.halvora/key_pairs");
    const auto [name, path, made] =
        kp.get_latest_key_pair_name_and_path(CloudManager::local_region(), std::make_shared<LocalCloudAuth>(), "ann");
    EXPECT_TRUE(name.isEmpty());
    EXPECT_TRUE(path.isEmpty());
    EXPECT_FALSE(made);
    const QString err = error_of([&] {
        kp.get_latest_key_pair_name_and_path(*CloudRegions::find_by_name("eu-west-1"),
                                             std::make_shared<LocalCloudAuth>(), "ann");
    });
    EXPECT_EQ(err, CloudManager::no_aws_account_text());
}

TEST(SessionMaterial, CertificatesAreSavedPrivatelyAndRemovedForTheirNodeOnly) {
    const auto [pkg, ca, app] = SSLSessionManager().get_final_package();
    ASSERT_TRUE(QJsonDocument::fromJson(pkg.toUtf8()).object().contains("token"));
    ASSERT_TRUE(app.contains("PRIVATE KEY"));
    CloudInstanceConfig conf(pkg, std::nullopt, "kp", "Node 1", std::nullopt);
    EXPECT_FALSE(conf.to_string().contains(QJsonDocument::fromJson(pkg.toUtf8()).object().value("token").toString()));
    EXPECT_TRUE(conf.to_string().contains("disk_size=None"));

    InstanceFilesManager files;
    CloudInstanceConfig other;
    files.save_certificates(conf.uuid, ca, app, "/keys/kp.pem");
    files.save_certificates(other.uuid, ca, app, QString());
    const QString dir = InstanceFilesManager::certs_dir(conf.uuid);
    EXPECT_EQ(mode_of(dir), 0700);
    for (const char* f : {"/rootCA.pem", "/app_user.pem"}) EXPECT_EQ(mode_of(dir + f), 0600) << f;
    QFile saved(dir + "/app_user.pem");
    ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
    EXPECT_EQ(QString::fromUtf8(saved.readAll()), app);
    EXPECT_EQ(InstanceFilesManager::key_pair_path(conf.uuid), "/keys/kp.pem");

    EXPECT_THROW(files.save_certificates("../x", ca, app, QString()), ValueError);
    InstanceFilesManager::remove_certificates("..");
    InstanceFilesManager::remove_certificates(conf.uuid);
    EXPECT_FALSE(QFileInfo::exists(dir));
    EXPECT_TRUE(QFileInfo::exists(InstanceFilesManager::certs_dir(other.uuid)));
    EXPECT_TRUE(QFileInfo::exists(CloudManager::local_nodes_dir()));
    InstanceFilesManager::remove_certificates(other.uuid);
}

TEST(InstanceTemplates, ThisMachineOffersItsNodeBuildAndNoRegionNone) {
    CloudManager cm;
    EXPECT_TRUE(cm.list_current_instance_templates(std::nullopt, nullptr, true).isEmpty());
    const auto here = cm.list_current_instance_templates(CloudManager::local_region(), nullptr, true);
    ASSERT_EQ(here.size(), 1);
    EXPECT_TRUE(here[0].friendly_name.startsWith("halvora-node "));
    EXPECT_TRUE(here[0].friendly_name.endsWith(" (this machine)"));
    EXPECT_FALSE(here[0].is_gpu);
}
