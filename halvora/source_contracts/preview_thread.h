#pragma once
// One preview request to an explorer's worker. The sample is parsed here,
// off the GUI thread, so the finish handler only shows it.
#include <QString>
#include <memory>

#include "common_widgets/hlv_thread.h"
#include "halvoracore/pybridge/df_handle.h"

namespace halvoracore {
class APIManager;
class ConnConf;
class PreviewResponse;
class WebSocketClient;
}  // namespace halvoracore

class PreviewThread : public HLVThread {
    Q_OBJECT
public:
    PreviewThread(QObject* parent, RuntimeContext* runtime_context, halvoracore::APIManager* api_manager,
                  std::shared_ptr<halvoracore::WebSocketClient> webs_client,
                  std::shared_ptr<halvoracore::ConnConf> conn_conf, const QString& selected_key = QString(),
                  const QString& success_msg = QString(), const QString& error_msg = QString());

    halvoracore::APIManager* api_manager;
    std::shared_ptr<halvoracore::WebSocketClient> webs_client;
    std::shared_ptr<halvoracore::ConnConf> conn_conf;
    QString selected_key;  // null when no tree element was selected
    std::shared_ptr<halvoracore::PreviewResponse> preview_response;

    // Set before the start: the explorer's count of previews asked for.
    quint64 request_tag = 0;
    // The node the worker lives on, to forget a worker whose connection broke.
    QString instance_id;
    // The sample as a frame, when csv_str held more than a header's worth.
    halvoracore::DataFrameHandle preview_df;
    // Why the sample could not be read; null when it could.
    QString parse_error;

protected:
    void _run() override;
};
