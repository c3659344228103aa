/*
 * Creates an AWS user through the core's UserManager, then stores an account under that user's
 * name, with the credentials that did the creating. Both steps run in _run() and write op_result.
 * The second starts only when the first succeeded, so a failed create keeps its own result and
 * stores nothing. The storing is SaveUserInfoThread's static store_cloud_conf, which both jobs
 * use.
 */
#include "account_wizard/create_user_thread.h"

#include "account_wizard/save_user_info_thread.h"
#include "halvoracore/base/err.h"
#include "halvoracore/base/log_manager.h"
#include "halvoracore/cloud/user_manager.h"

using namespace halvoracore;

CreateUserThread::CreateUserThread(QObject* parent, RuntimeContext* runtime_context, const CloudRegionDef& region,
                                   const CloudAuthPtr& cloud_auth, const QString& username, const QString& email,
                                   FinishHandler on_finished, const QString& success_msg, const QString& error_msg)
    : HLVThread(parent, runtime_context, std::move(on_finished), success_msg, error_msg),
      cloud_auth(cloud_auth),
      region(region),
      username(username),
      email(email) {}

void CreateUserThread::_run() {
    logger->debug(QStringLiteral("Running CreateUserThread"));
    UserManager user_manager;
    HLVUserPtr user;
    std::tie(user, op_result) = user_manager.create_hlv_user(region, cloud_auth, username, email, true);
    if (!op_result.success) return;
    // store_cloud_conf takes the user by reference, so a success that names no user has to stop
    // here, before the dereference.
    if (!user) throw RuntimeError(QStringLiteral("AWS named no user"));
    logger->debug(QStringLiteral("User Created- ") + user->to_string());
    // The creating credentials' keys go with the new user's name, as asked.
    op_result = SaveUserInfoThread::store_cloud_conf(region, cloud_auth, *user);
    if (!op_result.success) return;
    logger->debug(QStringLiteral("User saved to config : ") + user->to_string());
}
