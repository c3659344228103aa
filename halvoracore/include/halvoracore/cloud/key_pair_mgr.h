#pragma once
// The user's key pairs for logging into AWS nodes, one folder (0700) of
// private keys (0600) named "<account>_<region>_<key pair name>.pem".
#include <QString>
#include <tuple>

#include "halvoracore/base/cloud_def.h"

namespace halvoracore {

class KeyPairManager {
public:
    explicit KeyPairManager(QString key_pairs_dir);

    // (key pair name, key file, made now). This machine's region: empty
    // name and path. An AWS region: the user's newest key pair there whose
    // key file is kept here, else a new one. Names come from the user name
    // with every character but [A-Za-z0-9_-] as "_"; the file always lies in
    // the folder, and an existing one is never overwritten. Raises
    // CloudError, for an AWS region under an account that is not AWS too.
    std::tuple<QString, QString, bool> get_latest_key_pair_name_and_path(const CloudRegionDef& region,
                                                                       const CloudAuthPtr& auth,
                                                                       const QString& user_name);

    QString key_pairs_dir;
};

}  // namespace halvoracore
