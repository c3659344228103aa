#pragma once
// Stops, at shutdown, the workers the studio started on ready cloud nodes.
namespace halvoracore {
class CloudManager;
class Logger;
}  // namespace halvoracore

class NodeCleanUp {
public:
    explicit NodeCleanUp(halvoracore::CloudManager* cloud_manager);
    // Never raises for one node's failure; goes on with the next.
    void clean_up_workers();

    halvoracore::CloudManager* cloud_manager;
    halvoracore::Logger* logger;
};
