/*
 * Checks how report files are named and what a report page does once its download ends. The page
 * tests build a page through Tab::create, plant a hand-made finished job in it and call the finish
 * handler directly, so no node or running thread is needed. They then look at the folder, the
 * page's URL, the recorded message boxes and the hub's remove-tab signal. Recorders and listeners
 * have to exist before the step they watch.
 */
#include <gtest/gtest.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QWebEngineSettings>
#include <QWebEngineView>

#include "event_hub/event_hub.h"
#include "frame_fixture.h"
#include "glyph_store/glyph_store.h"
#include "report_page/download_profile_thread.h"
#include "report_page/report_page.h"
#include "runtime_context/runtime_context.h"
#include "test_support.h"

TEST(ReportFileName, OneSafeNameInsideTheFolder) {
    const QDateTime when(QDate(2024, 3, 7), QTime(14, 5));
    struct Row {
        const char* tab_name;
        const char* want;
    };
    // The expected names show the rules: spaces, separators and reserved characters each become
    // one underscore, while leading dots go. "../../etc/passwd profile" thus starts with
    // "_.._etc", the six characters after "c" plus the space give seven underscores, and ".."
    // leaves nothing, so "profile" stands in.
    for (const Row& r : {Row{"sales data profile", "sales_data_profile_2024-03-07_14.05.html"},
                         Row{"v1.2-final profile", "v1.2-final_profile_2024-03-07_14.05.html"},
                         Row{"../../etc/passwd profile", "_.._etc_passwd_profile_2024-03-07_14.05.html"},
                         Row{"a\\b:c*?\"<>| profile", "a_b_c_______profile_2024-03-07_14.05.html"},
                         Row{"..", "profile_2024-03-07_14.05.html"}}) {
        const QString name = ReportPage::report_file_name(r.tab_name, when);
        EXPECT_EQ(name, r.want) << r.tab_name;
        // A name that kept a separator would have a deeper or different parent than /tmp/x.
        EXPECT_EQ(QFileInfo(QDir("/tmp/x").filePath(name)).absolutePath(), "/tmp/x") << r.tab_name;
    }
}

class ProbeReportPage : public ReportPage {
public:
    using ReportPage::_on_download_profile_finished;

protected:
    // The constructor below is protected, so Tab::create needs this friendship to build the probe.
    friend class Tab;
    ProbeReportPage(int tab_id, const QString& tab_name, RuntimeContext* ctx)
        : ReportPage(tab_id, tab_name, ctx, nullptr, "1b4e28ba-2fa1-11d2-883f-0016d3cca427") {}
};

class ReportPageTest : public ::testing::Test {
protected:
    // The icon store is one global shared by the contexts, so loading it once per suite is enough.
    static void SetUpTestSuite() { icons_glbl.reset_icons(); }
    void SetUp() override {
        // Has to be set before a page starts the web engine, which reads it at start-up.
        qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
        win = std::make_unique<FixtureWindow>();
        ctx = std::make_unique<RuntimeContext>(win.get());
    }
    void TearDown() override {
        // The context holds plain pointers to the window's widgets, so it goes first.
        ctx.reset();
        win.reset();
    }
    // A finished job as the download leaves it, without starting one.
    void finish_with(ProbeReportPage& page, bool success, const QString& temp_file) {
        page.download_profile_thread = new DownloadProfileThread(win.get(), ctx.get(), nullptr, page.profile_uuid,
                                                                 page.tab_name(), {}, "Started advanced profile",
                                                                 "Could not create advanced profile");
        // The handler reads its outcome from the job, so result and file are filled in before the
        // call.
        page.download_profile_thread->op_result =
            success ? halvoracore::OPResult::make_success() : halvoracore::OPResult::make_error("node gone");
        page.download_profile_thread->temp_file = temp_file;
        page._on_download_profile_finished();
    }
    std::unique_ptr<FixtureWindow> win;
    std::unique_ptr<RuntimeContext> ctx;
};

TEST_F(ReportPageTest, TheReportIsRenamedAndShownWithScriptsOff) {
    QTemporaryDir dir;
    const QString temp_file = dir.filePath("1b4e28ba-2fa1-11d2-883f-0016d3cca427.html");
    QFile f(temp_file);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("<html><body>report</body></html>");
    f.close();
    auto page = Tab::create<ProbeReportPage>(3, "sales/x profile", ctx.get());
    finish_with(*page, true, temp_file);
    EXPECT_FALSE(QFile::exists(temp_file));
    const QStringList files = QDir(dir.path()).entryList(QDir::Files);
    ASSERT_EQ(files.size(), 1);
    // Only the prefix is compared, because the rest of the name holds a date and time.
    EXPECT_TRUE(files[0].startsWith("sales_x_profile_")) << files[0].toStdString();
    ASSERT_TRUE(page->web_url.has_value());
    EXPECT_TRUE(page->web_url->startsWith("file:///")) << page->web_url->toStdString();
    if (page->web_view)
        EXPECT_FALSE(page->web_view->settings()->testAttribute(QWebEngineSettings::JavascriptEnabled));
    page->delete_tab();
}

TEST_F(ReportPageTest, FailureOrMissingFileShowsNothing) {
    halvora_test::MsgBoxRecording rec;
    auto page = Tab::create<ProbeReportPage>(3, "p profile", ctx.get());
    finish_with(*page, false, QString());
    ASSERT_EQ(rec.boxes().size(), 1);
    EXPECT_EQ(rec.boxes()[0]["kind"].toString(), "error");
    EXPECT_EQ(rec.boxes()[0]["msg"].toString(), "node gone");
    // Second case on the same page: the job reports success, but its file does not exist.
    finish_with(*page, true, "/nonexistent/x.html");
    EXPECT_TRUE(!page->web_url || page->web_url->isEmpty());
    page->delete_tab();
}

TEST_F(ReportPageTest, AReportThatArrivesAfterTheTabWasClosedIsNotShown) {
    QTemporaryDir dir;
    const QString temp_file = dir.filePath("1b4e28ba-2fa1-11d2-883f-0016d3cca427.html");
    QFile f(temp_file);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("<html><body>report</body></html>");
    f.close();
    halvora_test::MsgBoxRecording rec;
    halvora_test::BrowserLog browser_log;
    QList<int> removed;
    // Connected before the tab is closed, so a remove signal from either the closing or the late
    // finish would be caught.
    ctx->signals->connect_to_on_remove_tab([&](int id) { removed << id; }, win.get());
    auto page = Tab::create<ProbeReportPage>(3, "late profile", ctx.get());
    page->delete_tab();
    finish_with(*page, true, temp_file);
    EXPECT_TRUE(browser_log.urls().isEmpty());
    EXPECT_TRUE(removed.isEmpty());
    EXPECT_TRUE(rec.boxes().isEmpty());
    EXPECT_TRUE(!page->web_url || page->web_url->isEmpty());
}
