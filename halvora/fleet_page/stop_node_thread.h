#pragma once
// Stops a node, after closing the studio's tunnels to it.
#include <memory>
#include <optional>

#include <halvoracore/cloud/cloud_def.h>

#include "common_widgets/hlv_thread.h"

namespace halvoracore {
class APIManager;
}

class StopNodeThread : public HLVThread {
public:
    StopNodeThread(QObject* parent, RuntimeContext* runtime_context,
                   std::shared_ptr<halvoracore::APIManager> api_manager, halvoracore::CloudRegionDef region,
                   halvoracore::CloudAuthPtr cloud_auth, QString instance_id, FinishHandler on_finished = {},
                   const QString& success_msg = QString(), const QString& error_msg = QString());

    std::shared_ptr<halvoracore::APIManager> api_manager;
    halvoracore::CloudRegionDef region;
    halvoracore::CloudAuthPtr cloud_auth;
    QString instance_id;

protected:
    void _run() override;
};
