// Explore tasks from their start to their completion handler.
#include <QApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QLabel>
#include <QPushButton>
#include <QTimer>

#include <halvoracore/sources/api_base.h>

#include "deck_fixture.h"
#include "fleet_common/cloud_launch_dialog.h"
#include "fleet_page/fleet_page.h"
#include "fleet_page/refresh_nodes_thread.h"
#include "sheet_view/sheet_view.h"

namespace {

// What a row of the task table expects once the finish event has been handled: whether the tab
// that asked is current again, whether one more SheetView exists, and whether the Explore tab is
// hidden.
struct Outcome {
    bool asker_current;
    bool new_worksheet;
    bool explore_hidden;
};

}  // namespace

using PageDeckExplore = DeckTest;

// The rows follow three rules. A worksheet opens only for an uncancelled LOAD without a tab id.
// The asker comes back to the front only for an uncancelled task that carries its id. Explore
// stays visible only after an uncancelled LOAD, even when the asker is brought forward over it.
TEST_F(PageDeckExplore, TaskTable) {
    const struct {
        ExploreMode mode;
        bool with_tab_id;
        bool cancelled;
        Outcome expected;
    } cases[] = {
        {ExploreMode::LOAD, false, false, {false, true, false}},
        {ExploreMode::LOAD, true, false, {true, false, false}},
        {ExploreMode::LOAD, false, true, {false, false, true}},
        {ExploreMode::SAVE, true, false, {true, false, true}},
        // A chosen save target or path opens no worksheet.
        {ExploreMode::SAVE, false, false, {false, false, true}},
        {ExploreMode::SELECT_PATH, false, false, {false, false, true}},
        {ExploreMode::SELECT_PATH, true, false, {true, false, true}},
        {ExploreMode::SAVE, true, true, {false, false, true}},
        {ExploreMode::SELECT_PATH, false, true, {false, false, true}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(QStringLiteral("mode %1 tab id %2 cancelled %3")
                         .arg(int(c.mode))
                         .arg(c.with_tab_id)
                         .arg(c.cancelled)
                         .toStdString());
        // Each row needs a fresh deck, since the row before leaves its tabs behind. TearDown must
        // come first: SetUp alone would destroy the old window while the old context and deck
        // still refer to it.
        TearDown();
        SetUp();
        start();
        // Other stands first, so that the tab bar falls back to it, not to
        // the asker, when Explore leaves.
        PlainTab* other = add_plain("Other");
        SheetView* asker = open_sheet("Asker");

        int handler_calls = 0;
        ExploreTaskPtr seen_task;
        ExploreResultPtr seen_result;
        // The handler keeps the pointers it is given, so the checks below compare identity: a copy
        // of the task or result with equal content would fail them.
        auto task = ExploreTask::make(c.mode, c.with_tab_id ? std::optional<int>(asker->tab_id) : std::nullopt,
                                      [&](const ExploreTaskPtr& t, const ExploreResultPtr& r) {
                                          ++handler_calls;
                                          seen_task = t;
                                          seen_result = r;
                                      });
        hub()->on_start_explore_task(QVariant::fromValue(task));
        ASSERT_EQ(deck->get_current_tab(), deck->single_explore_tab);
        EXPECT_EQ(deck->single_explore_tab->explore_task, task);

        auto result = std::make_shared<ExploreResult>();
        result->cancelled = c.cancelled;
        // Cancelled rows carry this file too, so they show that the cancelled flag wins over a
        // usable path.
        auto conn_conf = std::make_shared<halvoracore::LocalFileConnConf>();
        conn_conf->file_path = "/data/picked.csv";
        result->conn_conf = conn_conf;
        // The asker is itself a SheetView, so only the difference counts: an uncancelled LOAD
        // without a tab id goes from 1 to 2, the other rows stay at 1.
        const int sheets_before = count_kind([](Tab* t) { return dynamic_cast<SheetView*>(t) != nullptr; });
        hub()->on_explore_task_finished(QVariant::fromValue(task), QVariant::fromValue(result));

        const int sheets_after = count_kind([](Tab* t) { return dynamic_cast<SheetView*>(t) != nullptr; });
        // Comparing two booleans checks both directions: a row that expects false fails if the
        // asker is current after all.
        EXPECT_EQ(deck->get_current_tab() == asker, c.expected.asker_current);
        EXPECT_EQ(sheets_after - sheets_before, c.expected.new_worksheet ? 1 : 0);
        // A new tab goes to the end of the list, and its name is the file name without folder and
        // extension, so "/data/picked.csv" gives "picked".
        if (c.expected.new_worksheet) EXPECT_EQ(deck->tab_list.back()->tab_name(), "picked");
        EXPECT_EQ(deck->single_explore_tab->is_hidden_tab, c.expected.explore_hidden);
        // Called once, with the very task and result, whatever the case.
        EXPECT_EQ(handler_calls, 1);
        EXPECT_EQ(seen_task, task);
        EXPECT_EQ(seen_result, result);
        // This holds for the cancelled SAVE row as well: although it carries the asker's id, the
        // deck falls back to the neighbouring tab.
        if (!c.expected.asker_current && c.expected.explore_hidden) EXPECT_EQ(deck->get_current_tab(), other);
    }
}

// Whoever started a task waits for its handler, so a task pushed out by another one must still be
// ended through it, exactly once.
TEST_F(PageDeckExplore, ReplacedPendingTaskEndsAsCancelled) {
    start();
    int calls = 0;
    bool cancelled = false;
    auto save_task = ExploreTask::make(ExploreMode::SAVE, std::nullopt,
                                       [&](const ExploreTaskPtr&, const ExploreResultPtr& r) {
                                           ++calls;
                                           // The null check turns a missing result into a failed
                                           // expectation below instead of a crash inside the
                                           // handler.
                                           cancelled = r && r->cancelled;
                                       });
    hub()->on_start_explore_task(QVariant::fromValue(save_task));
    // The user clicks Explore while the save task waits.
    deck->on_explore();
    // Checked before anything else happens, so the handler must have run inside on_explore itself.
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(cancelled);
    ExploreTab* explore = deck->single_explore_tab;
    // Calling on_explore without a task puts a LOAD task for local files in place of the old one.
    EXPECT_EQ(explore->explore_task->mode, ExploreMode::LOAD);
    EXPECT_EQ(explore->explore_task->default_conn_type, halvoracore::HLVConn::LOCAL_FILE);
    // The cancelled result belonged to the replaced task; the new one starts without a result.
    EXPECT_EQ(explore->explore_result, nullptr);
    EXPECT_EQ(deck->get_current_tab(), explore);
    // Leaving the tab now ends nothing a second time.
    add_plain("Other");
    EXPECT_EQ(calls, 1);
}

// No finish event is sent here: the change of the current tab alone has to end the pending task
// with a cancelled result.
TEST_F(PageDeckExplore, LeavingTheExploreTabCancelsANonLoadTaskOnce) {
    start();
    PlainTab* asker = add_plain("Asker");
    int calls = 0;
    auto task = ExploreTask::make(ExploreMode::SELECT_PATH, asker->tab_id,
                                  [&](const ExploreTaskPtr&, const ExploreResultPtr& r) {
                                      ++calls;
                                      EXPECT_TRUE(r->cancelled);
                                  });
    hub()->on_start_explore_task(QVariant::fromValue(task));
    // Goes through the tab widget, as a click on the tab does. The widget reports the change
    // before the call returns, so the count can be checked on the next line.
    win->tab_holder->setCurrentWidget(asker->tab_widget);
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(deck->single_explore_tab->is_hidden_tab);
    // The same task again only clears its result and shows the tab.
    deck->on_explore(task);
    EXPECT_EQ(deck->single_explore_tab->explore_result, nullptr);
    EXPECT_EQ(deck->get_current_tab(), deck->single_explore_tab);
}

TEST_F(PageDeckExplore, CreateNewNodeShowsCloudNodesAndLaunches) {
    halvora_test::MsgBoxRecording rec;
    // With an account stored the launch opens its modal dialog: close it.
    QString modal_kind;
    // A modal dialog runs its own event loop and blocks the call that opened it. The timer still
    // fires inside that loop and rejects the dialog; without it the test would hang.
    QTimer closer;
    QObject::connect(&closer, &QTimer::timeout, [&] {
        if (auto* d = qobject_cast<QDialog*>(QApplication::activeModalWidget())) {
            // The class name is read before reject, because the dialog may be gone once the launch
            // call has returned.
            modal_kind = d->metaObject()->className();
            d->reject();
        }
    });
    closer.start(20);
    hub()->on_create_new_node();
    closer.stop();
    // An assertion, not an expectation, since the lines below dereference the page.
    ASSERT_NE(deck->single_fleet_page, nullptr);
    EXPECT_EQ(deck->get_current_tab(), deck->single_fleet_page);
    EXPECT_FALSE(deck->single_fleet_page->is_hidden_tab);
    // The launch flow spoke: the launch dialog, or the box asking for an account.
    EXPECT_TRUE(modal_kind == "CloudLaunchDialog" || rec.boxes().size() == 1)
        << modal_kind.toStdString() << ", " << rec.boxes().size() << " boxes";
}

// A node asked for while the Explore tab picks for a dialog is launched
// without leaving the tab: the pick neither ends nor loses its tab.
TEST_F(PageDeckExplore, CreateNewNodeDuringAPickKeepsTheExploreTab) {
    halvora_test::MsgBoxRecording rec;
    start();
    PlainTab* asker = add_plain("Asker");
    int calls = 0;
    auto task = ExploreTask::make(ExploreMode::SAVE, asker->tab_id,
                                  [&](const ExploreTaskPtr&, const ExploreResultPtr&) { ++calls; });
    hub()->on_start_explore_task(QVariant::fromValue(task));
    ASSERT_EQ(deck->get_current_tab(), deck->single_explore_tab);
    QString modal_kind;
    bool explore_current_meanwhile = false;
    QTimer closer;
    QObject::connect(&closer, &QTimer::timeout, [&] {
        if (auto* d = qobject_cast<QDialog*>(QApplication::activeModalWidget())) {
            modal_kind = d->metaObject()->className();
            // Sampled while the dialog is open: a switch to Cloud Nodes and back during the launch
            // would go unnoticed by the checks made afterwards.
            explore_current_meanwhile = deck->get_current_tab() == deck->single_explore_tab;
            d->reject();
        }
    });
    closer.start(20);
    hub()->on_create_new_node();
    closer.stop();
    EXPECT_TRUE(modal_kind == "CloudLaunchDialog" || rec.boxes().size() == 1)
        << modal_kind.toStdString() << ", " << rec.boxes().size() << " boxes";
    // The flag is set only by the timer when it meets a dialog, so it says nothing if the launch
    // ended in a message box.
    if (!modal_kind.isEmpty()) EXPECT_TRUE(explore_current_meanwhile);
    EXPECT_EQ(deck->get_current_tab(), deck->single_explore_tab);
    EXPECT_FALSE(deck->single_explore_tab->is_hidden_tab);
    // The page exists because the normal start creates it hidden; the launch must use it without
    // showing it.
    EXPECT_TRUE(deck->single_fleet_page->is_hidden_tab);
    // No handler call and no result together mean the pick is still pending.
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(deck->single_explore_tab->explore_result, nullptr);
    // Leaving the tab afterwards still ends the pick, once.
    win->tab_holder->setCurrentWidget(asker->tab_widget);
    // Going from 0 to 1 proves that the task survived the launch, and was not silently dropped.
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(deck->single_explore_tab->is_hidden_tab);
}

// Cancelling the launch asked for by a worksheet, on the "This machine"
// account, shows nothing more: the tab's node refresh stays on this machine.
TEST_F(PageDeckExplore, ACancelledLaunchShowsNoBox) {
    halvora_test::MsgBoxRecording rec;
    bool seen = false;
    QTimer closer;
    QObject::connect(&closer, &QTimer::timeout, [&] {
        // Only the launch dialog sets the flag, so the test fails if the action ends in some other
        // way before reaching it.
        if (auto* d = qobject_cast<CloudLaunchDialog*>(QApplication::activeModalWidget())) {
            seen = true;
            d->reject();
        }
    });
    closer.start(20);
    start();
    SheetView* sales = open_sheet("Sales");
    ASSERT_NE(sales, nullptr);
    ASSERT_TRUE(halvora_test::wait_until([&] { return sales->load_finished(); }, 60000));
    // The box and the dialog both come up within trigger, which returns only after the timer has
    // rejected the dialog. That is why the timer can stop right after it.
    sales->_find_action("model")->toolbar_action->trigger();
    closer.stop();
    ASSERT_TRUE(seen) << rec.boxes().size() << " boxes";
    // The one box allowed is the notice before the launch. It is checked and cleared here, so
    // whatever is recorded later comes from after the cancel.
    ASSERT_EQ(rec.boxes().size(), 1);
    EXPECT_EQ(rec.boxes()[0].value("title").toString(), "Cloud node needed");
    rec.clear();
    FleetPage* fleet = deck->single_fleet_page;
    ASSERT_NE(fleet, nullptr);
    // A null thread means no refresh is running; otherwise it has to finish before the absence of
    // a box proves anything.
    ASSERT_TRUE(halvora_test::wait_until(
        [&] { return !fleet->refresh_nodes_thread || fleet->refresh_nodes_thread->isFinished(); }, 30000));
    // What a finished thread has queued for the main thread is delivered only when events are
    // processed, so a late box would appear here.
    QApplication::processEvents();
    QStringList texts;
    for (const auto& b : rec.boxes()) texts << b.value("msg").toString() + " / " + b.value("details").toString();
    EXPECT_TRUE(rec.boxes().isEmpty()) << texts.join(" | ").toStdString();
}

// The two kind lists exclude each other, and the constructor throws when both are given. The
// defaults do not depend on the mode: a SAVE task also gets "Load" as its button text unless the
// caller passes another.
TEST(ExploreTaskRecord, RefusesBothKindLists) {
    using halvoracore::HLVConn;
    EXPECT_THROW(ExploreTask(ExploreMode::LOAD, std::nullopt, {}, std::nullopt, QList<HLVConn>{HLVConn::S3},
                             QList<HLVConn>{HLVConn::LOCAL_FILE}),
                 halvoracore::ValueError);
    const ExploreTask task(ExploreMode::SAVE);
    EXPECT_EQ(task.ok_button_text, "Load");
    EXPECT_FALSE(task.tab_id.has_value());
}

TEST_F(PageDeckExplore, NonLoadTaskPutsItsTitleInTheToolbarWhileCurrent) {
    start();
    PlainTab* asker = add_plain("Asker");
    // Keeps each value the hub sends, so last() is the state the main toolbar actions were told to
    // take most recently.
    QList<bool> main_actions_visible;
    QObject receiver;
    hub()->connect_to_on_main_frame_toggle_toolbar_action_visibility(
        [&](bool visible) { main_actions_visible << visible; }, &receiver);
    // The handler is empty, so leaving the tab at the end also covers ending a task that has
    // nobody to tell.
    auto task = ExploreTask::make(ExploreMode::SAVE, asker->tab_id, ExploreTask::TaskCompleteHandler{}, std::nullopt,
                                  std::nullopt, std::nullopt, std::nullopt, "Save", "Choose where to save");
    hub()->on_start_explore_task(QVariant::fromValue(task));
    ExploreTab* explore = deck->single_explore_tab;
    ASSERT_TRUE(explore->toolbar_title_action);
    const QList<QAction*> actions = win->toolbar->actions();
    // The title has to stand directly before the open action, not just somewhere in the toolbar.
    EXPECT_EQ(actions.indexOf(explore->toolbar_title_action) + 1, actions.indexOf(win->action_open));
    EXPECT_EQ(explore->toolbar_title->text(), "Choose where to save");
    // The button pads its text with two spaces on each side, so "Save" from the task is not
    // matched bare.
    EXPECT_EQ(explore->button_box->button(QDialogButtonBox::Ok)->text(), "  Save  ");
    ASSERT_FALSE(main_actions_visible.isEmpty());
    EXPECT_FALSE(main_actions_visible.last());

    // Leaving the tab must undo both changes: the title goes from the toolbar and the main actions
    // are told to show again.
    hub()->on_display_tab(asker->tab_id);
    EXPECT_FALSE(win->toolbar->actions().contains(explore->toolbar_title_action));
    EXPECT_TRUE(main_actions_visible.last());
}
