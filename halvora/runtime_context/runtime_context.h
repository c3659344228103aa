#pragma once
// The one shared application context: made by the main window once its
// widgets exist and handed to every tab, dialog, explorer and worker thread.
//
// This library is loaded by the main window, the page deck and the widgets
// library, so it sees them only through the small interfaces below, which
// they implement.
#include <QList>
#include <QMutex>
#include <QString>
#include <atomic>
#include <functional>
#include <memory>

#include "runtime_context/thread_manager.h"

class QMainWindow;
class QMenuBar;
class QStatusBar;
class QTabWidget;
class QToolBar;

class EventHub;
class GlyphStore;
class IExploreConnections;
class RuntimeContext;

namespace halvoracore {
class CloudManager;
class CloudNode;
class TCPTunnelManager;
class WorksheetManager;
}  // namespace halvoracore

// The main window's status bar (HLVStatusBar), as the context and its
// readers reach it.
class IStatusBar {
public:
    virtual ~IStatusBar();
    // Set once, by the context, to itself: switches the timed hiding on.
    virtual void set_runtime_context(RuntimeContext* runtime_context) = 0;
    virtual void showMessage(const QString& message, int msecs = 0) = 0;
    virtual void showMessage2(const QString& message, int msecs, bool use_floating_label = true) = 0;
    // Clears the bar's message and its right-aligned label.
    virtual void clearMessage() = 0;
    virtual QStatusBar* status_bar_widget() = 0;
};

// The tab manager (PageDeck), as the context reaches it.
class IPageDeck {
public:
    virtual ~IPageDeck();
    // The worksheet manager of every open worksheet tab, in tab order.
    virtual QList<halvoracore::WorksheetManager*> get_active_wsm_list() const = 0;
};

// The main window (MainWin): what the context copies from it at
// construction, and its page deck, which exists only after the context.
class IMainFrame {
public:
    virtual ~IMainFrame();
    virtual QToolBar* frame_toolbar() const = 0;
    virtual QMenuBar* frame_menubar() const = 0;
    virtual IStatusBar* frame_statusbar() const = 0;
    virtual QTabWidget* frame_tab_holder() const = 0;
    virtual bool frame_is_dark_mode() const = 0;
    virtual IPageDeck* frame_page_deck() const = 0;
};

class RuntimeContext {
public:
    // main_win must implement IMainFrame, with its widgets built; otherwise a
    // TypeError. The status bar is linked to the context, and unlinked again
    // if construction fails after that.
    explicit RuntimeContext(QMainWindow* main_win);
    ~RuntimeContext();
    RuntimeContext(const RuntimeContext&) = delete;
    RuntimeContext& operator=(const RuntimeContext&) = delete;

    QMainWindow* main_frame;
    QToolBar* toolbar = nullptr;
    QMenuBar* menubar = nullptr;
    IStatusBar* statusbar = nullptr;
    QTabWidget* tab_holder = nullptr;
    // written by the dark-mode change job's thread, read on the GUI thread
    std::atomic<bool> is_dark_mode{false};
    bool shift_pressed = false;
    bool ctl_pressed = false;
    QString last_used_folder;
    GlyphStore* icons = nullptr;
    std::unique_ptr<halvoracore::CloudManager> cloud_manager;
    std::unique_ptr<EventHub> signals;
    std::unique_ptr<ThreadManager> thread_manager;
    std::unique_ptr<halvoracore::TCPTunnelManager> tcp_tunnel_manager;
    IExploreConnections* active_conn_explorer = nullptr;
    int active_tab_id = -1;
    // While the Explore tab is the current one: for the explorers, which
    // load no module that holds the tab ids.
    bool explore_tab_is_active() const;
    std::function<QString()> get_explorer_selected_key;
    // Where the documentation tab goes (app.conf [help] docs_url); the main
    // window sets it from its options store. Unset: the product's own site.
    std::function<QString()> help_docs_url;

    // The stored node while its ready flag is set, else none; never waits,
    // safe on any thread.
    std::shared_ptr<halvoracore::CloudNode> current_ready_node() const;
    // Stores the node (or none) under the lock; on the GUI thread.
    void set_current_ready_node(std::shared_ptr<halvoracore::CloudNode> node);

    QList<halvoracore::WorksheetManager*> get_active_wsm_list() const;

private:
    IMainFrame* frame_;
    std::shared_ptr<halvoracore::CloudNode> _current_ready_node;
    QMutex _current_ready_node_lock;
};
