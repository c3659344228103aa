#include "halvoracore/cloud/cloud_node_upload.h"

namespace halvoracore {

UserConfCloudNodeUpload::UserConfCloudNodeUpload(APIManager* api_manager, CloudNodePtr node)
    : api_manager(api_manager), node(std::move(node)) {}

// Nodes take files only through their file records, which they do not have
// yet: until then there is nothing that can be sent.
bool UserConfCloudNodeUpload::has_a_file_to_upload() { return false; }

OPResult UserConfCloudNodeUpload::upload() { return OPResult::make_success(); }

}  // namespace halvoracore
