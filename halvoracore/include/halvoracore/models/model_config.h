#pragma once
// The configuration of a model build: what the studio asks the node to build,
// and the node's record of the build that every answer carries back.
#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <optional>

namespace halvoracore {

class ModelConfig {
public:
    // Set by the studio, in the order its model action gives them. A null
    // text is none.
    QString model_name;
    QString model_desc;
    QString target;
    qint64 re_sample_size = 0;
    QString problem_type;  // "CLASSIFICATION" or "REGRESSION"
    QString limit_to_models;
    bool use_gpu = false;
    QString user_name;
    QString node_name;
    QString node_instance_id;
    bool build_full_fledged = true;
    bool build_for_excel = false;
    std::optional<qint64> excel_rows_to_export;
    bool log_experiments = true;
    QString log_exp_name;
    QString log_db_conn_str;
    QString log_artifacts_url;

    // Made by the studio once per build, so that a build request sent again
    // after a lost answer starts nothing new.
    QString build_id;

    // Filled by the node.
    QString state;      // CoreDef::MODEL_STATE_*
    QString state_msg;  // why a build failed
    QString model_dir;
    QString short_model_name;
    QString version_name;
    std::optional<double> score;  // accuracy as a fraction, or the mean absolute error
    std::optional<double> excel_score;
    QString log_exp_id;
    QString log_exp_full_final_run_id;
    QString log_exp_excel_final_run_id;
    // JSON text of an object whose "inputs" is itself JSON text: a list of
    // {"name", "type"}.
    QString model_signature_json;
    QStringList features_list;

    QJsonObject to_json_object() const;
    QString to_json() const;
    // Keys it does not know are ignored; ValueError for text that is not a
    // JSON object.
    static ModelConfig from_json(const QString& text);
    static ModelConfig from_json_object(const QJsonObject& o);

    bool operator==(const ModelConfig& o) const { return to_json_object() == o.to_json_object(); }
    bool operator!=(const ModelConfig& o) const { return !(*this == o); }
};

}  // namespace halvoracore
