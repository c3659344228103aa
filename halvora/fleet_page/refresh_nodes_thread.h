/*
 * Declares the job that refreshes the node list. It derives from HLVThread and not from
 * NodeOpThread, as it concerns a whole list and its region may be absent.
 */
#pragma once
// Brings the core's node list up to date for a region (none: this
// machine's nodes only).
#include <memory>
#include <optional>

#include <halvoracore/base/cloud_def.h>

#include "common_widgets/hlv_thread.h"

namespace halvoracore {
// Named here for the shared_ptr below; the full class is needed in the source file.
class APIManager;
}

class RefreshNodesThread : public HLVThread {
public:
    RefreshNodesThread(QObject* parent, RuntimeContext* runtime_context,
                       std::shared_ptr<halvoracore::APIManager> api_manager,
                       std::optional<halvoracore::CloudRegionDef> region, halvoracore::CloudAuthPtr cloud_auth,
                       FinishHandler on_finished = {}, const QString& success_msg = QString(),
                       const QString& error_msg = QString());

    std::shared_ptr<halvoracore::APIManager> api_manager;
    // An empty value is a valid request, not an error.
    std::optional<halvoracore::CloudRegionDef> region;
    halvoracore::CloudAuthPtr cloud_auth;

protected:
    void _run() override;
};
