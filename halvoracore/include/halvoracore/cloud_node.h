#pragma once
// The list of cloud nodes known to the studio.
#include <QList>
#include <QReadWriteLock>
#include <QString>

#include "halvoracore/cloud_def.h"

namespace halvoracore {

// The node list is replaced whole under a lock; readers get a snapshot, so a
// lookup never sees half of an old list and half of a new one.
class CloudManager {
public:
    CloudManager();
    CloudManager(const CloudManager&) = delete;
    CloudManager& operator=(const CloudManager&) = delete;

    QList<CloudNodePtr> node_list() const;
    void set_node_list(QList<CloudNodePtr> nodes);
    // Adds a node, or replaces the one with the same uuid.
    void add_node(const CloudNodePtr& node);

    CloudNodePtr find_node_by_instance_id(const QString& instance_id) const;
    // A null or empty uuid finds none.
    CloudNodePtr find_node_by_uuid(const QString& uuid) const;
    // The first ready node in list order, or none.
    CloudNodePtr get_ready_node_next_in_line() const;

private:
    mutable QReadWriteLock lock_;
    QList<CloudNodePtr> nodes_;
};

}  // namespace halvoracore
