#pragma once
// Prepares a file transfer job: lists its files and checks both sides.
#include <functional>
#include <memory>

#include "common_widgets/hlv_thread.h"
#include "hierarchy_model/hlv_file_transfer_hierarchy_model.h"

namespace halvoracore {
class FileTransferManager;
struct FileStatus;
}

class StartGettingReadyThread : public HLVThread {
    Q_OBJECT
public:
    // The page's own rows for a list of files, made by the page's rule.
    using RowMaker =
        std::function<QList<HLVFileTransferTreeElementPtr>(const QList<halvoracore::FileStatus>& file_status_list)>;

    StartGettingReadyThread(QObject* parent, RuntimeContext* runtime_context,
                            std::shared_ptr<halvoracore::FileTransferManager> file_transfer_mgr, RowMaker make_rows,
                            FinishHandler on_finished = {}, const QString& success_msg = QString(),
                            const QString& error_msg = QString());

    // Held here too, so the job outlives a tab closed meanwhile.
    std::shared_ptr<halvoracore::FileTransferManager> file_transfer_mgr;
    // Why the job failed, in the user's terms; empty after success.
    QString failure_text;
    // The list's rows, made here: ten thousand local times would stall the window.
    QList<HLVFileTransferTreeElementPtr> tree_elements;

protected:
    void _run() override;

private:
    RowMaker make_rows_;
};
