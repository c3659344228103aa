// The JSON form of a build's configuration, the same in the studio, the node
// and the worker.
#include "halvoracore/models/model_config.h"

#include <QJsonDocument>

#include "halvoracore/base/err.h"
#include "../base/json_fields.h"

namespace halvoracore {

using namespace record_json;

namespace {
// Null keeps "no value" apart from a real 0. In the JSON text a NaN or infinite number also
// becomes null, since JSON has no form for it, and so reads back as no value.
QJsonValue opt_number(const std::optional<double>& v) { return v ? QJsonValue(*v) : QJsonValue(QJsonValue::Null); }
// Absent, null and non-number members all give an empty optional, so this undoes opt_number and
// also accepts objects that lack the key.
std::optional<double> opt_number_of(const QJsonObject& o, const char* key) {
    const QJsonValue v = o.value(QLatin1String(key));
    if (!v.isDouble()) return std::nullopt;
    return v.toDouble();
}
}  // namespace

// Each key here is read back under the same name in from_json_object. A new field must be added in
// both places, or it is silently lost on the way between processes.
QJsonObject ModelConfig::to_json_object() const {
    return {{"model_name", opt_text(model_name)},
            {"model_desc", opt_text(model_desc)},
            {"target", opt_text(target)},
            {"re_sample_size", double(re_sample_size)},
            {"problem_type", opt_text(problem_type)},
            {"limit_to_models", opt_text(limit_to_models)},
            {"use_gpu", use_gpu},
            {"user_name", opt_text(user_name)},
            {"node_name", opt_text(node_name)},
            {"node_instance_id", opt_text(node_instance_id)},
            {"build_full_fledged", build_full_fledged},
            {"build_for_excel", build_for_excel},
            {"excel_rows_to_export", opt_int(excel_rows_to_export)},
            {"log_experiments", log_experiments},
            {"log_exp_name", opt_text(log_exp_name)},
            {"log_db_conn_str", opt_text(log_db_conn_str)},
            {"log_artifacts_url", opt_text(log_artifacts_url)},
            {"build_id", opt_text(build_id)},
            {"state", opt_text(state)},
            {"state_msg", opt_text(state_msg)},
            {"model_dir", opt_text(model_dir)},
            {"short_model_name", opt_text(short_model_name)},
            {"version_name", opt_text(version_name)},
            {"score", opt_number(score)},
            {"excel_score", opt_number(excel_score)},
            {"log_exp_id", opt_text(log_exp_id)},
            {"log_exp_full_final_run_id", opt_text(log_exp_full_final_run_id)},
            {"log_exp_excel_final_run_id", opt_text(log_exp_excel_final_run_id)},
            {"model_signature_json", opt_text(model_signature_json)},
            {"features_list", texts(features_list)}};
}

// The compact form holds no line breaks, as those inside texts are escaped; the whole
// configuration is one line of UTF-8 JSON.
QString ModelConfig::to_json() const {
    return QString::fromUtf8(QJsonDocument(to_json_object()).toJson(QJsonDocument::Compact));
}

// Raises no error itself for a missing key: the field gets the fallback of its reader. Unknown
// keys are ignored, so objects with more or fewer fields can still be read.
ModelConfig ModelConfig::from_json_object(const QJsonObject& o) {
    ModelConfig c;
    c.model_name = text_of(o, "model_name");
    c.model_desc = text_of(o, "model_desc");
    c.target = text_of(o, "target");
    c.re_sample_size = int_of(o, "re_sample_size");
    c.problem_type = text_of(o, "problem_type");
    c.limit_to_models = text_of(o, "limit_to_models");
    c.use_gpu = flag_of(o, "use_gpu");
    c.user_name = text_of(o, "user_name");
    c.node_name = text_of(o, "node_name");
    c.node_instance_id = text_of(o, "node_instance_id");
    // Unlike the flags read through flag_of, a missing or non-boolean value is spelled out here as
    // true, so an object without the key asks for the full build.
    c.build_full_fledged = o.value(QLatin1String("build_full_fledged")).toBool(true);
    c.build_for_excel = flag_of(o, "build_for_excel");
    c.excel_rows_to_export = opt_int_of(o, "excel_rows_to_export");
    // True by default as well: experiments are logged unless the object says false.
    c.log_experiments = o.value(QLatin1String("log_experiments")).toBool(true);
    c.log_exp_name = text_of(o, "log_exp_name");
    c.log_db_conn_str = text_of(o, "log_db_conn_str");
    c.log_artifacts_url = text_of(o, "log_artifacts_url");
    c.build_id = text_of(o, "build_id");
    c.state = text_of(o, "state");
    c.state_msg = text_of(o, "state_msg");
    c.model_dir = text_of(o, "model_dir");
    c.short_model_name = text_of(o, "short_model_name");
    c.version_name = text_of(o, "version_name");
    // An unscored build has null here and comes back as an empty optional, while a score of 0.0
    // stays 0.0. Code that reads the score must check that it is there.
    c.score = opt_number_of(o, "score");
    c.excel_score = opt_number_of(o, "excel_score");
    c.log_exp_id = text_of(o, "log_exp_id");
    c.log_exp_full_final_run_id = text_of(o, "log_exp_full_final_run_id");
    c.log_exp_excel_final_run_id = text_of(o, "log_exp_excel_final_run_id");
    c.model_signature_json = text_of(o, "model_signature_json");
    c.features_list = texts_of(o, "features_list");
    return c;
}

// Throws ValueError for text that does not parse, an empty text included, or whose top level is
// not an object. The fields are not validated here, so a bare "{}" gives a configuration made of
// fallbacks.
ModelConfig ModelConfig::from_json(const QString& text) {
    QJsonParseError err;
    const QJsonDocument doc = QJsonDocument::fromJson(text.toUtf8(), &err);
    if (err.error != QJsonParseError::NoError)
        throw ValueError(QStringLiteral("The model configuration is not JSON: ") + err.errorString());
    // A list such as "[]" parses without error, so it needs this check of its own; otherwise
    // object() would return an empty object and the mistake would pass as a configuration of
    // fallbacks.
    if (!doc.isObject()) throw ValueError(QStringLiteral("The model configuration is not a JSON object"));
    return from_json_object(doc.object());
}

}  // namespace halvoracore
