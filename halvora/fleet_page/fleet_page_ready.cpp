// The tail of a launch, start, reboot and reset: wait until the node is
// ready, send it the user's configuration, tell the user.
#include <halvoracore/cloud/cloud_manager.h>
#include <halvoracore/cloud/api_manager.h>

#include "fleet_page/fleet_page.h"
#include "fleet_page/upload_user_conf_files_thread.h"
#include "fleet_page/wait_node_until_ready_thread.h"
#include "runtime_context/runtime_context.h"

// Builds the waiting job and returns at once; the rest of the work is in
// _on_wait_for_node_after_launch_finished. The job's own finish handler is left empty, and the
// follow-up is handed to start_dynamic_ instead. A start passes STARTING_NODE_INITIAL_SLEEP_SEC as
// the first wait, while a reset passes 0.
void FleetPage::start_wait_node_until_ready_thread(const halvoracore::CloudRegionDef& region,
                                                   const halvoracore::CloudAuthPtr& auth, const QString& instance_id,
                                                   const QString& node_name, std::optional<int> initial_wait_secs,
                                                   bool wait_until_cloud_provider_ready) {
    logger->debug(QStringLiteral("Waiting instance to be ready"));
    auto* job = new WaitNodeUntilReadyThread(tab_widget, runtime_context, api_manager, region, auth, instance_id,
                                             node_name, initial_wait_secs, wait_until_cloud_provider_ready, {},
                                             QStringLiteral("New Cloud Node is ready"),
                                             QStringLiteral("Could not get cloud node ready"));
    // The cast holds because the job started here is a WaitNodeUntilReadyThread; changing the
    // job's type means changing the handler with it.
    start_dynamic_(job, [this](HLVThread* t) {
        _on_wait_for_node_after_launch_finished(static_cast<WaitNodeUntilReadyThread*>(t));
    });
}

// Looks the node up again by instance id once the wait is over, rather than trusting the outcome
// of the wait.
void FleetPage::_on_wait_for_node_after_launch_finished(WaitNodeUntilReadyThread* wait_until_ready_thread) {
    notify_thread_result(wait_until_ready_thread);
    _cloud_nodes_changed();
    const halvoracore::CloudNodePtr node =
        api_manager->cloud_manager->find_node_by_instance_id(wait_until_ready_thread->instance_id);
    // A node that has left the list, or is still not ready, gets neither the upload nor the
    // message.
    if (!node || !node->ready) return;
    // The upload is a job of its own, so the message below does not wait for its result.
    start_upload_user_files_thread(wait_until_ready_thread->instance_id);
    msg_box->information(QStringLiteral("Your cloud node is ready: ") + wait_until_ready_thread->node_name,
                         QStringLiteral("Cloud node ready"));
}

void FleetPage::start_upload_user_files_thread(const QString& instance_id) {
    auto* job = new UploadUserConfFilesThread(tab_widget, runtime_context, api_manager, instance_id);
    start_dynamic_(job);
}
