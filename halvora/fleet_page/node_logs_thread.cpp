/*
 * Fetches a node's two logs and joins them into one text to show. On failure node_logs holds the
 * error instead, so a reader has something to display either way, and op_result tells the two
 * cases apart.
 */
#include "fleet_page/node_logs_thread.h"

#include <halvoracore/cloud/api_manager.h>

NodeLogsThread::NodeLogsThread(QObject* parent, RuntimeContext* runtime_context,
                               std::shared_ptr<halvoracore::APIManager> api_manager, halvoracore::CloudNodePtr node,
                               FinishHandler on_finished, const QString& success_msg, const QString& error_msg)
    : HLVThread(parent, runtime_context, std::move(on_finished), success_msg, error_msg),
      api_manager(std::move(api_manager)),
      node(std::move(node)) {}

void NodeLogsThread::_run() {
    // The core log comes first in the answer, though the text below puts the audit log first.
    auto [core_log, audit_log, result] = api_manager->view_logs(node, QStringLiteral("0"));
    op_result = result;
    if (!result.success) {
        node_logs = QStringLiteral("Could not view node logs. Message:\n") + result.msg + QStringLiteral("\n\n") +
                    result.details;
        return;
    }
    // The logs carry their line breaks written out as backslash and n.
    audit_log.replace(QLatin1String("\\n"), QLatin1String("\n"));
    // Four characters, a, backslash, n and b, become three: a, a line break and b.
    core_log.replace(QLatin1String("\\n"), QLatin1String("\n"));
    node_logs = QStringLiteral("Audit Log:\n") + audit_log + QStringLiteral("\nCore Log:\n") + core_log;
}
