#pragma once
// Asks the core once for the instance templates of a region, so that the
// launch dialog finds them ready.
#include <memory>
#include <optional>

#include <halvoracore/base/cloud_def.h>

#include "common_widgets/hlv_thread.h"

namespace halvoracore {
class APIManager;
}

class WarmUpThread : public HLVThread {
public:
    WarmUpThread(QObject* parent, RuntimeContext* runtime_context, std::optional<halvoracore::CloudRegionDef> region,
                 halvoracore::CloudAuthPtr cloud_auth, bool is_public = true, FinishHandler on_finished = {},
                 const QString& success_msg = QString(), const QString& error_msg = QString());

    std::optional<halvoracore::CloudRegionDef> region;
    halvoracore::CloudAuthPtr cloud_auth;
    bool is_public;

protected:
    void _run() override;
};
