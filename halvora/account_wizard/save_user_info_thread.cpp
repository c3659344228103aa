/*
 * Asks AWS whom a set of credentials belongs to and stores that user's account as the default.
 * _run() gets the user from who_am_i and hands it to store_cloud_conf, which is static so that
 * CreateUserThread can call it with a user it has just created. Each step's outcome goes to
 * op_result, and a failed one ends the job.
 */
#include "account_wizard/save_user_info_thread.h"

#include "halvoracore/base/err.h"
#include "halvoracore/base/log_manager.h"
#include "halvoracore/cloud/user_manager.h"
#include "halvoracore/settings/core_conf.h"
#include "halvoracore/settings/credential_store.h"

using namespace halvoracore;

SaveUserInfoThread::SaveUserInfoThread(QObject* parent, RuntimeContext* runtime_context, const CloudRegionDef& region,
                                       const CloudAuthPtr& cloud_auth, FinishHandler on_finished,
                                       const QString& success_msg, const QString& error_msg)
    : HLVThread(parent, runtime_context, std::move(on_finished), success_msg, error_msg),
      cloud_auth(cloud_auth),
      region(region) {}

OPResult SaveUserInfoThread::store_cloud_conf(const CloudRegionDef& region, const CloudAuthPtr& cloud_auth,
                                              const HLVUser& user) {
    const auto aws = std::dynamic_pointer_cast<AWSCloudAuth>(cloud_auth);
    // The cast gives null for other kinds of credentials and for a null pointer alike. This is
    // thrown, not returned, so the caller gets no OPResult from it.
    if (!aws) throw TypeError(QStringLiteral("Only AWS credentials can be stored as a cloud account"));
    const bool here = region.cloud == CoreConf::LOCAL_CLOUD;
    // With eu-west-1, for example, here is false and the region's own cloud and name go in
    // unchanged.
    CloudConf conf(here ? QStringLiteral("AWS") : region.cloud, here ? QStringLiteral("us-east-1") : region.name,
                   user.account_id, user.username, aws->aws_access_key_id, aws->aws_secret_access_key,
                   aws->aws_profile);
    // Only CredentialStoreError becomes a failed result; another exception passes on to the
    // caller.
    try {
        core_conf_glbl.add_cloud_config_as_default(conf);
    } catch (const CredentialStoreError& e) {
        // The keys could not be kept (a locked or gone keyring): the reason
        // is the user's to read, and the account is not added without them.
        return OPResult::make_error(e.message());
    }
    return OPResult::make_success();
}

void SaveUserInfoThread::_run() {
    logger->debug(QStringLiteral("Starting to set user info to config "));
    UserManager user_manager;
    HLVUserPtr user;
    std::tie(user, op_result) = user_manager.who_am_i(region, cloud_auth);
    if (!op_result.success) return;
    if (!user) throw RuntimeError(QStringLiteral("AWS named no user"));
    op_result = store_cloud_conf(region, cloud_auth, *user);
    if (!op_result.success) return;
    logger->debug(QStringLiteral("User saved to config : ") + user->to_string());
}
