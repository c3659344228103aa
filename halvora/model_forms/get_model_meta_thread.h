#pragma once
// Fetches one registry model's configuration and preparation worksheet from
// the worksheet's node, off the GUI thread.
#include <QByteArray>
#include <QString>
#include <memory>
#include <optional>

#include "common_widgets/hlv_thread.h"
#include "halvoracore/models/model_config.h"

namespace halvoracore {
class WorksheetManager;
}

class GetModelMetaThread : public HLVThread {
    Q_OBJECT
public:
    GetModelMetaThread(QObject* parent, RuntimeContext* runtime_context,
                       std::shared_ptr<halvoracore::WorksheetManager> wsm, const QString& model_uri,
                       const QString& mlflow_tracking_uri = QString(), FinishHandler on_finished = {},
                       const QString& success_msg = QString(), const QString& error_msg = QString());

    std::shared_ptr<halvoracore::WorksheetManager> wsm;
    QString model_uri;
    QString mlflow_tracking_uri;  // null: the node's own store

    // Written on the job's thread, read after finished.
    std::optional<halvoracore::ModelConfig> model_conf;
    // Still Base64: the worksheet is decoded only when the user opens it.
    std::optional<QByteArray> prepare_ws_binary;

protected:
    void _run() override;
};
