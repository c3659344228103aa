#pragma once
// Cloud records: regions, machine types, templates, credentials and nodes.
#include <QDateTime>
#include <QList>
#include <QMetaType>
#include <QMutex>
#include <QString>
#include <QStringList>
#include <QVariantMap>
#include <atomic>
#include <memory>
#include <optional>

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
    CloudInstanceConfig(QString cert_pkg_str, int disk_size, QString key_pair_name, QString name,
                        std::optional<InstanceTemplate> instance_template);

    QString uuid;  // local identity of the node, under which its files are kept
    QString cert_pkg_str;
    int disk_size = 0;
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
    mutable QMutex mutex_;
    QStringList items_;
};

// One cloud node. Nodes are shared by reference; ready and state may be read
// from any thread, the other fields are set before the node is published.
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
    std::optional<qint64> free_mem_bytes;
    int workers_count = 0;
    SharedStringList worker_id_list;
    QString dns_address;

    std::atomic<bool> ready{false};
    std::atomic<NodeState> state{NodeState::UNKNOWN};

    // A node on this machine: its worker service's port while it runs (0
    // otherwise), and the file holding its token.
    std::atomic<quint16> ws_port{0};
    QString token_path;
    bool is_local_machine_node() const { return instance_id.startsWith(QLatin1String("local-")) && !is_local_test(); }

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
