/*
 * Fetches a service's local port in a job and leaves the outcome in members: local_port on
 * success, op_result and failure_reason on an expected failure. ExtSvcTab starts the job and reads
 * them in its finish handler.
 */
#include "html_view/create_tunnel_for_ext_svc_thread.h"

#include <halvoracore/cloud/api_manager.h>

#include "runtime_context/runtime_context.h"

using namespace halvoracore;

CreateTunnelForExtSvcThread::CreateTunnelForExtSvcThread(QObject* parent, RuntimeContext* runtime_context,
                                                         const QString& svc_name, std::shared_ptr<CloudNode> node,
                                                         std::shared_ptr<APIManager> api_manager,
                                                         std::optional<StartArgs> additional_start_args,
                                                         FinishHandler on_finished, const QString& success_msg,
                                                         const QString& error_msg)
    : HLVThread(parent, runtime_context, std::move(on_finished), success_msg, error_msg),
      svc_name(svc_name),
      node(std::move(node)),
      api_manager(std::move(api_manager)),
      additional_start_args(std::move(additional_start_args)) {}

void CreateTunnelForExtSvcThread::_run() {
    // The expected failures carry their reason as text; a box shows it
    // without a stack. Anything else fails through the base as usual.
    const auto failed = [this](const HLVException& e, OPResultErrorCode code = OPResultErrorCode::NONE) {
        // Kept apart from op_result so that the tab can put the bare reason in its label.
        failure_reason = e.message();
        op_result = OPResult::make_error(error_msg, failure_reason, code);
    };
    try {
        // The raw api_manager pointer stays valid for the call because the member shares
        // ownership. If the call throws, local_port is never assigned and stays empty.
        local_port = runtime_context->tcp_tunnel_manager->get_or_start_known_service(
            svc_name, node, api_manager.get(), false, true, additional_start_args.value_or(StartArgs()));
    } catch (const ServiceNotInstalledError& e) {
        failed(e);
    } catch (const ServiceStartError& e) {
        failed(e);
    } catch (const NodeUnreachableError& e) {
        // Only this failure carries a code of its own; the two above report NONE.
        failed(e, OPResultErrorCode::SERVICE_UNREACHABLE);
    }
}
