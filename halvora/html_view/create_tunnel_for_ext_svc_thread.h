#pragma once
// The job of a service page: asks the tunnel manager for the local port of a
// node's service, which starts the service on the node when it does not run.
#include <QString>
#include <memory>
#include <optional>

#include <halvoracore/tunnel/tcp_tunnel.h>

#include "common_widgets/hlv_thread.h"

namespace halvoracore {
class APIManager;
class CloudNode;
}  // namespace halvoracore

class CreateTunnelForExtSvcThread : public HLVThread {
    Q_OBJECT
public:
    // api_manager is shared with the tab, so neither outlives it while the job runs.
    CreateTunnelForExtSvcThread(QObject* parent, RuntimeContext* runtime_context, const QString& svc_name,
                                std::shared_ptr<halvoracore::CloudNode> node,
                                std::shared_ptr<halvoracore::APIManager> api_manager,
                                std::optional<halvoracore::StartArgs> additional_start_args = std::nullopt,
                                FinishHandler on_finished = {}, const QString& success_msg = QString(),
                                const QString& error_msg = QString());

    QString svc_name;
    std::shared_ptr<halvoracore::CloudNode> node;
    std::shared_ptr<halvoracore::APIManager> api_manager;
    std::optional<quint16> local_port;
    std::optional<halvoracore::StartArgs> additional_start_args;
    // The reason of a failure, without its stack, for the tab's label.
    QString failure_reason;

protected:
    void _run() override;
};
