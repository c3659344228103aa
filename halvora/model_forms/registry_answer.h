#pragma once
// A registry question put to the worksheet's node from a model job's thread.
#include <memory>

#include "halvoracore/base/err.h"
#include "halvoracore/node_api/api_def.h"
#include "halvoracore/cloud/api_manager.h"
#include "halvoracore/worksheet/wsm.h"

// The node's answer as Response, or null; op_result says how it went either way.
template <class Response>
std::shared_ptr<Response> registry_answer(const std::shared_ptr<halvoracore::WorksheetManager>& wsm,
                                          const halvoracore::APIRequest& request, halvoracore::OPResult& op_result) {
    using namespace halvoracore;
    if (!wsm) throw RuntimeError(QStringLiteral("The worksheet is not on a cloud node"));
    const APIResponsePtr answer = wsm->api_manager->get_response(wsm->webs_client, request);
    auto response = std::dynamic_pointer_cast<Response>(answer);
    if (response)
        op_result = response->op_result;
    else
        op_result = answer && !answer->op_result.success
                        ? answer->op_result
                        : OPResult::make_error(QStringLiteral("The node answered without a result"));
    return response;
}
