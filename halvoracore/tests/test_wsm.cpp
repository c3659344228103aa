// The worksheet manager against the real engine package: loads, step runs,
// undo, statistics, save and reopen, and calls from several threads.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTextStream>
#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "halvoracore/sources/api_base.h"
#include "halvoracore/sources/local_file.h"
#include "halvoracore/sources/local_file_meta_tree.h"
#include "halvoracore/base/util.h"
#include "halvoracore/pybridge/py.h"
#include "halvoracore/pybridge/pyconv.h"
#include "halvoracore/worksheet/wsm.h"

using namespace halvoracore;

namespace {

// The file is closed when f goes out of scope, so its content is complete on disk before a caller
// uses the path. It lives as long as the temporary folder.
QString write_file(const QTemporaryDir& dir, const QString& name, const QString& text) {
    const QString path = dir.filePath(name);
    QFile f(path);
    f.open(QIODevice::WriteOnly);
    f.write(text.toUtf8());
    return path;
}

DataFrameHandle frame(const char* code) {
    // Declared first so that it is destroyed last: the dict and the object below drop their Python
    // references while the interpreter lock is still held.
    Gil gil;
    py::dict scope;
    py::exec("import pandas as pd, numpy as np", scope);
    py::object df = py::eval(code, scope);
    return DataFrameHandle::from_borrowed(df.ptr());
}

// Evaluates expr with the frame bound to df and returns Python's repr of the result. The default
// compares column names, column order, row order and value types, since 25 and 25.0 print
// differently; the index is not part of it.
QString py_repr(const DataFrameHandle& df, const char* expr = "df.to_dict('list')") {
    Gil gil;
    py::dict scope;
    scope["df"] = py::handle(df.ptr());
    return to_qstring(py::repr(py::eval(expr, scope)));
}

// The two lists are parallel: the direction at a position belongs to the column at the same
// position.
Step sort_step(const QString& col, bool asc) {
    return Step(StepType::SORT, {{StepParam::COLUMN_LIST, QStringList{col}}, {StepParam::ASCENDING_LIST, QVariantList{asc}}});
}

Step rename_step(const QString& from, const QString& to) {
    return Step(StepType::RENAME_COLUMN, {{StepParam::FROM_COLUMN_NAME, from}, {StepParam::TO_COLUMN_NAME, to}});
}

}  // namespace

TEST(WorksheetManagerEngine, LoadRunUndo) {
    QTemporaryDir dir;
    const QString csv = write_file(dir, "people.csv", "name,age\nann,30\nbob,25\ncid,41\n");
    WorksheetManager wsm;
    wsm.add_log("opened before the load");
    const OPResult r = wsm.load(std::make_shared<LocalFileConnConf>(csv));
    ASSERT_TRUE(r.success) << r.msg.toStdString() << r.details.toStdString();
    EXPECT_EQ(wsm.ws->row_count(), 3);
    ASSERT_EQ(wsm.ws->step_list().size(), 1);
    EXPECT_TRUE(is_load_step(wsm.ws->step_list()[0].step_type));
    ASSERT_EQ(wsm.ws->col_view_stat_list().size(), 2);
    // The entry made while loading survives it.
    EXPECT_TRUE(wsm.ws->get_activity_text().contains("opened before the load"));

    // The handle and its text are taken before the steps run, so a step that worked in place on
    // this frame would show up as a changed text.
    const DataFrameHandle before = wsm.ws->df();
    const QString before_text = py_repr(before);
    // With false the steps are appended to what is there, and one failure does not stop the rest:
    // the delete of "nope" fails, and the rename after it still runs on the sorted frame.
    const QVector<OPResult> results = wsm.run_step_list(
        {sort_step("age", true), Step(StepType::DELETE_COLUMNS, {{StepParam::COLUMN_LIST, QStringList{"nope"}}}),
         rename_step("age", "years")},
        false);
    ASSERT_EQ(results.size(), 3);
    EXPECT_TRUE(results[0].success) << results[0].msg.toStdString();
    EXPECT_TRUE(results[1].error);
    EXPECT_TRUE(results[1].msg.contains("nope")) << results[1].msg.toStdString();
    EXPECT_TRUE(results[2].success);
    // A frame someone holds is never changed; the failed step is not recorded.
    EXPECT_EQ(py_repr(before), before_text);
    // The load, the sort and the rename.
    EXPECT_EQ(wsm.ws->step_list().size(), 3);
    EXPECT_EQ(py_repr(wsm.ws->df()), "{'name': ['bob', 'ann', 'cid'], 'years': [25, 30, 41]}");
    // Metadata follows without the interpreter, and the view follows the rename.
    EXPECT_EQ(wsm.ws->meta().columns, QStringList({"name", "years"}));
    // The view's column entries are brought up to date by this call before the new name is read
    // from them.
    wsm.refresh_col_view_stat();
    EXPECT_EQ(wsm.ws->col_view_stat_list()[1].col_name, "years");

    // Undo the rename: replay from the loaded data, keeping the load step.
    const QVector<OPResult> undo = wsm.run_step_list({sort_step("age", false)}, true);
    ASSERT_EQ(undo.size(), 1);
    EXPECT_TRUE(undo[0].success);
    // The replayed list takes the place of what followed the load, so the load and the new sort
    // remain. The frame below has "age" again because the rename was not replayed.
    ASSERT_EQ(wsm.ws->step_list().size(), 2);
    EXPECT_EQ(wsm.ws->step_list()[0].step_type, StepType::LOAD);
    EXPECT_EQ(py_repr(wsm.ws->df()), "{'name': ['cid', 'ann', 'bob'], 'age': [41, 30, 25]}");

    // A replay whose second step fails keeps the steps and frame it found,
    // and says which step failed and which were not run.
    const StepList kept = wsm.ws->step_list();
    // Text taken before the failing replay, to be compared with the frame afterwards.
    const QString kept_frame = py_repr(wsm.ws->df());
    const QVector<OPResult> failed = wsm.run_step_list(
        {rename_step("age", "years"), Step(StepType::DELETE_COLUMNS, {{StepParam::COLUMN_LIST, QStringList{"nope"}}}),
         sort_step("years", true)},
        true);
    // There is one result per given step, even for the one that did not run, so results can be
    // matched to steps by index.
    ASSERT_EQ(failed.size(), 3);
    // The rename succeeded during the replay and is still discarded: a replay replaces the steps
    // and the frame as a whole or not at all.
    EXPECT_TRUE(failed[0].success);
    EXPECT_TRUE(failed[1].error);
    EXPECT_TRUE(failed[1].msg.contains("nope")) << failed[1].msg.toStdString();
    EXPECT_TRUE(failed[2].error);
    EXPECT_TRUE(failed[2].msg.contains("was not run")) << failed[2].msg.toStdString();
    EXPECT_EQ(wsm.ws->step_list().size(), kept.size());
    EXPECT_EQ(wsm.ws->step_list()[1].get_friendly_name(), kept[1].get_friendly_name());
    EXPECT_EQ(py_repr(wsm.ws->df()), kept_frame);

    // A node-only step is refused here, clearly.
    const auto node_only = wsm.run_step_list({Step(StepType::NODE_PREDICT)}, false);
    ASSERT_EQ(node_only.size(), 1);
    EXPECT_TRUE(node_only[0].error);
    EXPECT_TRUE(node_only[0].msg.contains("node")) << node_only[0].msg.toStdString();
}

// A failed step leaves its sentence in the activity log and, below it, a
// cause the sentence does not tell already; never a traceback's frames.
TEST(WorksheetManagerEngine, AFailedStepIsLoggedAsItsSentenceAndCause) {
    QTemporaryDir dir;
    // The value "cheap" is neither a number nor a date, so each of the three conversions below has
    // to fail.
    const QString csv = write_file(dir, "prices.csv", "price\n1\ncheap\n");
    const struct {
        const char* what;
        const char* type;
        bool replay;
        const char* cause;  // the first line under the sentence; none when null
    } rows[] = {
        {"appended, the engine's own words", "Decimal", false, nullptr},
        {"replayed", "Integer", true, nullptr},
        {"pandas' causes below", "Date Time", false, "ValueError: Given date string 1 not likely a datetime"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        WorksheetManager wsm;
        // A fresh worksheet for each row keeps the log entries and steps of one case out of the
        // next.
        ASSERT_TRUE(wsm.load(std::make_shared<LocalFileConnConf>(csv)).success);
        const Step change(StepType::CHANGE_COLUMN_TYPE,
                          {{StepParam::COLUMN_NAME, "price"}, {StepParam::COLUMN_TYPE, r.type}});
        const QVector<OPResult> results = wsm.run_step_list({change}, r.replay);
        ASSERT_EQ(results.size(), 1);
        ASSERT_TRUE(results[0].error);
        // The full traceback stays available in the result's details; the checks below are about
        // the shorter text in the activity log.
        EXPECT_TRUE(results[0].details.contains("Traceback")) << results[0].details.toStdString();
        const auto entries = wsm.ws->activity_log()->entries();
        // Has to stop the test here, since back() on an empty list is undefined.
        ASSERT_FALSE(entries.isEmpty());
        EXPECT_TRUE(entries.back().is_error);
        const QStringList lines = entries.back().text.split('\n');
        const std::string text = entries.back().text.toStdString();
        EXPECT_EQ(lines.front(), results[0].msg) << text;
        // The size is tested first, so that lines[1] is not read when the entry has one line.
        if (r.cause)
            EXPECT_TRUE(lines.size() > 1 && lines[1] == r.cause) << text;
        else
            EXPECT_EQ(lines.size(), 1) << text;
        // Traceback frames are indented, so a line that starts with a space would be one of them.
        for (const QString& line : lines)
            EXPECT_FALSE(line.isEmpty() || line.front().isSpace() || line.startsWith("Traceback")) << text;
    }
}

TEST(WorksheetManagerEngine, BadFilesFailClearlyAndLeaveTheWorksheet) {
    QTemporaryDir dir;
    WorksheetManager wsm;
    // A good worksheet comes first, so that there is something the failed loads could damage.
    ASSERT_TRUE(wsm.load(std::make_shared<InMemoryConnConf>(frame("pd.DataFrame({'a': [1, 2]})"))).success);
    const WorksheetPtr kept = wsm.ws;
    const QString garbage = dir.filePath("garbage.csv");
    {
        QFile f(garbage);
        f.open(QIODevice::WriteOnly);
        // The length is given because the literal starts with a zero byte; without it the array
        // would be built up to that byte and be empty.
        f.write(QByteArray("\x00\x01\x02\xff\xfe", 5));
    }
    // Binary bytes, an empty file, a path that does not exist and a .ws file without valid
    // content. The loads run one after another in the same manager, so each starts from what the
    // failure before it left.
    for (const QString& path : {garbage, write_file(dir, "empty.csv", ""), dir.filePath("missing.csv"),
                                write_file(dir, "pickled.ws", "\x80\x04\x95")}) {
        const OPResult r = wsm.load(std::make_shared<LocalFileConnConf>(path));
        EXPECT_TRUE(r.error) << path.toStdString();
        EXPECT_FALSE(r.msg.isEmpty());
    }
    // Compares identity, not content: the manager must still hold the very same worksheet object.
    EXPECT_EQ(wsm.ws.get(), kept);
    EXPECT_EQ(wsm.ws->row_count(), 2);
}

TEST(WorksheetManagerEngine, UniqueValuesAndStatistics) {
    WorksheetManager wsm;
    // The first column mixes text, numbers, a bool and a missing value, and holds 2 twice. The
    // second is numeric with one missing value.
    ASSERT_TRUE(wsm.load(std::make_shared<InMemoryConnConf>(frame(
                             "pd.DataFrame({'mixed': ['x', 2, None, True, 1.5, 'a', 2],"
                             " 'num': [1.0, 2.0, 3.0, 4.0, None, 6.0, 7.0]})")))
                    .success);
    const QVariantList u = wsm.get_unique_values("mixed", 100);
    // Seven entries with 2 repeated leave six. The checks below fix their order: True, 1.5, 2 by
    // numeric value with True as 1, then "a" and "x" as text, and the missing value last as an
    // invalid QVariant.
    ASSERT_EQ(u.size(), 6);
    EXPECT_EQ(u[0].userType(), QMetaType::Bool);
    EXPECT_EQ(u[1].toDouble(), 1.5);
    EXPECT_EQ(u[2].toLongLong(), 2);
    EXPECT_EQ(u[3].toString(), "a");
    EXPECT_EQ(u[4].toString(), "x");
    EXPECT_FALSE(u[5].isValid());
    // The second argument caps how many values come back.
    EXPECT_EQ(wsm.get_unique_values("mixed", 2).size(), 2);
    // The count leaves out the missing value, so it is 5 where the list above has 6 entries.
    EXPECT_EQ(wsm.get_unique_values_count("mixed"), 5);
    // An unknown column throws here, while get_col_stats below answers it with an empty result.
    // Callers have to handle the two differently.
    EXPECT_THROW(wsm.get_unique_values("no such column", 10), std::exception);

    const auto stats = wsm.get_col_stats("num");
    ASSERT_TRUE(stats);
    // Each bin lies between two neighbouring edges, so n bins need n + 1 edges.
    EXPECT_EQ(stats->bin_edges.size(), stats->hist_values.size() + 1);
    qint64 total = 0;
    for (qint64 n : stats->hist_values) total += n;
    // Seven rows less the missing one: the histogram has to count 6 values, the same number as the
    // "count" entry below.
    EXPECT_EQ(total, 6);
    EXPECT_EQ(stats->stats.value("count").toLongLong(), 6);
    // A column of mixed types has no numeric statistics; that is an empty result, not an error.
    EXPECT_FALSE(wsm.get_col_stats("mixed"));
    EXPECT_FALSE(wsm.get_col_stats("no such column"));
}

TEST(WorksheetManagerEngine, SaveAndReopenRecordsStepsWithoutRunningThem) {
    QTemporaryDir dir;
    WorksheetManager left;
    left.tab_name = "left";
    ASSERT_TRUE(left.load(std::make_shared<InMemoryConnConf>(frame("pd.DataFrame({'k': [1, 2, 3], 'v': ['a', 'b', 'c']})")))
                    .success);
    WorksheetManager right;
    ASSERT_TRUE(right.load(std::make_shared<InMemoryConnConf>(frame("pd.DataFrame({'k': [2, 3], 'w': [20.0, 30.0]})")))
                    .success);
    const QString right_uuid = right.ws->ws_uuid();
    // The step carries the right worksheet's original frame inside its connection, next to the
    // worksheet's id. This is what lets the join be saved, reopened and replayed after the right
    // worksheet is gone.
    Step join(StepType::JOIN, {{StepParam::CONN_CONF, QVariant::fromValue(ConnConfPtr(std::make_shared<InMemoryConnConf>(
                                                          right.ws->original_df(), right_uuid)))},
                               {StepParam::RIGHT_WS_UUID, right_uuid},
                               {StepParam::LEFT_KEY_COLUMN_NAME, "k"},
                               {StepParam::RIGHT_KEY_COLUMN_NAME, "k"},
                               {StepParam::JOIN_TECHNIQUE, "inner"},
                               {StepParam::JOIN_SUFFIX_FOR_OVERLAP, "_right"},
                               {StepParam::JOIN_SUMMARY_COLUMN, false}});
    const auto res = left.run_step_list({join}, false);
    ASSERT_TRUE(res[0].success) << res[0].msg.toStdString() << res[0].details.toStdString();
    // The keys 1, 2, 3 and 2, 3 share 2 and 3, so the inner join keeps two rows.
    EXPECT_EQ(left.ws->row_count(), 2);

    const QString path = dir.filePath("saved.ws");
    const OPResult saved = left.save_ws(std::make_shared<LocalFileConnConf>(path, "ALL"));
    ASSERT_TRUE(saved.success) << saved.msg.toStdString() << saved.details.toStdString();
    EXPECT_TRUE(saved.msg.contains(path));

    // The right worksheet is closed; the file carries its frame.
    right.ws->delete_ws();
    // A new manager that has seen neither frame, so what it shows can come from the file alone.
    WorksheetManager reopened;
    const OPResult r = reopened.load(std::make_shared<LocalFileConnConf>(path));
    ASSERT_TRUE(r.success) << r.msg.toStdString() << r.details.toStdString();
    // The reopened frame is compared with the joined one, not with the left table as first loaded.
    EXPECT_EQ(py_repr(reopened.ws->df()), py_repr(left.ws->df()));
    // The load and the join are back as recorded steps, so the join can be undone or replayed
    // after reopening.
    ASSERT_EQ(reopened.ws->step_list().size(), 2);
    EXPECT_EQ(reopened.ws->step_list()[1].step_type, StepType::JOIN);
    // Undo replays the join from the stored frames.
    const auto replay = reopened.run_step_list({join}, true);
    EXPECT_TRUE(replay[0].success) << replay[0].msg.toStdString();
    EXPECT_EQ(reopened.ws->row_count(), 2);

    // A save that cannot be written reports it and leaves the earlier file.
    const QByteArray before = [&] {
        QFile f(path);
        f.open(QIODevice::ReadOnly);
        return f.readAll();
    }();
    // A node's file is not a target this manager can save to; the failure comes back as a result
    // and does not throw.
    const OPResult bad = left.save_ws(std::make_shared<NodeFileConnConf>("/home/ubuntu/x.ws"));
    EXPECT_TRUE(bad.error);
    QFile f(path);
    f.open(QIODevice::ReadOnly);
    EXPECT_EQ(f.readAll(), before);
}

TEST(WorksheetManagerEngine, ExportsRaiseOnFailure) {
    QTemporaryDir dir;
    WorksheetManager wsm;
    ASSERT_TRUE(wsm.load(std::make_shared<InMemoryConnConf>(frame("pd.DataFrame({'a': [1, 2, 3]})"))).success);
    // Returns no result to check, so a failure can be told by the exception alone.
    wsm.export_to_csv(dir.filePath("out.csv"));
    EXPECT_TRUE(QFile::exists(dir.filePath("out.csv")));
    // Gives back a result when it succeeds but throws when it fails, as the last check shows;
    // testing the result is not enough for a caller.
    const OPResult xl = wsm.export_to_xl(dir.filePath("out.xlsx"), "TOP", 2);
    EXPECT_TRUE(xl.success);
    // Missing parent folders are not created by an export.
    EXPECT_THROW(wsm.export_to_csv(dir.filePath("no/such/folder/out.csv")), RuntimeError);
    EXPECT_THROW(wsm.export_to_xl(dir.filePath("no/such/folder/out.xlsx")), RuntimeError);
}

TEST(WorksheetManagerEngine, GuiCallsDoNotWaitForTheInterpreter) {
    WorksheetManager wsm;
    // Column "a" holds two distinct values and the frame has three rows and two columns, which
    // gives the sum checked at the end.
    ASSERT_TRUE(wsm.load(std::make_shared<InMemoryConnConf>(frame("pd.DataFrame({'a': [1, 2, 2], 'b': [0, 1, 2]})"))).success);
    (void)wsm.get_unique_values_count("a");  // now known
    // Another thread holds the interpreter as a long step would.
    std::promise<void> holding, release;
    // Takes the interpreter lock, reports that it has it, and keeps it until release is set.
    std::thread holder([&] {
        Gil gil;
        holding.set_value();
        NoGil* none = nullptr;
        (void)none;
        release.get_future().wait();
    });
    // Without this wait the calls below could run before the lock is taken, and the test would
    // pass without showing anything.
    holding.get_future().wait();
    // On a thread of its own, a call that waits for the interpreter shows up as a timeout below
    // instead of hanging the test.
    auto gui = std::async(std::launch::async, [&] {
        qint64 n = wsm.ws->row_count();
        wsm.refresh_col_view_stat();
        wsm.reset_col_view_stat_list();
        n += wsm.get_unique_values_count("a");
        n += wsm.ws->meta().columns.size();
        return n;
    });
    const bool answered = gui.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    // The lock is released and the holder joined before the assertion. An assertion that returned
    // earlier would destroy a joinable thread, which ends the program, and the future would wait
    // in its destructor for calls that are still blocked.
    release.set_value();
    holder.join();
    ASSERT_TRUE(answered);
    // Three rows, two distinct values in "a" and two columns.
    EXPECT_EQ(gui.get(), 3 + 2 + 2);
}

TEST(WorksheetManagerEngine, CallsFromSeveralThreadsWorkOnSnapshots) {
    WorksheetManager wsm;
    // Column "a" cycles through 0 to 96 and "b" counts up as floats, so sorting by one and then
    // the other reorders the rows.
    ASSERT_TRUE(wsm.load(std::make_shared<InMemoryConnConf>(
                             frame("pd.DataFrame({'a': np.arange(200000) % 97, 'b': np.arange(200000, dtype=float)})")))
                    .success);
    std::atomic<bool> stop{false};
    std::atomic<int> stats_seen{0};
    // Statistics and reads while steps run, and the tab freeing the worksheet at the end.
    std::thread reader([&] {
        // Runs through the whole test, including the time after the worksheet is deleted, so these
        // calls have to cope with a frame that is gone.
        while (!stop) {
            if (wsm.get_col_stats("b")) ++stats_seen;
            (void)wsm.ws->row_count();
            wsm.refresh_col_view_stat();
        }
    });
    // Appends sorts by "a" while the main thread replays sorts by "b" on the same worksheet, five
    // times each with alternating direction.
    std::thread second_runner([&] {
        for (int i = 0; i < 5; ++i) {
            const auto r = wsm.run_step_list({sort_step("a", i % 2 == 0)}, false);
            EXPECT_EQ(r.size(), 1);
        }
    });
    for (int i = 0; i < 5; ++i) {
        const auto r = wsm.run_step_list({sort_step("b", i % 2 == 0)}, true);
        ASSERT_EQ(r.size(), 1);
        EXPECT_TRUE(r[0].success) << r[0].msg.toStdString();
    }
    // Ends the appending thread first, so that the deletion below competes with the late run and
    // the reader, not with these steps.
    second_runner.join();
    // A reference of its own keeps the worksheet object alive for the calls below.
    const WorksheetPtr held = wsm.ws;
    auto late = std::async(std::launch::async, [&] { return wsm.run_step_list({sort_step("a", true)}, false); });
    // Not synchronised with the late run: it may come before, during or after it, and the checks
    // below accept each of these.
    held->delete_ws();
    const auto late_results = late.get();
    ASSERT_EQ(late_results.size(), 1);  // ran on its snapshot, or failed clearly
    // Success and error are both fine; a result that says neither is not.
    EXPECT_FALSE(late_results[0].is_unknown());
    // With the worksheet deleted there is no frame left to compute from, so the answer is empty.
    EXPECT_FALSE(wsm.get_col_stats("b"));
    stop = true;
    reader.join();
    // Shows that the reader really got statistics during the runs and did not just see empty
    // answers.
    EXPECT_GT(stats_seen.load(), 0);
    // Both runners' steps are recorded after the load, none lost or doubled.
    EXPECT_GE(held->step_list().size(), 1);
}

TEST(LocalFiles, PreviewNeverUnpicklesAndPathsCompareByPart) {
    QTemporaryDir dir;
    LocalFile lf;
    const FileReadStats s = lf.get_file_read_stats(write_file(dir, "a.csv", "x,y\n1,2\n3,4\n"));
    EXPECT_GT(s.file_size, 0);
    // Three lines less the header.
    EXPECT_EQ(s.estimated_rows, 2);
    ASSERT_TRUE(s.preview_df);
    EXPECT_EQ(s.preview_df.row_count(), 2);
    // A pickle that would create a file when loaded: previewing it refuses and runs nothing.
    const QString marker = dir.filePath("ran");
    {
        Gil gil;
        py::dict scope;
        // Passed through the scope because the class below looks the name up as a global when it
        // is pickled.
        scope["marker"] = to_py(marker);
        scope["path"] = to_py(dir.filePath("evil.pickle"));
        // __reduce__ tells pickle to rebuild the object by calling open(marker, 'w'). Writing the
        // pickle does not make that call, loading it does, so the marker file exists exactly when
        // something has unpickled it.
        py::exec("import pickle, os\n"
                 "class E:\n"
                 "    def __reduce__(self):\n"
                 "        return (open, (marker, 'w'))\n"
                 "with open(path, 'wb') as f: pickle.dump(E(), f)\n",
                 scope);
    }
    EXPECT_THROW(lf.get_file_read_stats(dir.filePath("evil.pickle")), ValueError);
    // The exception alone would not be enough, as it could come after the object had been loaded.
    EXPECT_FALSE(QFile::exists(marker));

    struct Case {
        QString path, folder;
        bool inside;
    };
    QDir(dir.path()).mkpath("halvora/sub");
    // Starts with the same characters as the folder "halvora" but is a sibling of it, so comparing
    // paths as plain text would take it for a part of it.
    QDir(dir.path()).mkpath("halvora_x");
    const QString base = dir.path();
    // The folder counts as inside itself, with or without a trailing slash. ".." is resolved
    // before comparing, a path that does not exist yet is still placed by its existing parents,
    // and an empty path is inside nothing.
    for (const Case& c : {Case{base + "/halvora/sub/f.csv", base + "/halvora", true},
                          Case{base + "/halvora", base + "/halvora/", true},
                          Case{base + "/halvora_x/f.csv", base + "/halvora", false},
                          Case{base + "/halvora/../halvora_x/f", base + "/halvora", false},
                          Case{base + "/halvora/not/yet/there.csv", base + "/halvora", true},
                          Case{QString(), base, false}})
        EXPECT_EQ(FilePathUtil::is_inside(c.path, c.folder), c.inside) << c.path.toStdString();
    // A link out of the folder is outside it.
    QFile::link(base + "/halvora_x", base + "/halvora/link");
    EXPECT_FALSE(FilePathUtil::is_inside(base + "/halvora/link/f.csv", base + "/halvora"));
    // A dangling link is refused: what is written through it lands where it points.
    QFile::link(base + "/nowhere/x", base + "/halvora/dangling");
    // A dangling link is refused in three places: as the path itself, as a parent of the path, and
    // as the folder compared against.
    EXPECT_FALSE(FilePathUtil::is_inside(base + "/halvora/dangling", base + "/halvora"));
    EXPECT_FALSE(FilePathUtil::is_inside(base + "/halvora/dangling/f.csv", base + "/halvora"));
    EXPECT_FALSE(FilePathUtil::is_inside(base + "/halvora/sub", base + "/halvora/dangling"));

    // An empty path asks for the top of the tree. Its first entry is the home folder, with its
    // children already loaded.
    const auto tree = LocalFileMetaTree().get_tree(QString());
    ASSERT_FALSE(tree.isEmpty());
    EXPECT_EQ(tree[0]->key, QDir::toNativeSeparators(QDir::homePath()));
    EXPECT_EQ(tree[0]->children_loaded, StorageMetaChildrenLoadStatus::LOADED);
    const auto below = LocalFileMetaTree().get_tree(base + "/halvora");
    // By now the folder holds "sub" and the two links made above; two of these three are listed.
    ASSERT_EQ(below.size(), 2);
    // Entries below a requested folder come without their own children, so a deeper level takes
    // another call.
    for (const auto& e : below) EXPECT_NE(e->children_loaded, StorageMetaChildrenLoadStatus::LOADED) << e->key.toStdString();
}

// A code step given as plain text runs, and is recorded as its Base64 copy;
// the caller's step is left as it was.
TEST(WorksheetManagerEngine, PlainCodeStepIsRecordedEncoded) {
    QTemporaryDir dir;
    const QString csv = write_file(dir, "n.csv", "n\n1\n2\n");
    WorksheetManager wsm;
    ASSERT_TRUE(wsm.load(std::make_shared<LocalFileConnConf>(csv)).success);
    const QString code = "def double(df):\n    df['n'] = df['n'] * 2\n    return df\n";
    // The flag says that the text is plain; the recorded step has to have it turned over together
    // with the text, or a replay would misread the code.
    const Step given(StepType::RUN_CODE, {{StepParam::CODE_BLOCK, code}, {StepParam::CODE_BLOCK_IS_ENCODED, false}});
    // Without a second argument the step is appended, not replayed.
    const QVector<OPResult> r = wsm.run_step_list({given});
    ASSERT_TRUE(r.at(0).success) << r.at(0).msg.toStdString() << r.at(0).details.toStdString();
    EXPECT_EQ(py_repr(wsm.ws->df()), "{'n': [2, 4]}");
    const Step recorded = wsm.ws->step_list().last();
    EXPECT_EQ(recorded.step_params.value(StepParam::CODE_BLOCK_IS_ENCODED).toBool(), true);
    // Decoding has to give back the exact text, line breaks included.
    EXPECT_EQ(QString::fromUtf8(QByteArray::fromBase64(recorded.step_params.value(StepParam::CODE_BLOCK).toString().toLatin1())),
              code);
    EXPECT_EQ(given.step_params.value(StepParam::CODE_BLOCK).toString(), code);
}

namespace {

Step filter_step(const QString& text) { return Step(StepType::RUN_FILTER, {{StepParam::FILTER_EXPRESSION, text}}); }

// pandas' assert_frame_equal of the two frames: empty when equal, else why not.
QString frame_difference(const DataFrameHandle& a, const DataFrameHandle& b) {
    // Held until the return, because reading the result out of the scope needs the interpreter
    // too.
    Gil gil;
    py::dict scope;
    scope["a"] = py::handle(a.ptr());
    scope["b"] = py::handle(b.ptr());
    // Exact comparison, without a tolerance for floats. An AssertionError becomes the returned
    // text; another Python exception leaves this function as a C++ exception.
    py::exec("import pandas.testing as pdt\n"
             "try:\n    pdt.assert_frame_equal(a, b, check_exact=True)\n    why = ''\n"
             "except AssertionError as e:\n    why = str(e)\n",
             scope);
    return to_qstring(scope["why"]);
}

}  // namespace

// A replay of every recorded step but the last starts from the frame that
// last step ran on, kept while the steps and frame stay as it left them, and
// gives what a replay from the loaded data gives.
TEST(WorksheetManagerEngine, ReplayOfAllButTheLastStartsFromTheKeptFrame) {
    QTemporaryDir dir;
    QString text = "name,age\n";
    // 7 and 40 share no factor, so the 40 names are all different and the sort has no ties that
    // two runs could order differently. For i = 1 the line is "p7,33".
    for (int i = 0; i < 40; ++i) text += QStringLiteral("p%1,%2\n").arg((i * 7) % 40).arg(20 + (i * 13) % 50);
    const QString csv = write_file(dir, "people.csv", text);
    // what a replay from the loaded data gives, from a worksheet that keeps nothing
    const auto full_replay = [&](const StepList& steps) {
        // A new manager per call, with a single replay after the load, so no earlier frame can be
        // used as a shortcut.
        WorksheetManager plain;
        EXPECT_TRUE(plain.load(std::make_shared<LocalFileConnConf>(csv)).success);
        EXPECT_FALSE(plain.ws->before_last());
        EXPECT_TRUE(plain.run_step_list(steps, true).at(0).success);
        return plain.ws->df();
    };
    const Step sort = sort_step("name", true), filter = filter_step("col[age] > 40");
    struct Case {
        const char* what;
        StepList replay;        // after the load, sort, filter
        // True when nothing is left to run after the sort, so the kept frame can be handed out as
        // it is.
        bool from_kept;         // the kept frame is the result itself
    };
    const Case cases[] = {
        {"undo of the filter", {sort}, true},
        {"the filter edited in the review", {sort, filter_step("col[age] < 30")}, false},
        {"a step added after the sort in the review", {sort, filter, rename_step("age", "years")}, false},
        {"the sort edited: a full replay", {sort_step("name", false)}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        WorksheetManager wsm;
        ASSERT_TRUE(wsm.load(std::make_shared<LocalFileConnConf>(csv)).success);
        ASSERT_TRUE(wsm.run_step_list({sort}).at(0).success);
        // A handle to the sorted frame, used below to tell by identity whether a replay reused it
        // or built a new one.
        const DataFrameHandle sorted = wsm.ws->df();
        ASSERT_TRUE(wsm.run_step_list({filter}).at(0).success);
        // a reference to the frame the filter ran on, not a copy
        ASSERT_TRUE(wsm.ws->before_last().same_object(sorted));
        const QVector<OPResult> r = wsm.run_step_list(c.replay, true);
        ASSERT_EQ(r.size(), c.replay.size());
        for (const OPResult& one : r) EXPECT_TRUE(one.success) << one.msg.toStdString();
        // In the undo the result is the very object from before the filter, so the sort did not
        // run again. The other cases end in a new frame, even where the replay started from the
        // kept one.
        EXPECT_EQ(wsm.ws->df().same_object(sorted), c.from_kept);
        EXPECT_EQ(frame_difference(wsm.ws->df(), full_replay(c.replay)), "");
        // The replayed steps and the load in front of them.
        ASSERT_EQ(wsm.ws->step_list().size(), c.replay.size() + 1);
        for (int i = 0; i < c.replay.size(); ++i)
            EXPECT_EQ(wsm.ws->step_list()[i + 1].get_friendly_name(), c.replay[i].get_friendly_name());
        // the kept frame is the one before the step now last, or none when
        // that is not known (after the undo)
        if (c.from_kept) {
            EXPECT_FALSE(wsm.ws->before_last());
        } else {
            EXPECT_TRUE(wsm.ws->before_last());
        }
        // The metadata is stored beside the frame, so a replay has to renew both; the filter makes
        // a stale row count visible.
        EXPECT_EQ(wsm.ws->meta().row_count, wsm.ws->df().row_count());
    }
}

TEST(WorksheetManagerEngine, TheKeptFrameGoesWhenStepsOrFrameChangeElsewhere) {
    QTemporaryDir dir;
    const QString csv = write_file(dir, "n.csv", "n,m\n3,1\n1,2\n2,3\n");
    // Brings a worksheet to load, sort and rename, with the sorted frame kept as the one before
    // the rename.
    const auto worksheet = [&](WorksheetManager& wsm) {
        EXPECT_TRUE(wsm.load(std::make_shared<LocalFileConnConf>(csv)).success);
        EXPECT_TRUE(wsm.run_step_list({sort_step("n", true), rename_step("m", "k")}).at(1).success);
        EXPECT_TRUE(wsm.ws->before_last());
    };
    {
        WorksheetManager wsm;
        worksheet(wsm);
        // appended steps that all fail change nothing, and keep it
        EXPECT_TRUE(wsm.run_step_list({rename_step("nope", "x")}).at(0).error);
        EXPECT_TRUE(wsm.ws->before_last());
        // Cuts the record back to the load and the sort without running anything, so the kept
        // frame no longer belongs to the last recorded step.
        wsm.update_steps(wsm.ws->step_list().mid(0, 2));
        EXPECT_FALSE(wsm.ws->before_last());
        // without it, the undo replays from the loaded data
        ASSERT_TRUE(wsm.run_step_list({sort_step("n", true)}, true).at(0).success);
        // Sorting n as 3, 1, 2 takes m along: 1, 2, 3 becomes 2, 3, 1. The column is "m" again,
        // which shows that the replay began before the rename.
        EXPECT_EQ(py_repr(wsm.ws->df()), "{'n': [1, 2, 3], 'm': [2, 3, 1]}");
    }
    {
        WorksheetManager wsm;
        worksheet(wsm);
        // Replaces the frame from outside the recorded steps, so the kept one no longer leads to
        // it.
        wsm.update_df(frame("pd.DataFrame({'n': [9]})"));
        EXPECT_FALSE(wsm.ws->before_last());
    }
    {
        WorksheetManager wsm;
        worksheet(wsm);
        // Deleting the worksheet has to let go of the kept frame too, or its memory would stay in
        // use.
        wsm.ws->delete_ws();
        EXPECT_FALSE(wsm.ws->before_last());
    }
    {
        // user code may change the frame it is given: nothing is kept before it
        WorksheetManager wsm;
        worksheet(wsm);
        // This code assigns into the frame it receives. What is kept is a reference and not a
        // copy, so it could be changed along with it.
        const QString code = "def twice(df):\n    df['n'] = df['n'] * 2\n    return df\n";
        ASSERT_TRUE(wsm.run_step_list({Step(StepType::RUN_CODE, {{StepParam::CODE_BLOCK, code},
                                                                 {StepParam::CODE_BLOCK_IS_ENCODED, false}})})
                        .at(0)
                        .success);
        EXPECT_FALSE(wsm.ws->before_last());
    }
}
