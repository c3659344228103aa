#pragma once
// Picks a trained model (from the registry, a local ".conf" file or an S3
// key), lets the user say which worksheet column feeds each of its features,
// presetting them by name, and names the column for the predictions. OK hands
// the dialog to on_dialog_ok, which reads it and builds the step.
//
// A heap object, a child of the main window, that deletes itself after its
// final close: an S3 pick hides it (ending the opener's modal run) and the
// pick's end runs it modally again, so the opener never deletes it. Its
// metadata job belongs to the main window and reports through a weak
// reference to the dialog, only while it is the dialog's current job.
#include <QByteArray>
#include <QList>
#include <QPointer>
#include <QSizePolicy>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>
#include <optional>
#include <variant>

#include "common_widgets/hlv_dialog.h"
#include "halvoracore/models/model_conf_parser.h"
#include "halvoracore/models/model_config.h"
#include "source_contracts/explore_task.h"

class GetModelMetaThread;
class QComboBox;
class QLabel;
class Ui_PredictDialog;
namespace halvoracore {
class WorksheetManager;
}

class PredictDialog : public HLVDialog {
    Q_OBJECT
public:
    using DialogOkHandler = std::function<void(PredictDialog*)>;
    // A local file's parser, or a registry model's configuration.
    using ModelConf = std::variant<std::monostate, halvoracore::ModelConfParser, halvoracore::ModelConfig>;
    ~PredictDialog() override;

    std::unique_ptr<Ui_PredictDialog> ui;
    std::shared_ptr<halvoracore::WorksheetManager> wsm;
    int parent_tab_id;
    QStringList arr_all_columns;
    DialogOkHandler on_dialog_ok;
    QString mlflow_tracking_uri;  // null: the node's own store

    QString last_used_folder;  // of the local file dialog; this dialog's own
    std::optional<QString> model_conf_data;
    ModelConf model_conf;
    QStringList features_list;
    QStringList features_types_list;
    QStringList features_help_list;
    QList<QLabel*> feature_label_list;
    QList<QComboBox*> feature_combo_list;
    QList<QLabel*> feature_help_label_list;  // nullptr where a feature has no help
    bool open_mlflow_ui = false;
    QPointer<GetModelMetaThread> get_model_meta_thread;
    QSizePolicy h_expanding_size_policy;
    QSizePolicy fixed_size_policy;

    // What the last successful metadata job brought, copied when it ended.
    std::optional<halvoracore::ModelConfig> meta_model_conf;
    std::optional<QByteArray> prepare_ws_binary;
    // The S3 pick the dialog is hidden for, if any.
    ExploreTaskPtr pending_explore_task;

    bool has_model_conf() const { return !std::holds_alternative<std::monostate>(model_conf); }

    void _on_ok();
    void _on_cancel();
    bool is_mlflow_location() const;
    bool is_s3_location() const;
    void _model_location_combo_changed();
    void _pick_model_path();
    void _explore_task_complete(const ExploreTaskPtr& explore_task, const ExploreResultPtr& explore_result);
    void _load_mlflow_model_meta();
    // The job that ended is handed over; one the dialog no longer holds is ignored.
    void _get_model_meta_finished(GetModelMetaThread* job);
    void _load_model_details();
    void _resize_dialog();
    void _clean_model_details_widgets();
    void _display_features();
    void _display_mlflow_model();
    void _on_open_model_ws();
    void _display_model();
    void _fuzzy_match_features();
    QStringList get_selected_features() const;

    // A ".conf" file's text: UTF-8 with or without a byte-order mark, line
    // ends as single line feeds. Throws when it cannot be read or decoded.
    static QString read_conf_text(const QString& path);

protected:
    friend class HLVDialog;
    // owner: the opener's object (the worksheet tab's); when it goes, a
    // pending S3 pick ends as cancelled, the dialog closes for good and the
    // callback is never called.
    PredictDialog(QWidget* parent, RuntimeContext* runtime_context, std::shared_ptr<halvoracore::WorksheetManager> wsm,
                  int parent_tab_id, const QStringList& arr_all_columns, DialogOkHandler on_dialog_ok,
                  const QString& mlflow_tracking_uri = QString(), QObject* owner = nullptr);

private:
    void release_job_();
    void owner_gone_();
    bool owner_lost_ = false;
    static void apply_policy_(QSizePolicy& policy, QWidget* widget);
};
