#pragma once
// Refreshes the core's node list: the nodes on this machine always, those
// of the region when one is given.
#include <optional>

#include <halvoracore/cloud/cloud_def.h>

#include "common_widgets/hlv_thread.h"

class RefreshNodesThread : public HLVThread {
public:
    RefreshNodesThread(QObject* parent, RuntimeContext* runtime_context,
                       std::optional<halvoracore::CloudRegionDef> region, halvoracore::CloudAuthPtr cloud_auth,
                       FinishHandler on_finished = {}, const QString& success_msg = QString(),
                       const QString& error_msg = QString());

    std::optional<halvoracore::CloudRegionDef> region;
    halvoracore::CloudAuthPtr cloud_auth;

protected:
    void _run() override;
};
