#pragma once
// The user's identity in the cloud account.
#include <QString>
#include <QStringList>
#include <memory>
#include <utility>

#include "halvoracore/base/cloud_def.h"
#include "halvoracore/base/core_def.h"

namespace halvoracore {

// Whom credentials belong to. The text form names no key.
struct HLVUser {
    QString account_id;
    QString username;
    QString arn;
    QString to_string() const;
};
using HLVUserPtr = std::shared_ptr<HLVUser>;

class UserManager {
public:
    UserManager();

    // The account and user behind AWS credentials (STS, then IAM for a
    // user's name). A failure gives no user and an error result in the
    // user's words: ACCESS_DENIED, SERVICE_UNREACHABLE, or NONE. Any other
    // kind of credentials is a ValueError.
    std::pair<HLVUserPtr, OPResult> who_am_i(const CloudRegionDef& region, const CloudAuthPtr& auth);
    // A new IAM user, tagged with its e-mail and, as an administrator, given
    // AdministratorAccess; one whose policy cannot be attached is removed again.
    std::pair<HLVUserPtr, OPResult> create_hlv_user(const CloudRegionDef& region, const CloudAuthPtr& auth,
                                                    const QString& username, const QString& email,
                                                    bool is_hlv_admin = true);
    // The local AWS profiles, in boto3's order. A configuration file that
    // cannot be parsed raises, naming the file.
    static QStringList available_profiles();

    // Name of the instance profile that nodes run under: found, or made when
    // the account has none. Empty when there is none to give; then `result`
    // (when given) says why, e.g. that AWS could not be reached.
    QString get_my_instance_profile(const CloudRegionDef& region, const CloudAuthPtr& auth,
                                    OPResult* result = nullptr);

    static inline const QString INSTANCE_PROFILE_NAME = QStringLiteral("halvora-node-profile");
    static inline const QString INSTANCE_ROLE_NAME = QStringLiteral("halvora-node-role");
};

}  // namespace halvoracore
