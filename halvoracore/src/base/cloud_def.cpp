/*
 * Holds the fixed tables of node states, regions and instance types with the lookups over them,
 * and the objects that describe a cloud node, its credentials and its configuration. The lookups
 * are linear scans: an unknown state becomes UNKNOWN, while an unknown region or instance type
 * gives an empty optional. SharedStringList and ReadyFlag change their data under a mutex of their
 * own, and CloudNode::snapshot() gathers a node's members into a plain value that can be read
 * without them.
 */
#include "halvoracore/base/cloud_def.h"

#include <QUuid>

namespace halvoracore {

namespace {

struct StateInfo {
    NodeState state;
    const char* name;
    const char* display;
    const char* ec2;
};

// The first row doubles as the fallback of state_info(), so UNKNOWN has to stay on top. An empty
// last column marks a state with no EC2 text of its own; node_state_from_ec2() skips such rows, so
// it can't return STARTING.
const StateInfo kStates[] = {
    {NodeState::UNKNOWN, "UNKNOWN", "Unknown", ""},
    {NodeState::PENDING, "PENDING", "Pending", "pending"},
    {NodeState::STARTING, "STARTING", "Starting", ""},
    {NodeState::RUNNING, "RUNNING", "Running", "running"},
    {NodeState::STOPPING, "STOPPING", "Stopping", "stopping"},
    {NodeState::SHUTTING_DOWN, "SHUTTING_DOWN", "Shutting down", "shutting-down"},
    {NodeState::STOPPED, "STOPPED", "Stopped", "stopped"},
    {NodeState::TERMINATED, "TERMINATED", "Terminated", "terminated"},
};

const StateInfo& state_info(NodeState s) {
    for (const auto& i : kStates)
        if (i.state == s) return i;
    return kStates[0];
}

QString new_uuid() { return QUuid::createUuid().toString(QUuid::WithoutBraces); }

// The stars are a fixed run and don't follow the length of the text: "ABCDEFGH" gives "****EFGH".
QString masked_tail(const QString& s) { return QStringLiteral("****") + s.right(4); }

[[maybe_unused]] const bool cloud_types_registered = [] {
    qRegisterMetaType<NodeState>("halvoracore::NodeState");
    qRegisterMetaType<CloudRegionDef>("halvoracore::CloudRegionDef");
    qRegisterMetaType<CloudInstanceTypeDef>("halvoracore::CloudInstanceTypeDef");
    qRegisterMetaType<InstanceTemplate>("halvoracore::InstanceTemplate");
    qRegisterMetaType<CloudAuthPtr>("halvoracore::CloudAuthPtr");
    qRegisterMetaType<CloudNodePtr>("halvoracore::CloudNodePtr");
    // In Qt 5 two QVariants holding a custom type compare by its operator== only once a comparator
    // is registered; without it equal values in separate variants would count as different.
    QMetaType::registerEqualsComparator<NodeState>();
    QMetaType::registerEqualsComparator<CloudRegionDef>();
    QMetaType::registerEqualsComparator<CloudInstanceTypeDef>();
    QMetaType::registerEqualsComparator<InstanceTemplate>();
    return true;
}();

}  // namespace

NodeDisplayState to_display_state(NodeState s) {
    const StateInfo& i = state_info(s);
    return {QString::fromLatin1(i.name), QString::fromLatin1(i.display)};
}

QString node_state_name(NodeState s) { return QString::fromLatin1(state_info(s).name); }

// Expects the exact lower-case EC2 text, such as "shutting-down"; an empty or unfamiliar one gives
// UNKNOWN rather than an error.
NodeState node_state_from_ec2(const QString& ec2_state) {
    for (const auto& i : kStates)
        if (*i.ec2 && ec2_state == QLatin1String(i.ec2)) return i.state;
    return NodeState::UNKNOWN;
}

const QList<CloudRegionDef>& CloudRegions::region_list() {
    // Built at the first call, where C++ lets one thread do the work while others wait. Callers
    // get a reference to this one list, so it must stay constant.
    static const QList<CloudRegionDef> regions = {
        {"LOCAL", "local", "This machine"},
        {"AWS", "us-east-1", "US East (N. Virginia)"},
        {"AWS", "us-east-2", "US East (Ohio)"},
        {"AWS", "us-west-1", "US West (N. California)"},
        {"AWS", "us-west-2", "US West (Oregon)"},
        {"AWS", "ca-central-1", "Canada (Central)"},
        {"AWS", "sa-east-1", "South America (Sao Paulo)"},
        {"AWS", "eu-west-1", "Europe (Ireland)"},
        {"AWS", "eu-west-2", "Europe (London)"},
        {"AWS", "eu-west-3", "Europe (Paris)"},
        {"AWS", "eu-central-1", "Europe (Frankfurt)"},
        {"AWS", "eu-north-1", "Europe (Stockholm)"},
        {"AWS", "eu-south-1", "Europe (Milan)"},
        {"AWS", "ap-south-1", "Asia Pacific (Mumbai)"},
        {"AWS", "ap-northeast-1", "Asia Pacific (Tokyo)"},
        {"AWS", "ap-northeast-2", "Asia Pacific (Seoul)"},
        {"AWS", "ap-northeast-3", "Asia Pacific (Osaka)"},
        {"AWS", "ap-southeast-1", "Asia Pacific (Singapore)"},
        {"AWS", "ap-southeast-2", "Asia Pacific (Sydney)"},
        {"AWS", "ap-east-1", "Asia Pacific (Hong Kong)"},
        {"AWS", "me-south-1", "Middle East (Bahrain)"},
        {"AWS", "af-south-1", "Africa (Cape Town)"},
    };
    return regions;
}

// The comparison is exact, case included. The row comes back as a copy, so a caller may change it
// without touching the shared list.
std::optional<CloudRegionDef> CloudRegions::find_by_name(const QString& name) {
    for (const auto& r : region_list())
        if (r.name == name) return r;
    return std::nullopt;
}

const QList<CloudInstanceTypeDef>& CloudInstances::instance_type_list() {
    static const QList<CloudInstanceTypeDef> types = {
        {"t3.small", 2, 0, 2},      {"t3.medium", 2, 0, 4},     {"t3.large", 2, 0, 8},
        {"t3.xlarge", 4, 0, 16},    {"t3.2xlarge", 8, 0, 32},   {"m5.large", 2, 0, 8},
        {"m5.xlarge", 4, 0, 16},    {"m5.2xlarge", 8, 0, 32},   {"m5.4xlarge", 16, 0, 64},
        {"m5.8xlarge", 32, 0, 128}, {"c5.xlarge", 4, 0, 8},     {"c5.2xlarge", 8, 0, 16},
        {"c5.4xlarge", 16, 0, 32},  {"r5.large", 2, 0, 16},     {"r5.xlarge", 4, 0, 32},
        {"r5.2xlarge", 8, 0, 64},   {"r5.4xlarge", 16, 0, 128}, {"g4dn.xlarge", 4, 1, 16},
        {"g4dn.2xlarge", 8, 1, 32}, {"g4dn.12xlarge", 48, 4, 192}, {"p3.2xlarge", 8, 1, 61},
        {"p3.8xlarge", 32, 4, 244},
    };
    return types;
}

std::optional<CloudInstanceTypeDef> CloudInstances::find_by_type(const QString& instance_type) {
    for (const auto& t : instance_type_list())
        if (t.instance_type == instance_type) return t;
    return std::nullopt;
}

QString InstanceTemplate::to_string() const {
    // The arg() with several arguments fills the places in one pass, so a "%2" inside a friendly
    // name stays as it is; chained calls would replace it.
    return QStringLiteral("InstanceTemplate(%1, %2, gpu=%3, created=%4)")
        .arg(friendly_name, image_id, is_gpu ? "True" : "False",
             created_date.toString(Qt::ISODate));
}

// The uuid is random for each object built here, so two configurations made from equal arguments
// still differ in it.
CloudInstanceConfig::CloudInstanceConfig() : uuid(new_uuid()) {}

CloudInstanceConfig::CloudInstanceConfig(QString cert_pkg_str_, std::optional<int> disk_size_, QString key_pair_name_,
                                         QString name_, std::optional<InstanceTemplate> tmpl)
    : uuid(new_uuid()), cert_pkg_str(std::move(cert_pkg_str_)), disk_size(disk_size_),
      key_pair_name(std::move(key_pair_name_)), name(std::move(name_)),
      instance_template(std::move(tmpl)) {}

// Leaves out cert_pkg_str and the instance template, so this text doesn't carry the certificate
// string into a log. A disk size that isn't set reads "None".
QString CloudInstanceConfig::to_string() const {
    return QStringLiteral("CloudInstanceConfig(uuid=%1, name=%2, disk_size=%3, key_pair_name=%4)")
        .arg(uuid, name, disk_size ? QString::number(*disk_size) : QStringLiteral("None"), key_pair_name);
}

std::shared_ptr<AWSCloudAuth> AWSCloudAuth::from_profile(const QString& aws_profile) {
    auto a = std::make_shared<AWSCloudAuth>();
    a->aws_profile = aws_profile;
    return a;
}

std::shared_ptr<AWSCloudAuth> AWSCloudAuth::from_keys(const QString& key_id, const QString& secret) {
    auto a = std::make_shared<AWSCloudAuth>();
    a->aws_access_key_id = key_id;
    a->aws_secret_access_key = secret;
    return a;
}

// A profile is enough by itself, but of the keys both are needed: an access key id without its
// secret counts as no credentials. The test is for empty texts and doesn't ask AWS whether it
// accepts them.
bool AWSCloudAuth::has_credentials() const {
    return !aws_profile.isEmpty() || (!aws_access_key_id.isEmpty() && !aws_secret_access_key.isEmpty());
}

// The profile comes first if both kinds are set. The secret isn't printed in any branch, and the
// access key id goes through masked_tail().
QString AWSCloudAuth::to_string() const {
    if (!aws_profile.isEmpty()) return QStringLiteral("AWSCloudAuth(profile=%1)").arg(aws_profile);
    if (!aws_access_key_id.isEmpty())
        return QStringLiteral("AWSCloudAuth(access_key_id=%1)").arg(masked_tail(aws_access_key_id));
    return QStringLiteral("AWSCloudAuth()");
}

namespace {

// A list of its own: Qt grows a list in place once it sees it unshared, read
// without ordering, so a list shared with another thread is never the one
// kept or handed out (the texts in it are shared, and never changed).
QStringList own_copy(const QStringList& items) {
    QStringList out;
    out.reserve(items.size());
    for (const QString& i : items) out << i;
    return out;
}

}  // namespace

SharedStringList& SharedStringList::operator=(const QStringList& items) {
    // The copy is made before the lock is taken, so other threads wait for the swap alone and not
    // for the copying.
    QStringList mine = own_copy(items);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        std::swap(items_, mine);
    }
    return *this;  // the old list goes outside the lock
}

// The copying has to happen under the lock, as another thread could otherwise change items_ during
// the loop. The caller's list isn't affected by later changes here.
QStringList SharedStringList::snapshot() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return own_copy(items_);
}

bool SharedStringList::isEmpty() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return items_.isEmpty();
}

int SharedStringList::size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return items_.size();
}

// The answer can be out of date once the lock is released, so don't test here and then add:
// append() does both in one step.
bool SharedStringList::contains(const QString& item) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return items_.contains(item);
}

// Test and insertion share one lock, so two threads that add the same text leave it in once.
// Duplicates that came in through operator= are kept.
void SharedStringList::append(const QString& item) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!items_.contains(item)) items_ << item;
}

// Takes out the first match and tells whether there was one.
bool SharedStringList::removeOne(const QString& item) {
    std::lock_guard<std::mutex> lock(mutex_);
    return items_.removeOne(item);
}

// One lock spans the whole batch, so a reader sees the list before or after it, not halfway. Every
// copy of each text goes.
void SharedStringList::removeAll(const QStringList& items) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const QString& i : items) items_.removeAll(i);
}

// Setting false moves the epoch on, even if the flag was false already; setting true leaves it.
// This keeps a slow check from undoing a later reset: if the check began at epoch 5, the reset
// makes it 6, and apply_if_unchanged_since(5, ...) refuses the stale result.
ReadyFlag& ReadyFlag::operator=(bool b) {
    std::lock_guard<std::mutex> lock(m_);
    if (!b) ++epoch_;
    v_ = b;
    return *this;
}

// Makes results worked out from an earlier epoch void without changing the flag itself.
void ReadyFlag::bump() {
    std::lock_guard<std::mutex> lock(m_);
    ++epoch_;
}

// The caller notes the epoch, does its check, then comes here with that number. apply runs under
// the lock, so no reset can slip in between the comparison and the store. It must not assign or
// bump this same flag, as its own thread already holds the mutex. If it throws, the flag keeps its
// value.
bool ReadyFlag::apply_if_unchanged_since(quint64 since, const std::function<bool()>& apply) {
    std::lock_guard<std::mutex> lock(m_);
    if (epoch_.load() != since) return false;
    v_ = apply();
    return true;
}

CloudNode::CloudNode() : uuid(new_uuid()) {}

// Members are read one after another with no lock over the whole, so a change made midway can show
// in the later ones alone: workers_count is read before worker_id_list and need not match its
// length.
CloudNodeSnapshot CloudNode::snapshot() const {
    CloudNodeSnapshot s;
    s.uuid = uuid;
    s.name = name;
    s.instance_id = instance_id;
    s.region = region;
    s.instance_type_def = instance_type_def;
    s.free_mem_bytes = free_mem_bytes.get();
    s.workers_count = workers_count.get();
    s.worker_id_list = worker_id_list.snapshot();
    s.dns_address = dns_address.get();
    s.ready = ready.load();
    s.state = state.load();
    return s;
}

QString CloudNode::short_desc() const { return QStringLiteral("%1 (%2)").arg(name, instance_id); }

LocalTestCloudNode::LocalTestCloudNode(NodeState s) {
    name = QStringLiteral("Local node");
    instance_id = LOCAL_INSTANCE_ID;
    state = s;
    // The machine itself; the figures only fill the node table.
    instance_type_def = {QStringLiteral("local"), 0, 0, 0};
}

}  // namespace halvoracore
