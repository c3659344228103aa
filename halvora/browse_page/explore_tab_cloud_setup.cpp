// The cloud-account prompt: a kind that works through a node asks for a
// cloud account when none is stored.
#include <QMainWindow>
#include <memory>

#include <halvoracore/base/cloud_def.h>
#include <halvoracore/settings/core_conf.h>

#include "browse_page/explore_tab.h"
#include "disk_source/local_file_explorer.h"
#include "runtime_context/context_services.h"
#include "preferences_window/settings_dialog.h"
#include "runtime_context/runtime_context.h"
#include "source_contracts/i_explore_connections.h"

using namespace halvoracore;

// Asks for a cloud account when the active explorer is not the local one and core_conf lists none.
// A Yes opens the settings dialog; afterwards core_conf decides whether setup succeeded, and only
// then are the other parts told, the explorers refreshed and a new node requested.
bool ExploreTab::_needs_cloud_setup() const {
    if (dynamic_cast<LocalFileExplorer*>(active_conn_explorer())) return false;
    return core_conf->get_cloud_config_list().isEmpty();
}

void ExploreTab::_push_for_cloud_setup() {
    if (!_needs_cloud_setup()) return;
    const auto answer = msg_box->question(
        QStringLiteral("You need a cloud account activated for this feature (free tier available)\n\n"
                       "Would you like to open cloud settings to activate?"),
        QStringLiteral("Cloud setup"), MsgBox::Yes | MsgBox::No, MsgBox::Yes);
    if (answer != MsgBox::Yes) return;
    show_settings_dialog_to_create_new_user_();
}

void ExploreTab::show_settings_dialog_to_create_new_user_() {
    // Needs at least one region, as first() must not be called on an empty list.
    const CloudRegionDef region = CloudRegions::region_list().first();
    std::unique_ptr<SettingsDialog> dialog(
        HLVDialog::create<SettingsDialog>(main_frame(), runtime_context, region));
    dialog->exec();
    dialog.reset();
    // What counts is what is stored now, however the dialog was closed.
    if (!core_conf->get_default_cloud_conf()) return;
    // The new account is announced before the explorers refresh, and the node request comes last.
    signals()->on_cloud_configuration_ready();
    for (const auto& explorer : connection_explorers) explorer->refresh_ui();
    signals()->on_create_new_node();
}
