// The step kinds have one table, the engine's (hlv_engine/steps/kinds.py):
// the C++ names, their order and display names, and which steps carry code or
// run only on a cloud node follow it.
#include <gtest/gtest.h>

#include "halvoracore/pybridge/py.h"
#include "halvoracore/pybridge/pyconv.h"
#include "halvoracore/worksheet/steps.h"

using namespace halvoracore;

TEST(StepKinds, NamesOrderAndDisplayNamesAreTheEnginesTable) {
    Gil gil;
    QStringList engine;
    for (py::handle k : py::module_::import("hlv_engine.api").attr("step_kinds")()) {
        const QString kind = to_qstring(k["kind"]);
        engine << kind;
        StepType t{};
        ASSERT_NO_THROW(t = step_type_from_name(kind)) << kind.toStdString();
        EXPECT_EQ(step_type_friendly_name(t), to_qstring(k["display_name"])) << kind.toStdString();
    }
    QStringList cpp;
    for (StepType t : step_type_members()) cpp << step_type_name(t);
    EXPECT_EQ(cpp, engine);
}

TEST(StepKinds, CodeAndNodeOnlyStepsAreTheSameOnBothSides) {
    // every kind bare, and with each form the code parameters take
    const QList<QVariantMap> param_sets = {
        {},
        {{"UDF_DEF_CODE_LIST", QVariantList{QStringLiteral("def udf_a(x):\n    return x")}}},
        {{"UDF_DEF_CODE_LIST", QVariantList{QString(), QStringLiteral("  \n")}}},
        {{"UDF_DEF_CODE_LIST", QVariantList{}}},
        {{"CODE_BLOCK", QString()}, {"CODE_BLOCK_IS_ENCODED", false}},
        // a JOIN from a pickle waits for a yes as code does
        {{"CONN_CONF", QVariantMap{{"conn_conf_type", "LocalFileConnConf"}, {"file_path", "/d/right.PICKLE"}}}},
        {{"CONN_CONF", QVariantMap{{"conn_conf_type", "NodeFileConnConf"}, {"file_path", "/home/ubuntu/r.pickle.zip"}}}},
        {{"CONN_CONF", QVariantMap{{"conn_conf_type", "LocalFileConnConf"}, {"file_path", "/d/right.csv"}}}},
        // what only a node reads: its files, S3 and databases
        {{"CONN_CONF", QVariantMap{{"conn_conf_type", "NodeFileConnConf"}, {"file_path", "/home/ubuntu/r.csv"}}}},
        {{"CONN_CONF", QVariantMap{{"conn_conf_type", "S3ConnConf"}, {"s3_bucket", "b"}, {"s3_keys", QStringList{"k.csv"}}}}},
        {{"CONN_CONF", QVariantMap{{"conn_conf_type", "PostgreSQLConnConf"}, {"sql_query", "select * from t"}}}},
        {{"CONN_CONF", QVariantMap{{"conn_conf_type", "SqLiteConnConf"}, {"sql_query", "select * from t"}}}},
        {{"CONN_CONF", QVariantMap{{"conn_conf_type", "CustomDBConnConf"}, {"sql_query", "select 1"}}}},
    };
    Gil gil;
    py::module_ api = py::module_::import("hlv_engine.api");
    int with_code = 0, node_only = 0;
    for (StepType t : step_type_members()) {
        for (const QVariantMap& params : param_sets) {
            const QVariantMap dict{{"step_type", step_type_name(t)}, {"step_params", params}};
            const Step step = Step::from_dict(dict);
            const py::object d = variant_to_py(dict);
            const std::string what = (step_type_name(t) + " " + QStringList(params.keys()).join(",")).toStdString();
            EXPECT_EQ(step.carries_code(), api.attr("step_carries_code")(d).cast<bool>()) << what;
            EXPECT_EQ(has_node_only_step({step}), api.attr("is_node_only")(d).cast<bool>()) << what;
            with_code += step.carries_code();
            node_only += has_node_only_step({step});
        }
    }
    // the table above reaches both answers
    EXPECT_GT(with_code, 0);
    EXPECT_GT(node_only, 0);
}
