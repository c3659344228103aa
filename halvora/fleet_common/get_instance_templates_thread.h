#pragma once
// Fetches the instance templates of one region for the launch dialog.
#include <QList>
#include <optional>

#include <halvoracore/base/cloud_def.h>

#include "common_widgets/hlv_thread.h"

class GetInstanceTemplatesThread : public HLVThread {
public:
    GetInstanceTemplatesThread(QObject* parent, RuntimeContext* runtime_context,
                               std::optional<halvoracore::CloudRegionDef> region, halvoracore::CloudAuthPtr cloud_auth,
                               bool is_public = true, FinishHandler on_finished = {},
                               const QString& success_msg = QString(), const QString& error_msg = QString());

    std::optional<halvoracore::CloudRegionDef> region;
    halvoracore::CloudAuthPtr cloud_auth;
    bool is_public;
    // None until the core has answered.
    std::optional<QList<halvoracore::InstanceTemplate>> instance_templates;
    // Which of its dialog's fetches this is: only the latest one counts.
    quint64 fetch_number = 0;

protected:
    void _run() override;
};
