/*
 * Prepares the job away from the GUI thread: the manager gets ready first, then the row maker
 * turns its list of source files into rows.
 */
#include "relay_page/start_getting_ready_thread.h"

#include <halvoracore/base/err.h>
#include <halvoracore/transfer/file_transfer_mgr.h>

StartGettingReadyThread::StartGettingReadyThread(QObject* parent, RuntimeContext* runtime_context,
                                                 std::shared_ptr<halvoracore::FileTransferManager> mgr,
                                                 RowMaker make_rows, FinishHandler on_finished,
                                                 const QString& success_msg, const QString& error_msg)
    : HLVThread(parent, runtime_context, std::move(on_finished), success_msg, error_msg),
      file_transfer_mgr(std::move(mgr)),
      make_rows_(std::move(make_rows)) {}

void StartGettingReadyThread::_run() {
    try {
        file_transfer_mgr->start_getting_ready();
        // Runs on this thread too, so the row maker must not touch widgets.
        tree_elements = make_rows_(file_transfer_mgr->handler.source_file_status_list);
    } catch (const halvoracore::HLVException& e) {
        failure_text = e.message();
        // Thrown on so that the caller still sees the failure; for other exceptions failure_text
        // stays empty and the page shows op_result.msg.
        throw;
    }
}
