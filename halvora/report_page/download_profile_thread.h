#pragma once
// Waits on the node until a profile's report is written, then downloads it
// into the temporary folder. Ends also when the node goes away or the job is
// stopped; its worker is removed on every way out.
#include <QString>
#include <memory>
#include <optional>

#include <halvoracore/cloud/api_manager.h>
#include <halvoracore/base/cloud_def.h>

#include "common_widgets/hlv_thread.h"

class DownloadProfileThread : public HLVThread {
    Q_OBJECT
public:
    DownloadProfileThread(QObject* parent, RuntimeContext* runtime_context,
                          std::shared_ptr<halvoracore::CloudNode> node, const QString& profile_uuid,
                          const QString& tab_name, FinishHandler on_finished = {},
                          const QString& success_msg = QString(), const QString& error_msg = QString());

    std::shared_ptr<halvoracore::CloudNode> node;
    std::unique_ptr<halvoracore::APIManager> api_manager;
    QString profile_uuid;
    QString tab_name;
    // Local path of the report; null until the download begins.
    QString temp_file;
    // Seconds between polls.
    int poll_secs;

protected:
    void _run() override;
};
