#pragma once
// A model built on the worksheet's node and registered there, through the
// core library's requests, polled until the build ends.
#include <QString>
#include <QThread>
#include <QUuid>

#include "halvoracore/cloud/api_manager.h"
#include "halvoracore/node_api/records/models.h"
#include "halvoracore/worksheet/wsm.h"

namespace halvora_test {

// A quick classification of iris's target, spreadsheet model included, with
// a build id of its own.
inline halvoracore::ModelConfig iris_config() {
    halvoracore::ModelConfig c;
    c.model_name = "Iris.csv Target";
    c.target = "target";
    c.re_sample_size = 100000;
    c.problem_type = "CLASSIFICATION";
    c.limit_to_models = "decision_tree, linear";
    c.user_name = "tester";
    c.node_name = "Test node";
    c.build_for_excel = true;
    c.excel_rows_to_export = 20;
    c.log_exp_name = "Iris.csv Target";
    c.build_id = QUuid::createUuid().toString(QUuid::WithoutBraces);
    return c;
}

// The build's last state, polled at most polls times; why it failed or was
// not registered in *why, left alone on success.
inline halvoracore::ModelConfig build_and_register(halvoracore::WorksheetManager& wsm, halvoracore::ModelConfig c,
                                                   int polls, QString* why) {
    using namespace halvoracore;
    CreateModelRequest req;
    req.model_config = c;
    for (int i = 0; i < polls; ++i) {
        auto r = std::dynamic_pointer_cast<CreateModelResponse>(wsm.api_manager->get_response(wsm.webs_client, req));
        if (!r || !r->op_result.success || !r->model_config) {
            *why = r ? r->op_result.msg : QStringLiteral("no answer to the build");
            return c;
        }
        c = *r->model_config;
        if (c.state == CoreDef::MODEL_STATE_FAILED) {
            *why = c.state_msg;
            return c;
        }
        if (c.state == CoreDef::MODEL_STATE_COMPLETED) break;
        req.model_config = c;
        req.status_check = true;
        QThread::msleep(200);
    }
    RegisterModelRequest reg;
    reg.model_dir = c.model_dir;
    const OPResult r = wsm.api_manager->get_op_result(wsm.webs_client, reg);
    if (!r.success) *why = "the model was not registered: " + r.msg;
    return c;
}

}  // namespace halvora_test
