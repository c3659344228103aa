// The Explore tab's actions, which of them fit the chosen kind, and what the
// tab does when it gains or loses focus.
#include <QAction>
#include <QLabel>
#include <QMainWindow>
#include <QToolBar>

#include "browse_page/explore_tab.h"
#include "runtime_context/context_services.h"
#include "runtime_context/runtime_context.h"
#include "source_contracts/i_explore_connections.h"

using namespace halvoracore;

namespace {

// Builds the Explore menu and toolbar entries, then keeps them in step with the active explorer's
// kind and the explore task. The kind rules switch entries on and off by looking actions up under
// the names they were created with, so creation has to come first. A task other than a load
// replaces the usual entries with a title label, placed before the action that main_open_action
// finds. Gaining focus applies the kind rules, while losing it takes the title away and cancels a
// task that still has no result.
QAction* main_open_action(QMainWindow* main_frame, QToolBar* toolbar) {
    // The names are tried in order, so action_main_open_1 wins over action_open when the window
    // has both.
    if (main_frame)
        for (const char* name : {"action_main_open_1", "action_open"})
            if (auto* open = main_frame->findChild<QAction*>(QLatin1String(name))) return open;
    // Without a named match the title goes before the toolbar's first action; an empty toolbar
    // gives null, which callers must handle.
    const QList<QAction*> items = toolbar->actions();
    return items.isEmpty() ? nullptr : items.first();
}

}  // namespace

void ExploreTab::_create_actions() {
    // The menu entry comes first and has no handler of its own; the entries below pass its name as
    // their menu. Their handlers capture this, so none of them may fire after the tab is gone.
    create_action(QStringLiteral("explore_menu"), QStringLiteral("Explore"), QIcon(), nullptr,
                  QStringLiteral("main_menu"));
    const QString menu = QStringLiteral("explore_menu");
    const QString both = QStringLiteral("both");
    create_action(QStringLiteral("reload"), QStringLiteral("Reload"), icons()->reload_icon(), [this] { _on_reload(); },
                  both, QStringLiteral("Reload"), QString(), menu);
    create_action(ACTION_NAME_COPY, QStringLiteral("Copy"), icons()->copy_icon(), [this] { _on_copy(); }, both,
                  QStringLiteral("Copy selected files and folders"), QString(), menu);
    // Paste shows the Copy icon.
    create_action(ACTION_NAME_PASTE, QStringLiteral("Paste"), icons()->copy_icon(), [this] { _on_paste(); }, both,
                  QStringLiteral("Paste selected files and folders"), QString(), menu);
    // The key sequences given to these entries must stay distinct from one another and from those
    // of the main window, for the reason told at New Folder.
    create_action(ACTION_NAME_UPLOAD, QStringLiteral("Upload"), icons()->upload_icon(), [this] { _on_upload(); }, both,
                  QStringLiteral("Upload to this target"), QStringLiteral("Ctrl+U"), menu);
    create_action(ACTION_NAME_DOWNLOAD, QStringLiteral("Download"), icons()->download_icon(),
                  [this] { _on_download(); }, both, QStringLiteral("Download this item(s)"), QStringLiteral("Ctrl+D"),
                  menu);
    create_action(ACTION_NAME_RUN_SCRIPT, QStringLiteral("Run Script"), icons()->run_script_icon(),
                  [this] { _on_run_script(); }, both, QStringLiteral("Run this script on node"),
                  QStringLiteral("Ctrl+R"), menu);
    // Ctrl+N stays with the main window's Cloud entry, which is in the menu
    // bar beside this one: two owners of one key would make Qt fire neither.
    create_action(ACTION_NAME_NEW_FOLDER, QStringLiteral("New Folder"), icons()->new_folder_icon(),
                  [this] { _on_new_folder(); }, both, QStringLiteral("Add new folder"), QStringLiteral("Ctrl+Shift+N"),
                  menu);
    create_action(ACTION_NAME_INSTALL_DRIVER, QStringLiteral("Install Driver"), icons()->install_driver_icon(),
                  [this] { _on_install_driver(); }, both, QStringLiteral("Install Driver on Node"),
                  QStringLiteral("Ctrl+I"), menu);
}

// Each helper looks its action up again by name, so an action renamed in _create_actions must use
// the same constant here.
void ExploreTab::_show_upload_and_download_actions() {
    _change_action_visibility(_find_action(ACTION_NAME_UPLOAD), true);
    _change_action_visibility(_find_action(ACTION_NAME_DOWNLOAD), true);
}
void ExploreTab::_hide_upload_and_download_actions() {
    _change_action_visibility(_find_action(ACTION_NAME_UPLOAD), false);
    _change_action_visibility(_find_action(ACTION_NAME_DOWNLOAD), false);
}
void ExploreTab::_show_copy_and_paste_actions() {
    _change_action_visibility(_find_action(ACTION_NAME_COPY), true);
    _change_action_visibility(_find_action(ACTION_NAME_PASTE), true);
}
void ExploreTab::_hide_copy_and_paste_actions() {
    _change_action_visibility(_find_action(ACTION_NAME_COPY), false);
    _change_action_visibility(_find_action(ACTION_NAME_PASTE), false);
}
void ExploreTab::_show_run_script_icon() { _change_action_visibility(_find_action(ACTION_NAME_RUN_SCRIPT), true); }
void ExploreTab::_hide_run_script_icon() { _change_action_visibility(_find_action(ACTION_NAME_RUN_SCRIPT), false); }
void ExploreTab::_show_new_folder_icon() { _change_action_visibility(_find_action(ACTION_NAME_NEW_FOLDER), true); }
void ExploreTab::_hide_new_folder_icon() { _change_action_visibility(_find_action(ACTION_NAME_NEW_FOLDER), false); }
void ExploreTab::_show_install_driver_icon() {
    _change_action_visibility(_find_action(ACTION_NAME_INSTALL_DRIVER), true);
}
void ExploreTab::_hide_install_driver_icon() {
    _change_action_visibility(_find_action(ACTION_NAME_INSTALL_DRIVER), false);
}

// Fits the entries to the active explorer's kind. S3 gets upload, download, new folder, copy and
// paste; NODE_FILE gets these and Run Script; LOCAL_FILE gets only new folder, copy and paste;
// MYSQL gets only Install Driver. Each branch both shows and hides, so nothing is left over from
// the kind chosen before.
void ExploreTab::_change_actions_visibility() {
    // reset_toolbar_actions hid the entries for such a task; without this return, gaining focus
    // would bring them back.
    if (explore_task && (explore_task->mode == ExploreMode::SAVE || explore_task->mode == ExploreMode::SELECT_PATH))
        return;
    IExploreConnections* explorer = active_conn_explorer();
    // With no explorer or no kind, the entries keep the visibility they had.
    if (!explorer || !explorer->conn_type) return;
    const HLVConn kind = *explorer->conn_type;
    if (kind == HLVConn::S3 || kind == HLVConn::NODE_FILE)
        _show_upload_and_download_actions();
    else
        _hide_upload_and_download_actions();
    if (kind == HLVConn::NODE_FILE)
        _show_run_script_icon();
    else
        _hide_run_script_icon();
    if (kind == HLVConn::S3 || kind == HLVConn::NODE_FILE || kind == HLVConn::LOCAL_FILE) {
        _show_new_folder_icon();
        _show_copy_and_paste_actions();
    } else {
        _hide_new_folder_icon();
        _hide_copy_and_paste_actions();
    }
    // Built once and shared by later calls. A kind missing from this list, such as S3, gets no
    // Install Driver entry.
    static const QList<HLVConn> driver_kinds = {
        HLVConn::ATHENA,   HLVConn::HIVE_HADOOP, HLVConn::MSSQL,     HLVConn::MYSQL,
        HLVConn::ORACLE,   HLVConn::POSTGRESQL,  HLVConn::REDSHIFT,  HLVConn::SNOWFLAKE,
        HLVConn::AWS_ELASTIC_SEARCH, HLVConn::ELASTIC_SEARCH,
    };
    if (driver_kinds.contains(kind))
        _show_install_driver_icon();
    else
        _hide_install_driver_icon();
}

// Sets the toolbar for the task in force, after the base class has done its own reset. A load, or
// no task, keeps the normal entries; any other mode hides them and shows the task's title instead.
// Repeated calls are harmless, because a title already shown is left alone.
void ExploreTab::reset_toolbar_actions() {
    Tab::reset_toolbar_actions();
    if (!explore_task || explore_task->mode == ExploreMode::LOAD) {
        // A save or select-path task hid every entry of the Explore menu; the
        // kind rules never touch Reload, so it comes back here.
        _change_action_visibility(_find_action(QStringLiteral("reload")), true);
        return;
    }
    signals()->on_main_frame_toggle_toolbar_action_visibility(false);
    change_actions_visibility(false);
    // Shown means on the toolbar: the removal hides it.
    if (!toolbar_title->isHidden()) return;
    toolbar_title->setText(explore_task->toolbar_title);
    // The widget action takes its visibility from the label as it is made.
    toolbar_title->setVisible(true);
    // Looked up each time, since the title has to go before whatever open action the toolbar has
    // now. When it is null, both branches below append the title at the end.
    QAction* before = main_open_action(main_frame(), toolbar());
    if (toolbar_title_action) {
        // The action made the first time owns the label; it goes back in,
        // so that no second action claims the same label.
        toolbar()->insertAction(before, toolbar_title_action);
        toolbar_title_action->setVisible(true);
    } else {
        toolbar_title_action =
            before ? toolbar()->insertWidget(before, toolbar_title) : toolbar()->addWidget(toolbar_title);
    }
}

// The default kind is selected before the entries are fitted, because the fitting reads the kind
// of the active explorer.
void ExploreTab::gained_focus() {
    Tab::gained_focus();
    _select_default_conn_type();
    _change_actions_visibility();
    set_main_frame_toolbar_settings_action_visibility(false);
}

void ExploreTab::lost_focus() {
    // Removal takes the title off the toolbar but does not delete the action, so
    // reset_toolbar_actions can insert the same one again.
    if (toolbar_title_action) toolbar()->removeAction(toolbar_title_action);
    // Leaving the tab counts as cancelling a save or select-path task, so whoever waits for it
    // gets an answer. A result already set is kept, which stops a finished choice from being
    // overwritten by a cancelled one.
    if (explore_task && explore_task->mode != ExploreMode::LOAD && !explore_result) {
        auto result = std::make_shared<ExploreResult>();
        result->cancelled = true;
        // Stored before the task is finished, so that the cancelled result is already in place
        // when _explore_task_finished runs.
        explore_result = result;
        _explore_task_finished();
    }
}
