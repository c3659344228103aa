/*
 * Declares the job behind both the start and the reboot of a node, adding to NodeOpThread the
 * node's name and two flags.
 */
#pragma once
// Starts a node, or reboots it.
#include "fleet_page/node_op_thread.h"

class StartNodeThread : public NodeOpThread {
public:
    StartNodeThread(QObject* parent, RuntimeContext* runtime_context,
                    std::shared_ptr<halvoracore::APIManager> api_manager, halvoracore::CloudRegionDef region,
                    halvoracore::CloudAuthPtr cloud_auth, QString instance_id, QString node_name = QString(),
                    bool wait_until_cloud_provider_ready = false, bool reboot = false, FinishHandler on_finished = {},
                    const QString& success_msg = QString(), const QString& error_msg = QString());

    // Not used by _run: the finish handler passes it on to the job that waits for the node.
    QString node_name;
    bool wait_until_cloud_provider_ready;
    bool reboot;

protected:
    void _run() override;
};
