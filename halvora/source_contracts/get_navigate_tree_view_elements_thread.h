#pragma once
// One level of a storage tree, listed by an explorer's worker on the ready
// cloud node.
#include <QString>
#include <functional>
#include <memory>

#include "common_widgets/hlv_thread.h"

namespace halvoracore {
class APIManager;
class ConnConf;
class GetObjectStorageMetaResponse;
class WebSocketClient;
}  // namespace halvoracore

class GetNavigateTreeViewElementsThread : public HLVThread {
    Q_OBJECT
public:
    // The explorer's get_explore_webs_client, called with show_error false;
    // the second argument receives why there is no client.
    using ClientGetter = std::function<std::shared_ptr<halvoracore::WebSocketClient>(bool, QString*)>;

    GetNavigateTreeViewElementsThread(QObject* parent, RuntimeContext* runtime_context,
                                      ClientGetter get_explore_webs_client, halvoracore::APIManager* api_manager,
                                      std::shared_ptr<halvoracore::ConnConf> conn_conf, const QString& prefix,
                                      const QString& element_uuid, FinishHandler on_finished = {},
                                      const QString& success_msg = QString(), const QString& error_msg = QString());

    ClientGetter get_explore_webs_client;
    halvoracore::APIManager* api_manager;
    std::shared_ptr<halvoracore::ConnConf> conn_conf;
    QString prefix;        // null: the top level
    QString element_uuid;  // null: the root level
    std::shared_ptr<halvoracore::GetObjectStorageMetaResponse> response;

    // Continues a level from where an earlier answer stopped; null for the first page.
    QString starting_token;
    // The "More entries" row that asked for this page: the level must still
    // end in it for the page to land. Empty: no such check.
    QString more_entries_uuid;
    // Why no request was sent (no ready node, no worker); null otherwise.
    QString no_client_reason;
    // The client used and its node, so a broken one can be forgotten.
    std::shared_ptr<halvoracore::WebSocketClient> used_client;
    QString instance_id;

protected:
    void _run() override;
};
