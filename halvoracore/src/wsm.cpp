/*
 * Starts a worksheet manager with its node and cloud manager, and keeps a log whose timestamped
 * lines are added and copied out under one mutex.
 */
#include "halvoracore/wsm.h"

#include <QDateTime>

namespace halvoracore {

WorksheetManager::WorksheetManager(CloudNodePtr node_, CloudManager* cm)
    : node(std::move(node_)), cloud_manager(cm) {}

void WorksheetManager::add_log(const QString& msg) {
    const QString entry = QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")) +
                          QStringLiteral(" ") + msg;
    QMutexLocker lock(&log_mutex_);
    log_list_ << entry;
}

QStringList WorksheetManager::get_log_list() const {
    QMutexLocker lock(&log_mutex_);
    return log_list_;
}

}  // namespace halvoracore
