/*
 * Runs the fast send against a real runtime context and pandas, and catches its two outcomes as
 * signals: a file transfer request or a request for a new node. The fixture counts or stores
 * these, and the tests then compare the request's fields, the CSV content and the files left in
 * the temporary folder. Covered are a missing or unready node, local and in-memory worksheets,
 * file naming and a refused source kind.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>
#include <QJsonObject>

#include <halvoracore/sources/api_base.h>
#include <halvoracore/base/cloud_def.h>
#include <halvoracore/base/core_def.h>
#include <halvoracore/base/err.h>
#include <halvoracore/transfer/file_transfer_mgr.h>
#include <halvoracore/pybridge/py.h>
#include <halvoracore/worksheet/ws.h>
#include <halvoracore/worksheet/wsm.h>

#include "event_hub/event_hub.h"
#include "fast_send/fast_send.h"
#include "frame_fixture.h"
#include "msg_box/msg_box.h"
#include "pandas_frame.h"
#include "test_support.h"

using namespace halvoracore;

namespace {

// The CSV read back by pandas equals the frame (index reset, as written without it).
bool csv_equals(const QString& path, const DataFrameHandle& df) {
    // Must come before the first Python object and outlive them all.
    Gil gil;
    py::module_ pd = py::module_::import("pandas");
    py::object back = pd.attr("read_csv")(to_py(path));
    py::object expected = py::reinterpret_borrow<py::object>(py::handle(df.ptr())).attr("reset_index")(
        py::arg("drop") = true);
    // equals compares column types as well as values, so integers have to come back from the CSV
    // as integers.
    return back.attr("equals")(expected).cast<bool>();
}

class FastSendTest : public FrameTest {
protected:
    // The base SetUp comes first because ctx and win, used below, come from it.
    void SetUp() override {
        FrameTest::SetUp();
        // Leftover files would change the names under test: with an old sales.csv present, the
        // next send gets "sales (2).csv".
        QDir(CoreDef::TEMP_FOLDER()).removeRecursively();
        ctx->signals->connect_to_on_file_transfer_request(
            [this](const QVariant& v) { requests << v.value<FileTransferDef>(); }, win.get());
        ctx->signals->connect_to_on_create_new_node([this] { ++new_node_requests; }, win.get());
        wsm = std::make_shared<WorksheetManager>();
        wsm->tab_name = "sales";
    }
    // With false, a node is stored but not ready, which is a different case from having no node at
    // all.
    void set_ready_node(bool ready) {
        node = std::make_shared<CloudNode>();
        node->uuid = "n1";
        node->ready = ready;
        ctx->set_current_ready_node(node);
    }
    QStringList temp_files() const { return QDir(CoreDef::TEMP_FOLDER()).entryList(QDir::Files); }

    MsgBox box;
    std::shared_ptr<WorksheetManager> wsm;
    CloudNodePtr node;
    QList<FileTransferDef> requests;
    int new_node_requests = 0;
};

// The worksheet gets no data here, so these cases also show that the question comes before any
// look at the frame.
TEST_F(FastSendTest, WithoutReadyNodeAsksToLaunchOne) {
    auto conf = std::make_shared<LocalFileConnConf>("/data/sales.csv");
    struct Case {
        bool stored_node;
        QString answer;
        int launches;
    };
    // The case with a stored node stands last because the node stays in the context for the
    // remaining rounds.
    for (const Case& c : {Case{false, "Yes", 1}, Case{false, "No", 0}, Case{true, "Yes", 1}}) {
        // The fixture's counter lives across the loop, so each case has to start from 0.
        new_node_requests = 0;
        if (c.stored_node) set_ready_node(false);
        halvora_test::MsgBoxRecording rec(c.answer);
        CloudNodeFastSend(ctx.get(), conf, wsm, &box).ask_for_cloud_node();
        ASSERT_EQ(rec.boxes().size(), 1);
        EXPECT_EQ(rec.boxes()[0]["title"].toString(), "Cloud node needed");
        EXPECT_EQ(rec.boxes()[0]["msg"].toString(),
                  "For this operation you need a cloud node\n\nWould you like to launch new cloud node?");
        EXPECT_EQ(new_node_requests, c.launches) << c.answer.toStdString();
    }
    EXPECT_TRUE(requests.isEmpty());
    EXPECT_TRUE(temp_files().isEmpty());
}

TEST_F(FastSendTest, LocalWorksheetSendsItsCurrentFrame) {
    set_ready_node(true);
    // The index 7, 9 would show up as an extra column if it were written, and "é" checks that text
    // beyond ASCII survives the round trip.
    const DataFrameHandle current =
        halvora_test::pandas_frame("pd.DataFrame({'a': [3, 1], 'b': ['x', 'é']}, index=[7, 9])");
    // The data comes from this frame; the path /nowhere/sales.csv in the configuration is not
    // read.
    wsm->ws = std::make_shared<Worksheet>(current);
    CloudNodeFastSend(ctx.get(), std::make_shared<LocalFileConnConf>("/nowhere/sales.csv"), wsm, &box)
        .ask_for_cloud_node();

    ASSERT_EQ(requests.size(), 1);
    const FileTransferDef& d = requests[0];
    ASSERT_EQ(d.source_path_list.size(), 1);
    const QString path = d.source_path_list[0];
    EXPECT_EQ(QFileInfo(path).fileName(), "sales.csv");
    EXPECT_EQ(QFileInfo(path).absolutePath(), QDir(CoreDef::TEMP_FOLDER()).absolutePath());
    EXPECT_TRUE(csv_equals(path, current));
    EXPECT_EQ(static_cast<LocalFileConnConf*>(d.source_conn_conf.get())->file_path, path);
    EXPECT_EQ(d.source_node, nullptr);
    EXPECT_EQ(static_cast<NodeFileConnConf*>(d.target_conn_conf.get())->file_path, "/home/ubuntu/uploads");
    EXPECT_EQ(d.target_node, node);
    EXPECT_EQ(d.target_dir_path, "/home/ubuntu/uploads");
    EXPECT_EQ(d.source_path_to_cut, QFileInfo(path).absolutePath());
    // Compared with a filled optional, so a flag left unset fails as well as one with the wrong
    // value.
    EXPECT_EQ(d.skip_unmodified_files, std::optional<bool>(false));
    EXPECT_EQ(d.auto_start_transfer, std::optional<bool>(true));
    EXPECT_EQ(d.close_tab_after_upload, std::optional<bool>(true));
    EXPECT_EQ(d.open_new_sheet_view_after_upload, std::optional<bool>(true));
}

// The worksheet as it stands after its steps, not the frame it was made from.
TEST_F(FastSendTest, InMemoryWorksheetSendsItsCurrentFrame) {
    set_ready_node(true);
    // held and current differ in length and order, so exporting the configuration's own frame
    // would fail the comparison.
    const DataFrameHandle held = halvora_test::pandas_frame("pd.DataFrame({'k': [1, 2, 3]})");
    const DataFrameHandle current = halvora_test::pandas_frame("pd.DataFrame({'k': [3, 2]})");
    wsm->ws = std::make_shared<Worksheet>(current);
    CloudNodeFastSend(ctx.get(), std::make_shared<InMemoryConnConf>(held), wsm, &box).ask_for_cloud_node();
    ASSERT_EQ(requests.size(), 1);
    EXPECT_TRUE(csv_equals(requests[0].source_path_list[0], current));
}

TEST_F(FastSendTest, TabNameBecomesOneSafeUniqueFileName) {
    struct Case {
        QString tab_name, stem;
    };
    // In the first case the slashes become underscores before the leading dots go, which is why
    // the result begins with "_" and keeps the inner dots.
    for (const Case& c : {Case{"../../etc/passwd", "_.._etc_passwd"}, Case{"a\\b:c*?", "a_b_c__"},
                          Case{"..", "worksheet"}, Case{"  ", "worksheet"}, Case{"Zürich 2024", "Zürich 2024"}})
        EXPECT_EQ(CloudNodeFastSend::sanitised_file_stem(c.tab_name), c.stem) << c.tab_name.toStdString();

    set_ready_node(true);
    wsm->tab_name = "../x";
    wsm->ws = std::make_shared<Worksheet>(halvora_test::pandas_frame("pd.DataFrame({'a': [1]})"));
    auto conf = std::make_shared<LocalFileConnConf>("/nowhere/x.csv");
    CloudNodeFastSend(ctx.get(), conf, wsm, &box).ask_for_cloud_node();
    // The first send's file is still there, so the same tab name must lead to a second file.
    CloudNodeFastSend(ctx.get(), conf, wsm, &box).ask_for_cloud_node();
    ASSERT_EQ(requests.size(), 2);
    EXPECT_NE(requests[0].source_path_list[0], requests[1].source_path_list[0]);
    // "../x" becomes ".._x" and then "_x". The listing is sorted by name, and a space sorts before
    // a dot, so the numbered file comes first.
    EXPECT_EQ(temp_files(), (QStringList{"_x (2).csv", "_x.csv"}));
}

// A ready node and a filled worksheet are in place, so the source kind is the one thing left to
// refuse.
TEST_F(FastSendTest, OtherSourcesAreRefusedWithoutWriting) {
    set_ready_node(true);
    wsm->ws = std::make_shared<Worksheet>(halvora_test::pandas_frame("pd.DataFrame({'a': [1]})"));
    try {
        CloudNodeFastSend(ctx.get(), std::make_shared<NodeFileConnConf>("/home/ubuntu/a.csv"), wsm, &box)
            .ask_for_cloud_node();
        FAIL() << "no exception";
    } catch (const HLVException& e) {
        EXPECT_EQ(e.message(), "Unsupported conn_conf NodeFileConnConf");
    }
    // No file may remain: the kind has to be checked before a name is reserved.
    EXPECT_TRUE(requests.isEmpty());
    EXPECT_TRUE(temp_files().isEmpty());
}

}  // namespace
