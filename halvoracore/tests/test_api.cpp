#include <gtest/gtest.h>

#include <thread>

#include "halvoracore/sources/api_base.h"
#include "halvoracore/cloud/api_manager.h"
#include "halvoracore/cloud/cloud_manager.h"
#include "halvoracore/transfer/file_transfer_mgr.h"
#include "halvoracore/pybridge/py.h"
#include "halvoracore/cloud/user_manager.h"
#include "halvoracore/base/util.h"
#include "halvoracore/worksheet/wsm.h"

using namespace halvoracore;

TEST(ConnConf, KindsAndDescriptions) {
    const LocalFileConnConf local("/home/u/halvora/samples/iris.csv");
    EXPECT_EQ(local.conn_type, HLVConn::LOCAL_FILE);
    EXPECT_EQ(local.friendly_desc(), "iris.csv");
    EXPECT_EQ(local.friendly_long_desc(), "/home/u/halvora/samples/iris.csv");
    EXPECT_EQ(LocalFileConnConf("C:\\data\\wine.xlsx").friendly_desc(), "wine.xlsx");
    EXPECT_EQ(LocalFileConnConf("/data/parts/").friendly_desc(), "parts");

    const NodeFileConnConf node("/home/ubuntu/uploads/boston.parquet");
    EXPECT_EQ(node.conn_type, HLVConn::NODE_FILE);
    EXPECT_EQ(node.friendly_desc(), "boston.parquet");
    EXPECT_EQ(node.friendly_long_desc(), "/home/ubuntu/uploads/boston.parquet");
    // Callers tell the kinds apart by kind tests: a node path is never a local file.
    ConnConfPtr as_base = std::make_shared<NodeFileConnConf>("/x.csv");
    EXPECT_TRUE(std::dynamic_pointer_cast<NodeFileConnConf>(as_base));
    EXPECT_FALSE(std::dynamic_pointer_cast<LocalFileConnConf>(as_base));

    DataFrameHandle df;
    {
        Gil gil;
        py::object frame = py::module_::import("pandas").attr("DataFrame")(py::dict(py::arg("a") = py::make_tuple(1, 2)));
        df = DataFrameHandle::from_borrowed(frame.ptr());
    }
    const InMemoryConnConf mem(df, "ws-1");
    EXPECT_EQ(mem.conn_type, HLVConn::IN_MEMORY);
    EXPECT_TRUE(mem.df.same_object(df));
    EXPECT_EQ(mem.df.row_count(), 2);
    EXPECT_FALSE(mem.friendly_desc().isEmpty());

    for (HLVEng e : hlv_eng_members()) EXPECT_EQ(make_eng_conf(e)->eng_type, e);
    EXPECT_EQ(*make_eng_conf(HLVEng::SPARK), SparkEngConf());
    EXPECT_NE(PandasEngConf(), DaskEngConf());
    EXPECT_EQ(RapidsMultiEngConf().eng_type_name(), "RAPIDS_MULTI");
}

TEST(APIManager, KillWorkersSaysNoServiceIsReachable) {
    CloudManager cm;
    APIManager api(&cm);
    EXPECT_EQ(api.cloud_manager, &cm);
    auto node = std::make_shared<LocalTestCloudNode>();
    const OPResult r = api.kill_workers(node, {"w1", "w2"});
    EXPECT_TRUE(r.error);
    EXPECT_FALSE(r.success);
    EXPECT_TRUE(r.msg.contains("no worker service is reachable")) << r.msg.toStdString();
    EXPECT_EQ(r.error_code, OPResultErrorCode::SERVICE_UNREACHABLE);
}

TEST(FileTransferDef, DisplayTexts) {
    FileTransferDef d;
    d.source_conn_conf = std::make_shared<LocalFileConnConf>("/tmp/a.csv");
    d.source_path_list = QStringList{"/tmp/a.csv", "/tmp/b.csv"};
    auto node = std::make_shared<CloudNode>();
    node->name = "Node 3";
    node->instance_id = "i-0abc";
    d.target_node = node;
    d.target_dir_path = "/home/ubuntu/uploads";
    EXPECT_EQ(d.source_text(), "Local File: /tmp/a.csv, /tmp/b.csv");
    EXPECT_EQ(d.target_text(), "Node 3 (i-0abc): /home/ubuntu/uploads");
    EXPECT_FALSE(d.auto_start_transfer.has_value());
}

TEST(WorksheetManager, ActivityLogFromSeveralThreads) {
    WorksheetManager wsm;
    wsm.tab_name = "iris";
    // An empty worksheet from the start: a tab freed before its first load can still free it.
    ASSERT_TRUE(wsm.ws);
    EXPECT_EQ(wsm.ws->row_count(), 0);
    wsm.ws->delete_ws();
    std::thread a([&] { for (int i = 0; i < 500; ++i) wsm.add_log("a"); });
    for (int i = 0; i < 500; ++i) wsm.add_log("b");
    a.join();
    const QStringList log = wsm.get_log_list();
    EXPECT_EQ(log.size(), 1000);
    EXPECT_TRUE(log.last().endsWith(" a") || log.last().endsWith(" b"));
}

TEST(Util, PathsAndPercentages) {
    struct Ext {
        const char* path;
        const char* ext;
    };
    for (const Ext& c : {Ext{"/d/iris.csv", ".csv"}, Ext{"a.tar.gz", ".gz"}, Ext{"/d/.hidden", ""},
                         Ext{"/d.x/noext", ""}, Ext{"trailing.", ""}, Ext{"C:/d/W.XLSX", ".XLSX"}}) {
        EXPECT_EQ(FilePathUtil::get_extension(c.path), c.ext) << c.path;
    }
    EXPECT_DOUBLE_EQ(MathUtil::to_percentage(250, 1000), 25.0);
    EXPECT_DOUBLE_EQ(MathUtil::to_percentage(5, 0), 0.0);
    EXPECT_DOUBLE_EQ(MathUtil::calculate_with_percentage(1000, 25), 250.0);
    EXPECT_TRUE(OSHelper::is_linux());
    EXPECT_FALSE(OSHelper::open_file("/no/such/file.csv"));

    HLVTimer t;
    EXPECT_EQ(t.elapsed_ms(), 0);
}

TEST(UserManager, ClearFailureWhenAWSCannotBeReached) {
    UserManager um;
    const CloudRegionDef region = *CloudRegions::find_by_name("eu-west-1");
    OPResult r;
    EXPECT_TRUE(um.get_my_instance_profile(region, nullptr, &r).isEmpty());
    EXPECT_TRUE(r.error);

    EXPECT_TRUE(um.get_my_instance_profile(region, AWSCloudAuth::from_profile("no-such-profile-here"), &r).isEmpty());
    EXPECT_TRUE(r.error);
    EXPECT_TRUE(r.details.contains("no-such-profile-here")) << r.details.toStdString();

    // Keys, but every connection refused.
    {
        Gil gil;
        py::exec("import os\nos.environ['HTTPS_PROXY'] = 'http://127.0.0.1:9'\nos.environ['HTTP_PROXY'] = 'http://127.0.0.1:9'\n");
    }
    const QString secret = "wJalrXUtnFEMIK7MDENGbPxRfiCYEXAMPLEKEY";
    EXPECT_TRUE(um.get_my_instance_profile(region, AWSCloudAuth::from_keys("AKIAIOSFODNN7EXAMPLE", secret), &r)
                    .isEmpty());
    {
        Gil gil;
        py::exec("import os\nos.environ.pop('HTTPS_PROXY')\nos.environ.pop('HTTP_PROXY')\n");
    }
    EXPECT_TRUE(r.error);
    EXPECT_EQ(r.msg, "Could not reach AWS to find the instance profile") << r.details.toStdString();
    EXPECT_EQ(r.error_code, OPResultErrorCode::SERVICE_UNREACHABLE);
    EXPECT_FALSE(r.details.contains(secret));
}
