/*
 * Asks the cloud manager for a region's instance templates as a job and leaves the list on the job
 * object for the finish handler to read.
 */
#include "fleet_common/get_instance_templates_thread.h"

#include <QStringList>

#include <halvoracore/base/log_manager.h>
#include <halvoracore/cloud/cloud_manager.h>

#include "runtime_context/runtime_context.h"

// Handler and messages go to the base class; region, account and visibility are kept for _run().
GetInstanceTemplatesThread::GetInstanceTemplatesThread(QObject* parent, RuntimeContext* runtime_context,
                                                       std::optional<halvoracore::CloudRegionDef> region,
                                                       halvoracore::CloudAuthPtr cloud_auth, bool is_public,
                                                       FinishHandler on_finished, const QString& success_msg,
                                                       const QString& error_msg)
    : HLVThread(parent, runtime_context, std::move(on_finished), success_msg, error_msg),
      region(std::move(region)),
      cloud_auth(std::move(cloud_auth)),
      is_public(is_public) {}

void GetInstanceTemplatesThread::_run() {
    logger->debug(QStringLiteral("Started GetAmiIdsThread"));
    // Uses the runtime context while running, so the context must outlive the job. If the call
    // throws, instance_templates stays unset, which a reader can tell from an empty list.
    instance_templates = runtime_context->cloud_manager->list_current_instance_templates(region, cloud_auth, is_public);
    QStringList texts;
    for (const auto& t : *instance_templates) texts << t.to_string();
    logger->debug(QStringLiteral("Finished GetAmiIdsThread. Ami_Ids : \n") + texts.join(QLatin1Char('\n')));
}
