#pragma once
// A job on one node of a region, run off the GUI thread: what the fleet's
// start, stop, terminate and wait threads share.
#include <memory>

#include <halvoracore/base/cloud_def.h>

#include "common_widgets/hlv_thread.h"

namespace halvoracore {
class APIManager;
}

class NodeOpThread : public HLVThread {
public:
    NodeOpThread(QObject* parent, RuntimeContext* runtime_context, std::shared_ptr<halvoracore::APIManager> api_manager,
                 halvoracore::CloudRegionDef region, halvoracore::CloudAuthPtr cloud_auth, QString instance_id,
                 FinishHandler on_finished = {}, const QString& success_msg = QString(),
                 const QString& error_msg = QString())
        : HLVThread(parent, runtime_context, std::move(on_finished), success_msg, error_msg),
          api_manager(std::move(api_manager)),
          region(std::move(region)),
          cloud_auth(std::move(cloud_auth)),
          instance_id(std::move(instance_id)) {}

    std::shared_ptr<halvoracore::APIManager> api_manager;
    halvoracore::CloudRegionDef region;
    halvoracore::CloudAuthPtr cloud_auth;
    QString instance_id;
};
