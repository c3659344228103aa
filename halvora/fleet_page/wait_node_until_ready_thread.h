#pragma once
// Waits until a node is ready. A node that does not get ready is a notice in
// the success message, never a failure.
#include <optional>

#include "fleet_page/node_op_thread.h"

class WaitNodeUntilReadyThread : public NodeOpThread {
public:
    WaitNodeUntilReadyThread(QObject* parent, RuntimeContext* runtime_context,
                             std::shared_ptr<halvoracore::APIManager> api_manager, halvoracore::CloudRegionDef region,
                             halvoracore::CloudAuthPtr cloud_auth, QString instance_id, QString node_name = QString(),
                             std::optional<int> initial_wait_secs = std::nullopt,
                             bool wait_until_cloud_provider_ready = false, FinishHandler on_finished = {},
                             const QString& success_msg = QString(), const QString& error_msg = QString());

    QString node_name;
    std::optional<int> initial_wait_secs;
    bool wait_until_cloud_provider_ready;

protected:
    void _run() override;
};
