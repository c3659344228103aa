/*
 * Asks the node for its bucket list over a given web socket client and keeps the typed answer for
 * whoever started the thread. The constructor only stores what the request needs. _run builds the
 * request, sends it and sets list_buckets_response, or throws and leaves that null.
 */
#include "bucket_source/list_buckets_thread.h"

#include "halvoracore/base/err.h"
#include "halvoracore/node_api/api_def.h"
#include "halvoracore/cloud/api_manager.h"
#include "halvoracore/sources/api_base.h"

using namespace halvoracore;

ListBucketsThread::ListBucketsThread(QObject* parent, RuntimeContext* runtime_context, APIManager* api_manager,
                                     std::shared_ptr<WebSocketClient> webs_client, std::shared_ptr<ConnConf> conn_conf,
                                     const QString& success_msg, const QString& error_msg)
    : HLVThread(parent, runtime_context, {}, success_msg, error_msg),
      api_manager(api_manager),
      webs_client(std::move(webs_client)),
      conn_conf(std::move(conn_conf)) {}

void ListBucketsThread::_run() {
    ListBucketsRequest request;
    // The keys go as a reference; the manager adds them at sending.
    request.conn_conf = conn_conf->to_dict(false).to_map();
    // The cast gives null for a missing response and for one of another type alike, so the single
    // check below covers both.
    auto response = std::dynamic_pointer_cast<ListBucketsResponse>(api_manager->get_response(webs_client, request));
    if (!response) throw ValueError(QStringLiteral("The node did not answer with a bucket list"));
    list_buckets_response = response;
}
