#pragma once
// Nodes on AWS, through boto3 (the aws_ calls of hlv_engine.api). Each call raises
// CloudError, saying so when AWS cannot be reached.
#include <QList>

#include "halvoracore/cloud/cloud_def.h"

namespace halvoracore {

CloudNodePtr aws_launch_node(const CloudRegionDef& region, const CloudAuthPtr& auth,
                             const CloudInstanceTypeDef& instance_type_def, const CloudInstanceConfig& instance_config,
                             const QString& username);
void aws_start_node(const CloudRegionDef& region, const CloudAuthPtr& auth, const QString& instance_id, bool reboot);
void aws_stop_node(const CloudRegionDef& region, const CloudAuthPtr& auth, const QString& instance_id);
void aws_terminate_node(const CloudRegionDef& region, const CloudAuthPtr& auth, const QString& instance_id);
bool aws_wait_until_node_ready(const CloudRegionDef& region, const CloudAuthPtr& auth, const QString& instance_id,
                               int initial_wait_secs);
QList<CloudNodePtr> aws_list_nodes(const CloudRegionDef& region, const CloudAuthPtr& auth);

}  // namespace halvoracore
