#pragma once
// Prepares a file transfer job: lists its files and checks both sides.
#include <memory>

#include "common_widgets/hlv_thread.h"

namespace halvoracore {
class FileTransferManager;
}

class StartGettingReadyThread : public HLVThread {
    Q_OBJECT
public:
    StartGettingReadyThread(QObject* parent, RuntimeContext* runtime_context,
                            std::shared_ptr<halvoracore::FileTransferManager> file_transfer_mgr,
                            FinishHandler on_finished = {}, const QString& success_msg = QString(),
                            const QString& error_msg = QString());

    // Held here too, so the job outlives a tab closed meanwhile.
    std::shared_ptr<halvoracore::FileTransferManager> file_transfer_mgr;
    // Why the job failed, in the user's terms; empty after success.
    QString failure_text;

protected:
    void _run() override;
};
