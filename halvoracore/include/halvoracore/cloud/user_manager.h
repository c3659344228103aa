#pragma once
// The user's identity in the cloud account.
#include <QString>

#include "halvoracore/cloud/cloud_def.h"
#include "halvoracore/base/core_def.h"

namespace halvoracore {

class UserManager {
public:
    UserManager();

    // Name of the instance profile that nodes run under: found, or made when
    // the account has none. Empty when there is none to give; then `result`
    // (when given) says why, e.g. that AWS could not be reached.
    QString get_my_instance_profile(const CloudRegionDef& region, const CloudAuthPtr& auth,
                                    OPResult* result = nullptr);

    static inline const QString INSTANCE_PROFILE_NAME = QStringLiteral("halvora-node-profile");
    static inline const QString INSTANCE_ROLE_NAME = QStringLiteral("halvora-node-role");
};

}  // namespace halvoracore
