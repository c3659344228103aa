// Code export: the dialog's choices, the job on a node launched on this
// machine, the exported library checked against the worksheet's frame, and
// the service pages it asks for.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QDir>
#include <QLineEdit>
#include <functional>
#include <memory>

#include "event_hub/event_hub.h"
#include "frame_fixture.h"
#include "halvoracore/sources/api_base.h"
#include "halvoracore/base/cloud_def.h"
#include "halvoracore/pybridge/py.h"
#include "halvoracore/worksheet/wsm.h"
#include "html_view/ext_svc_tab.h"
#include "node_sheet_fixture.h"
#include "prep_forms/code_export_dialog.h"
#include "sheet_fixture.h"
#include "sheet_jobs/load_step_jobs.h"
#include "sheet_jobs/node_jobs.h"
#include "sheet_view/sheet_view.h"
#include "sheet_view/sheet_view_prep_steps.h"
#include "test_support.h"
#include "ui_codeexportdialog.h"

using namespace halvoracore;

namespace {

// The fields stand in the order in which the hub passes its arguments, since PageRecorder fills
// the struct by position. Four of them are QStrings, so a changed order would still compile and
// swap values silently.
struct PageRequest {
    QString svc;
    QString url;
    CloudNodePtr node;
    QString tab_name;
    QString tool_tip;
};

// Records every service page asked for through the hub.
struct PageRecorder {
    // The lambda appends through this, so a recorder has to stay at one address while it is
    // connected. The QObject member already rules out copying it.
    explicit PageRecorder(RuntimeContext* ctx) {
        ctx->signals->connect_to_on_open_ext_svc_web_page(
            [this](const QString& svc, const QString& url, const CloudNodePtr& node, const QString& name,
                   const QString& tip) { pages.push_back({svc, url, node, name, tip}); },
            &receiver);
    }
    QObject receiver;
    std::vector<PageRequest> pages;
};

// Pointers to members of the generated form class let a test write its choice down before any
// dialog exists. answer_dialog() resolves them against the live dialog.
struct Choice {
    std::vector<QCheckBox* Ui_CodeExportDialog::*> ticked;
    QString prefix;
    QString dag_id;
};

using U = Ui_CodeExportDialog;

// Answers the next code-export dialog with the choice, then OK. The boxes
// are clicked as a user would, so the dialog's own rules apply (Airflow
// ticks the library box too).
template <class Fixture>
void answer_dialog(Fixture& f, const Choice& choice) {
    // This only registers the answer, so it has to be called before on_export_code() opens the
    // dialog. The choice is captured by value because the handler runs later, when a temporary
    // passed by the caller may be gone.
    f.template on_next_dialog<CodeExportDialog>([choice](CodeExportDialog* d) {
        // Untick every box first, so the outcome does not depend on what the dialog starts with. A
        // click toggles, hence the check that the box is on.
        for (auto box : {&U::pandasCheckBox, &U::daskCheckBox, &U::rapidsCheckBox, &U::rapidsMultiCheckBox,
                         &U::sparkCheckBox, &U::jupyterCheckBox, &U::pythonLibCheckBox, &U::airflowCheckBox}) {
            QCheckBox* b = d->ui.get()->*box;
            if (b->isChecked()) b->click();
        }
        // These clicks toggle too, so they count on the boxes being off by now. Listing the
        // library box after the Airflow box would click one that Airflow has already ticked, which
        // is why the choices with Airflow leave the library out.
        for (auto box : choice.ticked) (d->ui.get()->*box)->click();
        d->ui->filePrefixLineEdit->setText(choice.prefix);
        d->ui->airflow_dag_id_line_edit->setText(choice.dag_id);
        d->accept();
        // a refused OK leaves the dialog open; the user gives up
        if (d->isVisible()) d->reject();
    });
}

// ---- without a node: the dialog's checks and the tab's handling of results ----

class CodeOps : public SheetTest {
public:
    using SheetTest::on_next_dialog;
};

// Each row answers one dialog and must end with one message box, no export thread and a tab that
// is still ready. The last row passes the dialog's checks and is stopped by the missing node
// instead.
TEST_F(CodeOps, RefusedChoicesStartNoJob) {
    open_csv();
    PageRecorder rec(ctx.get());
    int new_node_requests = 0;
    QObject receiver;
    ctx->signals->connect_to_on_create_new_node([&] { ++new_node_requests; }, &receiver);
    // A missing template and a missing platform give the same text, so the first two cases share
    // it.
    const QString pick = "Please select at least one data platform and one code template to generate code.";
    // The two kinds of refusal differ in more than their text: a missing choice has the title
    // "Error" and no user_error flag, while a bad prefix or DAG id has an empty title and sets the
    // flag.
    struct Case {
        const char* name;
        Choice choice;
        QString msg;
        QString title;
        bool user_error;
    } cases[] = {
        {"no template", {{&U::pandasCheckBox}, "s", ""}, pick, "Error", false},
        {"no platform", {{&U::jupyterCheckBox}, "s", ""}, pick, "Error", false},
        {"separator in prefix", {{&U::daskCheckBox, &U::jupyterCheckBox}, "../x", ""},
         "The file prefix must not contain \"/\" or \"\\\": ../x", "", true},
        // the dialog refuses what the node would, before anything is sent
        {"blank in the DAG id", {{&U::pandasCheckBox, &U::airflowCheckBox}, "s", "sales & co"},
         "The DAG id may hold only letters, digits, \"_\", \".\" and \"-\"; it holds blank, '&'.", "", true},
        {"empty DAG id", {{&U::pandasCheckBox, &U::airflowCheckBox}, "s", ""},
         "Please enter a DAG id for the Airflow job.", "", true},
        // Valid choices on a worksheet without a worker: the question, whose
        // default Yes asks for a new node.
        {"no worker", {{&U::sparkCheckBox, &U::pythonLibCheckBox}, "*", ""},
         "For this operation you need a ready cloud node.\nWould you like to launch new node?",
         "Need a ready cloud node", false},
    };
    for (const Case& c : cases) {
        // Clearing per case lets the count of one below speak for this case alone.
        boxes->clear();
        answer_dialog(*this, c.choice);
        sheet->on_export_code();
        // This has to be an ASSERT, because front() on an empty array is not allowed.
        ASSERT_EQ(boxes->boxes().size(), 1) << c.name;
        const QJsonObject box = boxes->boxes().front();
        EXPECT_EQ(box.value("msg").toString(), c.msg) << c.name;
        EXPECT_EQ(box.value("title").toString(), c.title) << c.name;
        EXPECT_EQ(box.value("user_error").toBool(), c.user_error) << c.name;
        EXPECT_FALSE(sheet->export_code_thread) << c.name;
        EXPECT_EQ(sheet->state, TabState::READY) << c.name;
    }
    // The counter runs over all six cases and is not reset. One request in total means that the
    // "no worker" case asked for a node and the five refusals did not.
    EXPECT_EQ(new_node_requests, 1);
    EXPECT_TRUE(rec.pages.empty());

    // A cancelled dialog does nothing at all.
    boxes->clear();
    // The recorder is emptied above, so an empty list below shows that cancelling raised neither
    // an error nor the question about a node.
    on_next_dialog<CodeExportDialog>([](CodeExportDialog* d) { d->reject(); });
    sheet->on_export_code();
    EXPECT_TRUE(boxes->boxes().isEmpty());
}

// The jobs here are never started. Their result fields are filled by hand and the finish handler
// is called directly, so only the choice of pages is tested, with no node at work.
TEST_F(CodeOps, FinishedJobOpensTheFirstNotebookElseTheFirstLibrary) {
    open_csv();
    auto node = std::make_shared<LocalTestCloudNode>();
    node->name = "Box";
    sheet->wsm->node = node;
    PageRecorder rec(ctx.get());
    // The {port} part is compared as literal text: the request carries the placeholder, not a
    // number.
    const QString base = "http://127.0.0.1:{port}/doc/tree/";
    // With a.py, b.ipynb and c.ipynb only b.ipynb opens, although a.py comes first:
    // "/home/ubuntu/" is cut and "code/b.ipynb" is added to the base. "A.PY" opens nothing, as the
    // ending is matched by case. A DAG id puts the Airflow page before the file's page, and "d 1"
    // becomes "d%201". An absent list and an empty one are separate cases.
    struct Case {
        std::optional<QStringList> files;
        std::optional<QString> dag_id;
        QStringList urls;
        bool success = true;
    } cases[] = {
        {QStringList{"/home/ubuntu/code/a.py", "/home/ubuntu/code/b.ipynb", "/home/ubuntu/code/c.ipynb"}, std::nullopt,
         {base + "code/b.ipynb"}},
        {QStringList{"/home/ubuntu/code/A.PY"}, std::nullopt, {}},
        {QStringList{"/home/ubuntu/code/x.py", "/home/ubuntu/code/y.py"}, QString("d-1"),
         {"http://127.0.0.1:{port}/graph?dag_id=d-1", base + "code/x.py"}},
        {QStringList{}, QString("d 1"), {"http://127.0.0.1:{port}/graph?dag_id=d%201"}},
        // a failed export has no page to show, whatever it was given
        {QStringList{"/home/ubuntu/code/x.py"}, QString("d"), {}, false},
        {std::nullopt, std::nullopt, {}},
        // The debug node's files lie under this user's home: only a leading one is cut.
        {QStringList{QDir::homePath() + "/my nb#1.ipynb"}, std::nullopt, {base + "/my%20nb%231.ipynb"}},
    };
    for (const Case& c : cases) {
        rec.pages.clear();
        boxes->clear();
        // The test owns the job and hands the sheet a plain pointer for the length of the call.
        auto job = std::make_unique<ExportCodeThread>(win.get(), ctx.get(), sheet->wsm, QList<HLVEng>{HLVEng::PANDAS},
                                                      QStringList{"JUPYTER"}, "Sales", "Sales", c.dag_id);
        job->result_file_list = c.files;
        job->op_result = c.success ? OPResult::make_success("Exported code saved in node: \n")
                                   : OPResult::make_error("The node is gone");
        job->success_msg = "Code export completed";
        job->error_msg = "Could not export code";
        // Make the tab busy first. Otherwise the READY check below would pass even if the handler
        // never released the tab.
        sheet->_set_ready(false);
        sheet->_on_export_code_finished(job.get());
        EXPECT_EQ(sheet->state, TabState::READY);
        // Success and failure both show exactly one box, including the cases that open no page.
        ASSERT_EQ(boxes->boxes().size(), 1);
        QStringList urls;
        for (const PageRequest& p : rec.pages) {
            urls << p.url;
            EXPECT_EQ(p.node, node);
        }
        // Comparing whole lists checks the order and the number of pages as well as their
        // addresses. For the home folder case the cut leaves a leading slash, so the address holds
        // "tree//my%20nb%231.ipynb"; a raw "#" would begin a URL fragment.
        EXPECT_EQ(urls, c.urls) << (c.files ? c.files->join(",").toStdString() : "none");
    }
    // Without a node no page is asked for.
    rec.pages.clear();
    // Both openers are called directly, past the finish handler, so each has to cope with a
    // missing node by itself.
    sheet->wsm->node = nullptr;
    sheet->_open_airflow("d");
    sheet->_on_open_node_file_with_notebook("/home/ubuntu/code/a.ipynb");
    EXPECT_TRUE(rec.pages.empty());
}

// ---- on a node launched on this machine ----

class CodeExportOnNode : public NodeSheetTest {
public:
    // It has the same name and shape as the one CodeOps exposes, so the answer_dialog() template
    // works with either fixture.
    template <class D>
    void on_next_dialog(std::function<void(D*)> fn) {
        on_next_modal<D>(win.get(), std::move(fn));
    }

protected:
    // A static SetUpTestSuite hides the one of the base class, so that one is called explicitly.
    // QtWebEngine reads the variable when it starts, so it is set before a test opens the first
    // service tab.
    static void SetUpTestSuite() {
        NodeSheetTest::SetUpTestSuite();
        qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
    }
    // A failed ASSERT leaves only the function it stands in. The checks after each helper keep the
    // set-up from going on with a node or a sheet that is not there.
    void SetUp() override {
        NodeSheetTest::SetUp();
        if (HasFatalFailure()) return;
        // Row 2 has no price and row 3 no qty, so the step for missing values has a gap to fill in
        // the price column.
        open_sales("id,city,price,qty\n1,London,12.5,3\n2,Paris,,5\n3,London,7.25,\n4,Rome,3.0,8\n5,Paris,9.5,1\n");
        if (HasFatalFailure()) return;
        recorder = std::make_unique<PageRecorder>(ctx.get());
    }
    // The service tabs and the recorder were built on ctx, so they go before the base class takes
    // its own set-up down.
    void TearDown() override {
        pages.clear();
        recorder.reset();
        NodeSheetTest::TearDown();
    }
    // A thread pointer that is still null counts as done, as not every run starts all of these
    // jobs.
    bool idle() {
        auto done = [](QThread* t) { return !t || !t->isRunning(); };
        // A node batch that has ended may still hold steps its finish handler
        // has yet to send: the node has not seen them.
        auto node_sent_all = [&] {
            // A running job answers at once, without touching its mutex. The lock is taken only to
            // read the leftover steps and the reset flag together.
            StepOnNodeThread* job = sheet->step_node_thread;
            if (!job) return true;
            if (job->isRunning()) return false;
            QMutexLocker lock(&job->step_mutex);
            return job->step_list.isEmpty() && !job->reset_steps;
        };
        // Ended threads are not enough: the tab must also be READY and have no run waiting, or a
        // queued step could start right after this returned true.
        return done(sheet->step_thread) && node_sent_all() && done(sheet->export_code_thread) &&
               done(sheet->get_ws_state_thread) && done(sheet->get_df_thread) && sheet->state == TabState::READY &&
               sheet->queued_run_count() == 0;
    }
    // Gives up after two minutes and returns false, so callers have to assert on the result.
    bool settle() { return halvora_test::wait_until([&] { return idle(); }, 120000); }
    // Exports with the choice and opens each page asked for in a service tab.
    void export_code(const Choice& choice) {
        // Messages and pages of earlier work are dropped, so what is found afterwards belongs to
        // this export.
        boxes->clear();
        recorder->pages.clear();
        answer_dialog(*this, choice);
        sheet->on_export_code();
        // The job and the busy state are checked before settle(), which lets the finish handler
        // run and make the tab ready again. A failure here leaves only this helper, so the caller
        // checks the job again.
        ASSERT_TRUE(sheet->export_code_thread);
        EXPECT_EQ(sheet->state, TabState::PROCESSING);
        ASSERT_TRUE(settle());
        // Tab ids start at 10 and follow the number of open pages: the first page gets 10, the
        // second 11. The size is read before the new tab is added.
        for (const PageRequest& p : recorder->pages) {
            pages.emplace_back(Tab::create<ExtSvcTab>(p.svc, p.url, p.node, 10 + int(pages.size()), p.tab_name,
                                                      ctx.get(), p.tool_tip));
            EXPECT_TRUE(pages.back()->open());
        }
    }
    // Swaps the leading "/home/ubuntu" for the folder that plays the node's home:
    // "/home/ubuntu/data/sales.csv" becomes home() + "/data/sales.csv". The prefix is cut by
    // length and not checked, so only paths below it may be passed.
    QString local_path(const QString& node_path) const { return home() + node_path.mid(QString("/home/ubuntu").size()); }

    std::unique_ptr<PageRecorder> recorder;
    std::vector<std::unique_ptr<ExtSvcTab>> pages;
};

TEST_F(CodeExportOnNode, ExportedLibraryGivesTheWorksheetsFrame) {
    // The four steps are handed over without waiting in between; settle() below waits until all of
    // them have run.
    sheet->_run_step(prep_steps::sort_step({"price"}, {false}));
    // Four prices are present, 12.5, 7.25, 3.0 and 9.5, so their average is 32.25 / 4 = 8.0625,
    // and the step after this one doubles it to 16.125.
    sheet->_run_step(prep_steps::handle_missing_step("average", {"price"}, QVariant()));
    sheet->_run_step(prep_steps::run_code_step("def twice(df):\n    df['total'] = df['price'] * 2\n    return df\n"));
    sheet->_run_step(prep_steps::delete_columns_step({"qty"}));
    ASSERT_TRUE(settle());
    // The streamed text is evaluated only when the assertion fails, which is when the list has a
    // front element.
    ASSERT_TRUE(boxes->boxes().isEmpty()) << boxes->boxes().front().value("msg").toString().toStdString();
    ASSERT_TRUE(sheet->column_names().contains("total"));

    // The asterisks around the prefix are expected to be dropped. The library box is not listed,
    // yet PYTHON_LIB must be among the templates because Airflow brings it along.
    export_code({{&U::pandasCheckBox, &U::jupyterCheckBox, &U::airflowCheckBox}, "*sales prep*", "sales.prep-1"});
    ExportCodeThread* job = sheet->export_code_thread;
    ASSERT_TRUE(job);
    ASSERT_TRUE(job->op_result.success) << job->op_result.msg.toStdString() << job->op_result.details.toStdString();
    EXPECT_EQ(job->file_prefix, "sales prep");
    EXPECT_EQ(job->template_list, (QStringList{"JUPYTER", "PYTHON_LIB", "AIRFLOW"}));
    ASSERT_EQ(boxes->boxes().size(), 1);
    EXPECT_EQ(boxes->boxes().front().value("kind").toString(), "success");
    EXPECT_TRUE(boxes->boxes().front().value("msg").toString().startsWith("Code export completed"));

    // The Airflow page, then the notebook page, each in a service tab.
    ASSERT_EQ(pages.size(), 2u);
    EXPECT_EQ(pages[0]->svc_name, "airflow");
    EXPECT_EQ(pages[0]->local_url, "http://127.0.0.1:{port}/graph?dag_id=sales.prep-1");
    EXPECT_EQ(pages[0]->tab_name(), "Test node Airflow");
    EXPECT_EQ(pages[0]->tool_tip, "Airflow UI on Test node");
    EXPECT_EQ(pages[1]->svc_name, "jupyter_lab");
    EXPECT_EQ(pages[1]->tab_name(), "Test node notebook");
    EXPECT_EQ(pages[1]->tool_tip, "jupyter notebook on Test node");
    ASSERT_TRUE(job->result_file_list);
    // The first notebook is kept, matching the page the sheet opens, while library ends up as the
    // last file with the "_pandas.py" ending.
    QString notebook, library;
    for (const QString& p : *job->result_file_list) {
        if (notebook.isEmpty() && p.endsWith(".ipynb")) notebook = p;
        if (p.endsWith("_pandas.py")) library = p;
    }
    ASSERT_TRUE(notebook.startsWith("/home/ubuntu/")) << notebook.toStdString();
    // "/home/ubuntu/" has 13 characters. The rest is compared without URL encoding, so this holds
    // only while the notebook's path has no blank, although the prefix has one.
    EXPECT_EQ(pages[1]->local_url, "http://127.0.0.1:{port}/doc/tree/" + notebook.mid(13));
    ASSERT_FALSE(library.isEmpty()) << job->result_file_list->join(",").toStdString();

    // The library, run on the source, gives the worksheet's frame.
    Gil gil;
    // The lock object comes before every Python object of this scope, so it is destroyed after
    // them and is still held when their references are dropped.
    py::dict scope;
    scope["path"] = to_py(local_path(library));
    scope["source"] = to_py(local_path("/home/ubuntu/data/sales.csv"));
    // Borrowing takes a reference of its own, so the frame stays alive for as long as the script
    // needs it.
    scope["expected"] = py::reinterpret_borrow<py::object>(py::handle(sheet->data_frame().ptr()));
    try {
        // The dictionary serves as the script's globals, which is how path, source and expected
        // become plain names. Loading by file location needs no entry in sys.path. The comparison
        // also covers column order, index and dtypes, and a difference arrives as a Python
        // exception.
        py::exec(R"(
import importlib.util
import pandas
spec = importlib.util.spec_from_file_location("exported_sales", path)
module = importlib.util.module_from_spec(spec)
spec.loader.exec_module(module)
pandas.testing.assert_frame_equal(module.run(source=source), expected)
)",
                 scope);
    } catch (py::error_already_set& e) {
        FAIL() << e.what();
    }
}

TEST_F(CodeExportOnNode, AFailedExportSaysWhyAndOpensNoPage) {
    // Past the dialog's check (a job made by hand), the node's reason
    // reaches the box and its details; no Airflow page opens.
    boxes->clear();
    ExportCodeThread* job = nullptr;
    bool handled = false;
    // The callback wraps the sheet's own finish handler, so the result takes the usual way while
    // the test learns that it has arrived. It captures locals by reference, so the test has to
    // wait for it before returning.
    job = new ExportCodeThread(win.get(), ctx.get(), sheet->wsm, {HLVEng::PANDAS}, {"PYTHON_LIB", "AIRFLOW"},
                               "sales", "sales", QString("sales & co"), [&](ExportCodeThread* j) {
                                   handled = true;
                                   sheet->_on_export_code_finished(j);
                               },
                               "Code export completed", "Could not export code");
    // The sheet is given the job and made busy before the start, the same state on_export_code()
    // leaves behind.
    sheet->export_code_thread = job;
    sheet->_set_ready(false);
    job->start();
    ASSERT_TRUE(halvora_test::wait_until([&] { return handled; }, 120000));
    EXPECT_FALSE(job->op_result.success);
    // The short reason is in msg, while the offending value is looked for in details.
    EXPECT_TRUE(job->op_result.msg.contains("may hold only letters, digits")) << job->op_result.msg.toStdString();
    EXPECT_TRUE(job->op_result.details.contains("sales & co")) << job->op_result.details.toStdString();
    ASSERT_EQ(boxes->boxes().size(), 1);
    const QJsonObject box = boxes->boxes().front();
    EXPECT_EQ(box.value("kind").toString(), "error");
    EXPECT_TRUE(box.value("msg").toString().startsWith("Could not export code"));
    EXPECT_TRUE(box.value("msg").toString().contains("may hold only letters")) << box.value("msg").toString().toStdString();
    EXPECT_TRUE(recorder->pages.empty());
    EXPECT_EQ(sheet->state, TabState::READY);
}

}  // namespace
