/*
 * Holds a node launch as a job: the inputs are fixed at construction, and the outcome is read from
 * node and op_result once the run has ended. It derives straight from HLVThread because a launch
 * has no instance id yet, which NodeOpThread asks for.
 */
#pragma once
// Launches one node through the core.
#include <memory>

#include <halvoracore/base/cloud_def.h>

#include "common_widgets/hlv_thread.h"

namespace halvoracore {
// A declaration is enough for a shared_ptr member; the source file includes the full class to call
// it.
class APIManager;
}

class LaunchNodeThread : public HLVThread {
public:
    LaunchNodeThread(QObject* parent, RuntimeContext* runtime_context,
                     std::shared_ptr<halvoracore::APIManager> api_manager, halvoracore::CloudRegionDef region,
                     halvoracore::CloudAuthPtr cloud_auth, halvoracore::CloudInstanceTypeDef instance_type_def,
                     halvoracore::CloudInstanceConfig instance_config, QString username,
                     bool wait_until_cloud_provider_ready = false, FinishHandler on_finished = {},
                     const QString& success_msg = QString(), const QString& error_msg = QString());

    // Shared ownership keeps the manager alive for as long as the job exists.
    std::shared_ptr<halvoracore::APIManager> api_manager;
    halvoracore::CloudRegionDef region;
    halvoracore::CloudAuthPtr cloud_auth;
    halvoracore::CloudInstanceTypeDef instance_type_def;
    halvoracore::CloudInstanceConfig instance_config;
    QString username;
    bool wait_until_cloud_provider_ready;
    // The new node once _run has returned; none when the launch failed.
    halvoracore::CloudNodePtr node;

protected:
    void _run() override;
};
