// Service pages on a real node of this machine: the tab's job, its finish,
// its menus and the pages it shows through the tunnel.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QAction>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QLabel>
#include <QTest>
#include <QTemporaryDir>
#include <QUrlQuery>
#include <QWebEngineView>
#include <functional>

#include <halvoracore/cloud/cloud_manager.h>
#include <halvoracore/cloud/local_provider.h>
#include <halvoracore/cloud/api_manager.h>
#include <halvoracore/tunnel/tcp_tunnel.h>

#include "frame_fixture.h"
#include "html_view/create_tunnel_for_ext_svc_thread.h"
#include "html_view/ext_svc_tab.h"
#include "runtime_context/thread_manager.h"
#include "runtime_context/service_url.h"
#include "common_widgets/hlv_status_bar.h"
#include "test_support.h"

using namespace halvoracore;

namespace {

// Gives each test a window with tabs and, after launch, one node running on this machine. ctx and
// win come from FrameTest; this fixture adds the node and owns the tabs that make creates.
class ExtSvcTabTest : public FrameTest {
protected:
    void SetUp() override {
        // Chromium does not start as root with its sandbox on. Both variables are set before
        // FrameTest::SetUp so that whatever it starts sees them.
        qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
        qputenv("HALVORA_NODE_EXE", HALVORA_NODE_EXE);
        FrameTest::SetUp();
    }
    // Tabs go first because they use ctx, and FrameTest's own clean-up comes last. The node is
    // ended in between; it is null in tests that launch none, and an exception while ending it
    // does not fail the test.
    void TearDown() override {
        tabs.clear();
        if (node && node->state.load() != NodeState::TERMINATED) {
            try {
                ctx->cloud_manager->terminate_node(CloudManager::local_region(), nullptr, node->instance_id);
            } catch (...) {
            }
        }
        FrameTest::TearDown();
    }
    void launch() {
        APIManager api(ctx->cloud_manager.get());
        CloudInstanceConfig conf;
        conf.name = "Page node";
        auto [n, r] = api.launch_node(CloudManager::local_region(), nullptr, {}, conf, "tester");
        ASSERT_TRUE(r.success) << r.msg.toStdString();
        // Stored before the wait, so TearDown ends the node even when it does not become ready.
        node = n;
        ASSERT_TRUE(api.wait_until_node_to_be_ready(CloudManager::local_region(), nullptr, node->instance_id));
    }
    // Opens a tab and puts it in front without waiting for its job: callers wait for a port, a
    // title or a box. The fixture owns the tab, and the returned pointer stays good until
    // TearDown. Ids count up from 1, as size() is read before push_back adds the tab.
    ExtSvcTab* make(const QString& svc, const QString& url, CloudNodePtr on = nullptr) {
        tabs.push_back(Tab::create<ExtSvcTab>(svc, url, on ? on : node, int(tabs.size()) + 1, "Node " + svc,
                                              ctx.get(), "tip"));
        ExtSvcTab* t = tabs.back().get();
        EXPECT_TRUE(t->open());
        win->tab_holder->addTab(t->tab_widget, t->tab_name());
        win->tab_holder->setCurrentWidget(t->tab_widget);
        return t;
    }
    // Runs js in the page and waits, because runJavaScript hands its value to a callback later.
    // After 10000 ms without an answer the result is empty. Only plain values survive toString,
    // true as "true", so scripts turn anything else into a string themselves.
    QString run_js(ExtSvcTab* t, const QString& js) {
        QString out;
        bool done = false;
        t->web_view->page()->runJavaScript(js, [&](const QVariant& v) {
            out = v.toString();
            done = true;
        });
        halvora_test::wait_until([&] { return done; }, 10000);
        return out;
    }
    std::vector<std::unique_ptr<ExtSvcTab>> tabs;
    CloudNodePtr node;
};

QStringList names_of(const QList<QAction*>& actions) {
    QStringList out;
    for (QAction* a : actions) out << a->text();
    return out;
}

}  // namespace

// Needs no launch, as the test record fails by itself. The reason has to arrive in two places: the
// details of the box and the second line of the label.
TEST_F(ExtSvcTabTest, ANodeWithoutServicesFailsAtOnceWithOneBoxAndTheReason) {
    halvora_test::MsgBoxRecording rec;
    auto test_node = std::make_shared<LocalTestCloudNode>();
    test_node->name = "Debug node";
    ExtSvcTab* t = make("jupyter_lab", "http://127.0.0.1:{port}/lab", test_node);
    EXPECT_EQ(t->label_working->text(), "..Connecting to Jupyter Lab Service on Cloud Node..");
    ASSERT_TRUE(halvora_test::wait_until([&] { return !rec.boxes().isEmpty(); }, 5000));
    // A condition that stays false just runs the event loop for 200 ms, which gives a second box
    // time to show up before the count.
    halvora_test::wait_until([] { return false; }, 200);
    ASSERT_EQ(rec.boxes().size(), 1);
    EXPECT_EQ(rec.boxes()[0]["kind"].toString(), "error");
    EXPECT_TRUE(rec.boxes()[0]["msg"].toString().startsWith("Could not connect to cloud node and display the page."));
    EXPECT_TRUE(rec.boxes()[0]["details"].toString().contains("Debug node is a test record with no node process"));
    EXPECT_EQ(t->label_working->text(), "Could not connect to cloud node and display the page.\n"
                                        "Debug node is a test record with no node process; it has no services");
    EXPECT_FALSE(t->web_url.has_value());

    // Menus per service: a Jupyter page has no back and forward.
    const auto [save, jupyter_actions] = t->get_tab_name_right_click_actions();
    EXPECT_FALSE(save.has_value());
    EXPECT_EQ(names_of(*jupyter_actions), (QStringList{"Reload", "Open in browser"}));
    for (const QString& svc : {"mlflow", "airflow"}) {
        ExtSvcTab* other = make(svc, "http://127.0.0.1:{port}", test_node);
        EXPECT_EQ(names_of(*other->get_tab_name_right_click_actions().second),
                  (QStringList{"Back", "Forward", "Reload", "Open in browser"}));
        EXPECT_FALSE(other->additional_start_args.has_value()) << svc.toStdString();
    }
}

TEST(ExtSvcTabArgs, StoreAddressesLeaveTheStudioWithoutTheirLogin) {
    // Everything between // and @ goes, here u:p a;$(x), even with characters that do not belong
    // unencoded in an address.
    EXPECT_EQ(ExtSvcTab::without_user_info("postgresql://u:p a;$(x)@db:5432/ml"), "postgresql://db:5432/ml");
    EXPECT_EQ(ExtSvcTab::without_user_info("sqlite:///models/registry.db"), "sqlite:///models/registry.db");
    // This @ sits in the query, after the host part has ended at the next slash, so it is no login
    // and must stay.
    EXPECT_EQ(ExtSvcTab::without_user_info("mysql://db/ml?x=a@b"), "mysql://db/ml?x=a@b");
    EXPECT_EQ(ExtSvcTab::without_user_info("no scheme"), "no scheme");
}

TEST_F(ExtSvcTabTest, AirflowEndsInOneBoxAndATabClosedMidStartRunsNoHandler) {
    launch();
    halvora_test::MsgBoxRecording rec;
    // Closed while their jobs run: nothing reports through them.
    for (int i = 0; i < 10; ++i) {
        // Built without make, so the tab is destroyed at the end of each round while its job may
        // still run. Ids from 100 keep clear of those make gives out.
        std::unique_ptr<ExtSvcTab> t =
            Tab::create<ExtSvcTab>("jupyter_lab", "http://127.0.0.1:{port}/lab", node, 100 + i, "closing", ctx.get());
        t->open();
        t->delete_tab();
    }
    QElapsedTimer timer;
    timer.start();
    ExtSvcTab* t = make("airflow", "http://127.0.0.1:{port}");
    ASSERT_TRUE(halvora_test::wait_until([&] { return !rec.boxes().isEmpty(); }, 10000));
    // The wait allows 10 s but the answer has to come within 5, so a start that fails only by
    // running into a long time limit does not pass.
    EXPECT_LT(timer.elapsed(), 5000);
    halvora_test::wait_until([] { return false; }, 300);
    ASSERT_EQ(rec.boxes().size(), 1);
    EXPECT_EQ(rec.boxes()[0]["details"].toString(), "Airflow is not installed on this node");
    EXPECT_TRUE(t->label_working->text().endsWith("\nAirflow is not installed on this node"));
    EXPECT_EQ(ctx->tcp_tunnel_manager->tunnel_count(node->instance_id), 0);
}

// One long run on one node, in steps that build on each other: a shared tunnel, a login that shows
// no token, an upload, a new notebook, then the system browser.
TEST_F(ExtSvcTabTest, JupyterShowsTheNodeHomeAndTheSystemBrowserGetsALoginPage) {
    launch();
    halvora_test::BrowserLog browser_log;
    halvora_test::MsgBoxRecording rec;
    ExtSvcTab* t = make("jupyter_lab", "http://127.0.0.1:{port}/lab");
    ExtSvcTab* second = make("jupyter_lab", "http://127.0.0.1:{port}/doc/tree/");
    ASSERT_TRUE(halvora_test::wait_until([&] { return t->local_port && second->local_port; }, 60000))
        << (rec.boxes().isEmpty() ? std::string() : rec.boxes()[0]["details"].toString().toStdString());
    // Two tabs for one service on one node share a tunnel, so the ports are equal and the count is
    // 1, although the tabs show different paths.
    EXPECT_EQ(*t->local_port, *second->local_port);
    EXPECT_EQ(ctx->tcp_tunnel_manager->tunnel_count(node->instance_id), 1);
    // isVisibleTo leaves hidden parents out of account. Plain isVisible would be false from the
    // start, because second is the current tab.
    ASSERT_TRUE(halvora_test::wait_until([&] { return !t->label_working->isVisibleTo(t->tab_widget); }, 60000));
    ASSERT_TRUE(halvora_test::wait_until(
        [&] { return t->web_view->title() == "Home Page - Select or create a notebook"; }, 30000))
        << t->web_view->title().toStdString();
    EXPECT_TRUE(halvora_test::wait_until([&] { return run_js(t, "!!document.getElementById('notebook_list')") == "true"; },
                                         15000));
    // The token is read back from the login address the tunnel manager builds; the address passed
    // in is just a page to attach it to.
    const QString token = QUrlQuery(QUrl(ctx->tcp_tunnel_manager->login_url(*t->local_port, "http://x/"))).queryItemValue("token");
    ASSERT_FALSE(token.isEmpty());
    EXPECT_EQ(t->web_url, QString("http://127.0.0.1:%1/lab").arg(*t->local_port));
    EXPECT_FALSE(t->web_view->url().toString().contains(token));
    EXPECT_FALSE(t->tab_name().contains(token) || t->tool_tip.contains(token));
    EXPECT_TRUE(rec.boxes().isEmpty());

    // Upload asks for its files through the dialog seam and puts them in the home.
    {
        const QString home = CloudManager::local_nodes_dir() + "/" + node->uuid + "/home";
        QTemporaryDir src;
        const QString upload = src.filePath("up.csv");
        QFile f(upload);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("a,b\n1,2\n");
        f.close();
        halvora_test::DialogScript script;
        // A list, because the page lets several files be chosen; the kind open_files below
        // confirms that chooseFiles took that branch.
        script.answer(QJsonArray{upload});
        // A file chooser opens for a user's click only.
        win->resize(1200, 800);
        win->tab_holder->setCurrentWidget(t->tab_widget);
        win->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(win.get()));
        // The page takes on the window's new size with a delay. A button measured before
        // innerWidth has passed 600 could have moved by the time of the click.
        ASSERT_TRUE(halvora_test::wait_until([&] { return t->web_view->focusProxy()->isVisible() && run_js(t, "String(window.innerWidth)").toInt() > 600; }, 10000));
        // Gives the button's centre in page pixels: a left edge of 900 and a width of 60 give 930.
        // It serves as a widget position below, which holds at a zoom of 1.
        const QStringList at = run_js(t, "var b = document.getElementById('upload_span').getBoundingClientRect();"
                                         "[Math.round(b.left + b.width / 2), Math.round(b.top + b.height / 2)].join(',')")
                                   .split(',');
        ASSERT_EQ(at.size(), 2);
        // The view leaves input to an inner widget, its focus proxy; a click sent to the view
        // itself would not reach the page.
        QWidget* surface = t->web_view->focusProxy();
        ASSERT_NE(surface, nullptr);
        QTest::mouseMove(surface, QPoint(at[0].toInt(), at[1].toInt()));
        QTest::mouseClick(surface, Qt::LeftButton, {}, QPoint(at[0].toInt(), at[1].toInt()));
        ASSERT_TRUE(halvora_test::wait_until([&] { return !script.prompts().isEmpty(); }, 10000));
        EXPECT_EQ(script.prompts()[0]["kind"].toString(), "open_files");
        ASSERT_TRUE(halvora_test::wait_until([&] { return run_js(t, "String($('.upload_button').length)") == "1"; }, 10000));
        // Choosing the file only lists it; this second button sends it. The trailing 1 makes the
        // script return a plain value instead of a jQuery object.
        run_js(t, "$('.upload_button').click(); 1");
        EXPECT_TRUE(halvora_test::wait_until([&] { return QFile::exists(home + "/up.csv"); }, 15000));
    }

    // New > Python 3 opens its notebook in this tab.
    ASSERT_TRUE(halvora_test::wait_until([&] { return run_js(t, "String($('#kernel-python3 a').length)") == "1"; }, 15000));
    run_js(t, "$('#kernel-python3 a').click(); 1");
    EXPECT_TRUE(halvora_test::wait_until([&] { return t->page->url().path().startsWith("/notebooks/Untitled"); }, 30000))
        << t->page->url().toString().toStdString();
    EXPECT_TRUE(rec.boxes().isEmpty());

    // The system browser has no cookie: it gets a private page that logs in.
    t->_on_open_in_browser();
    const QStringList urls = browser_log.urls();
    ASSERT_EQ(urls.size(), 1);
    // What the browser is given is the address of a local file. The token belongs inside that file
    // and must not show in the address.
    EXPECT_FALSE(urls[0].contains(token));
    const QString page = QUrl(urls[0]).toLocalFile();
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(page).constData(), &st), 0);
    // The mask keeps the permission bits alone; 0600 lets only the owner read and write the file.
    EXPECT_EQ(st.st_mode & 0777, 0600);
    QFile f(page);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_TRUE(f.readAll().contains(token.toUtf8()));

    // Without the embedded browser the page goes to the system browser the same way.
    browser_log.clear();
    // Needed only while the tab is built: the constructor reads it once, so it can be unset
    // straight after make.
    qputenv("HALVORA_NO_WEB_ENGINE", "1");
    ExtSvcTab* fallback = make("jupyter_lab", "http://127.0.0.1:{port}/lab");
    qunsetenv("HALVORA_NO_WEB_ENGINE");
    EXPECT_FALSE(fallback->web_browser_enabled);
    ASSERT_TRUE(halvora_test::wait_until([&] { return !browser_log.urls().isEmpty(); }, 30000));
    const QString opened = browser_log.urls()[0];
    EXPECT_TRUE(opened.startsWith("file://")) << opened.toStdString();
    EXPECT_FALSE(opened.contains(token));
    QFile login_page(QUrl(opened).toLocalFile());
    ASSERT_TRUE(login_page.open(QIODevice::ReadOnly));
    EXPECT_TRUE(login_page.readAll().contains(token.toUtf8()));
}

TEST_F(ExtSvcTabTest, ANotebookWithAnAwkwardNameRunsItsKernelAndDownloadsThroughTheSeam) {
    launch();
    const QString home = CloudManager::local_nodes_dir() + "/" + node->uuid + "/home";
    // Each odd part tries something: an unencoded # would cut the address off as a fragment, the
    // space needs encoding too, and {port} must not be taken for the tab's own placeholder.
    const QString name = "a b#c{port}.ipynb";
    {
        QFile nb(home + "/" + name);
        ASSERT_TRUE(nb.open(QIODevice::WriteOnly));
        // A minimal notebook with one cell that has not run. Its outputs are empty, so a 42 can
        // come only from a kernel that worked out 6*7.
        nb.write(R"({"cells":[{"cell_type":"code","execution_count":null,"metadata":{},"outputs":[],"source":["6*7"]}],
"metadata":{"kernelspec":{"display_name":"Python 3","language":"python","name":"python3"}},"nbformat":4,"nbformat_minor":5})");
        QFile py(home + "/s.py");
        ASSERT_TRUE(py.open(QIODevice::WriteOnly));
        py.write("print(1)\n");
    }
    halvora_test::MsgBoxRecording rec;
    ExtSvcTab* t = make("jupyter_lab", ServiceUrl::notebook(CoreDef::NODE_HOME_PATH + "/" + name));
    ASSERT_TRUE(halvora_test::wait_until([&] { return t->web_view && t->web_view->title().startsWith("a b#c{port}"); },
                                         60000))
        << (t->web_view ? t->web_view->title().toStdString() : std::string());
    // The kernel's WebSockets pass the tunnel: a cell's value comes back.
    ASSERT_TRUE(halvora_test::wait_until(
        [&] { return run_js(t, "!!(window.Jupyter && Jupyter.notebook && Jupyter.notebook.kernel && "
                               "Jupyter.notebook.kernel.is_connected())") == "true"; },
        60000));
    run_js(t, "Jupyter.notebook.execute_all_cells(); 1");
    const QString outputs = "JSON.stringify(Jupyter.notebook.get_cell(0).output_area.outputs)";
    EXPECT_TRUE(halvora_test::wait_until([&] { return run_js(t, outputs).contains("\"42\""); }, 30000))
        << run_js(t, outputs).toStdString();

    // Download as > Notebook opens a temporary page whose download the tab answers.
    QTemporaryDir out;
    const QString target = out.filePath("saved.ipynb");
    halvora_test::DialogScript script;
    script.answer(target);
    // The length shows that the menu entry was found; jQuery would click an empty match without an
    // error.
    ASSERT_EQ(run_js(t, "var item = $('#download_notebook a'); item.click(); String(item.length)"), "1");
    // The text is the one download_message gives for a completed download, so this checks both the
    // end state and the path chosen in the dialog.
    ASSERT_TRUE(halvora_test::wait_until(
        [&] { return t->statusbar()->currentMessage() == "Finished downloading " + target; }, 30000))
        << t->statusbar()->currentMessage().toStdString() << " " << t->page->url().toString().toStdString();
    QFile saved(target);
    ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
    EXPECT_TRUE(saved.readAll().contains("6*7"));
    ASSERT_EQ(script.prompts().size(), 1);
    EXPECT_EQ(script.prompts()[0]["caption"].toString(), "Save File");

    // Another file opens the editor.
    ExtSvcTab* editor = make("jupyter_lab", ServiceUrl::notebook(CoreDef::NODE_HOME_PATH + "/s.py"));
    ASSERT_TRUE(halvora_test::wait_until([&] { return editor->web_view && editor->web_view->title().startsWith("s.py"); },
                                         60000))
        << (editor->web_view ? editor->web_view->title().toStdString() : std::string());
    EXPECT_TRUE(editor->web_view->url().path().startsWith("/edit/"));
    EXPECT_TRUE(rec.boxes().isEmpty());
}

TEST_F(ExtSvcTabTest, TheModelIndexLandsOnTheRunsSection) {
    launch();
    const QString home = CloudManager::local_nodes_dir() + "/" + node->uuid + "/home";
    QDir().mkpath(home + "/models");
    // Written before the tab starts its service. The section ids contain the slashes themselves,
    // so one can match the address's fragment letter for letter without a script.
    QFile index(home + "/models/index.html");
    ASSERT_TRUE(index.open(QIODevice::WriteOnly));
    index.write("<html><head><title>Models</title></head><body><section id=\"/models\">m</section>"
                "<section id=\"/experiments/3/runs/ab12\">run</section></body></html>");
    index.close();
    halvora_test::MsgBoxRecording rec;
    ExtSvcTab* t = make("mlflow", ServiceUrl::page("/#/experiments/3/runs/ab12"));
    ASSERT_TRUE(halvora_test::wait_until([&] { return t->web_view && t->web_view->title() == "Models"; }, 60000))
        << (t->web_view ? t->web_view->title().toStdString() : std::string());
    // :target is the element whose id equals the address's fragment. While nothing matches, the
    // empty object stands in; its id is undefined, which arrives as an empty string and keeps the
    // wait going.
    EXPECT_TRUE(halvora_test::wait_until(
        [&] { return run_js(t, "(document.querySelector(':target') || {}).id") == "/experiments/3/runs/ab12"; }, 10000));
    // A login address carries the token in its query, so none may remain once the page is shown.
    EXPECT_FALSE(t->web_view->url().hasQuery());
    EXPECT_TRUE(rec.boxes().isEmpty());
}
