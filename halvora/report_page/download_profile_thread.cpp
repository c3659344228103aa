/*
 * Runs the background job that waits for a node to write a profile's HTML report and then copies
 * it to the system's temporary folder. It first creates a worker on the node, polls the file's
 * status through that worker's connection and downloads over the same one. A scope guard removes
 * the worker at the end. A failed worker creation is left in op_result, while later failures and a
 * stop are thrown as RuntimeError. On success temp_file names the local copy for whoever handles
 * the finish.
 */
#include "report_page/download_profile_thread.h"

#include <QDir>
#include <QFileInfo>

#include <halvoracore/node_api/api_def.h>
#include <halvoracore/base/core_def.h>
#include <halvoracore/base/err.h>
#include <halvoracore/base/log_manager.h>
#include <halvoracore/node_api/webs_client.h>

#include "runtime_context/runtime_context.h"
#include "shared/app_def.h"

using namespace halvoracore;

// A null runtime context is accepted here and gives the API manager a null cloud manager.
// poll_secs starts from the application's default but is public, so a single job can be given
// another interval before it starts.
DownloadProfileThread::DownloadProfileThread(QObject* parent, RuntimeContext* runtime_context,
                                             std::shared_ptr<CloudNode> node, const QString& profile_uuid,
                                             const QString& tab_name, FinishHandler on_finished,
                                             const QString& success_msg, const QString& error_msg)
    : HLVThread(parent, runtime_context, std::move(on_finished), success_msg, error_msg),
      node(std::move(node)),
      api_manager(std::make_unique<APIManager>(runtime_context ? runtime_context->cloud_manager.get() : nullptr)),
      profile_uuid(profile_uuid),
      tab_name(tab_name),
      poll_secs(AppDef::SLEEP_TO_RECHECK_PROFILE) {}

void DownloadProfileThread::_run() {
    auto [webs_client, worker_id, created] = api_manager->create_worker(node);
    op_result = created;
    // the worker goes on every way out, a stop included
    struct KillWorker {
        DownloadProfileThread* job;
        QString worker_id;
        // Destructors are noexcept by default, so without noexcept(false) an error from
        // kill_worker() would end the program. On a normal exit that error passes on to the caller
        // of _run(). During unwinding a second exception would terminate as well, so it is
        // swallowed and the first one survives.
        ~KillWorker() noexcept(false) {
            if (std::uncaught_exceptions() > 0) {
                try {
                    job->api_manager->kill_worker(job->node, worker_id);
                } catch (...) {
                }
                return;
            }
            job->api_manager->kill_worker(job->node, worker_id);
        }
    } kill_worker{this, worker_id};
    // The guard above already exists, so this early return runs it too.
    if (!op_result.success || !webs_client) return;

    const QString profile_file_name = profile_uuid + QStringLiteral(".html");
    QString node_profile_dir, node_profile_path;
    // A local node writes under this user's home, in this system's path style. Any other node has
    // its own home path and takes "/" whatever system the client runs on.
    if (webs_client->is_local_node) {
        node_profile_dir = QDir::toNativeSeparators(QDir::homePath() + "/" + CoreDef::CONFIG_DIR + "/" +
                                                    CoreDef::DATA_PROFILE_DIR);
        node_profile_path = node_profile_dir + QDir::separator() + profile_file_name;
    } else {
        node_profile_dir = CoreDef::NODE_HOME_PATH + "/" + CoreDef::CONFIG_DIR + "/" + CoreDef::DATA_PROFILE_DIR;
        node_profile_path = node_profile_dir + "/" + profile_file_name;
    }
    GetFileStatusRequest request;
    request.node_path_list = QStringList{node_profile_path};
    request.recursive = false;

    for (;;) {
        APIResponsePtr response = api_manager->get_response(webs_client, request);
        if (auto* status = dynamic_cast<GetFileStatusResponse*>(response.get())) {
            // Only the end of the path is compared, so the node may spell the folder differently.
            // A file of zero bytes counts as not written yet.
            bool found = false;
            for (const FileStatus& f : status->file_status_list)
                if (f.file_path.endsWith(profile_file_name) && f.file_size > 0) {
                    found = true;
                    break;
                }
            if (found) break;
        }
        // a node that went away never writes the report
        if (response && APIManager::is_webs_error(response->op_result))
            throw RuntimeError(QStringLiteral("The node went away before the profile was ready: %1")
                                   .arg(response->op_result.msg));
        // The wait is cut into 100 ms slices so that a stop is noticed quickly: with poll_secs at
        // 5 that makes 50 slices.
        for (int slice = 0; slice < poll_secs * 10; ++slice) {
            if (isInterruptionRequested()) throw RuntimeError(QStringLiteral("The profile download was stopped"));
            msleep(100);
        }
        // Catches a stop that came during the last slice, or when poll_secs is 0 and the loop body
        // never ran.
        if (isInterruptionRequested()) throw RuntimeError(QStringLiteral("The profile download was stopped"));
    }

    const QString temp_dir = QDir::tempPath();
    // Set before the download starts, so a filled temp_file alone does not show that the report
    // arrived.
    temp_file = QDir::toNativeSeparators(temp_dir + "/" + profile_file_name);
    const OPResult downloaded = api_manager->download_files(QStringList{node_profile_path}, temp_dir,
                                                            node_profile_dir, false, false, webs_client);
    // a failed or partial download is no report
    if (!downloaded.success)
        throw RuntimeError(QStringLiteral("The profile report could not be downloaded: %1").arg(downloaded.msg));
    logger->debug(QStringLiteral("Profile ready in ") + temp_file);
}
