#pragma once
// The cloud accounts and the core configuration core_conf_glbl.
#include <QJsonArray>
#include <QList>
#include <QMetaType>
#include <QString>
#include <QStringList>
#include <QVariantMap>
#include <atomic>
#include <memory>
#include <optional>

#include "halvoracore/base/core_def.h"
#include "halvoracore/base/cloud_def.h"
#include "halvoracore/settings/conf_base.h"

namespace halvoracore {

// One stored cloud account: either a local AWS profile or an access key pair.
struct CloudConf {
    CloudConf() = default;
    CloudConf(QString cloud, QString cloud_region_name, QString account_id, QString user_name,
              QString access_key, QString secret_key, QString profile);

    QString cloud = QStringLiteral("AWS");
    QString cloud_region_name;
    QString account_id;
    QString user_name;
    QString access_key;
    QString secret_key;
    QString profile;

    // The region record of cloud_region_name (a bare record for a code that
    // is not in the region list).
    CloudRegionDef cloud_region_def() const;
    // This machine's account: a LocalCloudAuth. Otherwise AWS credentials,
    // null when the account holds neither a profile nor a key pair.
    CloudAuthPtr cloud_auth() const;
    // The "This machine" account (cloud "LOCAL", id "this-machine").
    bool is_this_machine() const;

    QVariantMap to_conf_dict() const;
    // Never shows the keys.
    QString to_string() const;
    bool operator==(const CloudConf& o) const { return to_conf_dict() == o.to_conf_dict(); }
};
using CloudConfPtr = std::shared_ptr<CloudConf>;

struct CloudInstanceSettings {
    QString instance_profile_name;
};
using CloudInstanceSettingsPtr = std::shared_ptr<CloudInstanceSettings>;

// The core configuration, "~/.halvora/core.conf", mode 0600; the cloud
// accounts' keys are in the credential store, which the readers consult. Thread-safe. The global instance reads its file on
// first use, so that it follows $HOME as set when the program starts.
class CoreConf : public ConfBase {
public:
    static inline const QString LOCAL_CLOUD = QStringLiteral("LOCAL");
    static inline const QString THIS_MACHINE_ACCOUNT_ID = QStringLiteral("this-machine");

    CoreConf() = default;
    static std::unique_ptr<CoreConf> create() { return ConfBase::create<CoreConf>(); }

    QString get_default_config_dir() const override { return QString(); }
    QString get_conf_file_name() const override { return QStringLiteral("core.conf"); }

    // "This machine": region "local", the login as user name, no keys. The
    // stored list holds it first from the first start; it is the default
    // while no other account is stored.
    static CloudConf this_machine_account();
    // For tests only: the account list stays as stored, without "This
    // machine" (dropped from memory when it is there already), so that the
    // prompts for a missing account can be reached. The environment variable
    // HALVORA_TEST_EMPTY_ACCOUNT_LIST turns it on for a whole run.
    void keep_empty_account_list(bool on = true);

    // Stored accounts, in stored form and as records, aligned by position.
    QList<QVariantMap> cloud_config_list() const;
    QList<CloudConfPtr> get_cloud_config_list() const;
    static CloudConfPtr from_conf_dict(const QVariantMap& conf_dict);
    // The account at cloud__default_config_index, or null.
    CloudConfPtr get_default_cloud_conf() const;
    // Appends the account, makes it the default and saves. Its keys go to
    // the credential store (kept on disk); the entry holds their
    // credential_ref. An account stored already (same account id and user
    // name, and the same profile or access key id) takes the new keys and
    // becomes the default instead.
    void add_cloud_config_as_default(const CloudConf& conf);
    // Replaces the stored account of the same account id, or appends it,
    // leaving the default as it is, and saves. Its keys go to the credential
    // store (kept on disk); the setting holds their credential_ref.
    void put_cloud_config(const CloudConf& conf);

    std::optional<int> cloud__default_config_index() const;
    // Saves; an absent value removes the setting.
    void set_cloud__default_config_index(std::optional<int> index);

    // The current region; in memory until the next save.
    std::optional<CloudRegionDef> cloud_config_region() const;
    void set_cloud_config_region(const CloudRegionDef& region);

    int cloud_latest_node_number() const;
    // Advances the counter by one, saves, and gives the new value.
    int increment_cloud_latest_node_number();

    bool cloud__always_wait_until_cloud_vendor_ready() const;
    bool cloud__never_wait_until_cloud_vendor_ready() const;
    bool development_settings__use_development_ami() const;
    // The developer record of the current node; ~/.halvora/dev_instance_info.txt by default.
    QString development_settings__dev_instance_info_path() const;
    // ~/.halvora/key_pairs: the private keys of the user's AWS key pairs.
    QString get_key_pairs_dir() const;
    // Longest wait of the exit for the nodes' clean-up; 5 s by default.
    int exit_wait_sec() const;
    // Null when not set; never with user information. A password found in
    // the file moves to the credential store when the file is first read.
    QString mlflow__db_conn_str() const;
    QString mlflow__artifacts_uri() const;

    // Null when not set. Assigning changes memory only.
    CloudInstanceSettingsPtr cloud_instance_settings() const;
    void set_cloud_instance_settings(const CloudInstanceSettingsPtr& settings);

    // The most a call to a node's own endpoint waits for its answer (5 s):
    // [limits] node__request_time_limit_sec, else [node] request_time_limit_sec.
    int node__request_time_limit_sec() const;
    // The most a service start on a node may take, the node's own wait
    // included (45 s).
    int services__start_limit_sec() const;
    // Size of one ranged read of a download (8 MB, at most 64): [limits]
    // download_chunk_mb, else [node] download_chunk_mb.
    int download_chunk_mb() const;

    // A limit of the limits table in force: [limits] NAME when it is a valid
    // value for it, else its default. ValueError for a name not in the table.
    double limit(const QString& name) const;
    // Every limit of the table by name, as in force.
    QVariantMap limits() const;
    // The valid [limits] entries only, by name (what overrides a default).
    QVariantMap limit_overrides() const;

    // The S3 endpoint new S3 configurations use; empty: AWS itself.
    QString s3__endpoint_url() const;
    void set_s3__endpoint_url(const QString& url);

    // The connection stored for a database kind, by field name, its password
    // as "credential_ref"; empty when none. Setting saves.
    QVariantMap stored_connection(HLVConn kind) const;
    void set_stored_connection(HLVConn kind, const QVariantMap& fields);

    // Folder of the organisation's configuration texts; ~/.halvora/org by default.
    QString org__config_dir() const;

    // The nodes on this machine, as JSON text; saving writes the file.
    QString local_node_list_json() const;
    void set_local_node_list_json(const QString& json);

protected:
    bool holds_secrets() const override { return true; }
    bool _after_read() override;

private:
    QRecursiveMutex& config_lock_() const { return config.lock(); }
    bool flag_(const QString& section, const QString& key) const;
    QString text_(const QString& section, const QString& key) const;
    void write_list_(const QList<QVariantMap>& list);
    // The stored account list as parsed, empty when unset or unreadable.
    QJsonArray stored_list_() const;
    // Puts "This machine" first when it is missing, moving the default index
    // along; true when the list changed.
    bool add_this_machine_();
    void drop_this_machine_();
    // Moves keys stored in the clear into the credential store; true when
    // the list changed.
    bool move_plain_keys_();

    std::atomic<bool> keep_empty_{false};
};

extern CoreConf core_conf_glbl;

}  // namespace halvoracore
