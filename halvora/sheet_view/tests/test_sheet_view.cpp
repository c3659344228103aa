// The worksheet tab over the real core: loading, readiness, actions, step
// runs and their refresh, undo and redo, closing.
#include <QAction>
#include <QFileInfo>
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QTest>
#include <QToolBar>
#include <QScrollBar>
#include <tuple>

#include "halvoracore/pybridge/py.h"
#include "halvoracore/pybridge/pyconv.h"
#include "prep_forms/steps_dialog.h"
#include "sheet_fixture.h"
#include "sheet_jobs/load_step_jobs.h"

using namespace halvoracore;

namespace {

// Looks an action up by name and tells whether the user could trigger it. An unknown name fails
// the test and gives false; an action with neither a menu entry nor a toolbar button counts as
// enabled.
bool action_enabled(SheetView* s, const QString& name) {
    TabAction* a = s->_find_action(name);
    EXPECT_NE(a, nullptr) << name.toStdString();
    if (!a) return false;
    // A hidden toolbar button reads disabled: the menu entry tells.
    if (a->popup_action) return a->popup_action->isEnabled();
    if (a->toolbar_action) return a->toolbar_action->isEnabled();
    return true;
}

}  // namespace

// A tab needs a source, and a source that lives on a node needs the node too; both are checked
// during creation, before a usable tab exists.
TEST_F(SheetTest, ConstructionChecksItsSourceAndNode) {
    EXPECT_THROW(Tab::create<SheetView>(2, QStringLiteral("x"), ctx.get(), nullptr), AssertionError);
    // Written as try and catch because the message is checked as well as the type, which
    // EXPECT_THROW alone cannot do.
    try {
        Tab::create<SheetView>(3, QStringLiteral("x"), ctx.get(), std::make_shared<NodeFileConnConf>("/home/ubuntu/a.csv"));
        FAIL() << "a node file needs a node";
    } catch (const AssertionError& e) {
        EXPECT_EQ(e.message(), "Node is mandatory while creating a SheetView if ConnConf is not LocalFileConnConf or "
                            "InMemoryConnConf");
    }
    // The worksheet manager keeps the name at full length, 40 and then 31 characters, while
    // tab_name() returns 30 for the 31-character one. Code that needs the whole name must read it
    // from the manager.
    auto s = Tab::create<SheetView>(4, QString(40, 'n'), ctx.get(), std::make_shared<LocalFileConnConf>("a.csv"));
    EXPECT_EQ(s->state, TabState::UNKNOWN);
    EXPECT_EQ(s->wsm->tab_name, QString(40, 'n'));
    s->set_tab_name(QString(31, 'm'));
    EXPECT_EQ(s->wsm->tab_name, QString(31, 'm'));
    EXPECT_EQ(s->tab_name().size(), 30);
    EXPECT_EQ(SheetView::get_menu_name(), "Worksheet");
    EXPECT_EQ(s->get_tab_name_right_click_actions().first, (QStringList{"save", "save_as"}));
}

// The default CSV has three rows and the columns a to d. No wait is needed here: open_csv() comes
// back with the load already over, as the state check right after it requires.
TEST_F(SheetTest, LoadShowsTheFrameInTheGrid) {
    SheetView* s = open_csv();
    ASSERT_EQ(s->state, TabState::READY);
    ASSERT_TRUE(s->grid_model);
    QTableView* view = s->ui->table_view;
    EXPECT_EQ(view->model(), s->grid_model.get());
    EXPECT_EQ(view->model()->rowCount(), 3);
    EXPECT_EQ(view->model()->columnCount(), 4);
    EXPECT_EQ(view->model()->headerData(1, Qt::Horizontal).toString(), "b");
    EXPECT_EQ(view->model()->data(view->model()->index(2, 1)).toString(), "z");
    EXPECT_FALSE(view->isHidden());
    EXPECT_TRUE(s->ui->tab_is_busy_label->isHidden());
    // The pointer is cleared when the load ends. Other code tells a running load from a running
    // step by it, as the busy notice does.
    EXPECT_EQ(s->load_thread, nullptr);
    EXPECT_EQ(step_names(), QStringList{"LOAD"});
    EXPECT_TRUE(s->get_selected_columns(false).isEmpty());
    EXPECT_TRUE(box_messages().isEmpty());
}

// READY means that no job is running, not that there is data. After a failed load the tab is READY
// with a null grid_model, so code behind an action has to check for data separately.
TEST_F(SheetTest, FailedLoadLeavesTheTabReadyWithAnEmptyGrid) {
    SheetView* s = open_sheet(dir.filePath("missing.csv"));
    EXPECT_EQ(s->state, TabState::READY);
    EXPECT_FALSE(s->grid_model);
    const auto list = boxes->boxes();
    ASSERT_EQ(list.size(), 1);
    EXPECT_EQ(list[0].value("kind").toString(), "error");
    EXPECT_TRUE(list[0].value("msg").toString().startsWith("Load failed\n\n")) << list[0].value("msg").toString().toStdString();
    EXPECT_TRUE(s->ui->tab_is_busy_label->isHidden());
    EXPECT_FALSE(s->ui->table_view->isHidden());
    EXPECT_FALSE(s->ui->table_view->model());
    // The actions stay enabled without data, so the refusal has to come from each handler and not
    // from a greyed-out button.
    for (const char* name : {"analyze", "data_prep", "undo", "steps", "change_value"})
        EXPECT_TRUE(action_enabled(s, name)) << name;
    // every action asked for says there is no data, and opens nothing
    boxes->clear();
    s->on_delete_column();
    s->on_sort_column(true, true);
    s->on_undo();
    s->on_steps();
    s->on_formula();
    // Five handlers were called, so the same message is expected five times: one box for each
    // call, none merged and none left out.
    EXPECT_EQ(box_messages(), QStringList(QVector<QString>(5, "This worksheet has no data: its load failed.").toList()));
}

// No rows is not a failed load: a model exists with a row count of 0. The second "a" in the header
// becomes "a.1", so that column names stay unique for steps that address columns by name.
TEST_F(SheetTest, AHeaderOnlyCsvOpensReadyWithItsColumnsAndNoRows) {
    SheetView* s = open_csv("a,b,a\r\n");
    EXPECT_EQ(s->state, TabState::READY);
    EXPECT_TRUE(box_messages().isEmpty()) << box_messages().join("|").toStdString();
    ASSERT_TRUE(s->grid_model);
    EXPECT_EQ(columns(), (QStringList{"a", "b", "a.1"}));
    EXPECT_EQ(s->grid_model->rowCount(), 0);
    EXPECT_EQ(s->grid_model->columnCount(), 3);
    EXPECT_TRUE(action_enabled(s, "data_prep"));
}

// Enabled state of actions by tab state; operations not available yet stay off.
TEST_F(SheetTest, ActionsFollowTheTabState) {
    SheetView* s = open_csv();
    // The count is exact, so adding or removing an entry in the action table means changing this
    // number too.
    ASSERT_EQ(s->tab_action_list.size(), 43u);
    struct Row {
        const char* name;
        bool ready;
    };
    const Row rows[] = {{"analyze", true}, {"data_prep", true},      {"delete_column", true}, {"undo", true},
                        {"redo", true},    {"sort_column", true},    {"profile", true},       {"model", true},
                        {"filter_in_popup", true}};
    for (const Row& r : rows) EXPECT_EQ(action_enabled(s, r.name), r.ready) << r.name;
    // Not ready means PROCESSING and switches the listed actions off; going ready again must bring
    // back the same states as before, not merely enable something.
    s->_set_ready(false);
    EXPECT_EQ(s->state, TabState::PROCESSING);
    for (const Row& r : rows) EXPECT_FALSE(action_enabled(s, r.name)) << r.name;
    EXPECT_FALSE(s->ui->action_filter_hist_show_low->isEnabled());
    s->_set_ready(true);
    for (const Row& r : rows) EXPECT_EQ(action_enabled(s, r.name), r.ready) << r.name;
    // Goes beyond the sampled rows to the whole table. Entries with neither a button nor a menu
    // entry are skipped, because action_enabled() would answer true for them without having looked
    // at anything.
    for (const auto& a : s->tab_action_list)
        if (!s->unavailable_action_names().count(a->name) && (a->toolbar_action || a->popup_action))
            EXPECT_TRUE(action_enabled(s, a->name)) << a->name.toStdString();
}

// Texts are compared as ordered lists, so moving an entry in the action table fails here just as
// renaming one does.
TEST_F(SheetTest, ActionTableBuildsToolbarMenusAndPopups) {
    SheetView* s = open_csv();
    QStringList top;
    // An empty parent name marks a top-level button. Buttons with a parent are left out, since
    // they belong to a submenu of the toolbar.
    for (const auto& a : s->tab_action_list)
        if (a->toolbar_action && a->toolbar_parent_name.isEmpty()) top << a->text;
    EXPECT_EQ(top, (QStringList{"Analyze", "Prepare", "Excel Prep", "Model", "Predict", "Steps", "Logs", "Export"}));
    // Only for names of actions that own a popup menu: both the action and its menu are used
    // without a null check.
    auto entries = [&](const char* name) {
        QStringList out;
        for (QAction* a : s->_find_action(name)->popup_menu->actions()) out << a->text();
        return out;
    };
    EXPECT_EQ(entries("data_prep"),
              (QStringList{"Sort", "Filter", "Show / Hide", "Move Left", "Move Right", "Delete", "Rename", "Split",
                           "Convert", "Missing", "Group By", "Categorical", "One Hot", "Join", "Formula", "Code"}));
    EXPECT_EQ(entries("cell_popup"),
              (QStringList{"Change Values", "Filter to remove cell value", "Filter to keep cell value",
                           "Filter to keep <", "Filter to keep <=", "Filter to keep >", "Filter to keep >=",
                           "Filter menu"}));
    EXPECT_EQ(entries("steps"), (QStringList{"Undo", "Redo"}));
    EXPECT_EQ(s->_find_action("undo")->popup_action->shortcut().toString(), "Ctrl+Z");
}

// Ctrl+D opens the data-prep menu, as the Prepare button does.
TEST_F(SheetTest, CtrlDOpensTheDataPrepMenu) {
    SheetView* s = open_csv();
    // Keyboard shortcuts fire only in the active window, so the tab has to sit in a shown and
    // activated window before the key is sent.
    win->tab_holder->addTab(s->tab_widget, "Sales");
    win->show();
    win->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(win.get()));
    // The toolbar shows one level at a time. Opening the menu hides Prepare and shows its children
    // such as Sort, so the visibility of these two buttons must swap.
    QAction* prepare = s->_find_action("data_prep")->toolbar_action;
    QAction* sort = s->_find_action("sort_column")->toolbar_action;
    ASSERT_TRUE(prepare->isVisible());
    ASSERT_FALSE(sort->isVisible());
    QTest::keyClick(s->ui->table_view, Qt::Key_D, Qt::ControlModifier);
    EXPECT_TRUE(sort->isVisible());
    EXPECT_FALSE(prepare->isVisible());
    // The page leaves the window before the fixture takes the tab and the window apart.
    win->tab_holder->removeTab(0);
}

// Each state other than READY refuses and shows one box, so three states give three boxes. The
// state is set directly, which leaves the actions alone and tests the check by itself.
TEST_F(SheetTest, BusyCheckRefusesWhileNotReady) {
    SheetView* s = open_csv();
    for (TabState st : {TabState::UNKNOWN, TabState::LOADING, TabState::PROCESSING}) {
        s->state = st;
        EXPECT_FALSE(s->_ws_ready_check());
    }
    const auto list = boxes->boxes();
    ASSERT_EQ(list.size(), 3);
    EXPECT_EQ(list[0].value("msg").toString(), "Worksheet is busy..");
    EXPECT_EQ(list[0].value("title").toString(), "Busy");
    EXPECT_TRUE(list[0].value("user_error").toBool());
    // The READY case must pass silently: the box count stays at 3.
    s->state = TabState::READY;
    EXPECT_TRUE(s->_ws_ready_check());
    EXPECT_EQ(boxes->boxes().size(), 3);
}

TEST_F(SheetTest, StepRunRebuildsTheGridAndReports) {
    SheetView* s = open_csv();
    // Kept for its address only. The run replaces the model, so nothing may be read through this
    // pointer afterwards.
    HLVTM* before = s->grid_model.get();
    // Puts something in the redo history, so that the check for an empty list below proves it was
    // cleared.
    s->undo_step_list.append(delete_col("zz"));
    s->_run_step(delete_col("b"));
    // These three checks come before the wait on purpose: the state, the changed flag and the redo
    // history are updated before _run_step() returns, while the step itself still runs in its
    // thread.
    EXPECT_EQ(s->state, TabState::PROCESSING);
    EXPECT_TRUE(s->changed);
    EXPECT_TRUE(s->undo_step_list.isEmpty());
    ASSERT_TRUE(wait_ready());
    // A step does not alter the old model in place; a new one is built from the resulting frame
    // and the view is switched to it.
    EXPECT_NE(s->grid_model.get(), before);
    EXPECT_EQ(s->ui->table_view->model(), s->grid_model.get());
    EXPECT_EQ(s->grid_model->columnCount(), 3);
    EXPECT_EQ(columns(), (QStringList{"a", "c", "d"}));
    EXPECT_EQ(step_names(), (QStringList{"LOAD", "DELETE_COLUMNS"}));
    EXPECT_TRUE(box_messages().isEmpty());  // one success goes to the status bar
    EXPECT_FALSE(win->statusbar->currentMessage().isEmpty());
}

TEST_F(SheetTest, ResultListsAreReportedByCount) {
    SheetView* s = open_csv();
    const OPResult ok = OPResult::make_success("fine");
    const OPResult bad1 = OPResult::make_error("first bad");
    const OPResult bad2 = OPResult::make_error("second bad");
    // No results and several successes share the general text, whereas a single success shows its
    // own message, here "fine". None of these may open a box.
    s->_display_step_op_result(QVector<OPResult>{});
    EXPECT_EQ(win->statusbar->currentMessage(), "Steps completed successfully");
    s->_display_step_op_result(QVector<OPResult>{ok, ok});
    EXPECT_EQ(win->statusbar->currentMessage(), "Steps completed successfully");
    s->_display_step_op_result(QVector<OPResult>{ok});
    EXPECT_EQ(win->statusbar->currentMessage(), "fine");
    EXPECT_TRUE(boxes->boxes().isEmpty());
    // Three calls, two boxes. The mixed list gives a summary whose details name only the two
    // failures, the single failure shows its own message, and nullopt, meaning nothing to report,
    // shows nothing.
    s->_display_step_op_result(QVector<OPResult>{ok, bad1, bad2});
    s->_display_step_op_result(QVector<OPResult>{bad1});
    s->_display_step_op_result(std::nullopt);
    const auto list = boxes->boxes();
    ASSERT_EQ(list.size(), 2);
    EXPECT_EQ(list[0].value("msg").toString(),
              "Some of the steps failed. \n\nPlease see details below, or check activity log for additional info.");
    EXPECT_EQ(list[0].value("details").toString(), "- first bad\n- second bad\n");
    EXPECT_EQ(list[1].value("msg").toString(), "first bad");
}

// Undo and redo sequences: each row is one action and the worksheet after it.
TEST_F(SheetTest, UndoRedoSequences) {
    SheetView* s = open_csv();
    struct Row {
        const char* action;  // "del:<col>", "undo", "redo"
        QStringList columns;
        // Length of undo_step_list after the action, which is the number of steps that redo can
        // still bring back.
        int undone;
        const char* box;  // message of the box this action shows, or ""
    };
    // The rows build on each other: deleting b and c leaves a and d, two undos bring both back and
    // make 2 steps redoable, and a third undo is refused without changing that 2. Inserting or
    // moving a row changes what the later ones should expect.
    const Row rows[] = {
        {"undo", {"a", "b", "c", "d"}, 0, "Cannot undo first data loading step."},
        {"redo", {"a", "b", "c", "d"}, 0, "No Steps found to redo."},
        {"del:b", {"a", "c", "d"}, 0, ""},
        {"del:c", {"a", "d"}, 0, ""},
        {"undo", {"a", "c", "d"}, 1, ""},
        {"undo", {"a", "b", "c", "d"}, 2, ""},
        {"undo", {"a", "b", "c", "d"}, 2, "Cannot undo first data loading step."},
        {"redo", {"a", "c", "d"}, 1, ""},
        {"redo", {"a", "d"}, 0, ""},
        {"redo", {"a", "d"}, 0, "No Steps found to redo."},
        {"undo", {"a", "c", "d"}, 1, ""},
        {"del:nope", {"a", "c", "d"}, 0, "*"},  // a new step, failed: redo history gone all the same
        {"redo", {"a", "c", "d"}, 0, "No Steps found to redo."},
        {"undo", {"a", "b", "c", "d"}, 1, ""},  // the failed step was never recorded
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.action);
        boxes->clear();
        // For a deletion the column name starts after the four characters of "del:", so "del:b"
        // deletes b.
        const QString action = r.action;
        if (action == "undo")
            s->on_undo();
        else if (action == "redo")
            s->on_redo();
        else
            s->_run_step(delete_col(action.mid(4)));
        // Needed for the refused actions as well as the real ones: the next row may only start
        // from a ready tab.
        ASSERT_TRUE(wait_ready());
        EXPECT_EQ(columns(), r.columns);
        EXPECT_EQ(s->undo_step_list.size(), r.undone);
        // An empty box text means that no box may appear, "*" means exactly one with any text, and
        // anything else must match in full.
        const QStringList msgs = box_messages();
        if (QString(r.box).isEmpty())
            EXPECT_TRUE(msgs.isEmpty()) << msgs.join("|").toStdString();
        else if (QString(r.box) == "*")
            EXPECT_EQ(msgs.size(), 1);
        else
            EXPECT_EQ(msgs, QStringList{r.box});
    }
    EXPECT_EQ(step_names(), QStringList{"LOAD"});
}

TEST_F(SheetTest, UndoWithNoStepsAndBusyRefusals) {
    SheetView* s = open_csv();
    // Empties even the load step, which leads to a different message than a list that still holds
    // LOAD.
    s->wsm->ws->set_step_list({});
    s->on_undo();
    EXPECT_EQ(box_messages(), QStringList{"No Steps found to undo."});
    boxes->clear();
    // Gives redo something it could run, so that the unchanged size and the four columns below
    // show that the busy check stopped it.
    s->undo_step_list.append(delete_col("b"));
    s->state = TabState::PROCESSING;
    s->on_undo();
    s->on_redo();
    EXPECT_EQ(box_messages(), (QStringList{"Worksheet is busy..", "Worksheet is busy.."}));
    EXPECT_EQ(s->undo_step_list.size(), 1);
    EXPECT_EQ(columns().size(), 4);
}

// A run requested while another is active is queued, not refused and not started in parallel. Both
// steps then apply in the order they were asked for.
TEST_F(SheetTest, RunsAskedForDuringAJobWaitForIt) {
    SheetView* s = open_csv();
    s->_run_step(delete_col("b"));
    // The pointer must stay the same after the second request: replacing step_thread while its job
    // runs would lose track of that job.
    StepThread* first = s->step_thread;
    // Custom code and step files reach the runner without the ready check.
    s->_run_step(delete_col("c"));
    EXPECT_EQ(s->step_thread, first);
    // Counts waiting runs only; the one already running is not included.
    EXPECT_EQ(s->queued_run_count(), 1);
    // The tab counts as ready only once the queue is empty too, so a single wait covers both
    // deletions.
    ASSERT_TRUE(wait_ready());
    EXPECT_EQ(columns(), (QStringList{"a", "d"}));
    EXPECT_EQ(step_names(), (QStringList{"LOAD", "DELETE_COLUMNS", "DELETE_COLUMNS"}));
}

// The refusal has to come before any side effect. The tab is not marked as changed, the redo
// history keeps its entry, no thread is created and the state never leaves READY.
TEST_F(SheetTest, NodeOnlyStepOnALocalWorksheetIsRefused) {
    SheetView* s = open_csv();
    s->undo_step_list.append(delete_col("b"));
    s->_run_step(Step(StepType::NODE_PREDICT, {}));
    const auto list = boxes->boxes();
    ASSERT_EQ(list.size(), 1);
    EXPECT_EQ(list[0].value("title").toString(), "Node only step");
    EXPECT_EQ(list[0].value("msg").toString(), "This advanced step can only run on a cloud node.\nPlease start a new "
                                               "cloud node or use an existing one to run this step.");
    EXPECT_FALSE(s->changed);
    EXPECT_EQ(s->undo_step_list.size(), 1);
    EXPECT_EQ(s->step_thread, nullptr);
    EXPECT_EQ(s->state, TabState::READY);
}

// Widths follow the column and not its position. With b gone, d moves from index 3 to 2 and keeps
// its 77, while c moves from 2 to 1 and gets 100 because its 40 is below what is accepted.
TEST_F(SheetTest, ColumnWidthsSurviveAStep) {
    SheetView* s = open_csv();
    QTableView* view = s->ui->table_view;
    view->setColumnWidth(0, 140);
    view->setColumnWidth(2, 40);
    view->setColumnWidth(3, 77);
    s->_run_step(delete_col("b"));
    ASSERT_TRUE(wait_ready());
    EXPECT_EQ(view->columnWidth(0), 140);  // a
    EXPECT_EQ(view->columnWidth(1), 100);  // c: 40 is too narrow
    EXPECT_EQ(view->columnWidth(2), 77);   // d
}

TEST_F(SheetTest, HiddenColumnsNarrowToAMarker) {
    SheetView* s = open_csv("a,b,c,d,e,f,g\n1,2,3,4,5,6,7\n");
    // Writes the stored widths and hidden flags straight into the worksheet, bypassing the view,
    // so that only restore_column_widths() can have put them on screen.
    s->wsm->ws->update_col_view_stat_list([](ColViewStatList& list) {
        for (int i : {3, 4, 5}) list[i].is_hidden = true;
        list[0].width = 50;
        list[1].width = 51;
        list[2].width = 0;
    });
    s->restore_column_widths();
    QTableView* v = s->ui->table_view;
    // In a run of neighbouring hidden columns only the last keeps one pixel, which leaves a
    // visible line where columns are missing. Here 3 and 4 get 0 and 5 gets 1.
    EXPECT_EQ(v->columnWidth(3), 0);
    EXPECT_EQ(v->columnWidth(4), 0);
    EXPECT_EQ(v->columnWidth(5), 1);
    // The limit lies between 50 and 51: a stored 50 or 0 falls back to 100, while 51 is used as it
    // is.
    EXPECT_EQ(v->columnWidth(0), 100);
    EXPECT_EQ(v->columnWidth(1), 51);
    EXPECT_EQ(v->columnWidth(2), 100);
}

TEST_F(SheetTest, BusyNoticeOnlyWhileTheLoadRuns) {
    SheetView* s = open_csv();
    // Not started here; it only carries the text and is handed to the check as if it had just
    // fired.
    BusyNotificationThread notice(win.get(), ctx.get(), {}, "Loading sales.csv");
    // The notice arrives late, while a step keeps the tab busy: the grid stays.
    s->_set_ready(false);
    s->_busy_notification_check(&notice);
    EXPECT_FALSE(s->ui->table_view->isHidden());
    EXPECT_TRUE(s->ui->tab_is_busy_label->isHidden());
    // While the load runs it takes the grid's place until the load ends.
    LoaderThread load(win.get(), ctx.get(), s->wsm, s->conn_conf);
    // A non-null load_thread is what makes the tab count as loading, so pointing it at an idle
    // thread object is enough for this check.
    s->load_thread = &load;
    s->_busy_notification_check(&notice);
    EXPECT_TRUE(s->ui->table_view->isHidden());
    EXPECT_EQ(s->ui->tab_is_busy_label->text(), "Loading sales.csv");
    // Must be cleared before the test ends, because the thread object is a local and the tab would
    // be left pointing at it.
    s->load_thread = nullptr;
    s->hide_tab_is_busy_msg();
    EXPECT_FALSE(s->ui->table_view->isHidden());
    EXPECT_TRUE(s->ui->tab_is_busy_label->text().isEmpty());
    s->_set_ready(true);
}

TEST_F(SheetTest, ClosingBeforeTheLoadEndsDropsIt) {
    // 200,000 rows keep the loader busy long enough for the tab to be closed while it still works.
    const QString path = write_file("big.csv", QByteArray("a,b\n") + QByteArray("1,2\n").repeated(200000));
    // With false the call returns without waiting for the load, hence PROCESSING on the next line.
    SheetView* s = open_sheet(path, false);
    EXPECT_EQ(s->state, TabState::PROCESSING);
    // Both start at the opposite of the expected outcome, so a handler that is never called cannot
    // pass for one called with false.
    bool told = false, told_ok = true;
    s->add_load_finished_handler([&](bool ok) { told = true, told_ok = ok; });
    s->remove_actions();
    s->delete_tab();
    // Whoever waits for the load is told at once that it failed, by the time delete_tab() returns
    // and without waiting for the loader thread.
    EXPECT_TRUE(told);
    EXPECT_FALSE(told_ok);
    EXPECT_FALSE(s->grid_model);
    EXPECT_EQ(s->load_thread, nullptr);
    // The worksheet manager is let go later than the rest, once the background work is over, so it
    // needs a wait with a generous limit.
    ASSERT_TRUE(halvora_test::wait_until([&] { return !s->wsm; }, 30000));
    EXPECT_TRUE(boxes->boxes().isEmpty());
    // The page deck drops the tab; nothing it started may call back.
    sheet.reset();
    // Keeps the event loop turning after the tab is gone, so that a late signal from its threads
    // would be delivered now, within the test.
    QTest::qWait(200);
}

TEST_F(SheetTest, CloseFreesTheDataAndEndsAfterTheCleanUp) {
    SheetView* s = open_csv();
    // Held locally so that is_deleted() can still be asked after the tab has given up its manager.
    WorksheetPtr ws = s->wsm->ws.get();
    s->remove_actions();
    s->delete_tab();
    // Closing has two stages. The model, the data and the view pointer are gone when delete_tab()
    // returns; the manager follows once the clean-up ends.
    EXPECT_FALSE(s->grid_model);
    EXPECT_TRUE(ws->is_deleted());
    EXPECT_EQ(s->ui->table_view, nullptr);
    ASSERT_TRUE(halvora_test::wait_until([&] { return !s->wsm; }, 30000));
    for (const auto& a : s->tab_action_list)
        if (a->toolbar_action) EXPECT_FALSE(a->toolbar_action->isVisible());
}

TEST_F(SheetTest, AppliedCustomCodeRunsAsAStep) {
    SheetView* s = open_csv();
    // The text only defines a function. The step finds it and calls it with the frame, and the
    // returned frame becomes the new data, so the first value of a goes from 1 to 2.
    s->apply_custom_code("def add_one(df):\n    df['a'] = df['a'] + 1\n    return df\n");
    ASSERT_TRUE(wait_ready());
    EXPECT_EQ(step_names(), (QStringList{"LOAD", "RUN_CODE"}));
    EXPECT_EQ(s->grid_model->data(s->grid_model->index(0, 0)).toString(), "2");
}

namespace {

// A worksheet file without data whose steps hold custom code: opening it
// replays up to the code and holds the rest for review.
QString write_ws_with_code(const QString& dir_path, const QString& csv_path) {
    // The steps are really run before the save, so the file records LOAD, RUN_CODE and
    // DELETE_COLUMNS in that order.
    auto wsm = std::make_shared<WorksheetManager>();
    EXPECT_TRUE(wsm->load(std::make_shared<LocalFileConnConf>(csv_path)).success);
    const QString code = "def times_ten(df):\n    df['a'] = df['a'] * 10\n    return df\n";
    // The code travels as Base64, and the second parameter says so; the two must agree, or the
    // encoded text would be taken for the code itself.
    const Step run_code(StepType::RUN_CODE, {{StepParam::CODE_BLOCK, QString::fromLatin1(code.toUtf8().toBase64())},
                                             {StepParam::CODE_BLOCK_IS_ENCODED, true}});
    for (const OPResult& r : wsm->run_step_list({run_code, SheetTest::delete_col("b")}))
        EXPECT_TRUE(r.success) << r.msg.toStdString();
    const QString path = dir_path + "/with_code.ws";
    EXPECT_TRUE(wsm->save_ws(std::make_shared<LocalFileConnConf>(path, "ALL", 0)).success);
    return path;
}

}  // namespace

TEST_F(SheetTest, OpenedWorksheetAsksBeforeRunningItsCode) {
    // The source CSV has to stay in place for the whole test, as opening the worksheet reads its
    // data from there again.
    const QString ws_path = write_ws_with_code(dir.path(), write_file("src.csv", "a,b\n1,x\n2,y\n"));
    for (const char* answer : {"No", "Yes"}) {
        SCOPED_TRACE(answer);
        // Dropped before the next one is made: a plain assignment would construct the new
        // recording while the old one still exists and destroy the old one afterwards.
        boxes.reset();
        boxes = std::make_unique<halvora_test::MsgBoxRecording>(answer);
        bool reviewed = false;
        // The review dialog is expected only after a yes. After a no the held steps are discarded
        // without a review.
        if (QString(answer) == "Yes")
            on_next_dialog<StepsDialog>([&](StepsDialog* d) {
                reviewed = true;
                EXPECT_EQ(d->arr_original_steps.size(), 2);
                d->accept();
            });
        SheetView* s = open_sheet(ws_path);
        // After a yes, the accepted steps run as a further job once the load is done, so the tab
        // has to become ready again before its columns are read.
        ASSERT_TRUE(wait_ready());
        const auto list = boxes->boxes();
        ASSERT_GE(list.size(), 1);
        EXPECT_EQ(list[0].value("kind").toString(), "question");
        EXPECT_EQ(list[0].value("title").toString(), "Run code steps?");
        EXPECT_TRUE(list[0].value("details").toString().contains("1) ")) << list[0].value("details").toString().toStdString();
        // The second value of a shows whether the code ran: it stays 2 after a no and becomes 2 *
        // 10 = 20 after a yes. Column b goes only in the second case, since its deletion comes
        // after the code.
        if (QString(answer) == "No") {
            EXPECT_EQ(step_names(), QStringList{"LOAD"});
            EXPECT_EQ(columns(), (QStringList{"a", "b"}));
            EXPECT_EQ(s->grid_model->data(s->grid_model->index(1, 0)).toString(), "2");
        } else {
            EXPECT_TRUE(reviewed);
            EXPECT_EQ(step_names(), (QStringList{"LOAD", "RUN_CODE", "DELETE_COLUMNS"}));
            EXPECT_EQ(columns(), QStringList{"a"});
            EXPECT_EQ(s->grid_model->data(s->grid_model->index(1, 0)).toString(), "20");
        }
    }
}

// Reading a pickle runs what it holds: a worksheet file whose load is one,
// or the pickle itself, loads only after a yes naming it, and a no says why.
TEST_F(SheetTest, APickleLoadsOnlyAfterAYesNamingIt) {
    // Unpickling creates this file, so its existence tells whether the pickle was read, whatever
    // the loader reports.
    const QString marker = dir.filePath("unpickled");
    const QString pickle = dir.filePath("evil.pickle");
    {
        // Declared before the dict so that it is destroyed after it: Python objects may only be
        // released while the lock is held.
        Gil gil;
        py::dict scope;
        scope["path"] = to_py(pickle);
        scope["marker"] = to_py(marker);
        // Unpickling P evaluates an expression that touches the marker file. touch() returns None,
        // so the "or" goes on to build a frame with a = 1, 2, which makes the pickle loadable as
        // ordinary data as well.
        py::exec("import pickle\n"
                 "class P:\n"
                 "    def __reduce__(self):\n"
                 "        return (eval, ('__import__(\"pathlib\").Path(%r).touch() or '\n"
                 "                       '__import__(\"pandas\").DataFrame({\"a\": [1, 2]})' % marker,))\n"
                 "open(path, 'wb').write(pickle.dumps(P()))\n",
                 scope);
    }
    const QString ws_path = dir.filePath("evil.ws");
    {
        auto wsm = std::make_shared<WorksheetManager>();
        // Without consent the load fails before reading the file and leaves its question in the
        // manager. The worksheet path in it is empty because the pickle was opened directly.
        EXPECT_FALSE(wsm->load(std::make_shared<LocalFileConnConf>(pickle)).success);
        ASSERT_TRUE(wsm->pickle_question());
        EXPECT_TRUE(wsm->pickle_question()->ws_path.isEmpty());
        ASSERT_FALSE(QFileInfo::exists(marker));
        // Consent is given for one named path, after which the same load on the same manager goes
        // through.
        wsm->agree_to_pickle(pickle);
        const OPResult loaded = wsm->load(std::make_shared<LocalFileConnConf>(pickle));
        ASSERT_TRUE(loaded.success) << loaded.msg.toStdString();
        ASSERT_TRUE(wsm->save_ws(std::make_shared<LocalFileConnConf>(ws_path, "ALL", 0)).success);
        // The agreed load above has created the marker. It must go, or the refused cases below
        // would find it and fail.
        QFile::remove(marker);
    }
    // The yes has to come last: it creates the marker again, and both refusals rely on its
    // absence.
    const QList<std::tuple<QString, const char*, QStringList>> cases = {
        {ws_path, "No", {"'evil.ws' loads its data from the pickle file 'evil.pickle'"}},
        {pickle, "No", {"'evil.pickle' is a pickle file."}},
        {ws_path, "Yes", {"'evil.ws' loads its data from the pickle file 'evil.pickle'"}},
    };
    for (const auto& [path, answer, asked] : cases) {
        SCOPED_TRACE((QFileInfo(path).fileName() + " " + answer).toStdString());
        boxes.reset();
        boxes = std::make_unique<halvora_test::MsgBoxRecording>(answer);
        SheetView* s = open_sheet(path);
        const auto list = boxes->boxes();
        ASSERT_GE(list.size(), 1);
        EXPECT_EQ(list[0].value("kind").toString(), "question");
        EXPECT_EQ(list[0].value("title").toString(), "Load a pickle file");
        for (const QString& text : asked)
            EXPECT_TRUE(list[0].value("msg").toString().startsWith(text)) << list[0].value("msg").toString().toStdString();
        if (QString(answer) == "No") {
            EXPECT_FALSE(QFileInfo::exists(marker));
            EXPECT_EQ(s->state, TabState::READY);
            EXPECT_FALSE(s->grid_model);
            // A no gives two boxes, the question and then the explanation that names the file the
            // user opened, which for a worksheet is the .ws and not the pickle behind it.
            ASSERT_EQ(list.size(), 2);
            EXPECT_TRUE(list[1].value("msg").toString().contains("Nothing was opened: '" + QFileInfo(path).fileName()))
                << list[1].value("msg").toString().toStdString();
        } else {
            EXPECT_EQ(list.size(), 1);
            EXPECT_TRUE(QFileInfo::exists(marker));
            ASSERT_TRUE(wait_ready());
            EXPECT_EQ(columns(), QStringList{"a"});
        }
    }
}

TEST_F(SheetTest, StepReviewReplaysTheEditedList) {
    SheetView* s = open_csv();
    for (const char* c : {"b", "c"}) {
        s->_run_step(delete_col(c));
        ASSERT_TRUE(wait_ready());
    }
    // Undo and redo together lead back to LOAD, delete b, delete c, so the review below starts
    // from a list that has been through both.
    s->on_undo();
    ASSERT_TRUE(wait_ready());
    s->on_redo();
    ASSERT_TRUE(wait_ready());
    // A marker in the redo history: it must survive a cancelled or unchanged review and vanish
    // when an edited list is run.
    s->undo_step_list.append(delete_col("d"));

    // Cancelled after an edit in the dialog: nothing changes.
    on_next_dialog<StepsDialog>([](StepsDialog* d) {
        // Index 0 is the load step, so index 1 is the deletion of b. The dialog works on its own
        // list, and the worksheet's steps must still name b after the reject.
        d->arr_new_steps[1].step_params.insert(StepParam::COLUMN_LIST, QStringList{"a"});
        // Set by hand because the list is edited directly here; without it an accept counts as
        // unchanged and starts no run.
        d->change_made = true;
        d->reject();
    });
    s->on_steps();
    ASSERT_TRUE(wait_ready());
    EXPECT_EQ(columns(), (QStringList{"a", "d"}));
    EXPECT_EQ(s->wsm->ws->step_list()[1].step_params.value(StepParam::COLUMN_LIST).toStringList(), QStringList{"b"});
    EXPECT_EQ(s->undo_step_list.size(), 1);

    // Accepted without a change: no run.
    on_next_dialog<StepsDialog>([](StepsDialog* d) { d->accept(); });
    s->on_steps();
    // The pointer still refers to the thread of the last step, so the test asks whether it runs
    // and not whether it is null.
    EXPECT_EQ(s->step_thread->isRunning(), false);
    EXPECT_EQ(s->undo_step_list.size(), 1);

    // Accepted with the first deletion removed: replayed from the loaded data.
    on_next_dialog<StepsDialog>([](StepsDialog* d) {
        // Leaves LOAD and the deletion of c. Column b can only come back if the replay starts from
        // the loaded frame and not from the current one.
        d->arr_new_steps.removeAt(1);
        d->change_made = true;
        d->accept();
    });
    s->on_steps();
    ASSERT_TRUE(wait_ready());
    EXPECT_EQ(columns(), (QStringList{"a", "b", "d"}));
    EXPECT_EQ(step_names(), (QStringList{"LOAD", "DELETE_COLUMNS"}));
    EXPECT_TRUE(s->undo_step_list.isEmpty());

    // An edit that no longer runs: the steps and the frame stay, the box
    // names the step, and the next review opens on the edit to mend it.
    boxes->clear();
    auto edit_to = [](const char* col) {
        return [col](StepsDialog* d) {
            d->arr_new_steps[1].step_params.insert(StepParam::COLUMN_LIST, QStringList{col});
            d->change_made = true;
            d->accept();
        };
    };
    on_next_dialog<StepsDialog>(edit_to("zz"));
    s->on_steps();
    ASSERT_TRUE(wait_ready());
    EXPECT_EQ(columns(), (QStringList{"a", "b", "d"}));
    EXPECT_EQ(step_names(), (QStringList{"LOAD", "DELETE_COLUMNS"}));
    // The recorded step still deletes c: a failed replay must not overwrite the list with the edit
    // that caused it.
    EXPECT_EQ(s->wsm->ws->step_list()[1].step_params.value(StepParam::COLUMN_LIST).toStringList(), QStringList{"c"});
    const QStringList msgs = box_messages();
    ASSERT_EQ(msgs.size(), 1);
    // Messages count steps from 1 with the load as the first, so index 1 is reported as step 2.
    EXPECT_TRUE(msgs[0].startsWith("Step 2, ")) << msgs[0].toStdString();
    EXPECT_TRUE(msgs[0].contains("zz")) << msgs[0].toStdString();
    ASSERT_TRUE(s->review_to_mend);

    QStringList listed;
    on_next_dialog<StepsDialog>([&](StepsDialog* d) {
        // Read before the next edit is applied. It must show the failed "zz" and not the recorded
        // "c", which proves that the dialog opened on the edit kept in review_to_mend.
        listed = d->arr_original_steps[1].step_params.value(StepParam::COLUMN_LIST).toStringList();
        edit_to("a")(d);
    });
    s->on_steps();
    ASSERT_TRUE(wait_ready());
    EXPECT_EQ(listed, QStringList{"zz"});
    EXPECT_EQ(columns(), (QStringList{"b", "c", "d"}));
    // A run that succeeds uses up the kept edit, so the next review starts from the recorded steps
    // again.
    EXPECT_FALSE(s->review_to_mend);

    // Nor does a failing undo replay lose a step: it stays recorded and is
    // not offered for redo as well.
    boxes->clear();
    // Replaces the list without running it. Undo then drops the last deletion and replays LOAD and
    // the deletion of "zz", which fails, so all three steps must remain.
    s->wsm->ws->set_step_list({s->wsm->ws->step_list()[0], delete_col("zz"), delete_col("b")});
    s->on_undo();
    ASSERT_TRUE(wait_ready());
    EXPECT_EQ(step_names(), (QStringList{"LOAD", "DELETE_COLUMNS", "DELETE_COLUMNS"}));
    EXPECT_TRUE(s->undo_step_list.isEmpty());
    EXPECT_EQ(box_messages().size(), 1);
}

// A job stopped from outside (the shutdown's interrupt) still reports, and
// the tab becomes ready again.
TEST_F(SheetTest, InterruptedStepJobLeavesTheTabReady) {
    SheetView* s = open_csv();
    // Would take 200 * 0.05 = 10 seconds if left alone. Many short sleeps, and not one long one,
    // let the interrupt take effect soon after it is sent.
    s->apply_custom_code("import time\ndef slow(df):\n    for _ in range(200):\n        time.sleep(0.05)\n    return df\n");
    ASSERT_EQ(s->state, TabState::PROCESSING);
    ASSERT_TRUE(halvora_test::wait_until([&] { return s->step_thread && s->step_thread->isRunning(); }));
    // A running thread may not have reached the Python loop yet; the pause gives it time to get
    // there before the interrupt.
    QTest::qWait(300);
    ctx->thread_manager->kill_running_threads();
    ASSERT_TRUE(wait_ready(20000));
    // The interrupted step is not recorded, it is reported in exactly one box, and the frame keeps
    // its four columns.
    EXPECT_EQ(step_names(), QStringList{"LOAD"});
    EXPECT_EQ(boxes->boxes().size(), 1);
    EXPECT_EQ(columns().size(), 4);
    // The tab works on.
    s->_run_step(delete_col("a"));
    ASSERT_TRUE(wait_ready());
    EXPECT_EQ(columns(), (QStringList{"b", "c", "d"}));
}

TEST_F(SheetTest, StepKeepsTheScrollPosition) {
    QByteArray csv = "n,m\n";
    // 500 rows make the grid far taller than the view, so that 120 is a valid scroll position.
    for (int i = 0; i < 500; ++i) csv += QByteArray::number(i) + "," + QByteArray::number(i) + "\n";
    SheetView* s = open_csv(csv);
    s->ui->table_view->verticalScrollBar()->setValue(120);
    // The step swaps the view's model, which by itself would send the view back to the top; the
    // position has to be saved and put back around the swap.
    s->_run_step(delete_col("m"));
    ASSERT_TRUE(wait_ready());
    EXPECT_EQ(s->ui->table_view->verticalScrollBar()->value(), 120);
}

// Columns fit their contents after a step and after a reopen alike; a width
// the user set survives the save and the reopen.
TEST_F(SheetTest, ColumnsFitTheirContentsAfterAStepAndAfterAReopen) {
    SheetView* s = open_csv("city,category,price,note\nLondon,a,123456789.25,x\nParis,b,2.5,y\n"
                            "London,a,987654321.125,z\n");
    QTableView* view = s->ui->table_view;
    // Measures only the text of the first row in the view's own font, as a lower limit for the
    // column width.
    auto text_width = [](QTableView* v, int column) {
        return v->fontMetrics().horizontalAdvance(v->model()->index(0, column).data().toString());
    };
    // the loaded price column fits its widest first row
    EXPECT_GE(view->columnWidth(2), text_width(view, 2));
    // Stands for a width set by the user. It has to come through the step, the save and the reopen
    // unchanged.
    view->setColumnWidth(1, 150);
    OrderedVariantMap aggs;
    aggs.insert("price", QStringList{"sum"});
    // Sums the two London rows to 123456789.25 + 987654321.125 = 1111111110.375. The new column
    // price_sum has no earlier width to take over, so it must be fitted to its contents.
    s->_run_step(Step(StepType::GROUP_BY, {{StepParam::COLUMN_LIST, QStringList{"city", "category"}},
                                           {StepParam::GROUP_BY_AGG_DICT, QVariant::fromValue(aggs)}}));
    ASSERT_TRUE(wait_ready());
    ASSERT_EQ(s->column_names(), (QStringList{"city", "category", "price_sum"}));
    const int sum_width = view->columnWidth(2);
    EXPECT_GE(sum_width, text_width(view, 2));
    EXPECT_EQ(view->columnWidth(1), 150);
    // the widths the tab holds go into the file, as a following step stores them
    s->store_column_widths();
    const QString path = dir.filePath("grouped.ws");
    ASSERT_TRUE(s->wsm->save_ws(std::make_shared<LocalFileConnConf>(path)).success);
    SheetView* back = open_sheet(path);
    QTableView* reopened = back->ui->table_view;
    EXPECT_EQ(reopened->columnWidth(2), sum_width);
    EXPECT_GE(reopened->columnWidth(2), text_width(reopened, 2));
    EXPECT_EQ(reopened->columnWidth(1), 150);
    // a file whose widths were never stored fits them too
    back->wsm->ws->update_col_view_stat_list([](ColViewStatList& list) {
        // A width of -1 means that none was stored, which makes the tab work the width out again
        // when the file is opened.
        for (ColViewStat& c : list) c.width = -1;
    });
    const QString unsized = dir.filePath("unsized.ws");
    ASSERT_TRUE(back->wsm->save_ws(std::make_shared<LocalFileConnConf>(unsized)).success);
    SheetView* fresh = open_sheet(unsized);
    // Fitting on opening must give the same width as fitting after the step. The 150 of category
    // is gone with the stored widths, and the column gets a fitted width of at least 100.
    EXPECT_EQ(fresh->ui->table_view->columnWidth(2), sum_width);
    EXPECT_NE(fresh->ui->table_view->columnWidth(1), 150);
    EXPECT_GE(fresh->ui->table_view->columnWidth(1), 100);
}
