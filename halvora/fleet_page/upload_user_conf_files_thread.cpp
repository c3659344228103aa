/*
 * Sends the user's files to one node as a background job and then has the node restart its
 * service. The node is looked up by id only when the job runs, and the uploader decides whether
 * there is anything to send. The restart comes only after a successful upload, and its outcome is
 * left in op_result.
 */
#include "fleet_page/upload_user_conf_files_thread.h"

#include <halvoracore/base/log_manager.h>
#include <halvoracore/cloud/cloud_manager.h>
#include <halvoracore/cloud/cloud_node_upload.h>
#include <halvoracore/cloud/api_manager.h>

UploadUserConfFilesThread::UploadUserConfFilesThread(QObject* parent, RuntimeContext* runtime_context,
                                                     std::shared_ptr<halvoracore::APIManager> api_manager,
                                                     QString instance_id, FinishHandler on_finished,
                                                     const QString& success_msg, const QString& error_msg)
    : HLVThread(parent, runtime_context, std::move(on_finished), success_msg, error_msg),
      api_manager(std::move(api_manager)),
      instance_id(std::move(instance_id)) {}

void UploadUserConfFilesThread::_run() {
    const halvoracore::CloudNodePtr node = api_manager->cloud_manager->find_node_by_instance_id(instance_id);
    // A node no longer known ends the job quietly, without an error.
    if (!node) return;
    halvoracore::UserConfCloudNodeUpload uploader(api_manager.get(), node);
    // Leaving here also spares the node a needless restart.
    if (!uploader.has_a_file_to_upload()) return;
    logger->debug(QStringLiteral("Starting UploadUserFilesThread upload"));
    const halvoracore::OPResult sent = uploader.upload();
    // Throwing skips the restart. With msg "A" and details "B" the text is "A: B"; without details
    // it is just "A".
    if (!sent.success)
        throw halvoracore::CloudError(sent.msg + (sent.details.isEmpty() ? QString() : QStringLiteral(": ") + sent.details));
    logger->debug(QStringLiteral("Upload Finished. Restarting service"));
    // The workers read the user's files afresh: ending them would break
    // whatever the user opened since the node became ready.
    op_result = api_manager->restart_node_svc(
        node, QStringLiteral("Uploaded User conf files. So the service needs to be restarted."), true);
    logger->debug(QStringLiteral("Restart service finished. UploadUserFilesThread finished."));
}
