/*
 * Runs a launch through the core off the GUI thread and keeps what comes back. The constructor
 * stores the launch's inputs, _run hands them to launch_node, and the new node and the result are
 * left in the object for the finish handler to read.
 */
#include "fleet_page/launch_node_thread.h"

#include <halvoracore/cloud/api_manager.h>

// Parameters and members share their names: inside the initialisers the moves take from the
// parameters, which are left empty afterwards.
LaunchNodeThread::LaunchNodeThread(QObject* parent, RuntimeContext* runtime_context,
                                   std::shared_ptr<halvoracore::APIManager> api_manager,
                                   halvoracore::CloudRegionDef region, halvoracore::CloudAuthPtr cloud_auth,
                                   halvoracore::CloudInstanceTypeDef instance_type_def,
                                   halvoracore::CloudInstanceConfig instance_config, QString username,
                                   bool wait_until_cloud_provider_ready, FinishHandler on_finished,
                                   const QString& success_msg, const QString& error_msg)
    : HLVThread(parent, runtime_context, std::move(on_finished), success_msg, error_msg),
      api_manager(std::move(api_manager)),
      region(std::move(region)),
      cloud_auth(std::move(cloud_auth)),
      instance_type_def(std::move(instance_type_def)),
      instance_config(std::move(instance_config)),
      username(std::move(username)),
      wait_until_cloud_provider_ready(wait_until_cloud_provider_ready) {
    // Starts from a default result, which _run replaces.
    op_result = halvoracore::OPResult();
}

void LaunchNodeThread::_run() {
    auto [n, result] = api_manager->launch_node(region, cloud_auth, instance_type_def, instance_config, username,
                                                wait_until_cloud_provider_ready);
    // Both are stored without looking at success, so a reader checks op_result or a null node. An
    // exception from launch_node skips both assignments.
    node = n;
    op_result = result;
}
