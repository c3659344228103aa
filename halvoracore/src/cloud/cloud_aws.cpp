/*
 * Carries out node operations on AWS by calling Python helpers in hlv_engine.api, which work with
 * an EC2 client. Each operation runs inside guarded, which checks the account, takes the Python
 * lock and turns Python errors into CloudError. Results are converted to Qt and program types
 * before the lock is released, so no Python object leaves. Nothing is remembered between calls: a
 * client is built each time, and CloudManager keeps the node records.
 */
#include "halvoracore/cloud/cloud_aws.h"

#include "halvoracore/base/core_def.h"
#include "halvoracore/cloud/cloud_manager.h"
#include "halvoracore/pybridge/py.h"

namespace halvoracore {

namespace {

// The Python lock must be held. Python caches imported modules, so repeated calls are cheap.
py::module_ aws_module() { return py::module_::import("hlv_engine.api"); }

// Before the GIL: an account that is not AWS never reaches boto3.
std::shared_ptr<AWSCloudAuth> aws_auth_or_raise(const CloudAuthPtr& auth) {
    // The cast gives null for another kind of account and for a null pointer alike, so both raise
    // the same message.
    auto aws = std::dynamic_pointer_cast<AWSCloudAuth>(auth);
    if (!aws) throw CloudError(CloudManager::no_aws_account_text());
    return aws;
}

// Builds an EC2 client for the region; the Python lock must be held. Empty fields are passed as
// None, so the helper can tell "not given" from a value.
py::object ec2_of(const CloudRegionDef& region, const std::shared_ptr<AWSCloudAuth>& aws) {
    py::object none = py::none();
    return aws_module().attr("aws_ec2_client")(
        to_py(region.name), aws && !aws->aws_profile.isEmpty() ? py::object(to_py(aws->aws_profile)) : none,
        aws && !aws->aws_access_key_id.isEmpty() ? py::object(to_py(aws->aws_access_key_id)) : none,
        aws && !aws->aws_secret_access_key.isEmpty() ? py::object(to_py(aws->aws_secret_access_key)) : none);
}

// The frame around each AWS call. The return type follows the function passed in, so it also
// serves calls that return nothing. Just Python errors are translated; a C++ exception thrown by f
// passes through unchanged.
template <class F>
auto guarded(const CloudAuthPtr& auth, F&& f) -> decltype(f(std::shared_ptr<AWSCloudAuth>())) {
    const auto aws = aws_auth_or_raise(auth);
    // Held outside the try block, so the handler still has the lock while it reads the Python
    // exception and lets it go.
    Gil gil;
    try {
        return f(aws);
    } catch (py::error_already_set& e) {
        // The message only: a traceback could carry request details.
        const QString msg = QString::fromStdString(py::str(e.value()).cast<std::string>());
        throw CloudError(msg);
    }
}

// Makes a fresh record from one Python dictionary; the lock must be held. The region comes from
// the caller, not from the dictionary.
CloudNodePtr node_of(const py::handle& d, const CloudRegionDef& region) {
    auto n = std::make_shared<CloudNode>();
    n->instance_id = to_qstring(d["instance_id"]);
    n->name = to_qstring(d["name"]);
    n->uuid = to_qstring(d["uuid"]);
    n->region = region;
    const QString type = to_qstring(d["instance_type"]);
    // A type missing from the known list keeps its name with zeros for its figures, so such a node
    // can still be listed.
    n->instance_type_def = CloudInstances::find_by_type(type).value_or(CloudInstanceTypeDef{type, 0, 0, 0});
    n->state = node_state_from_ec2(to_qstring(d["state"]));
    n->dns_address = to_qstring(d["dns_address"]);
    return n;
}

}  // namespace

// Launches one machine and returns its new record; CloudManager adds it to the list. The account
// and the image are checked before Python is entered, so a missing choice costs no call.
CloudNodePtr aws_launch_node(const CloudRegionDef& region, const CloudAuthPtr& auth, const CloudInstanceTypeDef& type,
                             const CloudInstanceConfig& conf, const QString& username, bool wait_status_ok) {
    const auto aws_auth = aws_auth_or_raise(auth);
    // When no size is chosen, a type with GPU cores gets the larger-purpose GPU default and others
    // the plain one.
    if (!conf.instance_template) throw CloudError(QStringLiteral("No machine image chosen for the new node"));
    const int disk = conf.disk_size.value_or(type.gpu_cores > 0 ? CoreDef::DEFAULT_DISK_SIZE_GPU_GB
                                                                 : CoreDef::DEFAULT_DISK_SIZE_GB);
    return guarded(aws_auth, [&](const auto& aws) {
        py::object ec2 = ec2_of(region, aws);
        py::object d = aws_module().attr("aws_launch_node")(
            ec2, to_py(conf.instance_template->image_id), to_py(type.instance_type), to_py(conf.name),
            to_py(conf.uuid), to_py(conf.key_pair_name), disk, to_py(username), to_py(conf.cert_pkg_str));
        CloudNodePtr n = node_of(d, region);
        if (wait_status_ok) {
            aws_module().attr("aws_wait_until_status_ok")(ec2, to_py(n->instance_id));
            // The dictionary was read before the wait, so its state is out of date by now and is
            // set by hand.
            n->state = NodeState::RUNNING;
        }
        return n;
    });
}

// Lists images as templates, in the order the helper gives them. A date that does not parse leaves
// created_date invalid, but the template is still listed.
QList<InstanceTemplate> aws_list_instance_templates(const CloudRegionDef& region, const CloudAuthPtr& auth,
                                                    bool is_public) {
    return guarded(auth, [&](const auto& aws) {
        QList<InstanceTemplate> out;
        for (const py::handle d : aws_module().attr("aws_list_images")(ec2_of(region, aws), is_public)) {
            InstanceTemplate t;
            t.image_id = to_qstring(d["image_id"]);
            t.friendly_name = to_qstring(d["friendly_name"]);
            t.is_gpu = d["is_gpu"].cast<bool>();
            t.created_date = QDateTime::fromString(to_qstring(d["created_date"]), Qt::ISODateWithMs);
            out << t;
        }
        return out;
    });
}

// Passes the account's fields to the helper itself instead of an EC2 client, again with None for
// the empty ones. The three items of the answer are returned in the same order.
std::tuple<QString, QString, bool> aws_key_pair(const CloudRegionDef& region, const CloudAuthPtr& auth,
                                                const QString& keys_dir, const QString& user_name) {
    return guarded(auth, [&](const auto& aws) {
        py::object none = py::none();
        py::tuple t = aws_module().attr("aws_key_pair_for")(
            to_py(region.name), !aws->aws_profile.isEmpty() ? py::object(to_py(aws->aws_profile)) : none,
            !aws->aws_access_key_id.isEmpty() ? py::object(to_py(aws->aws_access_key_id)) : none,
            !aws->aws_secret_access_key.isEmpty() ? py::object(to_py(aws->aws_secret_access_key)) : none,
            to_py(keys_dir), to_py(user_name));
        return std::make_tuple(to_qstring(t[0]), to_qstring(t[1]), t[2].cast<bool>());
    });
}

// Starting and rebooting share this call; the flag is passed on for the helper to act on.
void aws_start_node(const CloudRegionDef& region, const CloudAuthPtr& auth, const QString& instance_id, bool reboot) {
    guarded(auth, [&](const auto& aws) {
        aws_module().attr("aws_start_node")(ec2_of(region, aws), to_py(instance_id), reboot);
    });
}

// Reports no state. CloudManager::stop_node reads it afterwards by polling aws_node_state, and
// terminate_node does the same.
void aws_stop_node(const CloudRegionDef& region, const CloudAuthPtr& auth, const QString& instance_id) {
    guarded(auth,
            [&](const auto& aws) { aws_module().attr("aws_stop_node")(ec2_of(region, aws), to_py(instance_id)); });
}

void aws_terminate_node(const CloudRegionDef& region, const CloudAuthPtr& auth, const QString& instance_id) {
    guarded(auth,
            [&](const auto& aws) { aws_module().attr("aws_terminate_node")(ec2_of(region, aws), to_py(instance_id)); });
}

// One query per call. The Python lock is taken and released each time, so a caller that polls
// leaves it free between queries.
NodeState aws_node_state(const CloudRegionDef& region, const CloudAuthPtr& auth, const QString& instance_id) {
    return guarded(auth, [&](const auto& aws) {
        return node_state_from_ec2(to_qstring(aws_module().attr("aws_node_state")(ec2_of(region, aws), to_py(instance_id))));
    });
}

bool aws_wait_until_node_ready(const CloudRegionDef& region, const CloudAuthPtr& auth, const QString& instance_id,
                               int, NodeState* seen) {
    // A running machine is not yet a ready node: its service must answer,
    // which needs the secure session that AWS nodes do not have yet.
    const NodeState state = aws_node_state(region, auth, instance_id);
    // Written before the throw below, so that the caller learns the state on either way out. A
    // null pointer is allowed.
    if (seen) *seen = state;
    const bool running = state == NodeState::RUNNING;
    if (running)
        throw CloudError(
            QStringLiteral("The node %1 runs, but its service cannot be reached from here").arg(instance_id));
    // Reached for a machine that is not running; false means that it is not ready now.
    return false;
}

// Each call makes new records, even for nodes already known. CloudManager::refresh_node_list
// merges them into the shared ones by instance id.
QList<CloudNodePtr> aws_list_nodes(const CloudRegionDef& region, const CloudAuthPtr& auth) {
    return guarded(auth, [&](const auto& aws) {
        QList<CloudNodePtr> out;
        for (const py::handle d : aws_module().attr("aws_list_nodes")(ec2_of(region, aws))) out << node_of(d, region);
        return out;
    });
}

}  // namespace halvoracore
