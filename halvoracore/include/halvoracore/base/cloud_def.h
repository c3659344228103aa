#pragma once
// Cloud records: regions, machine types, templates, credentials and nodes.
#include <QDateTime>
#include <QList>
#include <QMetaType>
#include <QString>
#include <QStringList>
#include <QVariantMap>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "halvoracore/base/err.h"

namespace halvoracore {

// What the providers raise when a node cannot be listed, launched or changed.
HLV_EXCEPTION(CloudError)

enum class NodeState {
    UNKNOWN = 0,
    PENDING,
    STARTING,
    RUNNING,
    STOPPING,
    SHUTTING_DOWN,
    STOPPED,
    TERMINATED,
};

// What a state shows as: name is the member's name, value the display text.
struct NodeDisplayState {
    QString name;
    QString value;
};
NodeDisplayState to_display_state(NodeState s);
QString node_state_name(NodeState s);
// EC2's state names ("running", "shutting-down", …); UNKNOWN for others.
NodeState node_state_from_ec2(const QString& ec2_state);

struct CloudRegionDef {
    QString cloud = QStringLiteral("AWS");
    QString name;       // region code, "eu-west-1"
    QString long_name;  // "Europe (Ireland)"

    // Same cloud and code; the long name is only for display.
    bool operator==(const CloudRegionDef& o) const { return cloud == o.cloud && name == o.name; }
    bool operator!=(const CloudRegionDef& o) const { return !(*this == o); }
};

class CloudRegions {
public:
    // This machine first (cloud "LOCAL", code "local"), then AWS's regions,
    // in display order.
    static const QList<CloudRegionDef>& region_list();
    static std::optional<CloudRegionDef> find_by_name(const QString& name);
};

struct CloudInstanceTypeDef {
    QString instance_type;  // "t3.small"
    int cpu_cores = 0;
    int gpu_cores = 0;
    double memory_gb = 0;

    bool operator==(const CloudInstanceTypeDef& o) const {
        return instance_type == o.instance_type && cpu_cores == o.cpu_cores &&
               gpu_cores == o.gpu_cores && memory_gb == o.memory_gb;
    }
};

class CloudInstances {
public:
    // EC2 machine types offered for nodes, by family, smallest first in each.
    static const QList<CloudInstanceTypeDef>& instance_type_list();
    static std::optional<CloudInstanceTypeDef> find_by_type(const QString& instance_type);
};

// A machine image a node can be launched from.
struct InstanceTemplate {
    QString image_id;
    QString friendly_name;
    bool is_gpu = false;
    QDateTime created_date;

    QString to_string() const;
    bool operator==(const InstanceTemplate& o) const {
        return image_id == o.image_id && friendly_name == o.friendly_name && is_gpu == o.is_gpu &&
               created_date == o.created_date;
    }
};

// What a new node is launched with. cert_pkg_str holds key material and never
// appears in the text form.
struct CloudInstanceConfig {
    CloudInstanceConfig();
    CloudInstanceConfig(QString cert_pkg_str, std::optional<int> disk_size, QString key_pair_name, QString name,
                        std::optional<InstanceTemplate> instance_template);

    QString uuid;  // local identity of the node, under which its files are kept
    QString cert_pkg_str;
    std::optional<int> disk_size;  // GB; none: the provider's default
    QString key_pair_name;
    QString name;
    std::optional<InstanceTemplate> instance_template;

    QString to_string() const;
};

// Credentials of a cloud account. Text forms never show a secret.
class CloudAuth {
public:
    virtual ~CloudAuth() = default;
    virtual QString cloud() const = 0;
    virtual QString to_string() const = 0;
};
using CloudAuthPtr = std::shared_ptr<CloudAuth>;

// The account of this machine: nodes run here, nothing is secret.
class LocalCloudAuth : public CloudAuth {
public:
    QString cloud() const override { return QStringLiteral("LOCAL"); }
    QString to_string() const override { return QStringLiteral("LocalCloudAuth()"); }
};

class AWSCloudAuth : public CloudAuth {
public:
    AWSCloudAuth() = default;
    // Either a local AWS profile, or an access key pair; unused ones stay null.
    static std::shared_ptr<AWSCloudAuth> from_profile(const QString& aws_profile);
    static std::shared_ptr<AWSCloudAuth> from_keys(const QString& aws_access_key_id,
                                                   const QString& aws_secret_access_key);

    QString aws_profile;
    QString aws_access_key_id;
    QString aws_secret_access_key;

    bool has_credentials() const;
    QString cloud() const override { return QStringLiteral("AWS"); }
    // "AWSCloudAuth(profile=dev)" or "AWSCloudAuth(access_key_id=****WXYZ)".
    QString to_string() const override;
};

// A list of texts read as a snapshot and written under its own lock, so that
// job threads and the GUI thread may change it at once.
class SharedStringList {
public:
    SharedStringList() = default;
    SharedStringList(const SharedStringList&) = delete;
    SharedStringList& operator=(const SharedStringList&) = delete;
    SharedStringList& operator=(const QStringList& items);
    operator QStringList() const { return snapshot(); }
    QStringList snapshot() const;
    bool isEmpty() const;
    int size() const;
    bool contains(const QString& item) const;
    // Adds the item unless it is there already.
    void append(const QString& item);
    bool removeOne(const QString& item);
    void removeAll(const QStringList& items);

private:
    mutable std::mutex mutex_;
    QStringList items_;
};

// A value read and written under its own lock: a refresh writes it on its
// thread while the GUI thread reads it (a QString written while read
// crashes). std::mutex, which ThreadSanitizer sees through, as for the
// record's other locks.
template <class T>
class Guarded {
public:
    Guarded() = default;
    Guarded(T v) : v_(std::move(v)) {}
    Guarded(const Guarded&) = delete;
    Guarded& operator=(const Guarded&) = delete;
    Guarded& operator=(T v) {
        {
            std::lock_guard<std::mutex> lock(m_);
            std::swap(v_, v);
        }
        return *this;  // the old value goes outside the lock
    }
    T get() const {
        std::lock_guard<std::mutex> lock(m_);
        return v_;
    }
    operator T() const { return get(); }

private:
    mutable std::mutex m_;
    T v_{};
};

// A node's readiness and its epoch. Whoever takes the node out of service
// (the studio before a reboot, reset, stop or terminate; an operation on the
// node) writes false, which starts a new epoch; a probe that began before
// cannot set the node ready again.
class ReadyFlag {
public:
    ReadyFlag() = default;
    ReadyFlag(const ReadyFlag&) = delete;
    ReadyFlag& operator=(const ReadyFlag&) = delete;

    operator bool() const { return v_.load(); }
    bool load() const { return v_.load(); }
    // false: out of service from now on, a new epoch; true: plain.
    ReadyFlag& operator=(bool b);
    quint64 epoch() const { return epoch_.load(); }
    // A new epoch without changing the flag (an operation began or ended).
    void bump();
    // Runs apply() under the flag's lock only while no epoch began since
    // `since`, and takes what it returns as the flag; false when it did not
    // run. apply() may read the flag (load()), never write it.
    bool apply_if_unchanged_since(quint64 since, const std::function<bool()>& apply);

private:
    mutable std::mutex m_;
    std::atomic<bool> v_{false};
    std::atomic<quint64> epoch_{0};
};

// What a node showed at one moment, for readers on any thread.
struct CloudNodeSnapshot {
    QString uuid;
    QString name;
    QString instance_id;
    CloudRegionDef region;
    CloudInstanceTypeDef instance_type_def;
    std::optional<qint64> free_mem_bytes;
    int workers_count = 0;
    QStringList worker_id_list;
    QString dns_address;
    bool ready = false;
    NodeState state = NodeState::UNKNOWN;
};

// One cloud node, shared by reference. uuid, name, instance_id, region and
// instance_type_def are set before the node is published; the fields a
// refresh or an operation changes later are guarded, so any thread may read
// them, and snapshot() gives them all at once.
class CloudNode {
public:
    CloudNode();
    virtual ~CloudNode() = default;
    CloudNode(const CloudNode&) = delete;
    CloudNode& operator=(const CloudNode&) = delete;

    QString uuid;
    QString name;
    QString instance_id;
    CloudRegionDef region;
    CloudInstanceTypeDef instance_type_def;
    Guarded<std::optional<qint64>> free_mem_bytes;
    Guarded<int> workers_count;
    SharedStringList worker_id_list;
    Guarded<QString> dns_address;

    ReadyFlag ready;
    std::atomic<NodeState> state{NodeState::UNKNOWN};

    // A node on this machine: its worker service's port while it runs (0
    // otherwise), and the file holding its token.
    std::atomic<quint16> ws_port{0};
    QString token_path;
    // A node on this machine launched with a machine type: its CPUs and
    // memory are the type's (capped to this machine), bound at every start;
    // its home holds at most disk_size_gb. Set before the node is published.
    bool budgeted = false;
    std::optional<int> disk_size_gb;
    // The CPUs its process was bound to at its last start.
    Guarded<QList<int>> cpu_set;
    bool is_local_machine_node() const { return instance_id.startsWith(QLatin1String("local-")) && !is_local_test(); }

    CloudNodeSnapshot snapshot() const;
    // "<name> (<instance id>)".
    virtual QString short_desc() const;
    virtual bool is_local_test() const { return false; }
};
using CloudNodePtr = std::shared_ptr<CloudNode>;

// A node that stands for this machine; its worker runs as a local process.
class LocalTestCloudNode : public CloudNode {
public:
    explicit LocalTestCloudNode(NodeState state = NodeState::RUNNING);
    static inline const QString LOCAL_INSTANCE_ID = QStringLiteral("local-test-node");
    bool is_local_test() const override { return true; }
};

}  // namespace halvoracore

Q_DECLARE_METATYPE(halvoracore::NodeState)
Q_DECLARE_METATYPE(halvoracore::CloudRegionDef)
Q_DECLARE_METATYPE(halvoracore::CloudInstanceTypeDef)
Q_DECLARE_METATYPE(halvoracore::InstanceTemplate)
Q_DECLARE_METATYPE(halvoracore::CloudAuthPtr)
Q_DECLARE_METATYPE(halvoracore::CloudNodePtr)
