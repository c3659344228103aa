#pragma once
// The single Explore tab: the list of connection kinds, the explorer of the
// chosen kind above the shared preview, and the explore task in force (load a
// source into a new worksheet, or pick a target for a dialog of another tab).
// Its file operations only build transfer requests; the transfer tab moves
// the data.
#include <QPointer>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include <halvoracore/sources/api_base.h>
#include <halvoracore/base/cloud_def.h>
#include <halvoracore/transfer/file_transfer_mgr.h>

#include "browse_page/explore_list_widget.h"
#include "source_contracts/explore_task.h"
#include "source_contracts/i_explore_connections.h"
#include "tab/tab.h"

class QAction;
class QDialogButtonBox;
class QHBoxLayout;
class QLabel;
class QPushButton;
class QScrollArea;
class QLineEdit;
class QVBoxLayout;
class PreviewManager;
class RunScriptThread;
namespace halvoracore {
class APIManager;
class CoreConf;
}  // namespace halvoracore

class ExploreTab : public Tab {
public:
    static const QString ACTION_NAME_UPLOAD;
    static const QString ACTION_NAME_DOWNLOAD;
    static const QString ACTION_NAME_RUN_SCRIPT;
    static const QString ACTION_NAME_NEW_FOLDER;
    static const QString ACTION_NAME_INSTALL_DRIVER;
    static const QString ACTION_NAME_COPY;
    static const QString ACTION_NAME_PASTE;

    // Builds one explorer of a kind from the tab's page, column, preview,
    // API manager, context and task.
    using ExplorerFactory = std::function<std::unique_ptr<IExploreConnections>(
        QWidget*, QVBoxLayout*, PreviewManager*, halvoracore::APIManager*, RuntimeContext*, ExploreTaskPtr)>;
    struct ExplorerType {
        QString class_name;
        ExplorerFactory create;
    };

    ~ExploreTab() override;

    // The explorer of the chosen kind; the runtime context holds it.
    IExploreConnections* active_conn_explorer() const;
    void set_active_conn_explorer(IExploreConnections* value);

    bool open(const QVariantMap& open_dict = QVariantMap()) override;
    void setup_visibility();
    void create_event_handlers();
    void on_preview_ready();

    // Tasks.
    void update_explore_task(const ExploreTaskPtr& explore_task);
    void _select_default_conn_type();
    void _on_ok();
    void _on_ok_load();
    void _on_ok_save();
    void _on_quick_load();
    void _on_cancel();
    void _explore_task_finished();
    halvoracore::CloudNodePtr _get_node_for_explore_task(const halvoracore::ConnConfPtr& conn_conf) const;
    static bool _can_be_opened_with_notebook(const QString& path);
    // The sentence a load of conn_conf gets when it is read on a node and it
    // has none (the Explore tab hands over only a ready one); empty when it
    // reads locally or has its node.
    static QString missing_node_sentence(const halvoracore::ConnConfPtr& conn_conf,
                                         const halvoracore::CloudNodePtr& node);
    void _on_open_node_file_with_notebook(const QString& path);

    // Actions and focus.
    void _change_actions_visibility();
    void _show_upload_and_download_actions();
    void _hide_upload_and_download_actions();
    void _show_copy_and_paste_actions();
    void _hide_copy_and_paste_actions();
    void _show_run_script_icon();
    void _hide_run_script_icon();
    void _show_new_folder_icon();
    void _hide_new_folder_icon();
    void _show_install_driver_icon();
    void _hide_install_driver_icon();
    void reset_toolbar_actions() override;
    void gained_focus() override;
    void lost_focus() override;

    // File operations.
    void copy() override;
    void paste() override;
    void _on_copy();
    void _on_paste();
    void _on_upload();
    void _on_download();
    void _on_new_folder();
    // False when nothing was recorded (the reason was logged or shown).
    bool _set_source_with_selection();
    bool _verify_cloud_node();
    // The folder that holds a key: one trailing "/" dropped, then the text
    // before the last separator, a root kept whole.
    static QString parent_path_to_cut(const QString& key, bool is_windows);

    // Scripts and drivers on a node.
    void _on_run_script();
    void _on_install_driver();
    // Reports the job that finished, which need not be the newest.
    void _run_script_finished(RunScriptThread* job);

    // Cloud-account prompt.
    bool _needs_cloud_setup() const;
    void _push_for_cloud_setup();

    void _on_reload();
    void _on_explore_select_key(const QString& key);
    QString _get_selected_key() const;

    halvoracore::CoreConf* core_conf = nullptr;
    // The job started last by Run Script or Install Driver.
    QPointer<RunScriptThread> run_script_thread;
    ExploreTaskPtr explore_task;
    ExploreResultPtr explore_result;
    std::unique_ptr<halvoracore::APIManager> api_manager;
    std::unique_ptr<PreviewManager> preview_manager;
    std::vector<ExplorerType> connection_explorer_types;
    std::vector<std::unique_ptr<IExploreConnections>> connection_explorers;

    QHBoxLayout* primary_h_layout = nullptr;
    QPointer<ExploreListWidget> conn_type_list_widget;
    QVBoxLayout* container_v_layout = nullptr;
    QVBoxLayout* primary_v_layout = nullptr;
    // Holds the explorers' sections and the preview: what they need beyond
    // the window's height scrolls, and the window never grows past the screen.
    QPointer<QScrollArea> sections_scroll_area;
    QVBoxLayout* secondary_v_layout = nullptr;
    QHBoxLayout* h_layout_inside_secondary_v_layout = nullptr;
    QPointer<QLineEdit> selected_key_line_edit;
    QPointer<QDialogButtonBox> button_box;
    QPointer<QLabel> toolbar_title;
    QPointer<QAction> toolbar_title_action;

    // The copy state: what the last copy or download recorded. Empty
    // (has_copy_source false) until one got that far.
    bool has_copy_source = false;
    halvoracore::ConnConfPtr source_conn_conf;
    halvoracore::CloudNodePtr source_node;
    QStringList source_path_list;
    QString source_path_to_cut;

protected:
    friend class Tab;
    ExploreTab(int tab_id, const QString& tab_name, RuntimeContext* runtime_context,
               ExploreTaskPtr explore_task = nullptr, TabState state = TabState::UNKNOWN);
    void _init_done() override;
    void _create_widgets() override;
    void _create_actions() override;
    void _create_connection_explorers();
    void _connect_to_global_signals();

public:
    void _populate_connection_explorer_list_items(
        const std::optional<QList<halvoracore::HLVConn>>& enabled_conn_type_list = std::nullopt,
        const std::optional<QList<halvoracore::HLVConn>>& disabled_conn_type_list = std::nullopt);
    void _on_current_conn_type_changed();

private:
    bool open_folder_instead_(const halvoracore::ConnConfPtr& conn_conf);
    bool confirm_pickle_load_(const halvoracore::ConnConfPtr& conn_conf);
    bool key_passes_test_(IExploreConnections* explorer);
    void show_explorer_error_(IExploreConnections* explorer, const QString& error);
    // An empty selection of a file explorer: says so, true when empty.
    bool refuse_empty_file_key_(const halvoracore::ConnConfPtr& conn_conf);
    // The active explorer's source to load, or null when it is refused, opened
    // in a notebook, shown as a folder or a pickle load was declined.
    halvoracore::ConnConfPtr conn_conf_to_load_();
    void send_transfer_(const halvoracore::FileTransferDef& def);
    void _start_run_script_(const QString& script_path, bool run_as_sudo, const QString& success_msg,
                            const QString& error_msg);
    void show_settings_dialog_to_create_new_user_();
    QPushButton* ok_button_() const;
    std::unique_ptr<QObject> hub_receiver_;
};
