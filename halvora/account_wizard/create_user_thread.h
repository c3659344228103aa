#pragma once
// The create-user job of the add-account dialog: a new administrator user
// in the AWS account, then the account stored as the default.
#include "common_widgets/hlv_thread.h"
#include "halvoracore/base/cloud_def.h"

class CreateUserThread : public HLVThread {
    Q_OBJECT
public:
    CreateUserThread(QObject* parent, RuntimeContext* runtime_context, const halvoracore::CloudRegionDef& region,
                     const halvoracore::CloudAuthPtr& cloud_auth, const QString& username, const QString& email,
                     FinishHandler on_finished = {}, const QString& success_msg = QString(),
                     const QString& error_msg = QString());

    halvoracore::CloudAuthPtr cloud_auth;
    halvoracore::CloudRegionDef region;
    QString username;
    QString email;

protected:
    void _run() override;
};
