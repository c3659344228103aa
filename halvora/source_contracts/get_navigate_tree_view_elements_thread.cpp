/*
 * Fetches one page of a storage level as a background job and leaves the typed answer in response,
 * or the reason in no_client_reason when there is no worker to ask.
 */
#include "source_contracts/get_navigate_tree_view_elements_thread.h"

#include "halvoracore/sources/api_base.h"
#include "halvoracore/node_api/api_def.h"
#include "halvoracore/cloud/api_manager.h"

// starting_token is no parameter: a caller that continues a level sets it before the start,
// because _run copies it into the request.
GetNavigateTreeViewElementsThread::GetNavigateTreeViewElementsThread(
    QObject* parent, RuntimeContext* runtime_context, ClientGetter get_explore_webs_client,
    halvoracore::APIManager* api_manager, std::shared_ptr<halvoracore::ConnConf> conn_conf, const QString& prefix,
    const QString& element_uuid, FinishHandler on_finished, const QString& success_msg, const QString& error_msg)
    : HLVThread(parent, runtime_context, std::move(on_finished), success_msg, error_msg),
      get_explore_webs_client(std::move(get_explore_webs_client)),
      api_manager(api_manager),
      conn_conf(std::move(conn_conf)),
      prefix(prefix),
      element_uuid(element_uuid) {}

void GetNavigateTreeViewElementsThread::_run() {
    using namespace halvoracore;
    QString why;
    // Kept in a member before the request is sent, so it can still be told which client was used
    // when the request fails.
    used_client = get_explore_webs_client(false, &why);
    if (!used_client) {
        no_client_reason = why.isEmpty() ? QStringLiteral("No worker on a cloud node to list with") : why;
        return;
    }
    GetObjectStorageMetaRequest request;
    if (conn_conf) request.conn_conf = conn_conf->to_dict(false).to_map();
    request.prefix = prefix;
    request.starting_token = starting_token;
    request.element_uuid = element_uuid;
    // The cast gives null when the answer is missing or of another type, so response has to be
    // tested before use.
    response = std::dynamic_pointer_cast<GetObjectStorageMetaResponse>(api_manager->get_response(used_client, request));
}
