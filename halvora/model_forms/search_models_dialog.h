#pragma once
// Finds registered models on the registry the worksheet's node reaches, and
// hands back one model and version, or the wish to open the MLflow UI.
//
// The search job belongs to the dialog's parent window; its finish handler
// holds the dialog weakly and acts only for the dialog's current job, so a
// replaced search or a closed dialog hears nothing.
#include <QDateTime>
#include <QList>
#include <QPointer>
#include <QString>
#include <memory>
#include <optional>

#include "common_widgets/hlv_dialog.h"
#include "halvoracore/node_api/records/models.h"

class SearchModelsThread;
class Ui_search_models_dialog;
namespace halvoracore {
class WorksheetManager;
}

class SearchModelsDialog : public HLVDialog {
    Q_OBJECT
public:
    ~SearchModelsDialog() override;

    std::unique_ptr<Ui_search_models_dialog> ui;
    std::shared_ptr<halvoracore::WorksheetManager> wsm;
    QString mlflow_tracking_uri;
    QPointer<SearchModelsThread> search_models_thread;
    std::optional<QList<halvoracore::ModelSearchResult>> model_search_result_list;
    QString selected_model;  // null: none chosen
    bool open_mlflow_ui = false;

    static QString mlflow_help_text();

    void _on_search();
    // The job that ended is handed over; a job the dialog no longer holds is
    // ignored.
    void _search_finished(SearchModelsThread* job);
    void _reset_dialog();
    void _on_result_tree_changed();
    QString _get_version_str(std::optional<qint64> version = std::nullopt,
                             std::optional<qint64> version_timestamp = std::nullopt);
    void _on_open_mlflow_ui_button();
    void _on_open_mlflow_ui_help();

protected:
    friend class HLVDialog;
    SearchModelsDialog(QWidget* parent, RuntimeContext* runtime_context,
                       std::shared_ptr<halvoracore::WorksheetManager> wsm,
                       const QString& mlflow_tracking_uri = QString());

private:
    void release_job_();
};
