#pragma once
// One script run on the ready node: a worker opened for this run alone, one
// run-script request that waits for the script's end, and the worker closed
// again on the node it was opened on.
#include <QString>

#include <halvoracore/base/cloud_def.h>

#include "common_widgets/hlv_thread.h"

namespace halvoracore {
class APIManager;
}

class RunScriptThread : public HLVThread {
    Q_OBJECT
public:
    RunScriptThread(QObject* parent, RuntimeContext* runtime_context, halvoracore::APIManager* api_manager,
                    const QString& script_path, bool run_as_sudo, FinishHandler on_finished = {},
                    const QString& success_msg = QString(), const QString& error_msg = QString());

    halvoracore::APIManager* api_manager;
    QString script_path;
    bool run_as_sudo;
    // Where the job's worker was opened, once it was.
    halvoracore::CloudNodePtr node;
    QString worker_id;

protected:
    void _run() override;
};
