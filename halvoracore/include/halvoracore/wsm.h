#pragma once
// The manager of one worksheet: its tab name, its worksheet and its activity
// log. The worksheet engine itself lives in ws.h.
#include <QMutex>
#include <QString>
#include <QStringList>
#include <memory>

#include "halvoracore/cloud_def.h"

namespace halvoracore {

class CloudManager;
class Worksheet;

class WorksheetManager {
public:
    explicit WorksheetManager(CloudNodePtr node = nullptr, CloudManager* cloud_manager = nullptr);
    WorksheetManager(const WorksheetManager&) = delete;
    WorksheetManager& operator=(const WorksheetManager&) = delete;

    QString tab_name;
    std::shared_ptr<Worksheet> ws;
    CloudNodePtr node;
    CloudManager* cloud_manager;

    // Adds an entry to the activity log; any thread.
    void add_log(const QString& msg);
    QStringList get_log_list() const;

private:
    mutable QMutex log_mutex_;
    QStringList log_list_;
};

}  // namespace halvoracore
