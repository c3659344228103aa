/*
 * Keeps the shared list of nodes behind a read-write lock. The finders search a copy from
 * node_list, so they hold no lock while searching and see the list as it was at one moment.
 */
#include "halvoracore/cloud_node.h"

namespace halvoracore {

CloudManager::CloudManager() = default;

QList<CloudNodePtr> CloudManager::node_list() const {
    QReadLocker lock(&lock_);
    return nodes_;
}

void CloudManager::set_node_list(QList<CloudNodePtr> nodes) {
    // Null entries must stay out, since the finders use each pointer unchecked.
    nodes.removeAll(nullptr);
    QWriteLocker lock(&lock_);
    nodes_.swap(nodes);
    // The old list is dropped outside the lock, when `nodes` goes.
    lock.unlock();
}

// A node with a known uuid takes the old one's place, so uuids added here stay unique and the
// order holds; a null node is ignored.
void CloudManager::add_node(const CloudNodePtr& node) {
    if (!node) return;
    QWriteLocker lock(&lock_);
    QList<CloudNodePtr> next = nodes_;
    for (auto& n : next)
        if (n->uuid == node->uuid) {
            n = node;
            nodes_ = next;
            return;
        }
    next << node;
    nodes_ = next;
}

CloudNodePtr CloudManager::find_node_by_instance_id(const QString& instance_id) const {
    if (instance_id.isEmpty()) return nullptr;
    for (const auto& n : node_list())
        if (n->instance_id == instance_id) return n;
    return nullptr;
}

CloudNodePtr CloudManager::find_node_by_uuid(const QString& uuid) const {
    if (uuid.isEmpty()) return nullptr;
    for (const auto& n : node_list())
        if (n->uuid == uuid) return n;
    return nullptr;
}

CloudNodePtr CloudManager::get_ready_node_next_in_line() const {
    for (const auto& n : node_list())
        if (n->ready) return n;
    return nullptr;
}

}  // namespace halvoracore
