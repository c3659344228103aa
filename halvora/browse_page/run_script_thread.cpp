/*
 * Runs one script on the node that is ready when the thread starts. _run opens a worker, sends a
 * request that blocks until the script ends, and leaves the outcome in op_result for the finish
 * handler. The worker is closed on every path once it has been opened.
 */
#include "browse_page/run_script_thread.h"

#include <halvoracore/base/log_manager.h>
#include <halvoracore/node_api/api_def.h>
#include <halvoracore/cloud/api_manager.h>

#include "runtime_context/runtime_context.h"

using namespace halvoracore;

RunScriptThread::RunScriptThread(QObject* parent, RuntimeContext* runtime_context, APIManager* api_manager,
                                 const QString& script_path, bool run_as_sudo, FinishHandler on_finished,
                                 const QString& success_msg, const QString& error_msg)
    : HLVThread(parent, runtime_context, std::move(on_finished), success_msg, error_msg),
      api_manager(api_manager),
      script_path(script_path),
      run_as_sudo(run_as_sudo) {}

void RunScriptThread::_run() {
    logger->debug(QStringLiteral("Started running script"));
    // Read once: the worker is closed where it was opened, whatever the
    // user picks meanwhile.
    node = runtime_context->current_ready_node();
    auto [client, id, result] = api_manager->create_worker(node);
    op_result = result;
    if (!op_result.success || !client) {
        // A success without a client would otherwise be reported as a finished script, so it is
        // turned into an error.
        if (op_result.success) op_result = OPResult::make_error(QStringLiteral("Could not create a worker"));
        logger->info("Could not create worker " + op_result.msg + " " + op_result.details);
        return;
    }
    worker_id = id;
    // Declared only after the worker exists, so a failed creation closes nothing. The catch
    // matters: an exception leaving a destructor ends the program.
    struct KillWorker {
        RunScriptThread* job;
        ~KillWorker() {
            try {
                job->api_manager->kill_worker(job->node, job->worker_id);
            } catch (...) {
                job->logger->info(QStringLiteral("Could not close worker ") + job->worker_id, true);
            }
        }
    } kill{this};
    RunScriptRequest request;
    request.script_path = script_path;
    request.run_as_sudo = run_as_sudo;
    request.wait_for_end = true;
    APIResponsePtr response = api_manager->get_response(client, request);
    op_result = response->op_result;
    // On failure the node's own message is kept, because it tells the user what went wrong.
    if (op_result.success) op_result.msg = success_msg;
    logger->debug("Run Script Response : " + response->to_text());
}
