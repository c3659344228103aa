// The launch of a new node: the launch dialog, the preparation on the GUI
// thread (session material, key pair, saved certificates), the launch job,
// then the readiness wait.
#include <QMainWindow>
#include <QPointer>
#include <memory>

#include <halvoracore/cloud/cloud_manager.h>
#include <halvoracore/cloud/instance_files_mgr.h>
#include <halvoracore/cloud/key_pair_mgr.h>
#include <halvoracore/cloud/session_mgr.h>
#include <halvoracore/cloud/api_manager.h>
#include <halvoracore/settings/core_conf.h>

#include "fleet_common/cloud_launch_dialog.h"
#include "fleet_page/fleet_page.h"
#include "fleet_page/launch_node_thread.h"
#include "preferences_window/settings_dialog.h"
#include "shared/app_def.h"

using namespace halvoracore;

// Both dialogs are modal and owned here. Opening the settings ends the call even if an account was
// activated there, so the user has to choose Launch again.
void FleetPage::on_launch() {
    if (!core_conf->get_default_cloud_conf()) {
        const auto answer = msg_box->question(
            QStringLiteral("You need a cloud account activated for this feature (free tier available)\n\n"
                           "Would you like to open cloud settings to activate?"),
            QStringLiteral("Cloud setup"), MsgBox::Yes | MsgBox::No, MsgBox::Yes);
        if (answer != MsgBox::Yes) return;
        // value_or evaluates its argument even when a region is selected, so the region list must
        // never be empty here.
        const CloudRegionDef region = selected_cloud_region_def().value_or(CloudRegions::region_list().first());
        std::unique_ptr<SettingsDialog> settings(
            HLVDialog::create<SettingsDialog>(main_frame(), runtime_context, region));
        settings->exec();
        return;
    }
    std::unique_ptr<CloudLaunchDialog> dialog(HLVDialog::create<CloudLaunchDialog>(tab_widget, runtime_context));
    // The dialog outlives this call, which reads all its entries before the job starts; a
    // cancelled dialog launches nothing.
    if (dialog->exec()) _launch_accepted(dialog.get());
}

// The first match decides. With both settings on, "always" wins; with only "never" on, a type with
// 4 GPU cores still gives false. With neither on, 1 core gives true and 0 gives false.
bool FleetPage::_wait_until_cloud_provider_ready(int gpu_cores) const {
    if (core_conf->cloud__always_wait_until_cloud_vendor_ready()) {
        logger->debug(QStringLiteral("cloud__always_wait_until_cloud_vendor_ready=True"));
        return true;
    }
    if (core_conf->cloud__never_wait_until_cloud_vendor_ready()) {
        logger->debug(QStringLiteral("cloud__never_wait_until_cloud_vendor_ready=True"));
        return false;
    }
    if (gpu_cores > 0) {
        logger->debug(QStringLiteral("Will wait for cloud vendor ready since this is GPU instance"));
        return true;
    }
    return false;
}

// Everything that can fail on the GUI thread comes before the job is made, so an exception here
// leaves no launch running. The account is checked again because the modal dialog ran an event
// loop in which the configuration could change.
void FleetPage::_launch_accepted(CloudLaunchDialog* dialog) {
    if (!core_conf->get_default_cloud_conf()) {
        popup_error(QStringLiteral("You must configure a cloud configuration first. Please use Settings to enter "
                                   "your cloud credentials."),
                    QString(), QString(), QString(), true);
        return;
    }
    const std::optional<CloudRegionDef> picked = dialog->selected_cloud_region_def();
    if (!picked) throw ValueError(QStringLiteral("No region chosen for the new node"));
    const CloudRegionDef region = *picked;
    const CloudConfPtr for_user = core_conf->get_default_cloud_conf();
    const CloudConfPtr for_auth = core_conf->get_default_cloud_conf();
    if (!for_user || !for_auth) throw RuntimeError(QStringLiteral("The default cloud account went away"));
    const QString user_name = for_user->user_name;
    const CloudAuthPtr auth = for_auth->cloud_auth();

    // Brings the table to the region the node is launched in; the combo's signal then stores that
    // region and asks for a refresh. A selector on "Please select" is left alone.
    const std::optional<CloudRegionDef> shown = selected_cloud_region_def();
    if (shown && shown->name != region.name) {
        logger->debug(QStringLiteral("Region changed to a new value"));
        _set_current_region(region);
    }

    // A missing type becomes a default-made value, whose gpu_cores is still read below; the
    // template and the disk size stay optional and enter the config as they are.
    const CloudInstanceTypeDef instance_type = dialog->selected_cloud_instance_type_def().value_or(CloudInstanceTypeDef{});
    const std::optional<InstanceTemplate> instance_template = dialog->selected_instance_template();
    const std::optional<int> disk_size = dialog->entered_disk_size();
    const QString name = dialog->entered_name();

    // The parts go separate ways: cert_pkg_str goes into the instance config, while the root CA
    // and the user PEM are saved locally together with the key pair's path.
    const auto [cert_pkg_str, srv_rootCA_pem, app_user_pem] = SSLSessionManager().get_final_package();
    const auto [key_pair_name, key_pair_full_path, key_pair_made] =
        KeyPairManager(core_conf->get_key_pairs_dir()).get_latest_key_pair_name_and_path(region, auth, user_name);
    // A structured binding has to name every part; this one is not needed.
    Q_UNUSED(key_pair_made);

    // The config has to exist before the files are saved: its uuid is the key they are saved
    // under, and _on_launch_finished uses the same uuid to remove them.
    const CloudInstanceConfig instance_config(cert_pkg_str, disk_size, key_pair_name, name, instance_template);
    // A save that fails halfway may leave some files behind, so they are removed before the
    // exception goes on and no job is started.
    try {
        InstanceFilesManager().save_certificates(instance_config.uuid, srv_rootCA_pem, app_user_pem,
                                                 key_pair_full_path);
    } catch (...) {
        // Only this node's files; the key pair serves the user's other nodes.
        InstanceFilesManager::remove_certificates(instance_config.uuid);
        throw;
    }

    show_status_bar(QStringLiteral("Launching ") + name);
    // Decided once and carried by the job: _on_launch_finished reads it back from there, so a
    // setting changed during the launch does not alter the wait.
    const bool wait = _wait_until_cloud_provider_ready(instance_type.gpu_cores);
    auto* job = new LaunchNodeThread(tab_widget, runtime_context, api_manager, region, auth, instance_type,
                                     instance_config, user_name, wait, {},
                                     QStringLiteral("Launching node successful"),
                                     QStringLiteral("Could not launch node"));
    start_dynamic_(job, [this](HLVThread* t) { _on_launch_finished(static_cast<LaunchNodeThread*>(t)); });
    // Counted as soon as the job is handed over, so a launch that fails later still moves the
    // number on. A name without the default prefix leaves the counter alone.
    if (name.startsWith(AppDef::CLOUD_INSTANCE_DEFAULT_NAME_PREFIX)) core_conf->increment_cloud_latest_node_number();
}

// The result is corrected before anything reads it, so the clean-up, the user's message and the
// log all agree on the outcome.
void FleetPage::_on_launch_finished(LaunchNodeThread* launch_node_thread) {
    // A success without a node cannot be waited for: it is a failure.
    if (launch_node_thread->op_result.success && !launch_node_thread->node)
        launch_node_thread->op_result = OPResult::make_error(QStringLiteral("The launch gave no node"));
    const bool ok = launch_node_thread->op_result.success;
    // _launch_accepted saved these before the launch; without a node nothing else would remove
    // them.
    if (!ok) InstanceFilesManager::remove_certificates(launch_node_thread->instance_config.uuid);
    // Forced either way, so that the report carries its introduction.
    notify_thread_result(launch_node_thread, !ok, ok);
    if (!ok) {
        logger->error(QStringLiteral("Launch was unsuccessful. Error msg : ") + launch_node_thread->op_result.msg);
        return;
    }
    // Redraws from the core's list at once, without starting a refresh job.
    _cloud_nodes_changed();
    // Region and credentials come from the job, not from the page: the user may have picked
    // another region or account while the launch ran.
    start_wait_node_until_ready_thread(launch_node_thread->region, launch_node_thread->cloud_auth,
                                       launch_node_thread->node->instance_id, launch_node_thread->node->name,
                                       std::nullopt, launch_node_thread->wait_until_cloud_provider_ready);
}
