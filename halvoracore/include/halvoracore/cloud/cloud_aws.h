#pragma once
// Nodes on AWS, through boto3 (the aws_ calls of hlv_engine.api). Each call raises
// CloudError, saying so when AWS cannot be reached.
#include <QList>
#include <tuple>

#include "halvoracore/base/cloud_def.h"

namespace halvoracore {

// The node's part of cert_pkg_str goes as the machine's user data; with
// wait_status_ok the call returns once EC2's status checks have passed.
CloudNodePtr aws_launch_node(const CloudRegionDef& region, const CloudAuthPtr& auth,
                             const CloudInstanceTypeDef& instance_type_def, const CloudInstanceConfig& instance_config,
                             const QString& username, bool wait_status_ok = false);
QList<InstanceTemplate> aws_list_instance_templates(const CloudRegionDef& region, const CloudAuthPtr& auth,
                                                    bool is_public);
// (name, key file, made now) of the user's key pair in the region, its key
// kept in keys_dir.
std::tuple<QString, QString, bool> aws_key_pair(const CloudRegionDef& region, const CloudAuthPtr& auth,
                                                const QString& keys_dir, const QString& user_name);
void aws_start_node(const CloudRegionDef& region, const CloudAuthPtr& auth, const QString& instance_id, bool reboot);
void aws_stop_node(const CloudRegionDef& region, const CloudAuthPtr& auth, const QString& instance_id);
void aws_terminate_node(const CloudRegionDef& region, const CloudAuthPtr& auth, const QString& instance_id);
// The state EC2 reports for the instance now.
NodeState aws_node_state(const CloudRegionDef& region, const CloudAuthPtr& auth, const QString& instance_id);
// seen: the state EC2 reported, when it was asked.
bool aws_wait_until_node_ready(const CloudRegionDef& region, const CloudAuthPtr& auth, const QString& instance_id,
                               int initial_wait_secs, NodeState* seen = nullptr);
QList<CloudNodePtr> aws_list_nodes(const CloudRegionDef& region, const CloudAuthPtr& auth);

}  // namespace halvoracore
