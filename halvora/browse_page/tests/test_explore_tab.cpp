// The Explore tab on a real main window: the kinds and the active explorer,
// explore tasks and their endings, the actions by kind, and the transfer
// requests of copy, paste, upload and download.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QScopeGuard>
#include <QDialogButtonBox>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QLineEdit>
#include <QLabel>
#include <QListWidget>
#include <QVBoxLayout>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QTemporaryDir>
#include <QMouseEvent>
#include <QTest>
#include <QToolBar>
#include <QTreeView>

#include <iterator>

#include <halvoracore/sources/api_base.h>
#include <halvoracore/base/cloud_def.h>
#include <halvoracore/transfer/file_transfer_mgr.h>

#include "browse_page/explore_list_widget.h"
#include "browse_page/explore_tab.h"
#include "browse_page/run_script_thread.h"
#include "disk_source/local_file_explorer.h"
#include "bucket_source/s3_explorer.h"
#include "bucket_source/s3_widget.h"
#include "ui_bucket_source_widget.h"
#include "event_hub/event_hub.h"
#include "fold_box/collapsible_box.h"
#include "shared/app_def.h"
#include "glyph_store/glyph_store.h"
#include "hierarchy_model/hlv_directory_hierarchy_model.h"
#include "main_frame/app_theme.h"
#include "main_frame/main_win.h"
#include "page_deck/page_deck.h"
#include "peek_panel/preview_manager.h"
#include "peek_panel/preview_widget.h"
#include "ui_peek_panel_widget.h"
#include "runtime_context/runtime_context.h"
#include "source_contracts/i_explore_connections.h"
#include "sql_sources/relational_explorers.h"
#include "sql_sources/relational_widget.h"
#include "tab/tab_action.h"
#include "explore_window.h"
#include "test_support.h"

using namespace halvoracore;

namespace {

// Drives a real window through its Explore tab and records what leaves it. A test selects a kind
// and a key, presses a button or calls a tab method, then reads the recorded task endings,
// transfer requests and message boxes. These records grow for the whole test, so a step that
// counts from zero clears them first. No ready node is set here: a test that needs one calls
// ready_node() before the action.
class ExploreTabTest : public ExploreWindowTest {
protected:
    void SetUp() override {
        ExploreWindowTest::SetUp();
        // A fatal failure in the base SetUp only returns from that function. Without this check
        // the code below would go on to use a hub that may not have been made.
        if (HasFatalFailure()) return;
        hub()->connect_to_on_explore_task_finished(
            [this](const QVariant& t, const QVariant& r) {
                // Task and result are kept as a pair, so a test can check which task an ending
                // belongs to as well as what it carries.
                finished << qMakePair(t.value<ExploreTaskPtr>(), r.value<ExploreResultPtr>());
            },
            &receiver);
        hub()->connect_to_on_file_transfer_request(
            [this](const QVariant& d) { transfers << d.value<FileTransferDef>(); }, &receiver);
    }
    EventHub* hub() const { return ctx()->signals.get(); }

    // Reads the kinds back from the rows in row order, so comparing the result with a list checks
    // the order as well as the members.
    QList<HLVConn> listed_kinds() const {
        QList<HLVConn> kinds;
        for (int i = 0; i < explore->conn_type_list_widget->count(); ++i)
            kinds << explore->conn_type_list_widget->item(i)->data(Qt::UserRole).value<HLVConn>();
        return kinds;
    }
    // The S3 form with typed keys and a bucket, and a key selected as a
    // click on its row selects it.
    S3Explorer* s3_ready(const QString& key) {
        // The kind is chosen before the form and the key are filled, because switching kinds
        // empties the key line.
        choose(HLVConn::S3);
        auto* s3 = static_cast<S3Explorer*>(explorer_of(HLVConn::S3));
        Ui_S3WidgetBase* ui = s3->widget->ui.get();
        // The last entry is found by count, so entries added before it do not disturb the typed
        // keys.
        ui->cloud_config_combo->setCurrentIndex(ui->cloud_config_combo->count() - 1);
        ui->aws_access_key_edit->setText("AKIDEXAMPLE");
        ui->aws_secret_key_edit->setText("secret");
        ui->bucket_combo->setEditText("bucket-1");
        // Only a folder or a lower-case .csv or .parquet key goes into s3_keys as well as the key
        // line. "data/sales.csv" fills both; "out/data.xlsx", "out/data.CSV" and an empty key
        // leave s3_keys empty, so a test of a save target shows what the key line alone does.
        const bool data = key.endsWith(".csv") || key.endsWith(".parquet") || key.endsWith("/");
        s3->widget->s3_keys = data ? QStringList{key} : QStringList();
        explore->selected_key_line_edit->setText(key);
        return s3;
    }
    // Makes a node current for the whole context. It is returned so that a test can compare it by
    // pointer with the node in a result or a transfer.
    CloudNodePtr ready_node() {
        auto node = std::make_shared<CloudNode>();
        node->name = "node-a";
        node->instance_id = "i-123";
        node->ready = true;
        ctx()->set_current_ready_node(node);
        return node;
    }
    // A task that answers to the Cloud Nodes tab, so no worksheet opens.
    ExploreTaskPtr start_task(ExploreMode mode, std::optional<QList<HLVConn>> enabled = std::nullopt,
                              std::optional<HLVConn> default_kind = std::nullopt,
                              std::optional<QStringList> file_types = std::nullopt,
                              const QString& ok_text = QStringLiteral("Load"),
                              ExploreTask::TaskCompleteHandler handler = {}) {
        // An absent kind list and an empty one differ: without a list all fifteen kinds are
        // offered, with an empty one none are. The caller gets the same pointer that the tab works
        // with, which lets it recognise the task in the recorded endings.
        auto task = ExploreTask::make(mode, std::optional<int>(AppDef::TAB_ID_CLOUD), std::move(handler),
                                      file_types, enabled, std::nullopt, default_kind, ok_text,
                                      QStringLiteral("Pick a target"));
        win->page_deck->on_explore(task);
        return task;
    }
    void press_ok() { explore->button_box->button(QDialogButtonBox::Ok)->click(); }
    // True only when both the toolbar and the popup action are shown. An unknown name also gives
    // false, so a false result does not tell a hidden action from a misspelled one.
    bool visible(const QString& name) const {
        TabAction* a = explore->_find_action(name);
        return a && a->toolbar_action && a->toolbar_action->isVisible() && a->popup_action &&
               a->popup_action->isVisible();
    }

    // Context object for the hub connections. As a member of the derived fixture it is destroyed
    // before the base class part.
    QObject receiver;
    QList<QPair<ExploreTaskPtr, ExploreResultPtr>> finished;
    QList<FileTransferDef> transfers;
    // Answers every question box with No unless a test changes the answer, so no test waits for a
    // click, and keeps the title and text of each box for the checks.
    halvora_test::MsgBoxRecording boxes{QStringLiteral("No")};
};

}  // namespace

TEST_F(ExploreTabTest, ListsTheFifteenKindsAndSwitchesTheActiveExplorer) {
    const QList<HLVConn> all = {HLVConn::LOCAL_FILE, HLVConn::NODE_FILE, HLVConn::S3, HLVConn::REDSHIFT,
                                HLVConn::ATHENA, HLVConn::SNOWFLAKE, HLVConn::HIVE_HADOOP, HLVConn::POSTGRESQL,
                                HLVConn::MYSQL, HLVConn::SQLITE, HLVConn::MSSQL, HLVConn::ORACLE,
                                HLVConn::ELASTIC_SEARCH, HLVConn::AWS_ELASTIC_SEARCH, HLVConn::CUSTOM_DB};
    EXPECT_EQ(listed_kinds(), all);
    EXPECT_EQ(ctx()->get_explorer_selected_key(), QString());
    QListWidgetItem* first = explore->conn_type_list_widget->item(0);
    EXPECT_EQ(first->text(), HLVConnNames::get_name(HLVConn::LOCAL_FILE));
    // The flags are compared as a whole, so a row that could also be edited or dragged would fail
    // here.
    EXPECT_EQ(first->flags(), Qt::ItemIsSelectable | Qt::ItemIsEnabled);
    EXPECT_LE(explore->conn_type_list_widget->maximumWidth(), 175);

    // Left in the line to prove that choosing a kind drops a key typed for the previous one.
    explore->selected_key_line_edit->setText("typed ");
    choose(HLVConn::POSTGRESQL);
    auto* pg = static_cast<RelationalExplorer*>(explorer_of(HLVConn::POSTGRESQL));
    EXPECT_EQ(explore->active_conn_explorer(), pg);
    EXPECT_EQ(ctx()->active_conn_explorer, pg);
    EXPECT_TRUE(explore->selected_key_line_edit->text().isEmpty());
    ASSERT_NE(pg->widget_box, nullptr);
    // isHidden() reads the box's own state. isVisible() would also depend on its parents being
    // shown, and would be false in a window that is not on screen.
    EXPECT_FALSE(pg->widget_box->isHidden());
    choose(HLVConn::S3);
    EXPECT_TRUE(pg->widget_box->isHidden());
    choose(HLVConn::POSTGRESQL);
    EXPECT_FALSE(pg->widget_box->isHidden());
    // Built once: the column holds one connection section for the kind.
    int sections = 0;
    // PostgreSQL has been chosen twice by now, so a section built on each choice would be counted
    // more than once. Spacers and nested layouts give a null widget here and do not match.
    for (int i = 0; i < explore->primary_v_layout->count(); ++i)
        if (explore->primary_v_layout->itemAt(i)->widget() == pg->widget_box) ++sections;
    EXPECT_EQ(sections, 1);

    // Text typed into the key line comes back untrimmed.
    explore->selected_key_line_edit->setText(" a b ");
    EXPECT_EQ(ctx()->get_explorer_selected_key(), " a b ");
    hub()->on_explore_select_key(QString());
    EXPECT_EQ(ctx()->get_explorer_selected_key(), QString());
}

TEST_F(ExploreTabTest, TasksLimitTheKindsAndPreselectTheirDefault) {
    // The task names S3 first, yet the local kind is listed first: the task filters the list and
    // leaves its fixed order alone.
    start_task(ExploreMode::LOAD, QList<HLVConn>{HLVConn::S3, HLVConn::LOCAL_FILE});
    EXPECT_EQ(listed_kinds(), (QList<HLVConn>{HLVConn::LOCAL_FILE, HLVConn::S3}));
    start_task(ExploreMode::LOAD, QList<HLVConn>{});
    EXPECT_TRUE(listed_kinds().isEmpty());

    win->action_cloud->trigger();  // a target is asked for from another tab
    auto save = start_task(ExploreMode::SAVE, QList<HLVConn>{HLVConn::S3, HLVConn::LOCAL_FILE}, HLVConn::S3,
                           std::nullopt, "Save");
    // Every explorer holds the task, including those of kinds the task does not offer, so none is
    // left with the previous one.
    for (const auto& e : explore->connection_explorers) EXPECT_EQ(e->explore_task, save);
    EXPECT_EQ(explore->active_conn_explorer(), explorer_of(HLVConn::S3));
    // The button pads the task's text with two spaces on each side, so the comparison has to
    // include them.
    EXPECT_EQ(explore->button_box->button(QDialogButtonBox::Ok)->text(), "  Save  ");
    // The title stands in the toolbar right before Open.
    const QList<QAction*> actions = win->toolbar->actions();
    ASSERT_TRUE(explore->toolbar_title_action);
    EXPECT_EQ(actions.indexOf(explore->toolbar_title_action) + 1, actions.indexOf(win->action_open));
    EXPECT_EQ(explore->toolbar_title->text(), "Pick a target");
    // While a save target is being picked, the tab's own toolbar actions are hidden. Entries
    // without a toolbar action are skipped.
    for (const auto& a : explore->tab_action_list)
        if (a->toolbar_action) EXPECT_FALSE(a->toolbar_action->isVisible()) << a->name.toStdString();
}

TEST_F(ExploreTabTest, EachModeIsAnsweredCancelledOrReplaced) {
    ready_node();
    // LOAD: the preview's sampling and engine go with the result.
    auto load = start_task(ExploreMode::LOAD);
    s3_ready("data/sales.csv");
    // The pointer leads to the preview's own settings, so changes made through it, the engine set
    // in the loop included, are what the next press of OK reads.
    SamplingSettingsPtr settings = explore->preview_manager->get_selected_sampling_settings();
    settings->sampling_technique = "Random";
    settings->sample_size_app = 500;
    settings->sample_size_node = 800;
    const struct { std::optional<HLVEng> engine; const char* conf; } engines[] = {
        {std::nullopt, "PandasEngConf"},      {HLVEng::PANDAS, "PandasEngConf"}, {HLVEng::DASK, "DaskEngConf"},
        {HLVEng::RAPIDS_MULTI, "RapidsMultiEngConf"}, {HLVEng::SPARK, "SparkEngConf"},
    };
    // One LOAD task is answered five times: OK reports a result but leaves the task open. The
    // record is cleared each round so that exactly one ending per press can be checked. No chosen
    // engine gives the same configuration as pandas.
    for (const auto& c : engines) {
        finished.clear();
        settings->engine = c.engine;
        press_ok();
        ASSERT_EQ(finished.size(), 1);
        EXPECT_EQ(finished[0].first, load);
        const ExploreResultPtr r = finished[0].second;
        EXPECT_EQ(r->eng_conf->class_name(), c.conf);
        EXPECT_EQ(r->conn_conf->sampling_method, "Random");
        // The two sizes go to differently named fields: 500 for the app stays in sample_size_app,
        // while 800 for the node arrives as sample_size.
        EXPECT_EQ(r->conn_conf->sample_size_app, 500);
        EXPECT_EQ(r->conn_conf->sample_size, 800);
        EXPECT_EQ(r->node, ctx()->current_ready_node());
        EXPECT_EQ(static_cast<S3ConnConf*>(r->conn_conf.get())->s3_keys, QStringList{"data/sales.csv"});
    }

    // Quick load reads only the top rows, with pandas, whatever the preview says.
    finished.clear();
    // The preview still holds Random, 500 and 800 rows and the Spark engine from the last round,
    // so TOP, 50000 and pandas below can only come from quick load itself.
    hub()->on_quick_load();
    ASSERT_EQ(finished.size(), 1);
    EXPECT_EQ(finished[0].second->conn_conf->sampling_method, "TOP");
    EXPECT_EQ(finished[0].second->conn_conf->sample_size, 50000);
    EXPECT_EQ(finished[0].second->eng_conf->class_name(), "PandasEngConf");

    // An explorer's error ends nothing and is shown.
    finished.clear();
    boxes.clear();
    // Set directly on the widget, past s3_ready(), which would have left the list empty for this
    // ending and led to the other message. The key line was last filled with a .csv key, so the
    // refusal comes from s3_keys.
    static_cast<S3Explorer*>(explorer_of(HLVConn::S3))->widget->s3_keys = QStringList{"data/sales.xlsx"};
    press_ok();
    hub()->on_quick_load();
    EXPECT_TRUE(finished.isEmpty());
    // One box from OK and one from quick load: both routes run the same check.
    ASSERT_EQ(boxes.boxes().size(), 2);
    EXPECT_EQ(boxes.boxes()[0]["msg"].toString(), "Please select ['.csv', '.parquet'] files or a directory only");
    // Nothing selected in the bucket: no load is started to fail on the node.
    boxes.clear();
    static_cast<S3Explorer*>(explorer_of(HLVConn::S3))->widget->s3_keys = QStringList();
    press_ok();
    EXPECT_TRUE(finished.isEmpty());
    ASSERT_EQ(boxes.boxes().size(), 1);
    EXPECT_EQ(boxes.boxes()[0]["msg"].toString(), "Please select or type a file to load");

    // Cancel.
    explore->button_box->button(QDialogButtonBox::Cancel)->click();
    // The refused loads left the task open, so Cancel still has something to end. A cancelled
    // result carries no connection configuration; a handler has to test the flag before it uses
    // conn_conf.
    ASSERT_EQ(finished.size(), 1);
    EXPECT_TRUE(finished[0].second->cancelled);
    EXPECT_FALSE(finished[0].second->conn_conf);

    // SAVE: replaced by a LOAD before it ended, it ends once, cancelled.
    QList<ExploreResultPtr> save_ends;
    start_task(ExploreMode::SAVE, QList<HLVConn>{HLVConn::S3}, HLVConn::S3, std::nullopt, "Save",
               [&](const ExploreTaskPtr&, const ExploreResultPtr& r) { save_ends << r; });
    auto again = start_task(ExploreMode::LOAD);
    // Starting the second task is what ends the first, inside that call and through the first
    // task's own handler. A size of 2 would mean the handler ran again for the same task.
    ASSERT_EQ(save_ends.size(), 1);
    EXPECT_TRUE(save_ends[0]->cancelled);
    EXPECT_EQ(explore->explore_task, again);
    // The previous task allowed only S3; the new one sets no limit, so the full list has to come
    // back.
    EXPECT_EQ(listed_kinds().size(), 15);
}

// The panel goes with the kind that showed it: a rows field set for one
// preview and hidden since, and a Dask engine chosen for it, cut no load
// of another source.
TEST_F(ExploreTabTest, ALoadReadsNoRowsFieldHiddenWithItsKind) {
    ready_node();
    start_task(ExploreMode::LOAD);
    s3_ready("data/four.csv");
    PreviewManager* panel = explore->preview_manager.get();
    // With these figures the app rows field reads 100. That number must not turn up in the S3 load
    // further down.
    panel->display(DataFrameHandle{}, 400, 400, 4.0, 100.0);
    ASSERT_EQ(panel->widget->ui->read_rows_app_line_edit->text(), "100");
    panel->get_selected_sampling_settings()->engine = HLVEng::DASK;
    // Choosing another kind is what hides the panel. s3_ready() then returns to S3 without a new
    // preview, so the 100 rows and the Dask engine are still stored but no longer on view.
    choose(HLVConn::POSTGRESQL);
    EXPECT_FALSE(panel->is_visible());
    s3_ready("data/sales.csv");
    press_ok();
    ASSERT_EQ(finished.size(), 1);
    const ExploreResultPtr r = finished[0].second;
    // An absent size and a size of 0 both pass: either way the load is not cut.
    EXPECT_EQ(r->conn_conf->sample_size_app.value_or(0), 0);
    EXPECT_EQ(r->conn_conf->sample_size.value_or(0), 0);
    EXPECT_EQ(r->eng_conf->class_name(), "PandasEngConf");
}

// A double-click low in the local tree with no preview shown yet: the first
// click opens the preview, which takes room from the tree, and the second
// still lands on the row clicked, so that file loads.
TEST_F(ExploreTabTest, ADoubleClickWhileThePreviewOpensLoadsTheFileClicked) {
    // A long interval: a loaded machine must not end the hold before the
    // second click is sent.
    const int interval = QApplication::doubleClickInterval();
    QApplication::setDoubleClickInterval(5000);
    // The interval belongs to the whole application. The guard puts it back even when an assertion
    // leaves the test early, so later tests do not inherit five seconds.
    const auto restore = qScopeGuard([interval] { QApplication::setDoubleClickInterval(interval); });
    const QString dir = QDir::homePath() + "/many";
    QDir().mkpath(dir);
    // Sixty rows are meant to overfill the tree. The number is padded to two digits, f07.csv for
    // 7, so the order by name is also the order by number.
    for (int i = 0; i < 60; ++i) {
        QFile f(dir + QString("/f%1.csv").arg(i, 2, 10, QLatin1Char('0')));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("x\n1\n");
    }
    start_task(ExploreMode::LOAD);
    choose(HLVConn::LOCAL_FILE);
    auto* local = static_cast<LocalFileExplorer*>(explorer_of(HLVConn::LOCAL_FILE));
    local->display_default_data();
    ASSERT_TRUE(local->_go_to_path(QDir::toNativeSeparators(dir)));
    win->resize(1000, 700);
    win->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(win.get()));
    // Pending layout work has to finish before the rows are measured, or the click point would be
    // taken from an old geometry.
    QApplication::processEvents();
    ASSERT_FALSE(explore->preview_manager->is_visible());

    QTreeView* view = local->navigate_tree_view;
    // The cast is unchecked: it holds only while the view shows this model directly, with no proxy
    // between them.
    auto* model = static_cast<HLVDirectoryHierarchyModel*>(view->model());
    const QModelIndex folder = model->find_by_key(QDir::toNativeSeparators(dir), Qt::CaseSensitive);
    ASSERT_TRUE(folder.isValid());
    QModelIndex low;
    // Each row that ends above the viewport's lower edge replaces the one before, so the loop ends
    // with the lowest row that is fully on view. A row the view has not laid out gives an empty
    // rectangle, whose bottom of -1 would also pass; the check on the row's top below stops the
    // test then.
    for (int r = 0; r < view->model()->rowCount(folder); ++r) {
        const QModelIndex i = view->model()->index(r, 0, folder);
        if (view->visualRect(i).bottom() < view->viewport()->height()) low = i;
    }
    ASSERT_TRUE(low.isValid());
    // Only a low row proves anything, since the preview takes its room from the tree. With a
    // viewport 600 pixels high the row has to start below 300.
    ASSERT_GT(view->visualRect(low).top(), view->viewport()->height() / 2) << "the row is not in the lower part";
    const QString key = QDir::toNativeSeparators(dir + "/" + low.data().toString());

    // Measured once, before the first click, and used for both clicks, as a user's pointer stays
    // where it is while the layout changes around it.
    const QPoint at = view->visualRect(low).center();
    QTest::mouseClick(view->viewport(), Qt::LeftButton, Qt::NoModifier, at);
    // The preview opens as soon as its listing answers; well within the
    // double-click interval set above, even on a loaded machine.
    ASSERT_TRUE(QTest::qWaitFor([&] { return explore->preview_manager->is_visible(); }, 2000));
    // With the preview open, the same point must still hit the same row. If the tree had shrunk or
    // scrolled under the pointer, the second click would load a neighbour.
    EXPECT_EQ(view->indexAt(at), low);
    // The second press of a double-click comes as the double-click itself.
    QMouseEvent dbl(QEvent::MouseButtonDblClick, at, Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    // Sent straight to the viewport, so the double-click arrives as such and does not depend on
    // timing between two separate clicks.
    QApplication::sendEvent(view->viewport(), &dbl);
    // On a release the button is named as the cause but is no longer among those held, hence
    // NoButton.
    QMouseEvent up(QEvent::MouseButtonRelease, at, Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(view->viewport(), &up);
    // Exactly one load: neither the first click nor the final release may start another.
    ASSERT_EQ(finished.size(), 1);
    EXPECT_EQ(static_cast<LocalFileConnConf*>(finished[0].second->conn_conf.get())->file_path, key);

    QDir(dir).removeRecursively();
}

TEST_F(ExploreTabTest, KeyTestOfTargets) {
    ready_node();
    // The types are endings without the dot: {"conf"} accepts "models/m.conf" and refuses
    // "models/m.csv". Without types a SELECT_PATH task takes a folder too, but not an empty key.
    // SAVE has its own fixed endings and compares their case.
    const struct {
        ExploreMode mode;
        std::optional<QStringList> types;
        const char* key;
        bool accepted;
    } cases[] = {
        {ExploreMode::SAVE, std::nullopt, "out/data.csv", true},
        {ExploreMode::SAVE, std::nullopt, "out/data.parquet", true},
        {ExploreMode::SAVE, std::nullopt, "out/data.CSV", false},
        {ExploreMode::SAVE, std::nullopt, "out/data.xlsx", false},
        {ExploreMode::SAVE, std::nullopt, "", false},
        {ExploreMode::SELECT_PATH, QStringList{"conf"}, "models/m.conf", true},
        {ExploreMode::SELECT_PATH, QStringList{"conf"}, "models/m.csv", false},
        {ExploreMode::SELECT_PATH, std::nullopt, "models/", true},
        {ExploreMode::SELECT_PATH, std::nullopt, "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        start_task(c.mode, QList<HLVConn>{HLVConn::S3}, HLVConn::S3, c.types);
        s3_ready(c.key);
        // Cleared after the new task has started, not before: a refused case leaves its task open,
        // and replacing that task can record a cancelled ending that does not belong to this case.
        finished.clear();
        boxes.clear();
        press_ok();
        // Each case gives either one ending or one box, never both and never neither.
        EXPECT_EQ(finished.size(), c.accepted ? 1 : 0);
        EXPECT_EQ(boxes.boxes().size(), c.accepted ? 0 : 1);
        if (c.accepted) EXPECT_FALSE(finished[0].second->eng_conf);
        // The text is checked only for a SAVE with a non-empty key, because the other refusals
        // have different reasons.
        if (!c.accepted && c.mode == ExploreMode::SAVE && *c.key)
            EXPECT_EQ(boxes.boxes()[0]["msg"].toString(), "Selected output must end with \n '.csv' or '.parquet");
    }

    // A database target passes on its own form: a table, not a file name.
    start_task(ExploreMode::SAVE, QList<HLVConn>{HLVConn::SQLITE}, HLVConn::SQLITE);
    auto* lite = static_cast<RelationalExplorer*>(explorer_of(HLVConn::SQLITE));
    ASSERT_EQ(explore->active_conn_explorer(), lite);
    EXPECT_TRUE(lite->widget->ui->target_table_line_edit->text().startsWith("table_"));
    finished.clear();
    boxes.clear();
    // The field starts on the node's sample database; emptied, the form says so.
    EXPECT_EQ(lite->widget->ui->dynamic_field_line_edits.first()->text(), "/home/ubuntu/halvora/samples/halvora.sqlite");
    // Relies on the database file being the first dynamic field of the SQLite form; the message
    // checked below names it.
    lite->widget->ui->dynamic_field_line_edits.first()->clear();
    press_ok();
    EXPECT_TRUE(finished.isEmpty());
    ASSERT_EQ(boxes.boxes().size(), 1);
    EXPECT_TRUE(boxes.boxes()[0]["msg"].toString().startsWith("Database File field is not valid.\nError: "));
    // The refused press did not end the task, so the same one can be answered once the field is
    // filled.
    lite->widget->ui->dynamic_field_line_edits.first()->setText("/tmp/target.db");
    press_ok();
    ASSERT_EQ(finished.size(), 1);
    // Gives null if the configuration is of another class, which the assertion catches before the
    // table name is read.
    auto conf = std::dynamic_pointer_cast<RelationalConnConf>(finished[0].second->conn_conf);
    ASSERT_TRUE(conf);
    EXPECT_TRUE(conf->target_table_name.startsWith("table_"));
}

TEST_F(ExploreTabTest, ActionsFollowTheKind) {
    start_task(ExploreMode::LOAD);
    const QStringList names = {"upload", "download", "run_script", "new_folder", "copy", "paste", "install_driver"};
    const struct { HLVConn kind; QStringList shown; } cases[] = {
        {HLVConn::LOCAL_FILE, {"new_folder", "copy", "paste"}},
        {HLVConn::NODE_FILE, {"upload", "download", "run_script", "new_folder", "copy", "paste"}},
        {HLVConn::S3, {"upload", "download", "new_folder", "copy", "paste"}},
        {HLVConn::POSTGRESQL, {"install_driver"}},
        {HLVConn::ELASTIC_SEARCH, {"install_driver"}},
        {HLVConn::SQLITE, {}},
        {HLVConn::CUSTOM_DB, {}},
    };
    for (const auto& c : cases) {
        choose(c.kind);
        // Goes through all seven names, not only the expected ones, so an action left over from
        // the previous kind fails as well. The order of the cases matters for this: each switch
        // has to hide what the one before showed.
        for (const QString& name : names)
            EXPECT_EQ(visible(name), c.shown.contains(name)) << hlv_conn_member_name(c.kind).toStdString() << " "
                                                             << name.toStdString();
        // Checked apart from the names because it is shown for each of these kinds.
        EXPECT_TRUE(explore->_find_action("reload")->toolbar_action->isVisible());
    }
}

TEST_F(ExploreTabTest, ReloadComesBackWhenASaveOrSelectPathTaskEnds) {
    for (ExploreMode mode : {ExploreMode::SAVE, ExploreMode::SELECT_PATH}) {
        // Leaves the Explore tab first, so the target is asked for from elsewhere and the tab has
        // to hide its actions and later restore them.
        win->action_cloud->trigger();
        start_task(mode, QList<HLVConn>{HLVConn::LOCAL_FILE}, HLVConn::LOCAL_FILE, std::nullopt, "Choose");
        EXPECT_FALSE(visible("reload"));
        explore->button_box->button(QDialogButtonBox::Cancel)->click();
        start_task(ExploreMode::LOAD);
        choose(HLVConn::LOCAL_FILE);
        EXPECT_TRUE(visible("reload"));
        EXPECT_TRUE(visible("copy"));
        // The local kind has copy but no upload, so the actions must come back by kind and not all
        // at once.
        EXPECT_FALSE(visible("upload"));
    }
}

TEST_F(ExploreTabTest, ShortcutsAreUniqueInTheMenuBar) {
    const struct { const char* name; const char* text; const char* shortcut; const char* tooltip; } rows[] = {
        {"reload", "Reload", "", "Reload"},
        {"copy", "Copy", "", "Copy selected files and folders"},
        {"paste", "Paste", "", "Paste selected files and folders"},
        {"upload", "Upload", "Ctrl+U", "Upload to this target"},
        {"download", "Download", "Ctrl+D", "Download this item(s)"},
        {"run_script", "Run Script", "Ctrl+R", "Run this script on node"},
        {"new_folder", "New Folder", "Ctrl+Shift+N", "Add new folder"},
        {"install_driver", "Install Driver", "Ctrl+I", "Install Driver on Node"},
    };
    // The menu entry comes first and the eight rows follow, which makes nine and explains the i +
    // 1 below. A new action changes this count and needs its own row in the same position.
    ASSERT_EQ(explore->tab_action_list.size(), 9u);
    EXPECT_EQ(explore->tab_action_list[0]->name, "explore_menu");
    for (size_t i = 0; i < std::size(rows); ++i) {
        const TabAction* a = explore->tab_action_list[i + 1].get();
        EXPECT_EQ(a->name, rows[i].name);
        ASSERT_TRUE(a->popup_action);
        EXPECT_EQ(a->popup_action->text(), rows[i].text);
        EXPECT_EQ(a->popup_action->shortcut().toString(), rows[i].shortcut);
        EXPECT_EQ(a->toolbar_action->toolTip(), rows[i].tooltip);
    }
    // While the Explore tab is current, no key is claimed twice in the menus.
    QMap<QString, QStringList> owners;
    // A std::function rather than auto, because the lambda calls itself to go down into submenus
    // and captures its own name by reference.
    std::function<void(QMenu*)> walk = [&](QMenu* menu) {
        for (QAction* a : menu->actions()) {
            if (a->menu()) walk(a->menu());
            // Actions without a shortcut are left out; otherwise they would all meet under the
            // empty key and look like a conflict.
            if (!a->shortcut().isEmpty()) owners[a->shortcut().toString()] << a->text();
        }
    };
    for (QAction* top : win->menubar->actions())
        if (top->menu()) walk(top->menu());
    for (auto it = owners.cbegin(); it != owners.cend(); ++it)
        EXPECT_EQ(it.value().size(), 1) << it.key().toStdString() << ": " << it.value().join(", ").toStdString();
    // Proves that the walk reached real entries. With an empty map the loop above would pass
    // without checking anything.
    EXPECT_TRUE(owners.contains("Ctrl+N"));
}

TEST_F(ExploreTabTest, CopyPasteUploadAndDownloadSendTheirRequests) {
    // Copying from S3 needs a ready node, so it has to be set before copy() is called.
    const CloudNodePtr node = ready_node();
    S3Explorer* s3 = s3_ready(QString());

    // Paste before any copy.
    explore->_on_paste();
    EXPECT_TRUE(transfers.isEmpty());
    ASSERT_EQ(boxes.boxes().size(), 1);
    EXPECT_EQ(boxes.boxes()[0]["msg"].toString(), "Nothing to paste: copy a file or folder first");

    // The selection lives in two places, the explorer's tree element and the key line. The test
    // sets both by hand each time, because no real row is clicked here.
    s3->selected_tree_element = element("data/sales/", true);
    explore->selected_key_line_edit->setText("data/sales/");
    explore->copy();
    EXPECT_EQ(explore->source_path_list, QStringList{"data/sales/"});
    EXPECT_EQ(explore->source_path_to_cut, "data");
    EXPECT_EQ(explore->source_node, node);
    // One copy serves two pastes: paste() must leave the remembered source as it was, and both
    // requests are compared with the same values below.
    for (const char* target : {"out/", "archive/2021/"}) {
        s3->selected_tree_element = element(target, true);
        explore->selected_key_line_edit->setText(target);
        explore->paste();
    }
    ASSERT_EQ(transfers.size(), 2);
    for (const FileTransferDef& d : transfers) {
        EXPECT_EQ(d.source_path_list, QStringList{"data/sales/"});
        EXPECT_EQ(d.source_path_to_cut, "data");
        EXPECT_EQ(d.source_node, node);
        EXPECT_EQ(d.target_node, node);
        EXPECT_EQ(d.skip_unmodified_files, false);
        EXPECT_EQ(d.source_conn_conf->class_name(), "S3ConnConf");
    }
    EXPECT_EQ(transfers[1].target_dir_path, "archive/2021/");

    // A file is no target of a paste or an upload.
    transfers.clear();
    boxes.clear();
    // Only the tree element changes to a file; the key line still holds the folder
    // "archive/2021/". The refusals therefore come from the element's kind, not from the text.
    s3->selected_tree_element = element("out/a.csv", false);
    explore->paste();
    explore->_on_upload();
    ASSERT_EQ(boxes.boxes().size(), 2);
    EXPECT_EQ(boxes.boxes()[0]["msg"].toString(), "You must select a directory to paste");
    EXPECT_EQ(boxes.boxes()[1]["msg"].toString(), "You must select a directory to upload");

    // Upload: every chosen file goes, the folder that holds them is cut.
    halvora_test::DialogScript dialogs;
    // An answer is queued before the action that opens the dialog. An array stands for several
    // chosen files, a single string for one folder and null for a cancelled dialog.
    dialogs.answer(QJsonArray{"/home/u/a.csv", "/home/u/b.csv", "/home/u/c.csv"});
    s3->selected_tree_element = element("in/", true);
    explore->selected_key_line_edit->setText("in/");
    explore->_on_upload();
    ASSERT_EQ(transfers.size(), 1);
    EXPECT_EQ(transfers[0].source_path_list, (QStringList{"/home/u/a.csv", "/home/u/b.csv", "/home/u/c.csv"}));
    EXPECT_EQ(transfers[0].source_path_to_cut, "/home/u");
    EXPECT_EQ(transfers[0].source_conn_conf->class_name(), "LocalFileConnConf");
    // The files are on the user's own disk, so the source has no node, while the S3 target is
    // still written through the ready one. For a download the two sides are reversed.
    EXPECT_FALSE(transfers[0].source_node);
    EXPECT_EQ(transfers[0].target_dir_path, "in/");
    EXPECT_EQ(transfers[0].target_node, node);

    // Download: into a local folder, without a target node; it is the new copy.
    transfers.clear();
    dialogs.answer("/home/u/downloads");
    s3->selected_tree_element = element("data/2021.csv", false);
    explore->selected_key_line_edit->setText("data/2021.csv");
    explore->_on_download();
    ASSERT_EQ(transfers.size(), 1);
    EXPECT_EQ(transfers[0].source_path_list, QStringList{"data/2021.csv"});
    EXPECT_EQ(transfers[0].source_path_to_cut, "data");
    EXPECT_EQ(transfers[0].target_dir_path, "/home/u/downloads");
    EXPECT_EQ(transfers[0].target_conn_conf->class_name(), "LocalFileConnConf");
    EXPECT_FALSE(transfers[0].target_node);
    // The download has replaced "data/sales/" as the remembered source, so a paste from here on
    // would take the downloaded file.
    EXPECT_EQ(explore->source_path_list, QStringList{"data/2021.csv"});

    // Cancelled dialogs send nothing.
    transfers.clear();
    dialogs.answer(QJsonValue::Null);
    explore->_on_download();
    // Upload needs a folder selected. With the file still selected it would be refused before any
    // dialog opened, and the cancelled one would go untested.
    s3->selected_tree_element = element("in/", true);
    dialogs.answer(QJsonValue::Null);
    explore->_on_upload();
    EXPECT_TRUE(transfers.isEmpty());
}

TEST_F(ExploreTabTest, OperationsThatNeedANodeSayWhy) {
    S3Explorer* s3 = s3_ready("data/");
    s3->selected_tree_element = element("data/", true);
    int launches = 0;
    // Counts requests for a new node, to show that the box only offers one and that a No starts
    // nothing.
    hub()->connect_to_on_create_new_node([&] { ++launches; }, &receiver);
    explore->copy();
    explore->_on_download();
    ASSERT_EQ(boxes.boxes().size(), 2);
    for (const auto& box : boxes.boxes()) {
        EXPECT_EQ(box["title"].toString(), "Cloud node needed");
        EXPECT_EQ(box["msg"].toString(), "For this operation you need a cloud node.\n\nWould you like to launch a new one?");
    }
    EXPECT_EQ(launches, 0);  // answered No
    // A refused copy must not leave a half-set source behind that a later paste could use.
    EXPECT_FALSE(explore->has_copy_source);
    EXPECT_TRUE(transfers.isEmpty());

    // A database kind: the node first, then the kind.
    choose(HLVConn::POSTGRESQL);
    boxes.clear();
    explore->copy();
    ASSERT_EQ(boxes.boxes().size(), 1);
    EXPECT_EQ(boxes.boxes()[0]["title"].toString(), "Cloud node needed");
    // The same call on the same kind now passes the node check and reaches the check of the kind,
    // which fixes the order of the two.
    ready_node();
    boxes.clear();
    explore->copy();
    ASSERT_EQ(boxes.boxes().size(), 1);
    EXPECT_EQ(boxes.boxes()[0]["msg"].toString(), "Target explore type to copy is not supported yet");
}

TEST_F(ExploreTabTest, ScriptsAndDriversAskForANodeFirst) {
    halvora_test::DialogScript script;
    choose(HLVConn::NODE_FILE);
    explore->_on_run_script();
    choose(HLVConn::SNOWFLAKE);
    explore->_on_install_driver();
    ASSERT_EQ(boxes.boxes().size(), 2);
    for (const auto& box : boxes.boxes()) EXPECT_EQ(box["title"].toString(), "Cloud node needed");
    // No answers are queued and no dialog was opened: the node is asked for before the user has to
    // pick a script or a driver.
    EXPECT_TRUE(script.prompts().isEmpty());
    EXPECT_FALSE(explore->run_script_thread);
}

TEST(ExploreTabPaths, ParentToCut) {
    // A trailing separator is dropped first, then the last name: "data/sales/" gives "data" and
    // "data/" gives nothing. A root keeps its separator, so "/report.csv" gives "/" and "C:/x.csv"
    // gives "C:/". A doubled separator counts as one. Backslashes are tried only with the windows
    // flag set.
    const struct { const char* key; bool windows; const char* cut; } cases[] = {
        {"data/sales/", false, "data"},          {"data/sales/2021.csv", false, "data/sales"},
        {"data/", false, ""},                    {"/home/user/report.csv", false, "/home/user"},
        {"/report.csv", false, "/"},             {"report.csv", false, ""},
        {"C:\\data\\x.csv", true, "C:\\data"},   {"C:/x.csv", true, "C:/"},
        {"a//b.csv", false, "a"},
    };
    for (const auto& c : cases) EXPECT_EQ(ExploreTab::parent_path_to_cut(c.key, c.windows), c.cut) << c.key;
}

TEST(ExploreTabPaths, WhichFilesOpenInNotebook) {
    EXPECT_FALSE(ExploreTab::_can_be_opened_with_notebook(""));
    EXPECT_FALSE(ExploreTab::_can_be_opened_with_notebook("/x/a.csv"));
    EXPECT_FALSE(ExploreTab::_can_be_opened_with_notebook("/x/a.xlsx"));
    // No dot is needed for a match, so a name that merely ends in "parquet" is refused too. The
    // comparison minds the case: "/x/a.csv" is refused and "/x/a.CSV" is not.
    EXPECT_FALSE(ExploreTab::_can_be_opened_with_notebook("/x/aparquet"));
    EXPECT_FALSE(ExploreTab::_can_be_opened_with_notebook("/x/"));
    EXPECT_TRUE(ExploreTab::_can_be_opened_with_notebook("/x/a.CSV"));
    EXPECT_TRUE(ExploreTab::_can_be_opened_with_notebook("/x/a.ipynb"));
}

TEST_F(ExploreTabTest, LocalFoldersOpenAndPicklesAskBeforeTheyLoad) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString folder = dir.path() + "/sales";
    // The folder has to exist on disk: the key without a trailing slash has nothing in its text to
    // tell it from a file.
    ASSERT_TRUE(QDir().mkpath(folder));
    QFile pickle(dir.path() + "/frame.pickle");
    ASSERT_TRUE(pickle.open(QIODevice::WriteOnly));
    // Left empty, since the question depends on the name and the content is never read here.
    pickle.close();
    start_task(ExploreMode::LOAD);
    choose(HLVConn::LOCAL_FILE);
    for (const QString& key : {folder, folder + "/", dir.path() + "/frame.pickle"}) {
        explore->selected_key_line_edit->setText(key);
        press_ok();
        hub()->on_quick_load();
    }
    EXPECT_TRUE(finished.isEmpty());
    // The pickle was asked about twice and refused; folders ask nothing.
    ASSERT_EQ(boxes.boxes().size(), 2);
    EXPECT_EQ(boxes.boxes()[0]["title"].toString(), "Load a pickle file");
    // An empty key says what is missing.
    explore->selected_key_line_edit->clear();
    boxes.clear();
    press_ok();
    EXPECT_TRUE(finished.isEmpty());
    ASSERT_EQ(boxes.boxes().size(), 1);
    EXPECT_EQ(boxes.boxes()[0]["msg"].toString(), "Please select or type a file to load");
    // A yes goes with the result, so the worksheet reads that file and no other.
    qputenv("HALVORA_MSGBOX_ANSWER", "Yes");
    explore->selected_key_line_edit->setText(dir.path() + "/frame.pickle");
    press_ok();
    // The variable holds for the whole process. It is set back before the assertions, so that a
    // failure there cannot leave Yes behind for later tests.
    qputenv("HALVORA_MSGBOX_ANSWER", "No");
    ASSERT_EQ(finished.size(), 1);
    EXPECT_EQ(finished[0].second->pickle_consent, QStringList{dir.path() + "/frame.pickle"});

    // A local copy needs no node; its node is none.
    IExploreConnections* local = explorer_of(HLVConn::LOCAL_FILE);
    local->selected_tree_element = element(folder, true);
    explore->selected_key_line_edit->setText(folder);
    explore->copy();
    EXPECT_TRUE(explore->has_copy_source);
    // No ready node was set in this test, yet the copy succeeds, which an S3 copy would not.
    EXPECT_FALSE(explore->source_node);
    EXPECT_EQ(explore->source_path_to_cut, dir.path());
}

// A source read on a node, loaded while no node is ready: one sentence
// naming what is missing, as the user's error, and no worksheet; never the
// worksheet's assertion, nor "select a file" for a tree that could not list.
TEST_F(ExploreTabTest, ALoadThatNeedsANodeWithoutAReadyOneSaysSoAndMakesNoWorksheet) {
    // The part that all these messages share; the loads add the name of the kind before it and
    // more advice after it.
    const QString says = "needs a ready cloud node, and none is ready: start one in Cloud Nodes";
    auto not_ready = std::make_shared<CloudNode>();
    not_ready->name = "node-b";
    // Two ways to have no ready node: none at all, and one that exists but was never marked ready.
    // Both must lead to the same sentence.
    for (const CloudNodePtr& node : {CloudNodePtr(), CloudNodePtr(not_ready)}) {
        ctx()->set_current_ready_node(node);
        start_task(ExploreMode::LOAD);
        s3_ready("data/sales.csv");
        choose(HLVConn::NODE_FILE);  // no account: an empty tree, nothing selected
        for (HLVConn kind : {HLVConn::S3, HLVConn::NODE_FILE}) {
            choose(kind);
            // The key has to be filled again after the switch, because choosing a kind empties the
            // key line.
            if (kind == HLVConn::S3) s3_ready("data/sales.csv");
            boxes.clear();
            press_ok();
            hub()->on_quick_load();
            EXPECT_TRUE(finished.isEmpty());
            ASSERT_EQ(boxes.boxes().size(), 2) << HLVConnNames::get_name(kind).toStdString();
            for (const QJsonObject& box : boxes.boxes()) {
                EXPECT_EQ(box["msg"].toString(),
                          "Loading from " + HLVConnNames::get_name(kind) + " " + says +
                              " (or wait until yours is ready), then load again.");
                EXPECT_TRUE(box["user_error"].toBool());
            }
        }
    }

    // The worksheet's own road: a result without a node opens no worksheet.
    const int tabs = win->page_deck->tab_holder()->count();
    // Built by hand and passed straight to the page deck, past the checks of the Explore tab, to
    // show that the deck checks for a node itself. The result's node is left unset on purpose.
    auto task = std::make_shared<ExploreTask>(ExploreMode::LOAD);
    auto result = std::make_shared<ExploreResult>();
    auto pg = std::make_shared<PostgreSQLConnConf>();
    pg->sql_query = "SELECT 1";
    result->conn_conf = pg;
    // Each call must show its own single box, so the record is cleared between them. The unchanged
    // tab count shows that no worksheet was opened, not even an empty one.
    for (const auto& open : std::vector<std::function<void()>>{
             [&] { win->page_deck->_on_explore_task_finished(task, result); },
             [&] { win->page_deck->_on_open_sheet_view_from_node(nullptr, "/home/ubuntu/a.csv", QString(), false); }}) {
        boxes.clear();
        open();
        ASSERT_EQ(boxes.boxes().size(), 1);
        EXPECT_TRUE(boxes.boxes()[0]["msg"].toString().contains(says)) << boxes.boxes()[0]["msg"].toString().toStdString();
        EXPECT_TRUE(boxes.boxes()[0]["user_error"].toBool());
        EXPECT_EQ(win->page_deck->tab_holder()->count(), tabs);
    }
}
