#pragma once
// The user's configuration that a node needs: the UDF store ~/.halvora/udf/
// (*.py), mirrored into the node's "/home/ubuntu/.halvora/udf". Nothing else
// of ~/.halvora is ever sent (no credentials, settings or keys).
#include <QString>

#include "halvoracore/base/core_def.h"
#include "halvoracore/cloud/cloud_def.h"

namespace halvoracore {

class APIManager;

class UserConfCloudNodeUpload {
public:
    UserConfCloudNodeUpload(APIManager* api_manager, CloudNodePtr node);

    // True when the node's copy differs: a file missing, changed or removed.
    bool has_a_file_to_upload();
    // Makes the node's copy equal to the store, modification times kept.
    OPResult upload();

    APIManager* api_manager;
    CloudNodePtr node;
};

}  // namespace halvoracore
