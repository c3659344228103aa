#pragma once
// The buckets an S3 configuration's keys see, listed by a worker on the
// ready node.
#include <QString>
#include <memory>

#include "common_widgets/hlv_thread.h"

namespace halvoracore {
class APIManager;
class ConnConf;
class ListBucketsResponse;
class WebSocketClient;
}  // namespace halvoracore

class ListBucketsThread : public HLVThread {
    Q_OBJECT
public:
    ListBucketsThread(QObject* parent, RuntimeContext* runtime_context, halvoracore::APIManager* api_manager,
                      std::shared_ptr<halvoracore::WebSocketClient> webs_client,
                      std::shared_ptr<halvoracore::ConnConf> conn_conf, const QString& success_msg = QString(),
                      const QString& error_msg = QString());

    halvoracore::APIManager* api_manager;
    std::shared_ptr<halvoracore::WebSocketClient> webs_client;
    std::shared_ptr<halvoracore::ConnConf> conn_conf;
    // Null until answered with a response of that kind.
    std::shared_ptr<halvoracore::ListBucketsResponse> list_buckets_response;
    // The node of webs_client, so a broken connection can be forgotten.
    QString instance_id;

protected:
    void _run() override;
};
