#pragma once
// Shown when a model build has completed: how long it took, how well the
// model scores, and the follow-up choices (register, predict now, the Excel
// model, the MLflow run, the notebook) that the opener reads once accepted.
#include <QString>
#include <memory>

#include "common_widgets/hlv_dialog.h"
#include "halvoracore/models/model_config.h"

class Ui_model_result_dialog;

class ModelResultDialog : public HLVDialog {
    Q_OBJECT
public:
    ~ModelResultDialog() override;

    std::unique_ptr<Ui_model_result_dialog> ui;
    halvoracore::ModelConfig model_config;
    qint64 total_seconds;
    // Null for a problem type that is neither classification nor regression.
    QString help_text;

    // CoreDef::WORKING_DIR/models/excel/<short name>_<version>_xl_model.xlsx
    static QString default_xl_path(const halvoracore::ModelConfig& model_config);

    void _on_xl_check();
    void _on_mlflow_check();
    void _on_jupyter_check();
    void _on_delete_all_check();
    void _on_xl_path_button();
    void _on_help_button();

protected:
    friend class HLVDialog;
    ModelResultDialog(QWidget* parent, RuntimeContext* runtime_context, const halvoracore::ModelConfig& model_config,
                      qint64 total_seconds);
};
