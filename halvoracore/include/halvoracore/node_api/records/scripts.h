#pragma once
// Scripts run on a node.
#include "halvoracore/node_api/records/record.h"

namespace halvoracore {

// script_path is a node path inside the node's home. The worker answers when
// the script has ended or its time limit has passed.
class RunScriptRequest : public APIRequest {
public:
    HLV_API_REQUEST(RunScriptRequest, RunScriptResponse);
    QString script_path;
    bool run_as_sudo = false;
    bool wait_for_end = true;
};

class RunScriptResponse : public APIResponse {
public:
    HLV_API_RECORD(RunScriptResponse);
    std::optional<int> exit_code;  // none when the script never ran or was ended
    QString output_tail;           // the last lines of its output
    // What a script printed may hold anything: the text form leaves it out.
    QString to_text() const override;
};

}  // namespace halvoracore
