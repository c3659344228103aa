#pragma once
// Starts a node, or reboots it.
#include <memory>
#include <optional>

#include <halvoracore/cloud/cloud_def.h>

#include "common_widgets/hlv_thread.h"

namespace halvoracore {
class APIManager;
}

class StartNodeThread : public HLVThread {
public:
    StartNodeThread(QObject* parent, RuntimeContext* runtime_context,
                    std::shared_ptr<halvoracore::APIManager> api_manager, halvoracore::CloudRegionDef region,
                    halvoracore::CloudAuthPtr cloud_auth, QString instance_id, QString node_name = QString(),
                    bool wait_until_cloud_provider_ready = false, bool reboot = false, FinishHandler on_finished = {},
                    const QString& success_msg = QString(), const QString& error_msg = QString());

    std::shared_ptr<halvoracore::APIManager> api_manager;
    halvoracore::CloudRegionDef region;
    halvoracore::CloudAuthPtr cloud_auth;
    QString instance_id;
    QString node_name;
    bool wait_until_cloud_provider_ready;
    bool reboot;

protected:
    void _run() override;
};
