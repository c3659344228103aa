#pragma once
// Reads a node's logs into one text: the audit log, then the core log.
#include <memory>
#include <optional>

#include <halvoracore/base/cloud_def.h>

#include "common_widgets/hlv_thread.h"

namespace halvoracore {
class APIManager;
}

class NodeLogsThread : public HLVThread {
public:
    NodeLogsThread(QObject* parent, RuntimeContext* runtime_context,
                   std::shared_ptr<halvoracore::APIManager> api_manager, halvoracore::CloudNodePtr node,
                   FinishHandler on_finished = {}, const QString& success_msg = QString(),
                   const QString& error_msg = QString());

    std::shared_ptr<halvoracore::APIManager> api_manager;
    halvoracore::CloudNodePtr node;
    // Null until _run has made it.
    QString node_logs;

protected:
    void _run() override;
};
