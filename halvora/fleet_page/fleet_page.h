#pragma once
// The single Cloud Nodes tab: the regions, the node table and the node
// operations (start, reboot, reset, stop, terminate, terminal, service
// pages, node log), each long request in a job of its own.
#include <QPointer>
#include <memory>
#include <optional>

#include <halvoracore/base/cloud_def.h>

#include "tab/tab.h"

class QComboBox;
class QHBoxLayout;
class QLabel;
class QSpacerItem;
class QTreeView;
class QVBoxLayout;
class CloudLaunchDialog;
class LaunchNodeThread;
class NodeLogsThread;
class RefreshNodesThread;
class StartNodeThread;
class StopNodeThread;
class TerminateNodeThread;
class WaitNodeUntilReadyThread;
namespace halvoracore {
class APIManager;
class CoreConf;
}  // namespace halvoracore

class FleetPage : public Tab {
public:
    ~FleetPage() override;

    bool open(const QVariantMap& open_dict = QVariantMap()) override;
    std::pair<std::optional<QStringList>, std::optional<QList<QAction*>>> get_tab_name_right_click_actions() override;
    // The launch flow of a new cloud node: the "Cloud setup" question
    // without a default account, else the launch dialog.
    void on_launch();
    void _launch_accepted(CloudLaunchDialog* dialog);
    void _on_launch_finished(LaunchNodeThread* launch_node_thread);

    // ---- regions, node list, selected node, warm-up ----
    // The region of the selector's current item; none for "Please select".
    std::optional<halvoracore::CloudRegionDef> selected_cloud_region_def() const;
    void _set_current_region(const halvoracore::CloudRegionDef& cloud_region_def);
    void _region_changed();
    void _load_regions();
    // Starts a refresh job unless one runs or no cloud account is the default.
    void _refresh_nodes_async();
    void _on_refresh_nodes_finished();
    // Rebuilds the table from the core's list, then tells the studio.
    void _cloud_nodes_changed();
    void _refresh_nodes_tree_view();
    // The core's record behind the table's current row, looked up afresh.
    halvoracore::CloudNodePtr _get_selected_node() const;
    void _start_warmup_thread();

    // ---- readiness and the user's configuration ----
    void start_wait_node_until_ready_thread(const halvoracore::CloudRegionDef& region,
                                            const halvoracore::CloudAuthPtr& auth, const QString& instance_id,
                                            const QString& node_name = QString(),
                                            std::optional<int> initial_wait_secs = std::nullopt,
                                            bool wait_until_cloud_provider_ready = false);
    void _on_wait_for_node_after_launch_finished(WaitNodeUntilReadyThread* wait_until_ready_thread);
    void start_upload_user_files_thread(const QString& instance_id);

    // ---- start, reboot, reset ----
    void _on_start_or_reboot(bool reboot);
    void _on_start();
    void _on_reboot();
    void _on_reset();
    void _on_start_node_finished(StartNodeThread* start_node_thread);

    // ---- stop, terminate ----
    void _on_stop();
    void _on_terminate();
    void _on_stop_node_finished(StopNodeThread* stop_node_thread);
    void _on_terminate_node_finished(TerminateNodeThread* terminate_node_thread);
    // Empties the developer record of the current node when there is one.
    static void _clean_dev_instance_info();

    // ---- terminal, service pages ----
    void _on_ssh();
    // How Terminal opens a terminal running `script` on `system` (a
    // QSysInfo::kernelType(): "winnt", "darwin", "linux"). Each command is a
    // program and its arguments, never a shell line, so the path stays one
    // argument whatever it holds. On Linux the commands are the terminal
    // programs to try, the first found wins; elsewhere each runs in turn.
    // SystemError for any other system.
    struct TerminalCommands {
        QList<QStringList> commands;
        bool first_found = false;
    };
    static TerminalCommands terminal_commands(const QString& system, const QString& script);
    void _on_notebook();
    void _on_mlflow();
    void _on_airflow();

    // ---- node log ----
    void _on_node_log();
    void _on_node_log_finished();

    void _on_reload();
    void _on_cloud_configuration_ready();

    QPointer<QVBoxLayout> primary_v_layout;
    QPointer<QHBoxLayout> horizontal_layout;
    QPointer<QLabel> header_label;
    QSpacerItem* horizontalSpacer = nullptr;
    QPointer<QLabel> region_label;
    QPointer<QComboBox> cloud_region_combo;
    QPointer<QTreeView> nodes_tree_view;

    // Shared with the jobs, which may end after the tab.
    std::shared_ptr<halvoracore::APIManager> api_manager;
    halvoracore::CoreConf* core_conf = nullptr;
    QPointer<NodeLogsThread> node_logs_thread;
    QPointer<RefreshNodesThread> refresh_nodes_thread;

protected:
    friend class Tab;
    FleetPage(int tab_id, const QString& tab_name, RuntimeContext* runtime_context, TabState state = TabState::UNKNOWN);
    void _create_actions() override;
    void _create_widgets() override;
    void _create_ui_elements();
    void _create_event_handlers();
    void _connect_to_global_signals();

private:
    // Whether a launch, start or reboot waits for the provider: the two
    // settings first, then a GPU type.
    bool _wait_until_cloud_provider_ready(int gpu_cores) const;
    // The credentials of the default account; none without one.
    halvoracore::CloudAuthPtr default_auth_() const;
    // Hands the job to the thread manager; when it has finished, on_finish
    // gets it unless the tab is gone, and it is deleted after.
    void start_dynamic_(HLVThread* job, std::function<void(HLVThread*)> on_finish = {});
    void open_service_page_(const QString& ext_svc_name, const QString& path, const QString& tab_suffix,
                            const QString& tool_tip_prefix, const QString& not_ready_msg);
    // From a refresh's start until its finish handler has run.
    bool refresh_running_ = false;
};
