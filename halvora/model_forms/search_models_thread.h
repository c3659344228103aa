#pragma once
// One search of the registry that the worksheet's node reaches, off the GUI
// thread.
#include <QString>
#include <memory>
#include <optional>

#include "common_widgets/hlv_thread.h"
#include "halvoracore/node_api/records/models.h"

namespace halvoracore {
class WorksheetManager;
}

class SearchModelsThread : public HLVThread {
    Q_OBJECT
public:
    SearchModelsThread(QObject* parent, RuntimeContext* runtime_context,
                       std::shared_ptr<halvoracore::WorksheetManager> wsm,
                       const QString& mlflow_tracking_uri = QString(), const QString& filter_string_b64 = QString(),
                       qint64 max_results = 100, FinishHandler on_finished = {},
                       const QString& success_msg = QString(), const QString& error_msg = QString());

    std::shared_ptr<halvoracore::WorksheetManager> wsm;
    QString mlflow_tracking_uri;
    QString filter_string_b64;
    qint64 max_results;

    // Set only when the search succeeded; read after finished.
    std::optional<halvoracore::ModelSearchResults> model_search_results;

protected:
    void _run() override;
};
