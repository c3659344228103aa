/*
 * Checks RuntimeContext against a fake main window: what its constructor takes over, when it
 * throws, how the current ready node is read and written, also across threads, and where the
 * active worksheets come from. FakeMain is both a QMainWindow and an IMainFrame, and its public
 * fields let a test change what the frame reports before or after the context is built. The window
 * is declared ahead of the context, so the context is destroyed first.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QMainWindow>
#include <QMenuBar>
#include <QStatusBar>
#include <QTabWidget>
#include <QThread>
#include <QToolBar>
#include <atomic>

#include "event_hub/event_hub.h"
#include "glyph_store/glyph_store.h"
#include "halvoracore/base/cloud_def.h"
#include "halvoracore/cloud/cloud_manager.h"
#include "halvoracore/tunnel/tcp_tunnel.h"
#include "qstring_print.h"
#include "runtime_context/runtime_context.h"

using halvoracore::CloudNode;
using halvoracore::CloudNodePtr;

namespace {

// Keeps the context it is handed, so a test can see whether the constructor made the link and
// whether a failed one left it behind.
class FakeStatusBar : public QStatusBar, public IStatusBar {
public:
    RuntimeContext* runtime_context = nullptr;
    void set_runtime_context(RuntimeContext* ctx) override { runtime_context = ctx; }
    // The base class is named on purpose: a plain showMessage here would call this override again
    // without end.
    void showMessage(const QString& m, int msecs) override { QStatusBar::showMessage(m, msecs); }
    void showMessage2(const QString& m, int msecs, bool) override { QStatusBar::showMessage(m, msecs); }
    void clearMessage() override { QStatusBar::clearMessage(); }
    QStatusBar* status_bar_widget() override { return this; }
};

class FakeDeck : public IPageDeck {
public:
    QList<halvoracore::WorksheetManager*> list;
    QList<halvoracore::WorksheetManager*> get_active_wsm_list() const override { return list; }
};

class FakeMain : public QMainWindow, public IMainFrame {
public:
    // The window becomes the Qt parent of the tool bar, status bar and tab widget and deletes
    // them, so no destructor is needed.
    FakeMain() {
        toolbar = addToolBar("main");
        statusbar = new FakeStatusBar;
        setStatusBar(statusbar);
        tab_holder = new QTabWidget(this);
    }
    QToolBar* toolbar;
    FakeStatusBar* statusbar;
    QTabWidget* tab_holder;
    bool is_dark_mode = true;
    // Not owned. It stays null until a test sets it, which is how the missing-deck case is made.
    IPageDeck* page_deck = nullptr;
    bool fail_on_tab_holder = false;

    QToolBar* frame_toolbar() const override { return toolbar; }
    // QMainWindow::menuBar() is not const, since it creates the bar on first use; later calls
    // return the same one.
    QMenuBar* frame_menubar() const override { return const_cast<FakeMain*>(this)->menuBar(); }
    IStatusBar* frame_statusbar() const override { return statusbar; }
    QTabWidget* frame_tab_holder() const override {
        if (fail_on_tab_holder) throw halvoracore::RuntimeError("no tab holder");
        return tab_holder;
    }
    bool frame_is_dark_mode() const override { return is_dark_mode; }
    IPageDeck* frame_page_deck() const override { return page_deck; }
};

}  // namespace

TEST(RuntimeContext, NewContextCopiesTheWindowAndOwnsItsServices) {
    FakeMain win;
    RuntimeContext ctx(&win);
    EXPECT_EQ(ctx.main_frame, &win);
    EXPECT_EQ(ctx.toolbar, win.toolbar);
    EXPECT_EQ(ctx.menubar, win.menuBar());
    // The status bar has two base classes, so the cast picks the interface part that the context
    // stores.
    EXPECT_EQ(ctx.statusbar, static_cast<IStatusBar*>(win.statusbar));
    EXPECT_EQ(win.statusbar->runtime_context, &ctx);  // timed hiding switched on
    EXPECT_EQ(ctx.tab_holder, win.tab_holder);
    EXPECT_TRUE(ctx.is_dark_mode);
    EXPECT_FALSE(ctx.shift_pressed);
    EXPECT_FALSE(ctx.ctl_pressed);
    EXPECT_EQ(ctx.last_used_folder, QDir::toNativeSeparators(QDir::homePath()));
    EXPECT_FALSE(ctx.last_used_folder.endsWith('/'));
    EXPECT_EQ(ctx.icons, &icons_glbl);
    ASSERT_TRUE(ctx.cloud_manager && ctx.signals && ctx.thread_manager && ctx.tcp_tunnel_manager);
    // With no Qt parent, no other QObject deletes the signals object.
    EXPECT_EQ(ctx.signals->parent(), nullptr);
    EXPECT_TRUE(ctx.tcp_tunnel_manager->is_dark_mode());
    EXPECT_EQ(ctx.current_ready_node(), nullptr);
    EXPECT_EQ(ctx.active_conn_explorer, nullptr);
    EXPECT_EQ(ctx.active_tab_id, -1);
    EXPECT_FALSE(ctx.get_explorer_selected_key);

    // the tunnel manager keeps the theme of construction time
    ctx.is_dark_mode = false;
    EXPECT_TRUE(ctx.tcp_tunnel_manager->is_dark_mode());
}

TEST(RuntimeContext, ConstructionFailures) {
    QMainWindow plain;
    // A QMainWindow that does not implement IMainFrame is refused with a TypeError.
    EXPECT_THROW(RuntimeContext{&plain}, halvoracore::TypeError);

    FakeMain win;
    // The constructor asks for the tab holder, so this makes it throw partway through.
    win.fail_on_tab_holder = true;
    EXPECT_THROW(RuntimeContext{&win}, halvoracore::RuntimeError);
    EXPECT_EQ(win.statusbar->runtime_context, nullptr);  // no link to a context that never was
}

TEST(RuntimeContext, CurrentReadyNodeFollowsTheNodesReadyFlag) {
    FakeMain win;
    RuntimeContext ctx(&win);
    auto node = std::make_shared<CloudNode>();
    ctx.set_current_ready_node(node);
    EXPECT_EQ(ctx.current_ready_node(), nullptr);  // stored, but not ready
    // The context holds the same node object, so a change of the flag shows at the next read.
    node->ready = true;
    EXPECT_EQ(ctx.current_ready_node(), node);  // no new write needed
    node->ready = false;
    EXPECT_EQ(ctx.current_ready_node(), nullptr);
    node->ready = true;
    // The node is ready here, so the null result below comes from the write of null and not from
    // the flag.
    ctx.set_current_ready_node(nullptr);
    EXPECT_EQ(ctx.current_ready_node(), nullptr);
}

// Reads on another thread never wait and always see a whole node: one of
// those written, or none.
TEST(RuntimeContext, CurrentReadyNodeReadWhileAnotherThreadWrites) {
    FakeMain win;
    RuntimeContext ctx(&win);
    std::vector<CloudNodePtr> nodes;
    for (int i = 0; i < 4; ++i) {
        nodes.push_back(std::make_shared<CloudNode>());
        nodes.back()->ready = true;
        // The shared "node " prefix is what the reader checks to tell a whole node from a broken
        // one.
        nodes.back()->name = QString("node %1").arg(i);
    }
    std::atomic<bool> stop{false};
    std::atomic<int> bad{0}, seen{0};
    QThread* reader = QThread::create([&] {
        while (!stop) {
            CloudNodePtr n = ctx.current_ready_node();
            // Null is a valid reading, as the writer stores it every fifth time; it counts neither
            // as seen nor as bad.
            if (!n) continue;
            ++seen;
            if (!n->name.startsWith("node ")) ++bad;
        }
    });
    reader->start();
    // keep writing until the reader has had many snapshots (or 10 s went by)
    QElapsedTimer timer;
    timer.start();
    // Makes at least 20000 writes and goes on until 2000 nodes were seen, with 10 s as the limit
    // for both. The index cycles through four nodes and a null: i = 7 writes nodes[2], i = 9
    // writes null.
    for (int i = 0; (i < 20000 || seen < 2000) && timer.elapsed() < 10000; ++i)
        ctx.set_current_ready_node(i % 5 == 4 ? nullptr : nodes[size_t(i % 5)]);
    // the writer drops its references while the reader may hold a snapshot
    ctx.set_current_ready_node(nodes[0]);
    // The context now holds nodes[0], so this drops the test's last references to the other three;
    // only a snapshot in the reader can still keep one alive.
    nodes.resize(1);
    stop = true;
    // The reader uses ctx and the counters by reference, and a QThread must not be deleted while
    // it runs, so its end is awaited first.
    reader->wait();
    delete reader;
    EXPECT_EQ(bad, 0);
    // Without this, a reader that never saw a node would pass the check above.
    EXPECT_GT(seen, 0);
}

TEST(RuntimeContext, ActiveWorksheetsComeFromThePageDeck) {
    FakeMain win;
    RuntimeContext ctx(&win);
    EXPECT_THROW(ctx.get_active_wsm_list(), halvoracore::RuntimeError);  // no page deck yet
    FakeDeck deck;
    // The context was built before the deck was set and still finds it, so the deck is looked up
    // at the call and not copied at construction.
    win.page_deck = &deck;
    EXPECT_TRUE(ctx.get_active_wsm_list().isEmpty());
    // Made-up addresses that are compared but never dereferenced; the list has to pass through
    // untouched.
    auto* a = reinterpret_cast<halvoracore::WorksheetManager*>(0x10);
    auto* b = reinterpret_cast<halvoracore::WorksheetManager*>(0x20);
    deck.list = {a, b};
    EXPECT_EQ(ctx.get_active_wsm_list(), (QList<halvoracore::WorksheetManager*>{a, b}));
}
