#pragma once
// Carries out a prepared file transfer job.
#include <memory>

#include "common_widgets/hlv_thread.h"

namespace halvoracore {
class FileTransferManager;
}

class StartTransferThread : public HLVThread {
    Q_OBJECT
public:
    StartTransferThread(QObject* parent, RuntimeContext* runtime_context,
                        std::shared_ptr<halvoracore::FileTransferManager> file_transfer_mgr,
                        FinishHandler on_finished = {}, const QString& success_msg = QString(),
                        const QString& error_msg = QString());

    // Held here too, so the job outlives a tab closed meanwhile.
    std::shared_ptr<halvoracore::FileTransferManager> file_transfer_mgr;
    // Each failed file and why; empty after success.
    QString failure_text;

protected:
    void _run() override;
};
