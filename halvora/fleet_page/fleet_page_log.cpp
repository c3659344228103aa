// The selected node's logs, shown and saved as a ".log" file.
#include <QFile>
#include <QTextStream>

#include <halvoracore/cloud/cloud_manager.h>

#include "runtime_context/dialog_seam.h"
#include "fleet_page/fleet_page.h"
#include "fleet_page/node_logs_thread.h"
#include "prep_forms/activity_log_dialog.h"

using halvoracore::CloudNodePtr;

// The job pointer doubles as the busy mark: set before the job starts, it turns away a second
// request until _on_node_log_finished clears it.
void FleetPage::_on_node_log() {
    if (node_logs_thread) {
        msg_box->error(QStringLiteral("View log is busy.\nAlready working on reading node logs.."));
        return;
    }
    const CloudNodePtr node = _get_selected_node();
    if (!node) {
        msg_box->error(QStringLiteral("Node is not selected, please select a node to view its log."), QString(),
                       QString(), true);
        return;
    }
    if (!node->ready) {
        msg_box->error(
            QStringLiteral("Node is not Ready.\nPlease select a node which is in ready state to view its logs."),
            QString(), QString(), true);
        return;
    }
    show_status_bar(QStringLiteral("Loading logs of ") + node->name);
    node_logs_thread = new NodeLogsThread(
        tab_widget, runtime_context, api_manager, node, [this] { _on_node_log_finished(); }, QString(),
        QStringLiteral("Could not complete node logs"));
    node_logs_thread->start();
}

void FleetPage::_on_node_log_finished() {
    // The job has ended when this runs: it is let go, never terminated, and
    // the busy mark is cleared whatever happens below.
    struct Release {
        // A reference to the page's own pointer, so clearing it frees the page for the next
        // request. The destructor runs on every way out, including the exceptions below, but only
        // at the end: while the dialogs are open a new request is still refused.
        QPointer<NodeLogsThread>& slot;
        ~Release() {
            if (slot) slot->deleteLater();
            slot = nullptr;
        }
    } release{node_logs_thread};
    NodeLogsThread* job = node_logs_thread;
    if (!job) {
        logger->error(QStringLiteral("no node_logs_thread"));
        return;
    }
    notify_thread_result(job);
    show_status_bar(QStringLiteral("Completed loading node logs"));
    // A job that raised made no text: the failure itself is what can be read and saved.
    const QString text =
        !job->node_logs.isNull() ? job->node_logs : job->error_msg + QStringLiteral("\n\n") + job->op_result.details;
    // The text above is chosen by isNull, not isEmpty: a log that was read but is empty is shown
    // as empty, not as a failure.
    std::unique_ptr<ActivityLogDialog> dialog(
        HLVDialog::create<ActivityLogDialog>(tab_widget, runtime_context, text, QStringLiteral("Node Log")));
    const int accepted = dialog->exec();
    // The answer is read before reset() destroys the dialog, which is gone before the file chooser
    // opens.
    const bool save = accepted == QDialog::Accepted && dialog->save_clicked;
    dialog.reset();
    if (!save) return;
    QString selected_filter = QStringLiteral("Log File (*.log)");
    const QString path = DialogSeam::get_save_file_name(nullptr, QString(), QString(),
                                                        QStringLiteral("Log File (*.log)"), &selected_filter);
    // An empty path means the chooser was cancelled, and nothing is written.
    if (path.isEmpty()) return;
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Text))
        throw halvoracore::RuntimeError(QStringLiteral("Could not write %1: %2").arg(path, f.errorString()));
    QTextStream out(&f);
    // Qt 5 text streams otherwise write in the system's locale encoding, which can lose characters
    // of the log.
    out.setCodec("UTF-8");
    out << text;
    // The stream buffers its output: without the flush, a full disk could show up only after the
    // error check, and the success message would be wrong.
    out.flush();
    if (f.error() != QFileDevice::NoError)
        throw halvoracore::RuntimeError(QStringLiteral("Could not write %1: %2").arg(path, f.errorString()));
    msg_box->information(QStringLiteral("Node Log saved to %1 ").arg(path));
}
