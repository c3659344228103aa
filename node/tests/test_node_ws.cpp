// A worksheet on a node through the studio's own calls: the same steps give
// the same frame as on this machine; a killed worker or a batch past its
// time limit ends in a failure, never in a worksheet busy for ever.
#include <signal.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QThread>
#include <thread>

#include "halvoracore/worksheet/wsm.h"
#include "node_fixture.h"
#include "test_support.h"

using namespace halvoracore;
using node_test::NodeTest;

namespace {

// Row 2 has no price and row 4 no city, so the steps meet missing values in a number column and in
// a text column. The four prices present sum to 32.25, an average of 8.0625.
const char* kCsv = "id,city,price\n1,London,12.5\n2,Paris,\n3,London,7.25\n4,,3.0\n5,Paris,9.5\n";

// Text that does not parse gives an empty array, not an error, so a typo in a literal shows up
// later as a batch without steps.
StepList steps_of(const char* json) {
    return steps_from_dict_list(QJsonDocument::fromJson(QByteArray(json)).array().toVariantList());
}

// Polls as the studio's state job does, and fetches the frame.
std::pair<DataFrameHandle, OPResult> settle(WorksheetManager& wsm, QStringList* issues = nullptr) {
    // 600 rounds with a 50 ms pause make at least 30 seconds, plus the time of the requests
    // themselves, before the wait is given up.
    for (int i = 0; i < 600; ++i) {
        // The cast gives null when the answer is of another type. That case and a failed answer
        // both end the polling at once, so a lost worker is reported without waiting for the
        // rounds to run out.
        auto st = std::dynamic_pointer_cast<GetWSStateResponse>(
            wsm.api_manager->get_response(wsm.webs_client, GetWSStateRequest()));
        if (!st || !st->op_result.success) return {DataFrameHandle(), st ? st->op_result : OPResult::make_error("no state")};
        // Issues are read before the busy check, so those that arrive with the final state are
        // collected too. Rounds append to the same list, so an issue reported twice appears twice;
        // callers should test for presence, not for a count.
        if (issues && st->async_op_issues_json_list)
            for (const QString& j : *st->async_op_issues_json_list) *issues << OPResult::from_json(j).msg;
        // The frame is asked for once the batch has ended; earlier it could be the frame from
        // before the steps.
        if (!st->busy) return wsm.api_manager->get_df(wsm.webs_client, GetDFRequest());
        QThread::msleep(50);
    }
    // The wait ended without an answer of failure from the node. The result is a plain error,
    // which the test of the killed worker tells apart from a lost connection.
    return {DataFrameHandle(), OPResult::make_error("still busy")};
}

// Compares two frames with pandas. The Gil object comes first because the import, the borrowed
// references and the comparison all touch Python objects.
bool frames_equal(const DataFrameHandle& a, const DataFrameHandle& b, bool any_row_order) {
    Gil gil;
    py::module_ pdt = py::module_::import("pandas.testing");
    py::object x = py::reinterpret_borrow<py::object>(a.ptr());
    py::object y = py::reinterpret_borrow<py::object>(b.ptr());
    if (any_row_order) {
        // Puts rows in an order that depends on their content alone. The first reset gives unique
        // labels, so loc takes each row once; the last one renumbers them, so the indexes match as
        // well. Sorting on text lets missing values take part: "12.5" comes before "9.5", which
        // does no harm as both frames are sorted alike.
        auto rows = [](py::object df) {
            df = df.attr("reset_index")(py::arg("drop") = true);
            py::object key = df.attr("astype")(py::str("str"));
            py::object order = key.attr("sort_values")(py::arg("by") = key.attr("columns").attr("tolist")()).attr("index");
            return df.attr("loc")[order].attr("reset_index")(py::arg("drop") = true);
        };
        x = rows(x);
        y = rows(y);
    }
    try {
        // By default pandas also compares the column types and the index, and allows floats a
        // small tolerance.
        pdt.attr("assert_frame_equal")(x, y);
        return true;
    } catch (py::error_already_set& e) {
        // The Python text says which column or value differs. Caught here, the mismatch becomes a
        // test failure with that text instead of an exception leaving the test.
        ADD_FAILURE() << e.what();
        return false;
    }
}

}  // namespace

TEST_F(NodeTest, SameStepsSameFrameLocallyAndOnTheNode) {
    if (!node_test::has_parquet()) GTEST_SKIP() << "frames travel as parquet";
    // One file serves both sides: the local worksheet opens it under home(), the node's worksheet
    // as /home/ubuntu/sales.csv.
    write_home_file("sales.csv", kCsv);
    // With the gap in row 2 filled by 8.0625, the amounts are 25, 16.125, 14.5, 6 and 19. Sorted
    // downwards they read 25, 19, 16.125, 14.5, 6: no ties, so there is one right order. The id
    // column goes last of all.
    const char* steps = R"([
        {"step_type":"HANDLE_MISSING","step_params":{"HANDLE_MISSING_TECHNIQUE":"average","COLUMN_LIST":["price"],"HANDLE_MISSING_CUSTOM_VALUE":null}},
        {"step_type":"RUN_FORMULA","step_params":{"NEW_COLUMN_NAME":"amount","FORMULA_EXPRESSION":"col[price] * 2"}},
        {"step_type":"SORT","step_params":{"COLUMN_LIST":["amount"],"ASCENDING_LIST":[false]}},
        {"step_type":"DELETE_COLUMNS","step_params":{"COLUMN_LIST":["id"]}}])";
    WorksheetManager local(nullptr, cm.get());
    ASSERT_TRUE(local.load(std::make_shared<LocalFileConnConf>(home() + "/sales.csv")).success);
    for (const OPResult& r : local.run_step_list(steps_of(steps))) ASSERT_TRUE(r.success) << r.msg.toStdString();

    for (HLVEng eng : {HLVEng::PANDAS, HLVEng::DASK}) {
        WorksheetManager remote(node, cm.get());
        auto conf = std::make_shared<NodeFileConnConf>("/home/ubuntu/sales.csv");
        conf->sampling_method = "All";
        const OPResult loaded = remote.load(conf, make_eng_conf(eng));
        ASSERT_TRUE(loaded.success) << loaded.msg.toStdString() << loaded.details.toStdString();
        ASSERT_TRUE(remote.webs_client);
        // Loading is itself recorded as the first step.
        EXPECT_EQ(remote.ws->step_list().size(), 1);
        // Success here means that the node took the batch, not that the steps have run; settle
        // waits for the end.
        const OPResult sent = remote.run_step_list_on_node(steps_of(steps));
        ASSERT_TRUE(sent.success) << sent.msg.toStdString();
        QStringList issues;
        auto [df, r] = settle(remote, &issues);
        ASSERT_TRUE(r.success) << hlv_eng_name(eng).toStdString() << r.msg.toStdString();
        // A fetched frame does not prove that the steps worked, since a step's failure is reported
        // as an issue beside a frame that can still be read.
        EXPECT_TRUE(issues.isEmpty()) << issues.join("; ").toStdString();
        // Pandas must match row for row; for Dask the rows are sorted on both sides first.
        EXPECT_TRUE(frames_equal(df, local.ws->df(), eng == HLVEng::DASK)) << hlv_eng_name(eng).toStdString();
    }
}

TEST_F(NodeTest, GroupByKeepsItsAggregationOrderOnTheNode) {
    if (!node_test::has_parquet()) GTEST_SKIP() << "frames travel as parquet";
    write_home_file("sales.csv", kCsv);
    // Not alphabetical: the result's columns follow the order the user chose.
    OrderedVariantMap agg;
    agg.insert("price", QVariantList{"max", "sum"});
    agg.insert("id", QVariantList{"count"});
    const StepList steps{Step(StepType::GROUP_BY, {{StepParam::COLUMN_LIST, QStringList{"city"}},
                                                   {StepParam::GROUP_BY_AGG_DICT, QVariant::fromValue(agg)}})};
    WorksheetManager local(nullptr, cm.get());
    ASSERT_TRUE(local.load(std::make_shared<LocalFileConnConf>(home() + "/sales.csv")).success);
    for (const OPResult& r : local.run_step_list(steps)) ASSERT_TRUE(r.success) << r.msg.toStdString();
    {
        Gil gil;
        const auto cols = py::reinterpret_borrow<py::object>(local.ws->df().ptr()).attr("columns").attr("tolist")();
        // Alphabetical order would put id_count before the price columns, and sorted aggregations
        // could not be told apart from kept ones without this mix of two columns.
        EXPECT_EQ(py::str(cols).cast<std::string>(), "['city', 'price_max', 'price_sum', 'id_count']");
    }
    WorksheetManager remote(node, cm.get());
    auto conf = std::make_shared<NodeFileConnConf>("/home/ubuntu/sales.csv");
    conf->sampling_method = "All";
    ASSERT_TRUE(remote.load(conf, make_eng_conf(HLVEng::PANDAS)).success);
    ASSERT_TRUE(remote.run_step_list_on_node(steps).success);
    auto [df, r] = settle(remote);
    ASSERT_TRUE(r.success) << r.msg.toStdString();
    EXPECT_TRUE(frames_equal(df, local.ws->df(), false));
    // The node's record of the step comes back in the same order.
    auto st = std::dynamic_pointer_cast<GetWSStateResponse>(
        remote.api_manager->get_response(remote.webs_client, GetWSStateRequest()));
    ASSERT_TRUE(st && st->op_result.success);
    const StepList recorded = steps_from_dict_list(st->step_dict_list.to_dicts());
    // The load and the group-by; the next check reads index 1, so the size has to be asserted
    // first.
    ASSERT_EQ(recorded.size(), 2);
    EXPECT_EQ(to_ordered_map(recorded[1].step_params.value(StepParam::GROUP_BY_AGG_DICT)).keys(),
              QStringList({"price", "id"}));
}

TEST_F(NodeTest, KilledWorkerAndOverlongBatchFail) {
    if (!node_test::has_parquet()) GTEST_SKIP() << "frames travel as parquet";
    write_home_file("sales.csv", kCsv);
    // The sleep of 60 seconds keeps the worker busy well past the kill, so the batch cannot end by
    // itself in the meantime.
    const char* slow = R"([{"step_type":"RUN_CODE","step_params":{"CODE_BLOCK":"import time\ndef slow(df):\n    time.sleep(60)\n    return df\n","CODE_BLOCK_IS_ENCODED":false}}])";

    WorksheetManager wsm(node, cm.get());
    ASSERT_TRUE(wsm.load(std::make_shared<NodeFileConnConf>("/home/ubuntu/sales.csv")).success);
    ASSERT_TRUE(wsm.run_step_list_on_node(steps_of(slow)).success);
    std::pair<DataFrameHandle, OPResult> polled;
    // The poller writes its result into polled, which may be read only after the join below.
    std::thread poller([&] { polled = settle(wsm); });
    QThread::msleep(500);
    // Noted before the kill, because the later load gives the worksheet another client.
    const QString wid = WebSocketClientPtr(wsm.webs_client)->worker_id;
    // What a crash or an out-of-memory kill does to the worker.
    QDir proc("/proc");
    // The worker is found by the id in its environment. Entries without a readable environ are
    // skipped, and SIGKILL cannot be caught, so the worker gets no chance to report or close
    // anything.
    for (const QString& e : proc.entryList(QDir::Dirs)) {
        QFile f("/proc/" + e + "/environ");
        if (f.open(QIODevice::ReadOnly) && f.readAll().contains("HALVORA_WORKER_ID=" + wid.toUtf8())) ::kill(e.toInt(), SIGKILL);
    }
    poller.join();
    EXPECT_FALSE(polled.second.success);
    // A mere failure would also come from settle giving up; this asks for the connection error.
    EXPECT_TRUE(APIManager::is_webs_error(polled.second)) << polled.second.msg.toStdString();
    // A new worker for the worksheet can be made.
    ASSERT_TRUE(wsm.load(std::make_shared<NodeFileConnConf>("/home/ubuntu/sales.csv")).success);
    EXPECT_NE(WebSocketClientPtr(wsm.webs_client)->worker_id, wid);
}

TEST(NodeTimeLimit, BatchPastItsLimitIsStoppedAndReported) {
    if (!node_test::has_parquet()) GTEST_SKIP() << "frames travel as parquet";
    qputenv("HALVORA_NODE_EXE", HALVORA_NODE_EXE);
    // The node gets its arguments at launch, so they must be set before launch_node and are
    // cleared right after it, to keep later nodes of this process free of the limit.
    qputenv("HALVORA_NODE_ARGS", "--step-time-limit-sec 1");
    CloudManager cm;
    APIManager api(&cm);
    auto [node, r] = api.launch_node(CloudManager::local_region(), nullptr, {}, CloudInstanceConfig(), "t");
    qunsetenv("HALVORA_NODE_ARGS");
    ASSERT_TRUE(r.success);
    ASSERT_TRUE(api.wait_until_node_to_be_ready(CloudManager::local_region(), nullptr, node->instance_id));
    QFile f(CloudManager::local_nodes_dir() + "/" + node->uuid + "/home/s.csv");
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(kCsv);
    // Closing writes out the buffered bytes before the node reads the file.
    f.close();
    WorksheetManager wsm(node, &cm);
    ASSERT_TRUE(wsm.load(std::make_shared<NodeFileConnConf>("/home/ubuntu/s.csv")).success);
    ASSERT_TRUE(wsm.run_step_list_on_node(steps_of(
        R"([{"step_type":"RUN_CODE","step_params":{"CODE_BLOCK":"def spin(df):\n    while True:\n        pass\n","CODE_BLOCK_IS_ENCODED":false}}])")).success);
    QStringList issues;
    auto [df, res] = settle(wsm, &issues);
    // The batch fails but the worksheet lives on: its frame can still be fetched, and the stop is
    // told through the issues.
    EXPECT_TRUE(res.success) << res.msg.toStdString();
    ASSERT_FALSE(issues.isEmpty());
    EXPECT_TRUE(issues.join(" ").contains("time limit")) << issues.join(" ").toStdString();
    cm.terminate_node(CloudManager::local_region(), nullptr, node->instance_id);
}
