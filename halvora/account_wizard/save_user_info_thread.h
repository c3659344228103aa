#pragma once
// The save job of the add-account dialog: whom the credentials belong to,
// then the account stored as the default.
#include "common_widgets/hlv_thread.h"
#include "halvoracore/base/cloud_def.h"

namespace halvoracore {
struct HLVUser;
}

class SaveUserInfoThread : public HLVThread {
    Q_OBJECT
public:
    SaveUserInfoThread(QObject* parent, RuntimeContext* runtime_context, const halvoracore::CloudRegionDef& region,
                       const halvoracore::CloudAuthPtr& cloud_auth, FinishHandler on_finished = {},
                       const QString& success_msg = QString(), const QString& error_msg = QString());

    halvoracore::CloudAuthPtr cloud_auth;
    halvoracore::CloudRegionDef region;

    // Stores the user's account as the default (both jobs). An AWS account
    // found under "This machine" is kept as AWS's, in us-east-1, where its
    // calls went; only AWS credentials can be stored. Keys that cannot be
    // kept (a locked or gone keyring) give a failed result saying why, and
    // no account.
    static halvoracore::OPResult store_cloud_conf(const halvoracore::CloudRegionDef& region, const halvoracore::CloudAuthPtr& cloud_auth,
                                 const halvoracore::HLVUser& user);

protected:
    void _run() override;
};
