// The profile report of a worksheet on a real node on this machine, from the
// node's generator to the report tab's web view.
#include <gtest/gtest.h>

#include <QFile>
#include <QLabel>
#include <QUrl>
#include <QWebEngineView>

#include <halvoracore/sources/api_base.h>
#include <halvoracore/worksheet/wsm.h>

#include "frame_fixture.h"
#include "node_fixture.h"
#include "report_page/download_profile_thread.h"
#include "report_page/report_page.h"
#include "sheet_jobs/load_step_jobs.h"
#include "sheet_jobs/node_jobs.h"
#include "test_support.h"

using namespace halvoracore;

namespace {

// Gives each test a running node from the base fixture plus a runtime context bound to a window.
// The window is declared before the context, so it also outlives it when the members are
// destroyed.
class ReportOnNode : public node_test::NodeTest {
protected:
    static void SetUpTestSuite() { icons_glbl.reset_icons(); }
    void SetUp() override {
        // Set before anything creates a web view, because Qt WebEngine reads its environment when
        // it starts up.
        qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
        qunsetenv("HALVORA_NO_WEB_ENGINE");
        node_test::NodeTest::SetUp();
        // A fatal assertion in the base SetUp() returns only from that function, so it has to be
        // checked here before more is built on a node that did not come up.
        if (HasFatalFailure()) return;
        ctx = std::make_unique<RuntimeContext>(&window);
    }
    void TearDown() override {
        // The context goes before the base fixture takes the node down.
        ctx.reset();
        node_test::NodeTest::TearDown();
    }
    template <class Job>
    void run(Job* job, bool* handled) {
        // Waits for the flag set by the job's finish handler, for at most two minutes.
        job->start();
        ASSERT_TRUE(halvora_test::wait_until([&] { return *handled; }, 120000));
    }

    FixtureWindow window;
    std::unique_ptr<RuntimeContext> ctx;
};

// Changes no behaviour, so the test runs the real page; the friend line and the inherited
// constructors let Tab::create build it.
class OpenReportPage : public ReportPage {
protected:
    friend class Tab;
    using ReportPage::ReportPage;
};

}  // namespace

TEST_F(ReportOnNode, HoldsEveryColumnEscapedAndOpensInTheView) {
    // The third column name is markup, to see that the report escapes it, and the second row has
    // no price, so an empty value is covered too.
    write_home_file("data/people.csv",
                    "id,city,<script>alert(1)</script>,price\n1,London,a,12.5\n2,Paris,b,\n3,London,c,7.25\n");
    auto wsm = std::make_shared<WorksheetManager>(node, cm.get());
    bool handled = false;
    auto* load = new LoaderThread(&window, ctx.get(), wsm,
                                  std::make_shared<NodeFileConnConf>("/home/ubuntu/data/people.csv"),
                                  std::make_shared<PandasEngConf>(), {}, [&](LoaderThread*) { handled = true; });
    run(load, &handled);
    ASSERT_TRUE(load->op_result.success) << load->op_result.msg.toStdString();

    handled = false;
    auto* profile = new CreateProfileThread(&window, ctx.get(), wsm, "people", "people profile", false,
                                            [&](CreateProfileThread*) { handled = true; });
    run(profile, &handled);
    ASSERT_TRUE(profile->op_result.success) << profile->op_result.msg.toStdString();

    // In place before the page exists, so that the text of a box raised by a failed job can be
    // printed by the assertion below.
    halvora_test::MsgBoxRecording rec;
    auto page = Tab::create<OpenReportPage>(7, "people profile", ctx.get(), node, profile->profile_uuid);
    EXPECT_EQ(page->label_working->text(), "Generating Profile");
    EXPECT_EQ(page->_find_action("web_menu")->main_menu->title(), "Profile");
    ASSERT_TRUE(page->open());
    page->tab_widget->show();
    // The address is filled only after polling, download and renaming, hence the long limit.
    ASSERT_TRUE(halvora_test::wait_until([&] { return page->web_url && !page->web_url->isEmpty(); }, 60000))
        << (rec.boxes().isEmpty() ? std::string() : rec.boxes()[0]["msg"].toString().toStdString());
    ASSERT_TRUE(halvora_test::wait_until([&] { return !page->label_working->isVisibleTo(page->tab_widget); }, 30000));
    EXPECT_TRUE(page->web_view->isVisibleTo(page->tab_widget));
    EXPECT_EQ(page->web_view->url().toString(), *page->web_url);

    const QString path = QUrl(*page->web_url).toLocalFile();
    // The blank in "people profile" became "_". The prefix also proves that the rename worked,
    // since the downloaded file is named after the profile's uuid.
    EXPECT_TRUE(QFileInfo(path).fileName().startsWith("people_profile_"));
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QString html = QString::fromUtf8(f.readAll());
    // The column with markup in its name is left out here and checked in its escaped form below.
    for (const char* column : {"id", "city", "price"}) EXPECT_TRUE(html.contains(column)) << column;
    EXPECT_TRUE(html.contains("&lt;script&gt;alert(1)&lt;/script&gt;"));
    EXPECT_FALSE(html.contains("<script>alert(1)</script>"));
    // Its worker is gone once the report is there.
    EXPECT_TRUE(halvora_test::wait_until([&] { return node->worker_id_list.size() == 1; }, 10000))
        << node->worker_id_list.size();
    page->delete_tab();
    // The report lies in the system's temporary folder, so the test removes it itself, after the
    // tab showing it is closed.
    QFile::remove(path);
}
