/*
 * Builds the shared context around the main window, which it reaches only through IMainFrame, and
 * answers the few queries that need more than a field. Widget pointers are copied once at
 * construction, while the page deck is asked for on each call.
 */
#include "runtime_context/runtime_context.h"

#include <QDir>
#include <QMainWindow>
#include <QMutexLocker>

#include "event_hub/event_hub.h"
#include "glyph_store/glyph_store.h"
#include "halvoracore/base/cloud_def.h"
#include "halvoracore/base/err.h"
#include "halvoracore/cloud/cloud_manager.h"
#include "halvoracore/tunnel/tcp_tunnel.h"
#include "shared/app_def.h"

// Defined out of line so that each interface's vtable and type information, which the dynamic_cast
// relies on, have one home here.
IStatusBar::~IStatusBar() = default;
IPageDeck::~IPageDeck() = default;
IMainFrame::~IMainFrame() = default;

RuntimeContext::RuntimeContext(QMainWindow* main_win) : main_frame(main_win), frame_(dynamic_cast<IMainFrame*>(main_win)) {
    // The cast also gives null for a null window, so that throws as well.
    if (!frame_)
        throw halvoracore::TypeError(QStringLiteral("RuntimeContext needs the main window (IMainFrame)"));
    toolbar = frame_->frame_toolbar();
    menubar = frame_->frame_menubar();
    statusbar = frame_->frame_statusbar();
    if (statusbar) statusbar->set_runtime_context(this);
    try {
        tab_holder = frame_->frame_tab_holder();
        is_dark_mode = frame_->frame_is_dark_mode();
        last_used_folder = QDir::toNativeSeparators(QDir::homePath());
        icons = &icons_glbl;
        cloud_manager = std::make_unique<halvoracore::CloudManager>();
        signals = std::make_unique<EventHub>();
        thread_manager = std::make_unique<ThreadManager>();
        tcp_tunnel_manager = std::make_unique<halvoracore::TCPTunnelManager>(bool(is_dark_mode));
    } catch (...) {
        // the status bar must not keep a context that never came to be
        if (statusbar) statusbar->set_runtime_context(nullptr);
        throw;
    }
}

// Defaulted here, where the types the unique_ptr members hold are complete; the header only
// declares them.
RuntimeContext::~RuntimeContext() = default;

bool RuntimeContext::explore_tab_is_active() const { return active_tab_id == AppDef::TAB_ID_EXPLORE; }

halvoracore::CloudNodePtr RuntimeContext::current_ready_node() const {
    // The check and the return use this one copy, so a node stored meanwhile cannot slip in
    // between.
    const halvoracore::CloudNodePtr node = std::atomic_load(&_current_ready_node);
    if (!node || !node->ready.load()) return nullptr;
    return node;
}

void RuntimeContext::set_current_ready_node(halvoracore::CloudNodePtr node) {
    // The lock only orders writers; readers rely on the atomic store.
    QMutexLocker lock(&_current_ready_node_lock);
    std::atomic_store(&_current_ready_node, std::move(node));
}

QList<halvoracore::WorksheetManager*> RuntimeContext::get_active_wsm_list() const {
    IPageDeck* deck = frame_->frame_page_deck();
    if (!deck) throw halvoracore::RuntimeError(QStringLiteral("The main window has no page deck yet"));
    return deck->get_active_wsm_list();
}
