#pragma once
// Sends the user's configuration to a node and, when something was sent,
// restarts its service (keeping its workers).
#include <memory>
#include <optional>

#include <halvoracore/base/cloud_def.h>

#include "common_widgets/hlv_thread.h"

namespace halvoracore {
class APIManager;
}

class UploadUserConfFilesThread : public HLVThread {
public:
    UploadUserConfFilesThread(QObject* parent, RuntimeContext* runtime_context,
                              std::shared_ptr<halvoracore::APIManager> api_manager, QString instance_id,
                              FinishHandler on_finished = {}, const QString& success_msg = QString(),
                              const QString& error_msg = QString());

    std::shared_ptr<halvoracore::APIManager> api_manager;
    QString instance_id;

protected:
    void _run() override;
};
