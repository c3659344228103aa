// Column statistics in the mini histogram and status bar, quick statistics and
// pivots as new worksheets, and the chart and code tab requests, on worksheets
// of the real engine, compared with pandas and numpy.
#include <QAction>
#include <QComboBox>

#include "common_widgets/mini_hist.h"
#include "event_hub/event_hub.h"
#include "halvoracore/pybridge/py.h"
#include "halvoracore/pybridge/pyconv.h"
#include "prep_forms/quick_pivot_dialog.h"
#include "runtime_context/thread_manager.h"
#include "sheet_fixture.h"
#include "sheet_jobs/data_jobs.h"
#include "ui_quickpivotdialog.h"

using namespace halvoracore;

namespace {

// Twelve rows chosen so that the columns behave differently: v holds integers with repeats and no
// gaps, f has two NaN and so ten usable values, and t is text, which gets no statistics at all.
const char* const kFrame =
    "pd.DataFrame({'v': [3, 1, 4, 1, 5, 9, 2, 6, 5, 3, 5, 8],"
    " 'f': [0.5, np.nan, 2.25, 7.0, 1.5, 3.0, np.nan, 4.5, 10.0, 0.25, 6.0, 2.0],"
    " 't': list('abcdefghijkl')})";

// Fixture for the statistics tests. It calls the tab's slots directly and reads its internals, so
// a test can look at the state between two steps without passing through real mouse events.
class StatsOps : public SheetTest {
protected:
    void TearDown() override {
        // The statistics jobs belong to the registry, not to the tab.
        EXPECT_TRUE(stats_jobs_done());
        // The base class comes last because the wait above still reads the thread manager through
        // ctx.
        SheetTest::TearDown();
    }

    // Builds a new dict on each call, so names a caller adds, such as df or got, do not leak into
    // the next evaluation. The caller must already hold the GIL.
    py::dict scope() {
        py::dict s;
        s["pd"] = py::module_::import("pandas");
        s["np"] = py::module_::import("numpy");
        return s;
    }

    // A worksheet tab over the frame that expr builds, loaded and in the toolbar.
    SheetView* open_frame(const char* expr) {
        // Declared outside the block so that the handle outlives the GIL scope. The GIL has to be
        // given up before the waits below, or a worker that needs Python could not get on while
        // this thread waits for it.
        DataFrameHandle df;
        {
            Gil gil;
            // The evaluated object is a temporary that drops its reference at the end of the
            // statement, so the handle has to take a reference of its own, hence the borrowed
            // form.
            df = DataFrameHandle::from_borrowed(py::eval(expr, scope()).ptr());
        }
        sheet = Tab::create<SheetView>(++last_id, QStringLiteral("Sales"), ctx.get(),
                                       std::make_shared<InMemoryConnConf>(df));
        EXPECT_TRUE(sheet->open());
        EXPECT_TRUE(halvora_test::wait_until([&] { return sheet->load_finished(); }, 60000));
        sheet->insert_actions();
        return sheet.get();
    }

    // Stands in for a click on a column header. indexOf gives -1 for a name the worksheet lacks,
    // so a misspelt column reaches the slot as section -1 rather than failing here.
    void click(const QString& name) { sheet->_on_table_section_clicked(sheet->column_names().indexOf(name)); }
    // Counts whatever the thread manager holds in its dynamic list, without looking at the type of
    // job. A test that expects zero must therefore have let other such jobs finish as well.
    int stats_jobs() const { return ctx->thread_manager->dynamic_threads().size(); }
    bool stats_jobs_done() {
        return halvora_test::wait_until([&] { return stats_jobs() == 0; }, 30000);
    }
    QString status2() const { return win->statusbar->floating_status_label->text(); }
    // The null test lets this answer false when the toolbar action does not exist, instead of
    // crashing.
    bool hist_shown() const { return sheet->ui->mini_hist_action && sheet->ui->mini_hist_action->isVisible(); }
    // Returns a pointer into the tab's own list, or null when the column has no entry. The pointer
    // is good only until the list changes, so read it before the next step, clear or event loop
    // run.
    const ColStats* cached(const QString& name) const {
        for (const ColStats& s : sheet->col_stats_cache_list)
            if (s.col_name == name) return &s;
        return nullptr;
    }

    // Python's value of expr with the frame as df.
    py::object eval_on_frame(const std::string& expr) {
        // The frame is read from the worksheet at call time, so after a step the expression sees
        // the new frame. The caller must hold the GIL, also for as long as it keeps the returned
        // object.
        py::dict s = scope();
        s["df"] = py::handle(sheet->wsm->ws->df().ptr());
        return py::eval(expr, s);
    }
};

TEST_F(StatsOps, StatisticsAndHistogramMatchPandasAndShowInTheToolbar) {
    SheetView* s = open_frame(kFrame);
    for (const QString col : {"v", "f"}) {
        SCOPED_TRACE(col.toStdString());
        click(col);
        // A miss hides the display until the job reports.
        EXPECT_FALSE(hist_shown());
        // Waits for the cache entry and not for the end of the thread, because the entry is what
        // the completion handler leaves behind on the tab. The display is checked straight
        // afterwards.
        ASSERT_TRUE(halvora_test::wait_until([&] { return cached(col) != nullptr; }, 30000));
        const ColStats& got = *cached(col);
        EXPECT_TRUE(hist_shown());
        EXPECT_EQ(s->last_hist_col_name, col);

        // Taken only after the wait, and held to the end of the iteration because the Python
        // objects below are released there.
        Gil gil;
        // Missing values go first: np.histogram cannot find a finite range when NaN is present.
        // For f this leaves ten of the twelve values.
        const std::string c = "df['" + col.toStdString() + "'].dropna()";
        py::dict want = eval_on_frame(c + ".describe().to_dict()").cast<py::dict>();
        for (const char* key : {"count", "mean", "std", "min", "25%", "50%", "75%", "max"})
            EXPECT_NEAR(got.stats.value(key).toDouble(), want[key].cast<double>(), 1e-9) << key;
        // Ten bins need eleven edges. For v they run from 1 to 9 in steps of 0.8.
        py::tuple hist = eval_on_frame("np.histogram(" + c + ", bins=10)").cast<py::tuple>();
        std::vector<qint64> counts = hist[0].attr("tolist")().cast<std::vector<qint64>>();
        std::vector<double> edges = hist[1].attr("tolist")().cast<std::vector<double>>();
        EXPECT_EQ(std::vector<qint64>(got.hist_values.begin(), got.hist_values.end()), counts);
        // A fatal check, since the loop below indexes bin_edges by the length of the numpy list.
        ASSERT_EQ(got.bin_edges.size(), int(edges.size()));
        for (size_t i = 0; i < edges.size(); ++i) EXPECT_NEAR(got.bin_edges[int(i)], edges[i], 1e-9);

        // describe gives the count as a float. It is turned into an integer so that the formatter
        // gets the same kind of number as a row count, 12 for v and 10 for f.
        const qint64 n = static_cast<qint64>(want["count"].cast<double>());
        // The sum is not part of describe, so pandas works it out separately: 52 for v and 37 for
        // f. The blanks at both ends and around the bars are part of the expected text.
        EXPECT_EQ(status2(), " Count: " + s->number_format_util.format_number(n) + "   |   Sum: " +
                                 s->number_format_util.format_number(eval_on_frame(c + ".sum()").cast<double>()) +
                                 "   |   Std Dev: " + s->number_format_util.format_number(want["std"].cast<double>()) +
                                 " ");
    }
}

TEST_F(StatsOps, CacheHitShowsAtOnceAndTheShownColumnIsLeftAlone) {
    SheetView* s = open_frame(kFrame);
    click("v");
    ASSERT_TRUE(halvora_test::wait_until([&] { return cached("v") != nullptr; }, 30000));
    // The entry can be in the cache while the job is still listed. Waiting for an empty list makes
    // the zero counts below speak for the later clicks alone.
    ASSERT_TRUE(stats_jobs_done());
    const QString shown = status2();

    click("t");  // text: no statistics, no job
    EXPECT_FALSE(hist_shown());
    EXPECT_EQ(status2(), "");
    EXPECT_EQ(stats_jobs(), 0);

    click("v");  // cached
    EXPECT_TRUE(hist_shown());
    EXPECT_EQ(status2(), shown);
    EXPECT_EQ(stats_jobs(), 0);

    // The column already shown: nothing is redrawn, no status text either.
    s->show_status_bar2("other");
    // Called directly, with v still selected and shown. The text set just before would be
    // overwritten if the display were drawn again.
    s->_handle_col_stats_change();
    EXPECT_EQ(status2(), "other");
    EXPECT_EQ(stats_jobs(), 0);
    // Still the single entry for v: neither the text column nor the repeated visits added one.
    EXPECT_EQ(s->col_stats_cache_list.size(), 1);

    // A step run empties the cache: the column is fetched again. The
    // still-selected column may be fetched anew as soon as the step ends, so
    // the cache is looked at before the event loop runs.
    s->_run_step(delete_col("t"));
    EXPECT_TRUE(s->col_stats_cache_list.isEmpty());
    ASSERT_TRUE(wait_ready());
    ASSERT_TRUE(stats_jobs_done());
    // Goes by way of f so that the click on v is a change of column and not a repeat of the one
    // already selected.
    click("f");
    click("v");
    ASSERT_TRUE(halvora_test::wait_until([&] { return cached("v") != nullptr; }, 30000));
}

// Which dtypes get a histogram. Nullable integers do as well; interval
// columns, whose type text also begins with "int", do not.
TEST_F(StatsOps, OnlyOneSelectedNumericColumnStartsAFetch) {
    // One column for each dtype of interest, all with three rows. The nullable column also has a
    // missing value, so it shows that a gap does not stop the fetch.
    open_frame(
        "pd.DataFrame({'i8': np.array([1, 2, 3], dtype='int8'), 'u8': np.array([1, 2, 3], dtype='uint8'),"
        " 'f32': np.array([1.5, 2, 3], dtype='float32'), 'nullable': pd.array([1, None, 3], dtype='Int64'),"
        " 'flag': [True, False, True], 'text': ['a', 'b', 'c'], 'cat': pd.Categorical(['a', 'b', 'a']),"
        " 'when': pd.to_datetime(['2021-01-01', '2021-01-02', '2021-01-03']),"
        " 'span': pd.interval_range(0, 3)})");
    const struct {
        const char* column;
        bool has_stats;
    } cases[] = {{"i8", true},    {"u8", true},    {"f32", true},   {"nullable", true}, {"flag", false},
                 {"text", false}, {"cat", false},  {"when", false}, {"span", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.column);
        // Starts each case with an empty cache, so an entry found below comes from this click.
        sheet->clear_col_stats_cache();
        click(c.column);
        // A column without statistics gives nothing to wait for. The job list is drained and
        // pending events are delivered, so a missing entry means that none was made and not that
        // it is still on its way.
        ASSERT_TRUE(stats_jobs_done());
        QApplication::processEvents();
        EXPECT_EQ(cached(c.column) != nullptr, c.has_stats);
        EXPECT_EQ(hist_shown(), c.has_stats);
    }
    // Two columns: hidden, no job.
    sheet->wsm->ws->update_col_view_stat_list([](ColViewStatList& list) {
        // Selects i8 and u8 with orders 1 and 2 and clears the rest, where -1 marks a column
        // without a place in the order. Each of the two gets a histogram on its own, so a refusal
        // here comes from their number.
        for (int i = 0; i < list.size(); ++i) {
            list[i].is_selected = i < 2;
            list[i].select_order = i < 2 ? i + 1 : -1;
        }
    });
    sheet->_handle_col_stats_change();
    // Makes sure the selection took effect, since with one or no column selected the checks below
    // would test something else.
    ASSERT_EQ(sheet->get_selected_columns(false).size(), 2);
    EXPECT_FALSE(hist_shown());
    EXPECT_EQ(status2(), "");
    EXPECT_EQ(stats_jobs(), 0);
}

TEST_F(StatsOps, ResultOfAReplacedFrameOrAClosedTabIsDropped) {
    SheetView* s = open_frame(kFrame);
    auto finished_job = [&](const QString& col) {
        // Runs a job to its end without connecting it to the tab, so the test decides when the
        // result is handed over. It has no parent, and the returned pointer owns it.
        auto* job = new ColStatsThread(nullptr, ctx.get(), s->wsm, col);
        job->start();
        job->wait();
        QApplication::processEvents();
        return std::unique_ptr<ColStatsThread>(job);
    };
    std::unique_ptr<ColStatsThread> before = finished_job("v");
    // The job did produce statistics, so the empty cache further down is due to the replaced frame
    // and not to a failed run.
    ASSERT_TRUE(before->col_stats);

    // A step replaces the frame before the result is handed over.
    s->_run_step(delete_col("t"));
    ASSERT_TRUE(wait_ready());
    s->_col_stats_thread_finished(before.get());
    EXPECT_TRUE(s->col_stats_cache_list.isEmpty());
    EXPECT_FALSE(hist_shown());

    // The same column on the current frame is taken.
    std::unique_ptr<ColStatsThread> after = finished_job("v");
    s->_col_stats_thread_finished(after.get());
    EXPECT_NE(cached("v"), nullptr);
    EXPECT_TRUE(hist_shown());

    // A closed tab: nothing cached, nothing shown.
    s->clear_col_stats_cache();
    std::unique_ptr<ColStatsThread> late = finished_job("f");
    // Set before the tab is closed: neither delete_tab nor the late result may change or blank the
    // text.
    s->show_status_bar2("kept");
    s->delete_tab();
    s->_col_stats_thread_finished(late.get());
    EXPECT_TRUE(s->col_stats_cache_list.isEmpty());
    EXPECT_EQ(status2(), "kept");
}

TEST_F(StatsOps, JobThatOutlivesItsTabReportsNowhere) {
    open_frame(kFrame);
    click("v");
    // The job has to be listed at this point, or there would be nothing left to outlive the tab.
    ASSERT_EQ(stats_jobs(), 1);
    sheet.reset();  // the tab object is gone before the job ends
    EXPECT_TRUE(stats_jobs_done());
    // Delivers whatever the job queued on finishing. There is no assertion here: the test passes
    // if the delivery does not touch the destroyed tab.
    QApplication::processEvents();
}

TEST_F(StatsOps, DisplayFromTheCache) {
    SheetView* s = open_frame(kFrame);
    // Builds an entry for v by hand with the edges 0 to 10. The default histogram has the ten
    // counts that fit these eleven edges, and they add up to 12, the count used below.
    auto entry = [](QVariantMap stats, QVector<qint64> hist = {1, 1, 2, 1, 1, 2, 1, 1, 1, 1}) {
        ColStats c;
        c.col_name = "v";
        c.hist_values = hist;
        for (int i = 0; i <= 10; ++i) c.bin_edges << i;
        c.stats = stats;
        return c;
    };
    const QVariantMap good{{"count", 12.0}, {"mean", 2.5}, {"std", 1.25}, {"min", 0.0},
                           {"25%", 1.0},    {"50%", 2.0},  {"75%", 3.0},  {"max", 10.0}};
    QVariantMap no_std = good;
    no_std.remove("std");
    // Keeps the key but gives it a text that is no number, so a check for mere presence would let
    // it pass.
    QVariantMap text_mean = good;
    text_mean["mean"] = "high";
    const struct {
        const char* why;
        ColStats entry;
        bool shown;
    } cases[] = {
        {"complete", entry(good), true},
        {"missing statistic", entry(no_std), false},
        {"statistic of the wrong type", entry(text_mean), false},
        {"histogram the widget refuses", entry(good, {}), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        // Puts the entry straight into the cache, so no job runs and the result depends on the
        // entry alone.
        s->col_stats_cache_list = {c.entry};
        s->show_status_bar2("before");
        EXPECT_EQ(s->display_col_stats("v"), c.shown);
        EXPECT_EQ(hist_shown(), c.shown);
        // Holds for the refused entries too: the column counts as the last one handled even if
        // nothing could be drawn for it.
        EXPECT_EQ(s->last_hist_col_name, "v");
        // The entry carries no sum, so the expected one is count times mean: 12 times 2.5 gives
        // 30. A refused entry must also wipe the earlier text, not just leave it standing.
        if (c.shown)
            EXPECT_EQ(status2(), " Count: 12   |   Sum: " + s->number_format_util.format_number(30.0) +
                                     "   |   Std Dev: " + s->number_format_util.format_number(1.25) + " ");
        else
            EXPECT_EQ(status2(), "");
    }
    // Without a name and without one selected column: nothing changes.
    s->show_status_bar2("before");
    EXPECT_FALSE(s->display_col_stats());
    EXPECT_EQ(status2(), "before");
}

TEST_F(StatsOps, HistogramFilterOffersRunTheirFilter) {
    SheetView* s = open_frame(kFrame);
    // Fills in by hand what the filter action reads: the column, the operator and the bound.
    // Together they say v < 4, which keeps 3, 1, 1, 2 and 3 of the twelve values, in row order.
    s->last_hist_col_name = "v";
    s->ui->mini_hist_filter_action_high_op = "<";
    s->ui->mini_hist_filter_action_high_val = 4.0;
    s->ui->action_filter_hist_show_high->trigger();
    ASSERT_TRUE(wait_ready());
    EXPECT_EQ(step_names().last(), "RUN_FILTER");
    Gil gil;
    EXPECT_EQ(eval_on_frame("df['v'].tolist()").cast<std::vector<int>>(), (std::vector<int>{3, 1, 1, 2, 3}));
}

// ---- quick statistics and pivots ----

struct Shown {
    DataFrameHandle df;
    QString tab_name;
    QString activity_log;
    // Tells no result from one and from several, which the other fields cannot, as each new result
    // overwrites them.
    int count = 0;
};

class QuickResults : public StatsOps {
protected:
    void SetUp() override {
        StatsOps::SetUp();
        // Records what would open as a new worksheet instead of opening it.
        ctx->signals->connect_to_on_display_in_memory_conn(
            [this](const DataFrameHandle& df, const QString& name, const QString& log) {
                shown.df = df;
                shown.tab_name = name;
                shown.activity_log = log;
                ++shown.count;
            },
            win.get());
    }
    void TearDown() override {
        // Lets go of the recorded frame before the base class takes down what the test was built
        // on.
        shown = Shown();
        StatsOps::TearDown();
    }
    ::testing::AssertionResult shown_equals(const std::string& expected) {
        // Compares the last recorded frame with a Python expression over the worksheet's current
        // frame. The verdict comes from pandas, which also checks dtypes, index and column names,
        // and its message becomes the failure text.
        Gil gil;
        py::dict s = scope();
        s["df"] = py::handle(sheet->wsm->ws->df().ptr());
        s["got"] = py::handle(shown.df.ptr());
        try {
            py::exec("pd.testing.assert_frame_equal(got, " + expected + ")", s);
        } catch (py::error_already_set& e) {
            // The text is copied first. restore then hands the error back to the interpreter and
            // PyErr_Clear removes it, so no pending exception is left for the next Python call.
            const std::string what = e.what();
            e.restore();
            PyErr_Clear();
            return ::testing::AssertionFailure() << what;
        }
        return ::testing::AssertionSuccess();
    }
    Shown shown;
};

// Region n appears three times and s twice, so a sum has something to add up. Each combination of
// region, year and product occurs once, which leaves gaps in a pivot with a label column.
const char* const kSales =
    "pd.DataFrame({'region': ['n', 's', 'n', 'e', 's', 'n'], 'year': [2020, 2020, 2021, 2021, 2021, 2020],"
    " 'product': ['a', 'b', 'a', 'b', 'a', 'b'], 'sales': [10, 20, 30, 40, 50, 60],"
    " 'price': [1.5, 2.5, 3.0, 4.0, 5.5, 6.0]})";

TEST_F(QuickResults, QuickStatsOpensPandasDescribe) {
    SheetView* s = open_frame(kSales);
    s->on_quick_stats();
    // Read before the event loop runs again: the tab must already be busy when the slot returns.
    EXPECT_EQ(s->state, TabState::PROCESSING);
    ASSERT_TRUE(wait_ready());
    ASSERT_EQ(shown.count, 1);
    EXPECT_EQ(shown.tab_name, "Sales stats");
    EXPECT_EQ(shown.activity_log, "");
    EXPECT_TRUE(shown_equals("df.describe()"));
    // The statistics open beside the worksheet and are not recorded as a step of it.
    EXPECT_EQ(step_names(), QStringList{"LOAD"});
}

// A result that arrives while the tab is being closed opens nothing.
TEST_F(QuickResults, ResultForAClosingTabOpensNoWorksheet) {
    SheetView* s = open_frame(kSales);
    auto* stat = new QuickStatThread(nullptr, ctx.get(), s->wsm);
    std::unique_ptr<QuickStatThread> stat_job(stat);
    auto* pivot = new QuickPivotThread(nullptr, ctx.get(), s->wsm, "sales", {"region"}, std::nullopt, "Sum");
    std::unique_ptr<QuickPivotThread> pivot_job(pivot);
    // The casts give both jobs one common type, which the braced list needs.
    for (QThread* job : {static_cast<QThread*>(stat), static_cast<QThread*>(pivot)}) {
        job->start();
        job->wait();
    }
    QApplication::processEvents();
    // Both results are good, so it is the closed tab that keeps them from being shown.
    ASSERT_TRUE(stat->op_result.success && pivot->op_result.success);
    s->delete_tab();
    s->_quick_stat_finished(stat);
    s->_quick_pivot_finished(pivot);
    EXPECT_EQ(shown.count, 0);
    EXPECT_TRUE(boxes->boxes().isEmpty());
}

// One run of the pivot dialog: the texts to choose and what must follow. Either expected and
// summary are set, or box is, and the loop below relies on that.
struct PivotCase {
    const char* why;
    QStringList levels;  // five texts, "Select..." for no choice
    const char* label;
    const char* value;
    const char* method;
    const char* expected;  // Python over df, or nullptr when no result
    const char* summary;
    const char* box;  // the one box shown, or nullptr
};

TEST_F(QuickResults, QuickPivotMatchesPandas) {
    SheetView* s = open_frame(kSales);
    const char* const skip = "Select column (optional)";
    // In the first case the sums are 40 for e, 100 for n (10 + 30 + 60) and 70 for s. The second
    // skips level 2, so the chosen levels must close up to region and year. Its column headers are
    // turned into text to match the shown frame.
    const PivotCase cases[] = {
        {"one level, no label", {"region", skip, skip, skip, skip}, "Select column (optional)", "sales", "Sum",
         "pd.pivot_table(df, values='sales', index=['region'], aggfunc=np.sum).reset_index()"
         ".rename(columns={'sales': 'Sum of sales'})",
         "Quick pivot summary: \nColumn: None \nCells: Sum of sales \nGroup by: ['region'] ", nullptr},
        {"levels 1 and 3 with a label",
         {"region", skip, "year", skip, skip},
         "product",
         "price",
         "Average (Mean)",
         "pd.pivot_table(df, values='price', index=['region', 'year'], columns='product', aggfunc=np.mean)"
         ".reset_index().pipe(lambda t: t.set_axis(t.columns.astype(str), axis=1))",
         "Quick pivot summary: \nColumn: product \nCells: Average (Mean) of price \nGroup by: ['region', 'year'] ",
         nullptr},
        {"summary column not chosen", {"region", skip, skip, skip, skip}, skip, "Select numeric column", "Sum",
         nullptr, nullptr, "Please select summary column to calculate the summary for"},
        {"level 1 not chosen", {"Select column", "region", skip, skip, skip}, skip, "sales", "Sum", nullptr,
         nullptr, "Please select at least one column to group by"},
        {"method the job does not know", {"region", skip, skip, skip, skip}, skip, "sales", "Count", nullptr,
         nullptr, "Could not generate quick pivot"},
    };
    for (const PivotCase& c : cases) {
        SCOPED_TRACE(c.why);
        // Clears the record and the boxes, so each case is judged on its own outcome.
        shown = Shown();
        boxes->clear();
        // Registered before on_quick_pivot, which is what brings the dialog up.
        on_next_dialog<QuickPivotDialog>([&c](QuickPivotDialog* d) {
            QComboBox* levels[] = {d->ui->groupByL1ComboBox, d->ui->groupByL2ComboBox, d->ui->groupByL3ComboBox,
                                   d->ui->groupByL4ComboBox, d->ui->groupByL5ComboBox};
            // On a combo box that is not editable, setCurrentText picks the matching item and
            // leaves the choice alone if there is none.
            for (int i = 0; i < 5; ++i) levels[i]->setCurrentText(c.levels[i]);
            d->ui->columnLabelComboBox->setCurrentText(c.label);
            d->ui->summaryColumnComboBox->setCurrentText(c.value);
            // Adds the method when the dialog does not offer it, because it could not be chosen
            // otherwise. This is how Count reaches the job and makes it fail.
            if (d->ui->summaryMethodComboBox->findText(c.method) < 0) d->ui->summaryMethodComboBox->addItem(c.method);
            d->ui->summaryMethodComboBox->setCurrentText(c.method);
            d->accept();
        });
        s->on_quick_pivot();
        ASSERT_TRUE(wait_ready());
        EXPECT_EQ(s->state, TabState::READY);
        // These cases end here because their expected text is null, and shown_equals would build a
        // std::string from it.
        if (c.box) {
            ASSERT_EQ(boxes->boxes().size(), 1);
            EXPECT_TRUE(boxes->boxes()[0]["msg"].toString().contains(c.box)) << boxes->boxes()[0]["msg"].toString().toStdString();
            EXPECT_EQ(shown.count, 0);
            continue;
        }
        EXPECT_TRUE(boxes->boxes().isEmpty());
        ASSERT_EQ(shown.count, 1);
        EXPECT_EQ(shown.tab_name, "Sales pivot");
        EXPECT_EQ(shown.activity_log, c.summary);
        EXPECT_TRUE(shown_equals(c.expected));
    }
}

TEST_F(QuickResults, CancelledPivotKeepsTheSlot) {
    SheetView* s = open_frame(kSales);
    on_next_dialog<QuickPivotDialog>([](QuickPivotDialog* d) { d->reject(); });
    s->on_quick_pivot();
    EXPECT_FALSE(s->quick_pivot_thread);
    EXPECT_EQ(s->state, TabState::READY);
    EXPECT_TRUE(boxes->boxes().isEmpty());
}

// ---- openers on a busy tab, and the tab requests ----

TEST_F(QuickResults, BusyTabRefusesEveryOpenerAndAReadyOneAsksForItsTabs) {
    SheetView* s = open_frame(kSales);
    // On an idle worksheet all four actions are on offer, so the refusals below come from the busy
    // state.
    for (const char* name : {"graph", "code", "stats", "pivot"}) EXPECT_FALSE(s->unavailable_action_names().count(name));
    QList<SheetView*> charts, scripts;
    ctx->signals->connect_to_on_create_chart_page([&](const QVariant& v) { charts << v.value<SheetView*>(); },
                                                  win.get());
    ctx->signals->connect_to_on_create_script_page([&](const QVariant& v) { scripts << v.value<SheetView*>(); },
                                                   win.get());
    // Makes the tab busy without a job, so the state cannot change back by itself during the four
    // calls.
    s->_set_ready(false);
    s->on_quick_stats();
    s->on_quick_pivot();
    s->on_graph();
    s->on_code();
    // One box for each opener, and none of them may stop the next from answering.
    EXPECT_EQ(box_messages(), (QStringList{"Worksheet is busy..", "Worksheet is busy..", "Worksheet is busy..", "Worksheet is busy.."}));
    EXPECT_FALSE(s->quick_stat_thread);
    EXPECT_FALSE(s->quick_pivot_thread);
    EXPECT_TRUE(charts.isEmpty());
    EXPECT_TRUE(scripts.isEmpty());
    // A refused opener must not end the busy state, which belongs to whoever set it.
    EXPECT_EQ(s->state, TabState::PROCESSING);

    s->_set_ready(true);
    s->on_graph();
    s->on_code();
    // Exactly one request each, so the earlier refused calls were not kept for later.
    EXPECT_EQ(charts, QList<SheetView*>{s});
    EXPECT_EQ(scripts, QList<SheetView*>{s});
}

}  // namespace
