// The file transfer tab on real nodes, opened by the page deck as the
// Explore tab and the quick upload ask for it: the list and totals, the run
// to "completed", failures in a box with the tab kept, closing mid-transfer,
// and the quick upload closing its tab by id and opening the worksheet.
#include <gtest/gtest.h>
#include <signal.h>

#include <QDir>
#include <QJsonDocument>
#include <QLabel>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTreeView>

#include <halvoracore/cloud/cloud_manager.h>
#include <halvoracore/cloud/local_provider.h>
#include <halvoracore/cloud/api_manager.h>
#include <halvoracore/pybridge/py.h>
#include <halvoracore/transfer/file_transfer_mgr.h>
#include <halvoracore/worksheet/ws.h>
#include <halvoracore/worksheet/wsm.h>

#include "event_hub/event_hub.h"
#include "fast_send/fast_send.h"
#include "frame_fixture.h"
#include "msg_box/msg_box.h"
#include "page_deck/page_deck.h"
#include "relay_page/relay_page.h"
#include "relay_page/relay_page_ui.h"
#include "relay_page/start_transfer_thread.h"
#include "sheet_view/sheet_view.h"
#include "tab/deleted_tab.h"
#include "test_support.h"

using namespace halvoracore;
using halvora_test::wait_until;
using halvora_test::write_file;

namespace {

// A file that cannot be opened gives "<missing>", so it is not mistaken for an empty one when
// contents are compared.
QByteArray read_all(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

// Gives each test its own running node, page deck and source folder. The node is made the current
// ready one before a test asks for a transfer. On the way down the deck goes first, so that its
// pages stop their jobs while the node and the context still exist.
class RelayTest : public FrameTest {
protected:
    static void SetUpTestSuite() {
        FrameTest::SetUpTestSuite();
        // Qt WebEngine reads this when it starts, so it is set before the first test runs.
        qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
    }
    void SetUp() override {
        FrameTest::SetUp();
        qputenv("HALVORA_NODE_EXE", HALVORA_NODE_EXE);
        deck = std::make_unique<PageDeck>(ctx.get());
        win->page_deck = deck.get();
        api = std::make_unique<APIManager>(ctx->cloud_manager.get());
        CloudInstanceConfig conf;
        conf.name = "Transfer node";
        auto [n, r] = api->launch_node(CloudManager::local_region(), nullptr, {}, conf, "tester");
        // A failed assertion here skips the test body, but gtest still calls TearDown, which
        // therefore has to cope with a null node.
        ASSERT_TRUE(r.success) << r.msg.toStdString();
        node = n;
        ASSERT_TRUE(api->wait_until_node_to_be_ready(CloudManager::local_region(), nullptr, node->instance_id));
        ctx->set_current_ready_node(node);
        QDir().mkpath(CoreDef::TEMP_FOLDER());
    }
    void TearDown() override {
        deck.reset();
        if (node && node->state.load() != NodeState::TERMINATED) {
            try {
                // Whatever this throws is dropped so that the base TearDown still runs; one test
                // kills the node's process itself, so trouble here need not mean a failed test.
                ctx->cloud_manager->terminate_node(CloudManager::local_region(), nullptr, node->instance_id);
            } catch (...) {
            }
        }
        FrameTest::TearDown();
    }
    // The node's /home/ubuntu as a folder on this machine: a file sent to /home/ubuntu/in/x is
    // looked for at home() + "/in/x".
    QString home() const { return LocalProvider::node_dir(node) + "/home"; }
    // Names the files of uploads not yet put in place; a staging folder that does not exist also
    // gives an empty list.
    QStringList staged() const { return QDir(LocalProvider::node_dir(node) + "/staging").entryList(QDir::Files); }

    // A job from this machine to /home/ubuntu/in on the node. The cut is the leading part of each
    // source path that the target path leaves out: with the cut /s, the file /s/a b.csv arrives as
    // /home/ubuntu/in/a_b.csv. Tests that need the automatic start or the closing of the tab set
    // those flags themselves.
    FileTransferDef upload(const QStringList& sources, const QString& cut) const {
        FileTransferDef d;
        d.source_conn_conf = std::make_shared<LocalFileConnConf>();
        d.target_conn_conf = std::make_shared<NodeFileConnConf>("/home/ubuntu");
        d.target_node = node;
        d.source_path_list = sources;
        d.target_dir_path = "/home/ubuntu/in";
        d.source_path_to_cut = cut;
        d.skip_unmodified_files = false;
        return d;
    }
    // The request is handled before the signal call returns, so the new tab can be taken from the
    // back of the list at once. The result is null if the last tab is of another kind.
    RelayPage* request(const FileTransferDef& d) {
        ctx->signals->on_file_transfer_request(QVariant::fromValue(d));
        return dynamic_cast<RelayPage*>(deck->tab_list.back().get());
    }
    static QString button(RelayPage* p) { return p->ui->start_transfer_button->text(); }
    pid_t node_pid() const {
        QFile run(LocalProvider::node_dir(node) + ".json");
        run.open(QIODevice::ReadOnly);
        return pid_t(QJsonDocument::fromJson(run.readAll()).object().value("pid").toDouble());
    }

    std::unique_ptr<PageDeck> deck;
    std::unique_ptr<APIManager> api;
    CloudNodePtr node;
    // Removed when the fixture is destroyed, which is after TearDown has dropped the deck and its
    // jobs.
    QTemporaryDir src;
};

}  // namespace

// Follows one job by hand from listing to closing, with a click for the start and another for the
// close.
TEST_F(RelayTest, UploadListsItsFilesAndCompletesAfterTheLastCommit) {
    halvora_test::MsgBoxRecording rec;
    // 3145733 bytes, five more than 3 MB: the total still reads "3 MB", while a lost tail would
    // show when the contents are compared.
    const QByteArray data(3 * 1024 * 1024 + 5, 'q');
    write_file(src.path() + "/a b.csv", data);
    // A file without bytes must still be listed, created on the node and counted as complete, or
    // the page would never reach its completed state.
    write_file(src.path() + "/zz_empty.txt", "");
    RelayPage* page = request(upload({src.path() + "/a b.csv", src.path() + "/zz_empty.txt"}, src.path()));
    ASSERT_TRUE(page);
    EXPECT_EQ(page->tab_name(), "File Transfer");
    EXPECT_EQ(page->ui->source_label->text(), "Local File: " + src.path() + "/a b.csv, " + src.path() + "/zz_empty.txt");
    EXPECT_EQ(page->ui->target_label->text(), node->short_desc() + ": /home/ubuntu/in");
    EXPECT_FALSE(page->ui->start_transfer_button->isEnabled());
    // The page fills the list and both totals before it enables the button, so this one wait
    // covers the checks that follow.
    ASSERT_TRUE(wait_until([&] { return page->ui->start_transfer_button->isEnabled(); }, 15000));
    EXPECT_EQ(page->ui->total_files_label->text(), "2");
    EXPECT_EQ(page->ui->total_size_label->text(), "3 MB");
    EXPECT_EQ(button(page), "Start Transfer");
    ASSERT_EQ(page->ui->file_transfer_tree_view->model()->rowCount(), 2);

    page->ui->start_transfer_button->click();
    // The files are read as soon as this text shows, so the test fails if completion is reported
    // before they are in place.
    ASSERT_TRUE(wait_until([&] { return button(page) == "File transfer completed - close tab"; }, 20000));
    EXPECT_EQ(read_all(home() + "/in/a_b.csv"), data);
    EXPECT_TRUE(QFileInfo(home() + "/in/zz_empty.txt").isFile());
    EXPECT_TRUE(page->ui->start_transfer_button->isEnabled());
    EXPECT_TRUE(rec.boxes().isEmpty());
    // Completed, a click closes the tab.
    const int id = page->tab_id;
    // The text now contains "close", so the same handler closes the tab and starts no second
    // transfer.
    page->ui->start_transfer_button->click();
    // The deck keeps a DeletedTab under the id of a closed tab, so the check goes by the saved id
    // and not through the page.
    EXPECT_TRUE(dynamic_cast<DeletedTab*>(deck->get_tab(id)));
}

// Asks for the automatic start on purpose: a failed preparation must return before the step that
// would begin the transfer.
TEST_F(RelayTest, AMissingSourceIsNotReadyAndNeverStarts) {
    halvora_test::MsgBoxRecording rec;
    FileTransferDef d = upload({src.path() + "/gone.csv"}, src.path());
    d.auto_start_transfer = true;
    RelayPage* page = request(d);
    // Set while the page is built, before the outcome of the preparation is known.
    EXPECT_EQ(button(page), "Starting Transfer");
    ASSERT_TRUE(wait_until([&] { return !rec.boxes().isEmpty(); }, 15000));
    // The box joins the thread's introduction and the reason with a blank line between them.
    EXPECT_EQ(rec.boxes()[0]["msg"].toString(),
              "File Transfer is not ready\n\nNo such file or folder: " + src.path() + "/gone.csv");
    // The condition never holds, so this just lets events run for 300 ms, time for a wrongly
    // started transfer to show itself.
    wait_until([] { return false; }, 300);
    EXPECT_FALSE(page->ui->start_transfer_button->isEnabled());
    EXPECT_EQ(page->ui->total_files_label->text(), "0");
    // The model is set after a failed preparation too, here from an empty list, so there is one to
    // ask.
    EXPECT_EQ(page->ui->file_transfer_tree_view->model()->rowCount(), 0);
    // The pointer is filled only when a transfer is started, so null means that none was.
    EXPECT_FALSE(page->start_transfer_thread);
}

// Uses the settings of a quick upload, a source in the temporary folder and a tab that closes
// itself, to show that a failure holds back every one of the end steps.
TEST_F(RelayTest, AFailedTransferKeepsTheTabAndItsTemporaryUntilClosed) {
    halvora_test::MsgBoxRecording rec;
    const QString temp = CoreDef::TEMP_FOLDER() + "/quick.csv";
    write_file(temp, "a\n1\n");
    FileTransferDef d = upload({temp}, CoreDef::TEMP_FOLDER());
    d.close_tab_after_upload = true;
    d.open_new_sheet_view_after_upload = true;
    int opened = 0;
    ctx->signals->connect_to_on_open_sheet_view_from_node(
        [&](const CloudNodePtr&, const QString&, const QString&, bool) { ++opened; }, win.get());
    RelayPage* page = request(d);
    ASSERT_TRUE(wait_until([&] { return page->ui->start_transfer_button->isEnabled(); }, 15000));
    // The node dies before the copy.
    const pid_t pid = node_pid();
    ::kill(pid, SIGKILL);
    // Signal 0 sends nothing and only asks whether the process exists. A killed process counts as
    // existing until its parent has collected it, hence the wait.
    ASSERT_TRUE(wait_until([&] { return ::kill(pid, 0) != 0; }));
    page->ui->start_transfer_button->click();
    ASSERT_TRUE(wait_until([&] { return !rec.boxes().isEmpty(); }, 20000));
    const QString msg = rec.boxes()[0]["msg"].toString();
    // Only the start is compared, since the reason after the path depends on how the connection
    // broke.
    EXPECT_TRUE(msg.startsWith("Could not start file transfer\n\n1 of 1 file(s) were not copied:\n" + temp + ": "))
        << msg.toStdString();
    wait_until([] { return false; }, 300);
    EXPECT_EQ(deck->get_tab(page->tab_id), page);
    EXPECT_EQ(button(page), "Start Transfer");
    // The click turned the button off and the failure path does not turn it on again.
    EXPECT_FALSE(page->ui->start_transfer_button->isEnabled());
    EXPECT_EQ(opened, 0);
    EXPECT_TRUE(QFile::exists(temp));
    deck->close_tab(page);
    // Closing deletes the source because the job was meant to close its tab and never completed;
    // up to then the file was kept.
    EXPECT_FALSE(QFile::exists(temp));
    EXPECT_FALSE(QFile::exists(home() + "/in/quick.csv"));
}

TEST_F(RelayTest, ClosingTheTabMidTransferStopsItWithinAPackage) {
    halvora_test::MsgBoxRecording rec;
    // Sparse: large on the wire, nothing on the disk here.
    QFile big(src.path() + "/big.bin");
    // 1 << 30 is 1073741824 bytes, enough for the copy to be still running when the tab is closed.
    // Resizing sets the length without writing the contents.
    ASSERT_TRUE(big.open(QIODevice::WriteOnly) && big.resize(qint64(1) << 30));
    big.close();
    FileTransferDef d = upload({src.path() + "/big.bin"}, src.path());
    d.auto_start_transfer = true;
    RelayPage* page = request(d);
    ASSERT_TRUE(wait_until(
        [&] {
            // There is no model until the preparation ends, and then the row starts at 0; a size
            // above 0 means that reports are arriving and the copy is under way.
            auto* m = qobject_cast<HLVFileTransferHierarchyModel*>(page->ui->file_transfer_tree_view->model());
            return m && !m->root_elements.isEmpty() && m->root_elements[0]->completed_size > 0;
        },
        20000));
    deck->close_tab(page);
    // The partial upload must vanish from the node's staging folder, not just stop growing.
    EXPECT_TRUE(wait_until([&] { return staged().isEmpty(); }, 10000));
    // Leaves half a second for a late commit or a late box, neither of which may come.
    wait_until([] { return false; }, 500);
    EXPECT_FALSE(QFile::exists(home() + "/in/big.bin"));
    EXPECT_TRUE(rec.boxes().isEmpty());
}

// Runs the quick upload twice, for a worksheet from a file and for one from memory, while another
// tab is current. The upload must close its own tab, not the current one.
TEST_F(RelayTest, QuickUploadClosesItsTabByIdAndOpensTheWorksheetOnTheNode) {
    halvora_test::MsgBoxRecording rec;
    DataFrameHandle small;
    {
        // Python objects may be touched only while the interpreter lock is held; the block gives
        // it back before the event loop runs again.
        Gil gil;
        small = DataFrameHandle::from_borrowed(
            py::module_::import("pandas").attr("DataFrame")(py::dict(py::arg("x") = py::make_tuple(1))).ptr());
    }
    ctx->signals->on_display_in_memory_conn(small, "Other", QString());
    Tab* other = deck->tab_list.empty() ? nullptr : deck->tab_list.back().get();
    // Both kinds send the worksheet as its steps left it.
    for (bool in_memory : {false, true}) {
        DataFrameHandle current;
        {
            Gil gil;
            // Sorting by rm turns 6.5, 5.9, 7.1 into 5.9, 6.5, 7.1 and leaves the index as 1, 0,
            // 2. Resetting it gives 0, 1, 2, the index read_csv makes, without which the
            // comparison further down would fail.
            py::object df = py::module_::import("pandas").attr("DataFrame")(
                py::dict(py::arg("rm") = py::make_tuple(6.5, 5.9, 7.1), py::arg("town") = py::make_tuple("a", "b c", "d")));
            current = DataFrameHandle::from_borrowed(
                df.attr("sort_values")("rm").attr("reset_index")(py::arg("drop") = true).ptr());
        }
        auto wsm = std::make_shared<WorksheetManager>();
        wsm->tab_name = in_memory ? "sorted memory" : "boston";
        wsm->ws = std::make_shared<Worksheet>(current);
        // No file exists at this path, so the upload can succeed only by sending the frame the
        // worksheet holds.
        ConnConfPtr conf = in_memory ? ConnConfPtr(std::make_shared<InMemoryConnConf>())
                                     : ConnConfPtr(std::make_shared<LocalFileConnConf>("/nowhere/boston.csv"));
        QString opened_path;
        CloudNodePtr opened_node;
        // Declared after the variables the handler writes to, so it is destroyed before them and
        // the connection ends with each round.
        QObject receiver;
        ctx->signals->connect_to_on_open_sheet_view_from_node(
            [&](const CloudNodePtr& n, const QString& p, const QString&, bool) {
                opened_node = n;
                opened_path = p;
            },
            &receiver);
        MsgBox box;
        CloudNodeFastSend(ctx.get(), conf, wsm, &box).ask_for_cloud_node();
        auto* page = dynamic_cast<RelayPage*>(deck->tab_list.back().get());
        ASSERT_TRUE(page);
        // The id and the temporary path are copied now, because the page is gone once the upload
        // has finished.
        const int id = page->tab_id;
        const QString temp = page->file_transfer_def->source_path_list.first();
        // The user moves on to another tab meanwhile.
        if (other) win->tab_holder->setCurrentWidget(other->tab_widget);
        // One handler closes the tab, asks for the worksheet and then deletes the temporary
        // source, in that order, so all three can be checked once the path has arrived.
        ASSERT_TRUE(wait_until([&] { return !opened_path.isEmpty(); }, 20000)) << in_memory;
        EXPECT_TRUE(dynamic_cast<DeletedTab*>(deck->get_tab(id)));
        EXPECT_EQ(opened_node, node);
        const QString name = in_memory ? "sorted_memory.csv" : "boston.csv";
        // The name comes from the worksheet with the space replaced: "sorted memory" becomes
        // sorted_memory.csv.
        EXPECT_EQ(opened_path, "/home/ubuntu/uploads/" + name);
        EXPECT_FALSE(QFile::exists(temp));
        {
            Gil gil;
            py::object back = py::module_::import("pandas").attr("read_csv")(to_py(home() + "/uploads/" + name));
            // equals compares column types and index as well as values, so the copy must read back
            // exactly as it was sent.
            EXPECT_TRUE(back.attr("equals")(py::reinterpret_borrow<py::object>(current.ptr())).cast<bool>()) << in_memory;
        }
        // A worksheet on that file of that node was opened.
        auto* sheet = dynamic_cast<SheetView*>(deck->tab_list.back().get());
        ASSERT_TRUE(sheet);
        EXPECT_EQ(sheet->wsm->node, node);
        // The tab that was current during the upload must still be there.
        if (other) EXPECT_EQ(deck->get_tab(other->tab_id), other);
        deck->close_tab(sheet);
    }
    EXPECT_TRUE(rec.boxes().isEmpty()) << (rec.boxes().isEmpty() ? "" : rec.boxes()[0]["msg"].toString().toStdString());
}
