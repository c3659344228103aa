/*
 * Runs the tab's background jobs on a small local file, with no node, and checks what they leave
 * behind. A test constructs a job on the heap, starts it, waits until its finish handler raises a
 * flag, and then reads the outcome from the job object and the result from the shared worksheet
 * manager or the disk. The fixture loads the file afresh for its tests, so steps applied by one do
 * not reach the next. The path helpers at the end need neither fixture nor worksheet.
 */
#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

#include "frame_fixture.h"
#include "halvoracore/sources/api_base.h"
#include "halvoracore/pybridge/py.h"
#include "halvoracore/worksheet/wsm.h"
#include "sheet_jobs/data_jobs.h"
#include "sheet_jobs/load_step_jobs.h"
#include "shared/app_def.h"
#include "test_support.h"

using namespace halvoracore;

namespace {

// Four rows and three columns; the last row has an empty price. The expected row count of 4, the
// pivot columns 2021 and 2022 and the text column 'region' in the tests below all come from here.
const char* kPricesCsv = "region,year,price\nnorth,2021,10\nnorth,2022,20\nsouth,2021,30\nsouth,2022,\n";

// The members are declared in the order they depend on each other. C++ destroys them in reverse,
// so the manager and the context go before the window whose address the context was given, and the
// folder goes last.
class SheetJobs : public ::testing::Test {
protected:
    // Closing the file before the load flushes the rows to disk; a load from a file still open for
    // writing could miss them. The load here is a direct call on the manager, not a job, so a test
    // starts with its data in place.
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        csv_path = dir.filePath("sales.csv");
        QFile f(csv_path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(kPricesCsv);
        f.close();
        ctx = std::make_unique<RuntimeContext>(&window);
        wsm = std::make_shared<WorksheetManager>();
        ASSERT_TRUE(wsm->load(std::make_shared<LocalFileConnConf>(csv_path)).success);
    }

    // Starts the job and waits for its finish handler.
    template <class Job>
    void run(Job* job, bool* handled) {
        // The caller must have lowered the flag first: a flag still true from an earlier job would
        // end the wait at once, before this job is done. A timeout returns from this helper only,
        // so the test itself would go on to its own checks.
        job->start();
        ASSERT_TRUE(halvora_test::wait_until([&] { return *handled; }, 60000));
    }

    // Counts the rows of the frame the worksheet holds now, so it shows whether a load has
    // replaced it. Reading the length is a Python call and needs the interpreter lock.
    qint64 rows() {
        Gil gil;
        return py::len(py::reinterpret_borrow<py::object>(wsm->ws->df().ptr()));
    }

    QTemporaryDir dir;
    QString csv_path;
    FixtureWindow window;
    std::unique_ptr<RuntimeContext> ctx;
    WsmPtr wsm;
};

// Borrowing adds a reference of its own, so the handle keeps its one. The caller must hold the
// interpreter lock, both here and for as long as it uses the result.
py::object py_of(const DataFrameHandle& h) { return py::reinterpret_borrow<py::object>(h.ptr()); }

}  // namespace

// The good load runs first so that the failing one has data to lose: a missing file must turn the
// outcome to failure while the 4 rows stay. The first check builds its job as a temporary, as the
// constructor throws before there is anything to start.
TEST_F(SheetJobs, LoaderNeedsASourceAndReportsTheLoad) {
    EXPECT_THROW(LoaderThread(&window, ctx.get(), wsm), AssertionError);

    bool handled = false;
    LoaderThread* seen = nullptr;
    auto* ok = new LoaderThread(&window, ctx.get(), wsm, std::make_shared<LocalFileConnConf>(csv_path), nullptr, {},
                                [&](LoaderThread* j) { seen = j, handled = true; }, "Load complete", "Load failed");
    run(ok, &handled);
    EXPECT_EQ(seen, ok);
    EXPECT_TRUE(ok->op_result.success) << ok->op_result.msg.toStdString();
    EXPECT_EQ(rows(), 4);

    handled = false;
    auto* missing = new LoaderThread(&window, ctx.get(), wsm, std::make_shared<LocalFileConnConf>(dir.filePath("no.csv")),
                                     nullptr, {}, [&](LoaderThread*) { handled = true; }, "Load complete", "Load failed");
    run(missing, &handled);
    EXPECT_FALSE(missing->op_result.success);
    EXPECT_EQ(rows(), 4);  // the worksheet keeps its data
}

// On success the job's message is the text it was constructed with, which is what the tab can
// show. The second job gets no handler, so its end is watched through the thread itself.
TEST_F(SheetJobs, BusyNotificationEndsWithItsMessage) {
    bool handled = false;
    auto* job = new BusyNotificationThread(&window, ctx.get(), [&](BusyNotificationThread*) { handled = true; },
                                           "Loading sales.csv");
    run(job, &handled);
    EXPECT_TRUE(job->op_result.success);
    EXPECT_EQ(job->op_result.msg, "Loading sales.csv");
    // a tab closed within its wait kills it: it ends then, not when the wait is over
    auto* again = new BusyNotificationThread(&window, ctx.get(), {}, "Loading sales.csv");
    again->start();
    again->requestInterruption();
    // The wait is in milliseconds, so the seconds times 500 is half the full pause; a job that
    // slept through the interruption would run past it and fail here.
    EXPECT_TRUE(again->wait(AppDef::SLEEP_TO_DISPLAY_TAB_IS_BUSY_SEC * 500));
}

// Deleting 'year' from the three columns leaves 2. Had the job shared the caller's list, clearing
// it would have left no step to run, no single result and still 3 columns.
TEST_F(SheetJobs, StepJobRunsItsOwnCopyOfTheList) {
    StepList steps{Step(StepType::DELETE_COLUMNS, {{StepParam::COLUMN_LIST, QStringList{"year"}}})};
    bool handled = false;
    auto* job = new StepThread(&window, ctx.get(), wsm, steps, false, [&](StepThread*) { handled = true; });
    steps.clear();  // the caller's list changes after construction
    run(job, &handled);
    ASSERT_TRUE(job->op_result_list.has_value());
    ASSERT_EQ(job->op_result_list->size(), 1);
    EXPECT_TRUE(job->op_result_list->at(0).success) << job->op_result_list->at(0).msg.toStdString();
    // Taken only once the job is over, because the job's own Python work on its thread needs the
    // same lock.
    Gil gil;
    EXPECT_EQ(py::len(py_of(wsm->ws->df()).attr("columns")), 2);
}

// These jobs go through the thread manager, whose handler receives a plain QThread; the cast back
// is valid because the object handed in is a ColStatsThread.
TEST_F(SheetJobs, ColumnStatisticsCarryTheirFrameAndFailSilently) {
    bool handled = false;
    ColStatsThread* got = nullptr;
    ctx->thread_manager->start_dynamic_thread(new ColStatsThread(&window, ctx.get(), wsm, "price"),
                                              [&](QThread* t) { got = static_cast<ColStatsThread*>(t), handled = true; });
    ASSERT_TRUE(halvora_test::wait_until([&] { return handled; }, 60000));
    ASSERT_TRUE(got->col_stats.has_value());
    // Compares identity, not content: the tab can tell a result for the current frame from one for
    // a frame that a step has since replaced.
    EXPECT_TRUE(got->frame.same_object(wsm->ws->df()));
    EXPECT_TRUE(got->op_result.success);

    handled = false;
    ctx->thread_manager->start_dynamic_thread(new ColStatsThread(&window, ctx.get(), wsm, "no such column"),
                                              [&](QThread* t) { got = static_cast<ColStatsThread*>(t), handled = true; });
    ASSERT_TRUE(halvora_test::wait_until([&] { return handled; }, 60000));
    // An unknown column leaves the outcome a success, so the empty optional is the only sign that
    // there are no statistics; a caller has to test it before use.
    EXPECT_FALSE(got->col_stats.has_value());
    EXPECT_TRUE(got->op_result.success);
}

TEST_F(SheetJobs, QuickStatDescribesTheFrame) {
    bool handled = false;
    auto* job = new QuickStatThread(&window, ctx.get(), wsm, [&](QuickStatThread*) { handled = true; },
                                    "Quick stat generated", "Could not generate quick stat");
    run(job, &handled);
    ASSERT_TRUE(job->op_result.success);
    Gil gil;
    py::object df = py_of(job->quick_stat_df);
    // The result keeps the statistic names as row labels, and pandas puts 'count' first when it
    // describes a frame.
    EXPECT_EQ(py::str(df.attr("index")[py::int_(0)]).cast<std::string>(), "count");
}

// Without a column to spread over, the value column is titled with the method as the caller
// spelled it, so 'SUM' gives 'SUM of price'. With 'year' as the column there is one result column
// per year instead, 2021 and 2022. 'Mean' and 'Standard deviation' match no known aggregation and
// must fail.
TEST_F(SheetJobs, QuickPivotPicksTheAggregationByPrefix) {
    struct Case {
        QString method;
        std::optional<QString> column;
        bool ok;
        QStringList columns;
    };
    const Case cases[] = {
        {"Average", std::nullopt, true, {"region", "Average of price"}},
        {"SUM", std::nullopt, true, {"region", "SUM of price"}},
        {"Maximum", "year", true, {"region", "2021", "2022"}},
        {"Mean", std::nullopt, false, {}},
        {"Standard deviation", std::nullopt, false, {}},
    };
    for (const Case& c : cases) {
        // Declared inside the loop so that it starts lowered for the next job.
        bool handled = false;
        auto* job = new QuickPivotThread(&window, ctx.get(), wsm, "price", {"region"}, c.column, c.method,
                                         [&](QuickPivotThread*) { handled = true; }, "Quick pivot generated",
                                         "Could not generate quick pivot");
        run(job, &handled);
        EXPECT_EQ(job->op_result.success, c.ok) << c.method.toStdString();
        if (!c.ok) {
            EXPECT_EQ(job->op_result.msg, "Could not generate quick pivot");
            EXPECT_TRUE(job->op_result.details.contains("Unknown Aggregation function for quick pivot: " + c.method));
            // A refused method has no frame whose columns could be compared.
            continue;
        }
        // Its scope ends with the loop pass, so the lock is free again before the next job starts.
        Gil gil;
        QStringList cols;
        for (py::handle h : py_of(job->quick_pivot_df).attr("columns")) cols << QString::fromStdString(py::str(h));
        EXPECT_EQ(cols, c.columns) << c.method.toStdString();
    }
    // The summary text spells out the choices: a column that was not given reads 'None', and the
    // grouping columns appear as a Python list in the order they were passed.
    bool handled = false;
    auto* job = new QuickPivotThread(&window, ctx.get(), wsm, "price", {"region", "year"}, std::nullopt, "Average",
                                     [&](QuickPivotThread*) { handled = true; });
    run(job, &handled);
    EXPECT_EQ(job->quick_pivot_summary.value_or(QString()),
              "Quick pivot summary: \nColumn: None \nCells: Average of price \nGroup by: ['region', 'year'] ");
}

// A pivot that cannot be built says why in the user's terms; pandas' words
// go to the details only.
TEST_F(SheetJobs, QuickPivotRefusalsSayWhatWasWrong) {
    // The three refusals are an average over text, a grouping column the sheet lacks, and one
    // column used both as value and as grouping.
    struct Case {
        QString value;
        QStringList index;
        std::optional<QString> column;
        QString method;
        QString msg;
    } cases[] = {
        {"region", {"year"}, std::nullopt, "Average",
         "Average needs numbers, but 'region' holds text, which cannot be averaged; choose a "
         "column of numbers"},
        {"price", {"nope"}, std::nullopt, "Sum", "The worksheet has no column 'nope'"},
        {"price", {"price"}, std::nullopt, "Sum",
         "'price' cannot be summarised and group the rows at once; choose another column to "
         "summarise"},
    };
    for (const Case& c : cases) {
        bool handled = false;
        auto* job = new QuickPivotThread(&window, ctx.get(), wsm, c.value, c.index, c.column, c.method,
                                         [&](QuickPivotThread*) { handled = true; }, "Quick pivot generated",
                                         "Could not generate quick pivot");
        run(job, &handled);
        EXPECT_FALSE(job->op_result.success);
        // The message must match in full, as the general failure text passed to the job gives way
        // to the specific reason; the Python traceback is still kept in the details.
        EXPECT_EQ(job->op_result.msg, c.msg);
        EXPECT_TRUE(job->op_result.details.contains("Traceback")) << job->op_result.details.toStdString();
        EXPECT_FALSE(job->quick_pivot_summary);
    }
    // Minimum and Maximum of text are the text's own order: allowed.
    bool handled = false;
    auto* job = new QuickPivotThread(&window, ctx.get(), wsm, "region", {"year"}, std::nullopt, "Maximum",
                                     [&](QuickPivotThread*) { handled = true; });
    run(job, &handled);
    EXPECT_TRUE(job->op_result.success) << job->op_result.msg.toStdString();
}

// The ending is compared by case, so 'out.csv' is written and 'out.CSV' is refused. A refused
// export must leave no file at its path, which is why existence is expected to equal success.
TEST_F(SheetJobs, LocalExportByEnding) {
    struct Case {
        QString file;
        bool ok;
    };
    for (const Case& c : {Case{"out.csv", true}, Case{"out.xlsx", true}, Case{"out.CSV", false},
                          Case{"out.xls", false}, Case{"out.parquet", false}}) {
        const QString path = dir.filePath(c.file);
        bool handled = false;
        auto* job = new ExportDataThread(&window, ctx.get(), wsm, std::make_shared<LocalFileConnConf>(path), nullptr,
                                         nullptr, std::nullopt, [&](ExportDataThread*) { handled = true; },
                                         "Export completed", "Could not export");
        run(job, &handled);
        EXPECT_EQ(job->op_result.success, c.ok) << c.file.toStdString();
        EXPECT_EQ(QFile::exists(path), c.ok) << c.file.toStdString();
        if (!c.ok)
            EXPECT_TRUE(job->op_result.details.contains("Exporting to file type not implemented: " + path));
    }
    // Applying steps to a local destination is refused, whatever the input.
    for (bool local_input : {true, false}) {
        ConnConfPtr input = local_input ? ConnConfPtr(std::make_shared<LocalFileConnConf>(csv_path))
                                        : ConnConfPtr(std::make_shared<NodeFileConnConf>("/home/ubuntu/a.csv"));
        bool handled = false;
        // An empty step list is still a list: it makes this a request to apply steps, unlike the
        // nullopt passed above, which exports the sheet as it stands.
        auto* job = new ExportDataThread(&window, ctx.get(), wsm, std::make_shared<LocalFileConnConf>(dir.filePath("x.csv")),
                                         input, nullptr, StepList{}, [&](ExportDataThread*) { handled = true; });
        run(job, &handled);
        EXPECT_FALSE(job->op_result.success);
        // Both inputs fail, but only the node file fails with this wording; for the local file the
        // text must be absent, hence the comparison with the negated flag.
        EXPECT_EQ(job->op_result.details.contains("If output is local file for apply steps, input must be local file too"),
                  !local_input);
        EXPECT_FALSE(QFile::exists(dir.filePath("x.csv")));
    }
}

// The first job lives on the stack and is never started; it only shows the values used when no
// sampling is given. The second asks for the top 2 rows, with the technique in capitals.
TEST_F(SheetJobs, SpreadsheetExportDefaults) {
    XLExportThread job(&window, ctx.get(), wsm, dir.filePath("a.xlsx"));
    EXPECT_EQ(job.sampling_technique, "all");
    EXPECT_EQ(job.sample_size, 50000);
    bool handled = false;
    auto* top = new XLExportThread(&window, ctx.get(), wsm, dir.filePath("top.xlsx"), "TOP", 2,
                                   [&](XLExportThread*) { handled = true; });
    run(top, &handled);
    EXPECT_TRUE(top->op_result.success) << top->op_result.msg.toStdString();
    EXPECT_TRUE(QFile::exists(dir.filePath("top.xlsx")));
}

TEST(SheetJobsPaths, FolderAndBaseName) {
    // The split falls at the last separator of either kind: 'mixed/dir\file.xlsx' is cut at the
    // backslash and its folder keeps the forward slash. With no separator the folder is empty and
    // the whole text is the base name.
    const std::tuple<QString, QString, QString> cases[] = {
        {"C:\\data\\m.xlsx", "C:\\data", "m.xlsx"},
        {"/home/user/models/x.xlsx", "/home/user/models", "x.xlsx"},
        {"mixed/dir\\file.xlsx", "mixed/dir", "file.xlsx"},
        {"plain.xlsx", "", "plain.xlsx"},
    };
    for (const auto& [path, folder, base] : cases) {
        EXPECT_EQ(sheet_jobs_paths::folder_part(path), folder);
        EXPECT_EQ(sheet_jobs_paths::base_name(path), base);
    }
}
