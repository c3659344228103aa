// Worksheets from files and the clipboard, companion tabs, help, file
// transfers, and the faults those paths used to have.
#include <algorithm>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <QClipboard>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <halvoracore/transfer/file_transfer_mgr.h>
#include <halvoracore/worksheet/wsm.h>

#include <QComboBox>
#include <QTimer>

#include "chart_page/chart_page.h"
#include "prep_forms/join_dialog.h"
#include "ui_joindialog.h"
#include "ui_graphdialog.h"
#include "deck_fixture.h"
#include "html_view/help_tab.h"
#include "relay_page/relay_page.h"
#include "script_page/script_page.h"
#include "shared/app_def.h"

using PageDeckOpen = DeckTest;

namespace {
QString write_csv(const QTemporaryDir& dir, const QString& name) {
    const QString path = dir.filePath(name);
    QFile f(path);
    f.open(QIODevice::WriteOnly);
    f.write("a,b\n1,2\n3,4\n");
    return path;
}
}  // namespace

TEST(PageDeckClipboardText, ParsesTabSeparatedRows) {
    const struct {
        QString text;
        int rows;  // -1: no data frame
        int columns;
    } cases[] = {
        {"a\tb\n1\t2\n3\t4\n", 2, 2},
        {"a\tb\n", -1, 0},          // column names only
        {"", -1, 0},                // nothing to parse
        {"a\tb\tc\n1\t\t2\n\t\t\n5\t\t6\n", 2, 2},  // empty column and empty row dropped
        {"a\tb\n\t\n", 0, 0},       // data cells all empty
    };
    for (const auto& c : cases) {
        const halvoracore::DataFrameHandle df = PageDeck::_create_df_from_text(c.text);
        if (c.rows < 0) {
            EXPECT_FALSE(df) << c.text.toStdString();
            continue;
        }
        ASSERT_TRUE(df) << c.text.toStdString();
        EXPECT_EQ(df.row_count(), c.rows) << c.text.toStdString();
        EXPECT_EQ(df.column_count(), c.columns) << c.text.toStdString();
    }
}

TEST_F(PageDeckOpen, PasteOpensANewWorksheetUnlessExploreIsCurrent) {
    start();
    SheetView* current = open_sheet("Sheet");
    QApplication::clipboard()->setText("x\ty\n1\t2\n");
    deck->on_paste();
    auto* pasted = dynamic_cast<SheetView*>(deck->get_current_tab());
    ASSERT_NE(pasted, nullptr);
    EXPECT_NE(pasted, current);
    EXPECT_EQ(pasted->tab_name(), "Sheet_2");
    ASSERT_TRUE(halvora_test::wait_until([&] { return pasted->load_finished(); }, 60000));
    // The paste has its line; the load adds its own, in whichever order they end.
    const auto log = pasted->wsm->get_log_list();
    EXPECT_EQ(std::count_if(log.begin(), log.end(),
                            [](const QString& l) { return l.endsWith(" Pasted from clipboard"); }),
              1);
    EXPECT_EQ(pasted->column_names(), (QStringList{"x", "y"}));

    // With Explore current the clipboard is not read: Explore pastes files
    // (and with no kind chosen yet, nothing).
    hub()->on_display_tab(0);
    const size_t length = deck->tab_list.size();
    halvora_test::MsgBoxRecording rec;
    deck->on_paste();
    EXPECT_EQ(deck->tab_list.size(), length);
    EXPECT_TRUE(rec.boxes().isEmpty());

    // Text without rows opens nothing and says nothing.
    hub()->on_display_tab(current->tab_id);
    QApplication::clipboard()->setText("only\theader\n");
    deck->on_paste();
    EXPECT_EQ(deck->tab_list.size(), length);
    EXPECT_TRUE(rec.boxes().isEmpty());
}

TEST_F(PageDeckOpen, OpenSheetViewNamesAfterTheFileAndSkipsEmptyPaths) {
    QTemporaryDir dir;
    const QString path = write_csv(dir, "sales.csv");
    start();
    const size_t length = deck->tab_list.size();
    hub()->on_open_sheet_view(QString());
    EXPECT_EQ(deck->tab_list.size(), length);
    hub()->on_open_sheet_view(path);
    hub()->on_open_sheet_view(path, "Mine");
    ASSERT_EQ(deck->tab_list.size(), length + 2);
    EXPECT_EQ(deck->tab_list[length]->tab_name(), "sales");
    EXPECT_EQ(deck->tab_list[length + 1]->tab_name(), "Mine");
    auto* sheet = dynamic_cast<SheetView*>(deck->tab_list[length].get());
    ASSERT_TRUE(halvora_test::wait_until([&] { return sheet->load_finished(); }, 60000));
    EXPECT_EQ(sheet->state, TabState::READY);
    EXPECT_EQ(deck->get_all_sheet_view_names(), (QStringList{"sales", "Mine"}));
    EXPECT_EQ(deck->get_all_sheet_views_column_names().value(0), (QStringList{"a", "b"}));
    EXPECT_EQ(deck->get_active_wsm_list().size(), 2);
}

// The tab bar shows shortened names; each worksheet keeps its whole name,
// which the join dialog lists and finds the left worksheet by.
TEST_F(PageDeckOpen, WorksheetsKeepTheirWholeNames) {
    QTemporaryDir dir;
    QDir(dir.path()).mkpath("q1");
    QDir(dir.path()).mkpath("q2");
    const QString stem = "california_housing_prices_by_district";
    start();
    hub()->on_open_sheet_view(write_csv(dir, "q1/" + stem + ".csv"));
    hub()->on_open_sheet_view(write_csv(dir, "q2/" + stem + ".csv"));
    hub()->on_display_in_memory_conn(small_df(), stem + " stats");
    hub()->on_open_sheet_view(write_csv(dir, "sales.csv"));
    QStringList shown, whole;
    for (halvoracore::WorksheetManager* w : deck->get_active_wsm_list()) whole << w->tab_name;
    for (const auto& t : deck->tab_list)
        if (dynamic_cast<SheetView*>(t.get())) shown << t->tab_name();
    EXPECT_EQ(shown, (QStringList{"california_housing..y_district", "california_housing..district_2",
                                  "california_housing..rict stats", "sales"}));
    EXPECT_EQ(whole, (QStringList{stem, stem + "_2", stem + " stats", "sales"}));

    auto* left = dynamic_cast<SheetView*>(deck->tab_list[deck->tab_list.size() - 3].get());
    ASSERT_TRUE(halvora_test::wait_until([&] { return left->load_finished(); }, 60000));
    std::unique_ptr<JoinDialog> join(HLVDialog::create<JoinDialog>(
        win.get(), ctx.get(), left->wsm->tab_name, deck->get_active_wsm_list(), std::nullopt));
    QStringList listed;
    for (int i = 1; i < join->ui->right_ws_combo->count(); ++i) listed << join->ui->right_ws_combo->itemText(i);
    EXPECT_EQ(listed, (QStringList{stem, stem + " stats", "sales"}));
    EXPECT_EQ(join->ui->left_col_combo->count(), 3);  // the placeholder, a, b
}

TEST_F(PageDeckOpen, DeleteAfterOpenWaitsForTheLoadAndCoversRefusal) {
    QTemporaryDir dir;
    const QString path = write_csv(dir, "prepared.csv");
    start();
    hub()->on_open_sheet_view(path, "prepare model", true);
    auto* sheet = dynamic_cast<SheetView*>(deck->get_current_tab());
    ASSERT_NE(sheet, nullptr);
    if (!sheet->load_finished()) EXPECT_TRUE(QFile::exists(path));  // the load still has to read it
    ASSERT_TRUE(halvora_test::wait_until([&] { return !QFile::exists(path); }));
    EXPECT_EQ(sheet->state, TabState::READY);

    // Closed before its load reported: the file goes with the worksheet.
    const QString closed = write_csv(dir, "closed.csv");
    hub()->on_open_sheet_view(closed, QString(), true);
    deck->close_tab();
    EXPECT_FALSE(QFile::exists(closed));

    // Refused at the limit: nobody will read the file, so it goes now.
    while (count_kind([](Tab* t) { return !dynamic_cast<DeletedTab*>(t); }) < AppDef::MAX_OPEN_WS) add_plain("P");
    const QString refused = write_csv(dir, "refused.csv");
    halvora_test::MsgBoxRecording rec;
    hub()->on_open_sheet_view(refused, QString(), true);
    EXPECT_EQ(rec.boxes().size(), 1);
    EXPECT_FALSE(QFile::exists(refused));
}

// The chart page asks for its chart first: plot a against b.
static void accept_next_graph_dialog() {
    auto* poll = new QTimer();
    QObject::connect(poll, &QTimer::timeout, [poll] {
        for (QWidget* w : QApplication::topLevelWidgets()) {
            auto* d = qobject_cast<GraphDialog*>(w);
            if (!d || !d->isVisible()) continue;
            poll->deleteLater();
            poll->stop();
            d->ui->xAxisComboBox->setCurrentText("a");
            d->ui->yAxisComboBox->setCurrentText("b");
            d->accept();
            return;
        }
    });
    poll->start(10);
}

TEST_F(PageDeckOpen, ChartAndScriptPagesAreNamedAfterTheirWorksheet) {
    start();
    SheetView* sales = open_sheet("Sales");
    ASSERT_TRUE(halvora_test::wait_until([&] { return sales->load_finished(); }, 60000));
    accept_next_graph_dialog();
    hub()->on_create_chart_page(QVariant::fromValue(sales));
    auto* chart = dynamic_cast<ChartPage*>(deck->get_current_tab());
    ASSERT_NE(chart, nullptr);
    EXPECT_EQ(chart->tab_name(), "Sales_graph");
    EXPECT_EQ(chart->parent_tab_name, "Sales");
    EXPECT_EQ(chart->column_list, (QStringList{"a", "b"}));
    EXPECT_EQ(chart->type_list.size(), 2);
    EXPECT_TRUE(chart->selected_col_list.isEmpty());
    accept_next_graph_dialog();
    hub()->on_create_chart_page(QVariant::fromValue(sales));
    EXPECT_EQ(deck->get_current_tab()->tab_name(), "Sales_graph_2");
    Tab* second = deck->get_current_tab();
    EXPECT_TRUE(halvora_test::wait_until(
        [&] { return chart->state == TabState::READY && second->state == TabState::READY; }, 20000));
}

TEST_F(PageDeckOpen, AppliedCodeClosesItsTabOnlyOnceAccepted) {
    start();
    SheetView* sales = open_sheet("Sales");
    ASSERT_TRUE(halvora_test::wait_until([&] { return sales->load_finished() && sales->state == TabState::READY; }, 60000));
    auto open_script = [&](const QString& code) {
        hub()->on_create_script_page(QVariant::fromValue(sales));
        auto* script = dynamic_cast<ScriptPage*>(deck->get_current_tab());
        if (script) script->code_text_edit->setPlainText(code);
        return script;
    };
    auto settled = [&] { return sales->state == TabState::READY && sales->queued_run_count() == 0; };
    halvora_test::MsgBoxRecording rec;

    // Code that raises: the error box, and the tab stays with its code.
    const QString raising = "def boom(df):\n    raise ValueError('no such thing')\n";
    ScriptPage* bad = open_script(raising);
    ASSERT_NE(bad, nullptr);
    const int bad_id = bad->tab_id;
    bad->_on_apply();
    EXPECT_EQ(deck->get_current_tab(), sales);
    ASSERT_TRUE(halvora_test::wait_until(settled, 20000));
    ASSERT_EQ(rec.boxes().size(), 1);
    EXPECT_EQ(rec.boxes().front().value("kind").toString(), "error");
    EXPECT_EQ(deck->get_tab(bad_id), bad);
    EXPECT_EQ(bad->code_text_edit->toPlainText(), raising);
    EXPECT_EQ(sales->column_names(), (QStringList{"a", "b"}));

    // Good code: the frame changes, then the tab goes; undo takes the step back.
    ScriptPage* good = open_script("def tenfold(df):\n    df['c'] = df['a'] * 10\n    return df\n");
    ASSERT_NE(good, nullptr);
    const int good_id = good->tab_id;
    rec.clear();
    good->_on_apply();
    EXPECT_EQ(deck->get_current_tab(), sales);
    ASSERT_TRUE(halvora_test::wait_until([&] { return settled() && sales->column_names().contains("c"); }, 20000));
    EXPECT_TRUE(rec.boxes().isEmpty());
    EXPECT_NE(dynamic_cast<DeletedTab*>(deck->get_tab(good_id)), nullptr);
    EXPECT_EQ(deck->get_tab(bad_id), bad);
    sales->on_undo();
    EXPECT_TRUE(halvora_test::wait_until([&] { return settled() && !sales->column_names().contains("c"); }, 20000));
    EXPECT_EQ(sales->column_names(), (QStringList{"a", "b"}));

    // Code for a worksheet that was closed meanwhile changes nothing.
    hub()->on_create_script_page(QVariant::fromValue(sales));
    auto* orphan = dynamic_cast<ScriptPage*>(deck->get_current_tab());
    const int sales_id = sales->tab_id;
    const int orphan_id = orphan->tab_id;
    deck->close_tab(sales);
    hub()->on_apply_code(sales_id, orphan_id, "def f(df): return df");
    EXPECT_EQ(deck->get_tab(orphan_id), orphan);
    EXPECT_FALSE(orphan->is_hidden_tab);
}

TEST_F(PageDeckOpen, HelpIsFoundByKindNotByName) {
    start();
    open_sheet("Docs");
    hub()->on_open_help();
    auto* help = dynamic_cast<HelpTab*>(deck->get_current_tab());
    ASSERT_NE(help, nullptr);
    EXPECT_EQ(help->tab_name(), "Docs_2");
    EXPECT_EQ(help->tool_tip, "Halvora AI documentation");
    const int last_id = deck->last_tab_id;
    hub()->on_display_tab(0);
    hub()->on_open_help(true);
    EXPECT_EQ(deck->get_current_tab(), help);
    EXPECT_EQ(deck->last_tab_id, last_id);
    // Closed, it comes back as a new tab with a new id.
    deck->close_tab(help);
    hub()->on_open_help();
    auto* again = dynamic_cast<HelpTab*>(deck->get_current_tab());
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->tab_id, last_id + 1);
}

TEST_F(PageDeckOpen, FileTransferTabClosesItselfById) {
    start();
    halvora_test::MsgBoxRecording rec;  // the missing source's box
    halvoracore::FileTransferDef def;
    def.source_path_list = QStringList{"/data/a.csv"};
    hub()->on_file_transfer_request(QVariant::fromValue(def));
    hub()->on_file_transfer_request(QVariant::fromValue(def));
    auto* second = dynamic_cast<RelayPage*>(deck->get_current_tab());
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->tab_name(), "File Transfer_2");
    auto* first = dynamic_cast<RelayPage*>(deck->tab_list[deck->tab_list.size() - 2].get());
    ASSERT_NE(first, nullptr);
    ASSERT_TRUE(first->file_transfer_def);
    EXPECT_EQ(first->file_transfer_def->source_path_list, def.source_path_list);

    // The user moved to a worksheet before the transfer closed its tab.
    SheetView* sheet = open_sheet("Sheet");
    const int first_id = first->tab_id;
    first->close_self();
    EXPECT_NE(dynamic_cast<DeletedTab*>(deck->get_tab(first_id)), nullptr);
    EXPECT_EQ(deck->get_current_tab(), sheet);
}

TEST_F(PageDeckOpen, FailedFileTransferOpenLeavesAPlaceholder) {
    start();
    halvora_test::MsgBoxRecording rec;
    const size_t length = deck->tab_list.size();
    // No definition: nothing to transfer, the page does not open.
    hub()->on_file_transfer_request(QVariant());
    ASSERT_EQ(deck->tab_list.size(), length + 1);
    EXPECT_NE(dynamic_cast<DeletedTab*>(deck->tab_list.back().get()), nullptr);
    EXPECT_EQ(tab_bar(), QStringList{"Explore"});
}

// A read stuck in pandas cannot be interrupted; closing its worksheet must not
// wait for it. The load reads a pipe whose writer waits for the close.
TEST_F(PageDeckOpen, ClosingAWorksheetNeverWaitsForItsLoad) {
    QTemporaryDir dir;
    const QString fifo = dir.filePath("stuck.csv");
    ASSERT_EQ(mkfifo(fifo.toLocal8Bit().constData(), 0600), 0);
    start();
    hub()->on_open_sheet_view(fifo, QString(), false);
    ASSERT_NE(dynamic_cast<SheetView*>(deck->get_current_tab()), nullptr);

    std::atomic<bool> closed{false}, closed_before_write{false};
    std::thread writer([&] {
        for (int i = 0; i < 500 && !closed; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        closed_before_write = closed.load();
        // The closed worksheet may have stopped its load before it opened the
        // pipe: then nobody reads, and the writer must not wait for a reader.
        const int fd = ::open(fifo.toLocal8Bit().constData(), O_WRONLY | O_NONBLOCK);
        if (fd >= 0) {
            const char data[] = "a,b\n1,2\n";
            if (::write(fd, data, sizeof(data) - 1) < 0) {
            }
            ::close(fd);
        }
    });
    deck->close_tab();
    closed = true;
    writer.join();
    EXPECT_TRUE(closed_before_write);
    // The load ends on its own afterwards and its thread goes with it.
    halvora_test::wait_until([] { return false; }, 300);
}
