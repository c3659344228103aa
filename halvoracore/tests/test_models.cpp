// A build's configuration, model addresses and local model configuration
// files, as the studio, the node and the worker read them.
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>

#include "halvoracore/base/err.h"
#include "halvoracore/models/model_address.h"
#include "halvoracore/models/model_conf_parser.h"
#include "halvoracore/models/model_config.h"

using namespace halvoracore;

TEST(ModelConfig, TravelsAsTextWithNullsAndNestedSignature) {
    ModelConfig c;
    c.model_name = "Iris.csv Target";
    c.target = "species";
    c.re_sample_size = 100000;
    c.problem_type = "CLASSIFICATION";
    c.excel_rows_to_export = 1000;
    c.score = 0.0;  // a score of nothing is still a score
    // The signature is JSON text whose inputs value is itself JSON text, hence the doubled
    // quoting.
    c.model_signature_json = R"({"inputs": "[{\"name\": \"a\", \"type\": \"double\"}]"})";
    c.features_list = QStringList{"a", "b c"};
    const ModelConfig back = ModelConfig::from_json(c.to_json());
    EXPECT_EQ(back, c);
    // Unset texts must come back null, not merely empty; isEmpty() would not tell the two apart.
    EXPECT_TRUE(back.model_desc.isNull());
    EXPECT_TRUE(back.limit_to_models.isNull());
    EXPECT_EQ(back.excel_rows_to_export, 1000);
    EXPECT_EQ(back.score, 0.0);
    // An unset score stays without a value, while the 0.0 above survives as a real score.
    EXPECT_FALSE(back.excel_score.has_value());
    // The signature stays text, and its inputs text again.
    const QJsonObject sig = QJsonDocument::fromJson(back.model_signature_json.toUtf8()).object();
    // Reading the configuration must not unfold the inner text into an array. It takes a second
    // parse, as on the next line, to reach the one input.
    EXPECT_TRUE(sig.value("inputs").isString());
    EXPECT_EQ(QJsonDocument::fromJson(sig.value("inputs").toString().toUtf8()).array().size(), 1);
    // Every keyword and node field is written, set or not.
    const QJsonObject o = c.to_json_object();
    // These key names are the form in which a configuration travels, so renaming a field in
    // to_json_object breaks this list.
    for (const char* k : {"model_name", "model_desc", "target", "re_sample_size", "problem_type", "limit_to_models",
                          "use_gpu", "user_name", "node_name", "node_instance_id", "build_full_fledged",
                          "build_for_excel", "excel_rows_to_export", "log_experiments", "log_exp_name",
                          "log_db_conn_str", "log_artifacts_url", "build_id", "state", "state_msg", "model_dir",
                          "short_model_name", "version_name", "score", "excel_score", "log_exp_id",
                          "log_exp_full_final_run_id", "log_exp_excel_final_run_id", "model_signature_json",
                          "features_list"})
        EXPECT_TRUE(o.contains(k)) << k;
    // For a missing key value() returns Undefined, for which isNull() is false, so this proves
    // that the key is written with an explicit null.
    EXPECT_TRUE(o.value("model_desc").isNull());
    EXPECT_TRUE(o.value("excel_score").isNull());
}

TEST(ModelConfig, ReadsWhatANodeWritesAndRefusesWhatIsNotAnObject) {
    // A node's record: keys of a later writer ignored, absent flags at their defaults.
    const ModelConfig c = ModelConfig::from_json(
        R"({"model_name":"m","state":"QUEUED","score":null,"new_field":{"x":1},"features_list":["a"],
            "excel_rows_to_export":25})");
    EXPECT_EQ(c.model_name, "m");
    EXPECT_EQ(c.state, "QUEUED");
    // An explicit null reads as no score, not as 0.
    EXPECT_FALSE(c.score.has_value());
    // The record leaves out both flags, and they default to true. Changing a default would change
    // the meaning of records that omit them.
    EXPECT_TRUE(c.build_full_fledged);
    EXPECT_TRUE(c.log_experiments);
    EXPECT_EQ(c.excel_rows_to_export, 25);
    // Unknown keys are dropped on reading, so a record that is read and written again loses them.
    EXPECT_FALSE(c.to_json_object().contains("new_field"));
    // Empty text, an array, a cut-off object and a bare null must all end in the same ValueError,
    // not in a configuration full of defaults.
    for (const char* bad : {"", "[1]", "{\"model_name\":", "null"})
        EXPECT_THROW(ModelConfig::from_json(bad), ValueError) << bad;
}

TEST(ModelAddress, ReadsOnlyItsGrammar) {
    // Each case holds the text, whether it parses, and its normal form. Blanks around an address
    // are trimmed, but a tab inside the name is refused. A name may contain spaces and dots but
    // not be blank. The version is a whole number, latest, Production or Staging, and lower-case
    // production is refused. A run id is 32 hexadecimal digits in either case: the one with 31
    // digits and the one ending in g both fail, as does a further path part after model.
    const QList<std::tuple<QString, bool, QString>> cases = {
        {"models:/Iris.csv Target/1", true, "models:/Iris.csv Target/1"},
        {"  models:/m/latest \n", true, "models:/m/latest"},
        {"models:/m/Production", true, "models:/m/Production"},
        {"models:/m/Staging", true, "models:/m/Staging"},
        {"runs:/0123456789abcdef0123456789ABCDEF/model", true, "runs:/0123456789abcdef0123456789ABCDEF/model"},
        {"models:/a", false, ""},
        {"models:/a/../../1", false, ""},
        {"models://1", false, ""},
        {"models:/ /1", false, ""},
        {"models:/m/production", false, ""},
        {"models:/m/-1", false, ""},
        {"models:/m/1.5", false, ""},
        {"models:/m\t/1", false, ""},
        {"runs:/../x/model", false, ""},
        {"runs:/0123456789abcdef0123456789abcde/model", false, ""},
        {"runs:/0123456789abcdef0123456789abcdef/model/x", false, ""},
        {"runs:/0123456789abcdef0123456789abcdeg/model", false, ""},
        {"file:///home/ubuntu/models/m/v1/model.joblib", false, ""},
        {"", false, ""},
    };
    for (const auto& [text, ok, normal] : cases) {
        const auto a = ModelAddress::parse(text);
        EXPECT_EQ(a.has_value(), ok) << text.toStdString();
        // Guarded because a refused text gives an empty optional. The normal form is what
        // to_text() rebuilds, for example "models:/m/latest" from the padded input.
        if (a) EXPECT_EQ(a->to_text(), normal);
    }
    // Only the part between "models:/" and the last slash is the name; the version is not part of
    // it.
    EXPECT_EQ(ModelAddress::parse("models:/Iris.csv Target/1")->model_name, "Iris.csv Target");
    EXPECT_EQ(ModelAddress::parse("runs:/0123456789abcdef0123456789abcdef/model")->kind, ModelAddress::Kind::RUN);
}

TEST(ModelConfParser, SaysWhatIsWrongWithAConfiguration) {
    // A sound address shared by the cases, so that each faulty configuration fails for the one
    // reason it is meant to show. The last two cases leave it out or replace it.
    const QString uri = "\"model_uri\": \"runs:/0123456789abcdef0123456789abcdef/model\"";
    // The rules behind the cases: the name must not be blank, both lists may hold only texts, and
    // an empty features_list is allowed. There may be fewer help texts than features, or none, but
    // not more: two for one feature is an error that states both counts.
    const QList<std::pair<QString, QString>> cases = {
        // text, what the error begins with ("" when sound)
        {"{\"name\": \"m\", \"features_list\": [\"a\", \"b\"], \"features_help_list\": [\"h\"], " + uri + "}", ""},
        {"{\"name\": \"m\", \"features_list\": [], " + uri + "}", ""},
        {"not json", "The file is not JSON text"},
        {"[1, 2]", "The file holds no JSON object"},
        {"{\"features_list\": [\"a\"], " + uri + "}", "It names no model"},
        {"{\"name\": \"  \", \"features_list\": [\"a\"], " + uri + "}", "It names no model"},
        {"{\"name\": \"m\", \"features_list\": [\"a\", 2], " + uri + "}", "Its \"features_list\" is not a list of texts"},
        {"{\"name\": \"m\", \"features_list\": \"a\", " + uri + "}", "Its \"features_list\" is not a list of texts"},
        {"{\"name\": \"m\", \"features_list\": [\"a\"], \"features_help_list\": [1], " + uri + "}",
         "Its \"features_help_list\" is not a list of texts"},
        {"{\"name\": \"m\", \"features_list\": [\"a\"], \"features_help_list\": [\"h\", \"i\"], " + uri + "}",
         "It has more help texts (2) than features (1)"},
        {"{\"name\": \"m\", \"features_list\": [\"a\"]}", "It has no valid model address"},
        {"{\"name\": \"m\", \"features_list\": [\"a\"], \"model_uri\": \"runs:/../x/model\"}",
         "It has no valid model address"},
    };
    for (const auto& [text, error] : cases) {
        // verify_model_conf reports by its return value: empty text means sound, anything else is
        // the message. Broken JSON therefore has to pass through the constructor without an
        // exception.
        const QString got = ModelConfParser("/tmp/m.conf", text).verify_model_conf();
        if (error.isEmpty())
            EXPECT_EQ(got, "") << text.toStdString();
        else
            EXPECT_TRUE(got.startsWith(error)) << text.toStdString() << " -> " << got.toStdString();
        // Checked for every case: no message may end in a full stop.
        EXPECT_FALSE(got.endsWith('.')) << got.toStdString();
    }
    // The fields are read without calling verify_model_conf first, so the constructor alone has to
    // fill them.
    const ModelConfParser p("/tmp/m.conf",
                            "{\"name\": \"Iris\", \"desc\": \"d\", \"contact\": \"ann\", \"predicted_label_name\": "
                            "\"species_predicted\", \"features_list\": [\"a\", \"b\"], \"features_help_list\": "
                            "[\"ha\"], \"tracking_uri\": null, " + uri + "}");
    EXPECT_EQ(p.name, "Iris");
    EXPECT_EQ(p.desc, "d");
    EXPECT_EQ(p.contact, "ann");
    EXPECT_EQ(p.predicted_label_name, "species_predicted");
    EXPECT_EQ(p.features_list, QStringList({"a", "b"}));
    // One help text for two features is kept as it is; the list is not padded to the length of
    // features_list, so code that pairs them must check the index.
    EXPECT_EQ(p.features_help_list, QStringList({"ha"}));
    EXPECT_EQ(p.model_uri, "runs:/0123456789abcdef0123456789abcdef/model");
    // A JSON null for the tracking address reads as empty text.
    EXPECT_TRUE(p.tracking_uri.isEmpty());
}
