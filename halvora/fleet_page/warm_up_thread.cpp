/*
 * Fetches the instance templates of a region in the background, through the cloud manager of the
 * runtime context. The region, credentials and public flag are stored at construction and used
 * once in _run.
 */
#include "fleet_page/warm_up_thread.h"

#include <halvoracore/base/log_manager.h>
#include <halvoracore/cloud/cloud_manager.h>

#include "runtime_context/runtime_context.h"

WarmUpThread::WarmUpThread(QObject* parent, RuntimeContext* runtime_context,
                           std::optional<halvoracore::CloudRegionDef> region, halvoracore::CloudAuthPtr cloud_auth,
                           bool is_public, FinishHandler on_finished, const QString& success_msg,
                           const QString& error_msg)
    : HLVThread(parent, runtime_context, std::move(on_finished), success_msg, error_msg),
      region(std::move(region)),
      cloud_auth(std::move(cloud_auth)),
      is_public(is_public) {}

void WarmUpThread::_run() {
    logger->debug(QStringLiteral("Started CloudManager WarmUpThread"));
    // The returned list is dropped, as the call is made only for what the manager keeps. An empty
    // region is passed on as it is.
    runtime_context->cloud_manager->list_current_instance_templates(region, cloud_auth, is_public);
    logger->debug(QStringLiteral("Finished CloudManager WarmUpThread."));
}
