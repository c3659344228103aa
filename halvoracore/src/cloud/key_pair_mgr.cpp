/*
 * Gets the AWS key pair for a region and user, with the key file kept in one owner-only folder.
 * The checks run from region to account to folder, so a local region returns at once without
 * needing an account or creating the folder.
 */
#include "halvoracore/cloud/key_pair_mgr.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "halvoracore/base/util.h"
#include "halvoracore/cloud/cloud_aws.h"
#include "halvoracore/cloud/cloud_manager.h"

namespace halvoracore {

KeyPairManager::KeyPairManager(QString dir) : key_pairs_dir(std::move(dir)) {}

std::tuple<QString, QString, bool> KeyPairManager::get_latest_key_pair_name_and_path(const CloudRegionDef& region,
                                                                                   const CloudAuthPtr& auth,
                                                                                   const QString& user_name) {
    if (CloudManager::is_local_region(region)) return {QString(), QString(), false};
    // A null auth fails this cast too and gets the same message.
    if (!std::dynamic_pointer_cast<AWSCloudAuth>(auth)) throw CloudError(CloudManager::no_aws_account_text());
    if (!QDir().mkpath(key_pairs_dir))
        throw CloudError(QStringLiteral("Could not make the key pairs' folder %1").arg(key_pairs_dir));
    QFile::setPermissions(key_pairs_dir, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    auto kp = aws_key_pair(region, auth, key_pairs_dir, user_name);
    // Callers are handed a key path only if it lies within the folder restricted above.
    if (!FilePathUtil::is_inside(std::get<1>(kp), key_pairs_dir))
        throw CloudError(QStringLiteral("The key file %1 is not in %2").arg(std::get<1>(kp), key_pairs_dir));
    return kp;
}

}  // namespace halvoracore
