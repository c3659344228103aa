/*
 * Exercises the embedded-browser tab by having the real web engine load small pages from a
 * temporary folder, then reading the outcome back from the tab's widgets, status bar and page. The
 * fixture prepares the environment and a browser log around each test, while message boxes,
 * prompts and file choosers are answered by scripted recorders. Loading is asynchronous, so a test
 * starts an action and polls with wait_until before it checks state. Answers must be queued before
 * the action that asks for them. Tests that make a tab finish with delete_tab().
 */
#include <gtest/gtest.h>

#include <QAction>
#include <QCoreApplication>
#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QLabel>
#include <QMenu>
#include <QTemporaryDir>
#include <QToolBar>
#include <QUrl>
#include <QVBoxLayout>
#include <QWebEngineProfile>
#include <QWebEngineView>

#include "event_hub/event_hub.h"
#include "frame_fixture.h"
#include "common_widgets/hlv_status_bar.h"
#include "html_view/help_tab.h"
#include "html_view/html_view.h"
#include "test_support.h"

namespace {

// Qt declares chooseFiles and createWindow as protected, so the using-declarations republish them
// for direct calls. The inherited constructors let a test pass the profile and parent just as for
// the base page.
class ProbePage : public WebEnginePage {
public:
    using WebEnginePage::chooseFiles;
    using WebEnginePage::createWindow;
    using WebEnginePage::WebEnginePage;
};

// The temporary folder is a member, so pages written by a test stay on disk until the fixture
// object is destroyed, after TearDown.
class HtmlViewTest : public FrameTest {
protected:
    void SetUp() override {
        // Qt WebEngine reads this when it starts up, so it has to be in the environment before a
        // test builds its first view.
        qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
        qunsetenv("HALVORA_NO_WEB_ENGINE");
        FrameTest::SetUp();
        browser_log = std::make_unique<halvora_test::BrowserLog>();
    }
    void TearDown() override {
        // Undoes SetUp in reverse order: the log was created after the frame, so it goes before
        // the frame does.
        browser_log.reset();
        // The environment belongs to the whole process; a test that sets this variable would
        // otherwise switch off the browser for code that runs later.
        qunsetenv("HALVORA_NO_WEB_ENGINE");
        FrameTest::TearDown();
    }
    // Returns the address as URL text, not a path, so that it can be compared directly with
    // page->url().toString(). The file is closed on return, which flushes it before the engine
    // reads it.
    QString write_page(const QString& name, const QByteArray& html) {
        const QString path = dir.filePath(name);
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(html);
        return QUrl::fromLocalFile(path).toString();
    }
    // The id 12 reappears in the expectations, in object names such as "tabwidget_12" and in the
    // remove-tab signal. Without a url the tab starts with no address.
    std::unique_ptr<HtmlView> make(std::optional<QString> url = std::nullopt) {
        return Tab::create<HtmlView>(12, "Web", ctx.get(), url);
    }

    QTemporaryDir dir;
    std::unique_ptr<halvora_test::BrowserLog> browser_log;
};

}  // namespace

TEST_F(HtmlViewTest, BuildsItsPageMenuAndContextActions) {
    auto tab = make();
    // Asserted, not merely expected, because the lines below dereference the page and view.
    ASSERT_TRUE(tab->web_browser_enabled) << "the embedded browser is installed here";
    EXPECT_EQ(tab->tab_widget->objectName(), "tabwidget_12");
    EXPECT_EQ(tab->tab_widget->contentsMargins(), QMargins(0, 0, 0, 0));
    EXPECT_EQ(tab->vbox_layout->contentsMargins(), QMargins(0, 0, 0, 0));
    EXPECT_EQ(tab->label_working->objectName(), "labelLoading_12");
    EXPECT_EQ(tab->label_working->text(), "Loading..");
    EXPECT_EQ(tab->label_working->alignment(), Qt::AlignCenter);
    ASSERT_NE(tab->web_view, nullptr);
    EXPECT_TRUE(tab->web_view->isHidden());
    EXPECT_EQ(tab->web_view->page(), tab->page);
    // A page keeps its own visible flag, separate from the widget's, so both are checked before
    // and after a load.
    EXPECT_FALSE(tab->page->isVisible());
    // Logins to service pages end with the studio; every tab shares one profile off the record.
    EXPECT_EQ(tab->page->profile(), HtmlView::web_profile());
    EXPECT_TRUE(tab->page->profile()->isOffTheRecord());

    QStringList names;
    for (const auto& a : tab->tab_action_list) names << a->name;
    // Comparing whole lists pins the order as well as the names. The first entry is the menu
    // itself, which is why the right-click texts below number four and not five.
    EXPECT_EQ(names, (QStringList{"web_menu", "back", "forward", "reload", "open_in_browser"}));
    EXPECT_EQ(tab->_find_action("web_menu")->main_menu->title(), "Page");
    EXPECT_EQ(tab->_find_action("reload")->popup_action->shortcut(), QKeySequence("Ctrl+R"));
    const auto [save_names, actions] = tab->get_tab_name_right_click_actions();
    EXPECT_FALSE(save_names.has_value());
    ASSERT_TRUE(actions.has_value());
    QStringList texts;
    for (QAction* a : *actions) texts << a->text();
    EXPECT_EQ(texts, (QStringList{"Back", "Forward", "Reload", "Open in browser"}));

    // Shown first so that the hiding done by gained_focus() can be seen. isVisibleTo() answers
    // relative to the window, so the window itself need not be on screen.
    win->toolbar->setVisible(true);
    tab->gained_focus();
    EXPECT_FALSE(win->toolbar->isVisibleTo(win.get()));
    tab->delete_tab();
    EXPECT_EQ(tab->web_view, nullptr);
    tab->delete_tab();  // a second clean-up finds no view
}

TEST_F(HtmlViewTest, WithoutTheEmbeddedBrowserAddressesGoToTheSystemBrowser) {
    // Set before make(), because the tab is expected to come up with the browser already off.
    qputenv("HALVORA_NO_WEB_ENGINE", "1");
    QList<int> removed;
    ctx->signals->connect_to_on_remove_tab([&](int id) { removed << id; }, win.get());
    halvora_test::MsgBoxRecording rec;

    auto tab = make(QStringLiteral("https://example.org/a"));
    EXPECT_FALSE(tab->web_browser_enabled);
    EXPECT_TRUE(tab->tab_action_list.empty());
    EXPECT_EQ(tab->web_view, nullptr);
    EXPECT_EQ(tab->label_working->text(), "Loading..");
    // A false result comes with the address already handed to the system browser, and this route
    // shows no message box, unlike display_web_page() below.
    EXPECT_FALSE(tab->open());
    EXPECT_EQ(browser_log->urls(), QStringList{"https://example.org/a"});
    EXPECT_TRUE(rec.boxes().isEmpty());

    struct Row {
        bool called_from_open;
        QList<int> removed;
    };
    // Both rows open the address and show one message. Called on behalf of open(), the tab emits
    // no remove signal; called directly, it emits one carrying its id, 12.
    for (const Row& r : {Row{true, {}}, Row{false, {12}}}) {
        browser_log->clear();
        removed.clear();
        rec.clear();
        tab->display_web_page("https://example.org/b", r.called_from_open);
        EXPECT_EQ(browser_log->urls(), QStringList{"https://example.org/b"});
        ASSERT_EQ(rec.boxes().size(), 1);
        EXPECT_EQ(rec.boxes()[0]["msg"].toString(), "Opening in your browser");
        EXPECT_EQ(removed, r.removed);
        // In this mode the stored address stays at /a although /b was displayed. With the embedded
        // browser, display_web_page() replaces it.
        EXPECT_EQ(tab->web_url, QString("https://example.org/a"));
    }
    win->toolbar->setVisible(true);
    tab->gained_focus();
    EXPECT_FALSE(win->toolbar->isVisibleTo(win.get()));
    tab->delete_tab();
}

TEST_F(HtmlViewTest, APageLoadsInTheViewAndEndsTheLoadingState) {
    auto tab = make();
    EXPECT_TRUE(tab->open());  // no address: nothing to load yet
    tab->tab_widget->show();
    EXPECT_TRUE(tab->label_working->isVisibleTo(tab->tab_widget));

    const QString first = write_page("first.html", "<html><body><a href='second.html'>next</a></body></html>");
    tab->display_web_page(first);
    EXPECT_EQ(tab->web_url, first);
    EXPECT_TRUE(tab->label_working->isVisibleTo(tab->tab_widget));
    tab->_on_open_in_browser();  // still loading: the address given
    EXPECT_EQ(browser_log->urls(), QStringList{first});
    // The label's disappearance is the sign that loading has ended, so the checks after it need no
    // further waiting.
    ASSERT_TRUE(halvora_test::wait_until([&] { return !tab->label_working->isVisibleTo(tab->tab_widget); }, 30000));
    EXPECT_TRUE(tab->web_view->isVisibleTo(tab->tab_widget));
    EXPECT_TRUE(tab->page->isVisible());
    // A layout returns -1 for a widget it doesn't hold: the label has been taken out, not just
    // hidden.
    EXPECT_EQ(tab->vbox_layout->indexOf(tab->label_working), -1);

    // The page now shown is what goes to the system browser.
    const QString second = write_page("second.html", "<html><body>two</body></html>");
    // Navigates the page itself, as a followed link would, instead of going through
    // display_web_page().
    tab->page->setUrl(QUrl(second));
    ASSERT_TRUE(halvora_test::wait_until([&] { return tab->page->url().toString() == second; }, 30000));
    // The first address is still in the log from the earlier call and would spoil the exact
    // comparison.
    browser_log->clear();
    tab->_on_open_in_browser();
    EXPECT_EQ(browser_log->urls(), QStringList{second});
    tab->delete_tab();
}

TEST_F(HtmlViewTest, AFailedLoadStillShowsTheView) {
    auto tab = make();
    tab->tab_widget->show();
    // This file is never written, so the load fails. The loading state must end all the same, or
    // the tab would show "Loading.." for good.
    tab->display_web_page(QUrl::fromLocalFile(dir.filePath("missing.html")).toString());
    ASSERT_TRUE(halvora_test::wait_until([&] { return !tab->label_working->isVisibleTo(tab->tab_widget); }, 30000));
    EXPECT_TRUE(tab->web_view->isVisibleTo(tab->tab_widget));
    tab->delete_tab();
}

TEST_F(HtmlViewTest, NewWindowRequestsLoadInTheSamePage) {
    qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
    QWebEngineView view;
    auto* page = new ProbePage(HtmlView::web_profile(), &view);
    view.setPage(page);
    // A QPointer turns null when its object is destroyed, which lets the wait below notice that
    // the temporary page has gone.
    QPointer<QWebEnginePage> temporary = page->createWindow(QWebEnginePage::WebBrowserTab);
    ASSERT_NE(temporary, nullptr);
    // Being a child of the opener, the temporary page is destroyed with it even if no address ever
    // arrives.
    EXPECT_EQ(temporary->parent(), page);
    const QString target = write_page("popup.html", "<html><body>popup</body></html>");
    temporary->setUrl(QUrl(target));
    // Qt holds back deferred deletes during plain event processing, so the condition delivers them
    // itself. Both outcomes are required: the opener has taken over the address and the temporary
    // page is gone.
    ASSERT_TRUE(halvora_test::wait_until([&] { QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        return page->url().toString() == target && !temporary; }, 30000));
}

TEST_F(HtmlViewTest, ADownloadIsSavedWhereTheUserChoosesByTheTabThatAskedOnly) {
    auto asking = make();
    // Both tabs use the one shared profile, and Qt announces downloads on the profile, so each tab
    // has to tell its own requests from the other's.
    auto other = Tab::create<HtmlView>(13, "Other", ctx.get(), std::nullopt);
    const QString source = dir.filePath("data.csv");
    {
        QFile f(source);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("a,b\n1,2\n");
    }
    const QString target = dir.filePath("saved.csv");
    halvora_test::DialogScript script;
    // Answers are used up in the order queued: a path for the first download, then a JSON null for
    // the cancelled one.
    script.answer(target);
    script.answer(QJsonValue());  // the second download is cancelled
    asking->page->download(QUrl::fromLocalFile(source));
    // The file can exist before the download is complete, so the final status text is awaited too.
    ASSERT_TRUE(halvora_test::wait_until([&] { return QFile::exists(target) && asking->statusbar()->currentMessage().startsWith("Finished"); }, 30000));
    const QList<QJsonObject> prompts = script.prompts();
    // Exactly one prompt shows that the second tab did not ask as well.
    ASSERT_EQ(prompts.size(), 1);
    EXPECT_EQ(prompts[0]["caption"].toString(), "Save File");
    EXPECT_EQ(prompts[0]["filter"].toString(), "*.csv");
    EXPECT_EQ(asking->download_file_path, target);
    EXPECT_FALSE(other->download_file_path.has_value());
    EXPECT_EQ(asking->statusbar()->currentMessage(), "Finished downloading " + target);

    asking->page->download(QUrl::fromLocalFile(source));
    ASSERT_TRUE(halvora_test::wait_until([&] { return script.prompts().size() == 2; }, 30000));
    // A cancelled choice leaves an empty text, which differs from the unset value of a tab that
    // never asked, as checked on the other tab above.
    EXPECT_EQ(asking->download_file_path, QString());
    // The discarded request says nothing.
    EXPECT_FALSE(halvora_test::wait_until(
        [&] { return asking->statusbar()->currentMessage().startsWith("Download"); }, 1500))
        << asking->statusbar()->currentMessage().toStdString();
    other->delete_tab();
    asking->delete_tab();
}

TEST(HtmlViewDownloads, TheFinishMessageSaysHowTheDownloadEnded) {
    using S = QWebEngineDownloadItem;
    const struct {
        S::DownloadState state;
        const char* reason;
        const char* expected;
    } cases[] = {
        {S::DownloadCompleted, "", "Finished downloading /tmp/d/r.ipynb"},
        {S::DownloadCancelled, "", "Download cancelled: r.ipynb"},
        {S::DownloadInterrupted, "Network error", "Download failed: r.ipynb: Network error"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(HtmlView::download_message(c.state, "/tmp/d/r.ipynb", c.reason), c.expected);
}

TEST_F(HtmlViewTest, ScriptDialogsAndAnEmptyFirstAddressGoThroughTheSeams) {
    auto tab = make();
    tab->tab_widget->show();
    halvora_test::MsgBoxRecording rec("No");
    const QString target = write_page("target.html", "<html><head><title>target</title></head><body>t</body></html>");
    // The script runs while the page loads, and alert() and confirm() each block it until
    // answered. The boxes therefore arrive in source order, before the new window is opened.
    const QString first = write_page(
        "dialogs.html",
        "<html><body><script>alert('hello');"
        "document.title = confirm('sure?') ? 'yes' : 'no';"
        "var w = window.open(''); w.location = '" + target.toUtf8() + "';</script></body></html>");
    tab->display_web_page(first);
    // window.open('') reports no address first: the tab still lands on the target.
    ASSERT_TRUE(halvora_test::wait_until([&] { return tab->page->url().toString() == target; }, 30000))
        << tab->page->url().toString().toStdString();
    const auto boxes = rec.boxes();
    ASSERT_GE(boxes.size(), 2);
    EXPECT_EQ(boxes[0]["msg"].toString(), "hello");
    EXPECT_EQ(boxes[1]["msg"].toString(), "sure?");
    tab->delete_tab();
}

TEST_F(HtmlViewTest, PromptsAndFileChoosersAreAnsweredThroughTheSeam) {
    auto tab = make();
    tab->tab_widget->show();
    halvora_test::DialogScript script;
    script.answer(QJsonValue("Ann"));
    const QString page = write_page("prompt.html",
                                    "<html><head><title>ask</title></head><body><script>"
                                    "document.title = 'hello ' + prompt('Your name?', 'nobody');</script></body></html>");
    tab->display_web_page(page);
    // The title is built from the value prompt() returns, so "hello Ann" proves that the queued
    // answer travelled back into the page.
    ASSERT_TRUE(halvora_test::wait_until([&] { return tab->web_view->title() == "hello Ann"; }, 30000))
        << tab->web_view->title().toStdString();
    ASSERT_GE(script.prompts().size(), 1);
    EXPECT_EQ(script.prompts()[0]["label"].toString(), "Your name?");
    EXPECT_EQ(script.prompts()[0]["text"].toString(), "nobody");

    // A page's file input asks the seam, one file or several.
    QWebEngineView view;
    auto* probe = new ProbePage(HtmlView::web_profile(), &view);
    const QString a = dir.filePath("a.csv"), b = dir.filePath("b.csv");
    // chooseFiles() returns its result directly, so all three answers are queued beforehand: one
    // path, an array of two, and a null that becomes an empty list.
    script.answer(QJsonValue(a));
    script.answer(QJsonArray{a, b});
    script.answer(QJsonValue());
    EXPECT_EQ(probe->chooseFiles(QWebEnginePage::FileSelectOpen, {}, {}), QStringList{a});
    EXPECT_EQ(probe->chooseFiles(QWebEnginePage::FileSelectOpenMultiple, {}, {}), (QStringList{a, b}));
    EXPECT_EQ(probe->chooseFiles(QWebEnginePage::FileSelectOpen, {}, {}), QStringList());
    const QList<QJsonObject> prompts = script.prompts();
    // The script's own prompt() is entry 0 and the three choosers follow, hence the indexes 1 and
    // 2 below.
    ASSERT_EQ(prompts.size(), 4);
    EXPECT_EQ(prompts[1]["kind"].toString(), "open_file");
    EXPECT_EQ(prompts[2]["kind"].toString(), "open_files");
    tab->delete_tab();
}

TEST_F(HtmlViewTest, HelpShowsTheDocsAddressItIsGiven) {
    const QString docs = write_page("docs.html", "<html><head><title>Local docs</title></head><body>d</body></html>");
    // Replaced before the tab is created, because web_url is expected to hold the address before
    // open() is called.
    ctx->help_docs_url = [docs] { return docs; };
    auto help = Tab::create<HelpTab>(21, "Docs", ctx.get());
    EXPECT_EQ(help->web_url, docs);
    EXPECT_TRUE(help->open());
    EXPECT_TRUE(halvora_test::wait_until([&] { return help->web_view->title() == "Local docs"; }, 30000));
    EXPECT_TRUE(browser_log->urls().isEmpty());
    // The development server stays where it was.
    EXPECT_EQ(HelpTab::docs_url(true, ctx.get()), "http://127.0.0.1:8000");
    help->delete_tab();
}
