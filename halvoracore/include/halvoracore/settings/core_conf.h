#pragma once
// Settings files (an INI parser in the manner of Python's configparser and the
// base class of every settings file), the cloud accounts and the core
// configuration core_conf_glbl. The log manager is reached from here too.
#include <QList>
#include <QMetaType>
#include <QRecursiveMutex>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantMap>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "halvoracore/cloud/cloud_def.h"
#include "halvoracore/base/err.h"
#include "halvoracore/base/log_manager.h"

namespace halvoracore {

// A text that is no INI: the message names the source and the line.
HLV_EXCEPTION(ParsingError)

class ConfigParser;

// config[section][key]: assigning sets the value, reading gives it (KeyError
// when absent).
class ConfigValueRef {
public:
    ConfigValueRef& operator=(const QString& value);
    ConfigValueRef& operator=(const char* value) { return *this = QString::fromUtf8(value); }
    operator QString() const { return value(); }
    QString value() const;

private:
    friend class ConfigSectionRef;
    ConfigValueRef(ConfigParser* p, QString section, QString key)
        : parser_(p), section_(std::move(section)), key_(std::move(key)) {}
    ConfigParser* parser_;
    QString section_, key_;
};

class ConfigSectionRef {
public:
    ConfigValueRef operator[](const QString& key) const { return ConfigValueRef(parser_, name_, key); }
    bool contains(const QString& key) const;
    QStringList keys() const;
    const QString& name() const { return name_; }

private:
    friend class ConfigParser;
    ConfigSectionRef(ConfigParser* p, QString name) : parser_(p), name_(std::move(name)) {}
    ConfigParser* parser_;
    QString name_;
};

// Named sections of key/value texts, in insertion order. Keys are case
// insensitive (kept in lower case), section names are not. Every operation
// takes the parser's own lock, so one thread may read while another merges.
class ConfigParser {
public:
    ConfigParser() = default;
    ConfigParser(const ConfigParser&) = delete;
    ConfigParser& operator=(const ConfigParser&) = delete;

    bool has_section(const QString& section) const;
    // ValueError when the section exists already.
    void add_section(const QString& section);
    bool remove_section(const QString& section);
    QStringList sections() const;
    // KeyError when the section is missing.
    ConfigSectionRef operator[](const QString& section);
    QStringList options(const QString& section) const;

    bool has_option(const QString& section, const QString& key) const;
    // KeyError for a missing section or key.
    QString get(const QString& section, const QString& key) const;
    std::optional<QString> find(const QString& section, const QString& key) const;
    // KeyError when the section is missing.
    void set(const QString& section, const QString& key, const QString& value);
    bool remove_option(const QString& section, const QString& key);

    // Reads one INI text over what is held: new sections and keys are added,
    // keys already held take the text's value, every other key stays. A text
    // that does not parse raises ParsingError and changes nothing.
    void read_string(const QString& text, const QString& source = QStringLiteral("<string>"));
    // The INI text of everything held.
    QString to_string() const;
    void clear();

    // Held across a read-modify-write that must not interleave with others.
    QRecursiveMutex& lock() const { return mutex_; }

private:
    friend class ConfigValueRef;
    friend class ConfigSectionRef;
    struct Section {
        QString name;
        std::vector<std::pair<QString, QString>> items;
    };
    Section* section_(const QString& name);
    const Section* section_(const QString& name) const;

    mutable QRecursiveMutex mutex_;
    std::vector<Section> sections_;
};

// Base of a settings file. Two-phase: the constructor only sets fields, init()
// asks the hooks where the file is and reads it. Use create<T>(), or call
// init() last in the constructor of a final class.
class ConfBase {
public:
    virtual ~ConfBase();
    ConfBase(const ConfBase&) = delete;
    ConfBase& operator=(const ConfBase&) = delete;

    template <class T, class... A>
    static std::unique_ptr<T> create(A&&... args) {
        std::unique_ptr<T> p(new T(std::forward<A>(args)...));
        p->init();
        return p;
    }

    // Reads a default copy from get_default_config_dir() (when there is one)
    // and then the user's file over it. Runs once; later calls do nothing. A
    // user's file that cannot be read is logged; the next save keeps it as
    // "<name>.unreadable" before writing the new one.
    void init();
    bool is_initialized() const;

    // Folder holding a default copy of the file; empty when there is none.
    virtual QString get_default_config_dir() const = 0;
    virtual QString get_conf_file_name() const = 0;
    // Folder of the user's own file: ~/.halvora.
    virtual QString get_config_dir() const;

    QString conf_file_path() const;

    ConfigParser config;

protected:
    ConfBase();
    // A file holding secrets is written with mode 0600.
    virtual bool holds_secrets() const { return false; }

    // Reads section/key as a value of the given type (QMetaType::Bool, Int,
    // LongLong, Double, QString); reads the file first if init() has not run. KeyError when missing, ValueError when the
    // text is no such value. Booleans read like configparser's: 1/yes/true/on
    // and 0/no/false/off, in any case.
    QVariant _get(const QString& section, const QString& key, int type) const;
    template <class T>
    T _get(const QString& section, const QString& key) const {
        return _get(section, key, qMetaTypeId<T>()).template value<T>();
    }
    // Writes config to the file atomically (a crash leaves the old file).
    // RuntimeError before init().
    void _save();

    Logger* logger;

private:
    mutable QRecursiveMutex init_mutex_;
    bool initialized_ = false;
    bool unreadable_ = false;
    QString path_;
};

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
    // Null when the account holds neither a profile nor a key pair.
    CloudAuthPtr cloud_auth() const;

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

// The core configuration, "~/.halvora/core.conf", mode 0600 as it holds the
// cloud accounts' keys. Thread-safe. The global instance reads its file on
// first use, so that it follows $HOME as set when the program starts.
class CoreConf : public ConfBase {
public:
    CoreConf() = default;
    static std::unique_ptr<CoreConf> create() { return ConfBase::create<CoreConf>(); }

    QString get_default_config_dir() const override { return QString(); }
    QString get_conf_file_name() const override { return QStringLiteral("core.conf"); }

    // Stored accounts, in stored form and as records, aligned by position.
    QList<QVariantMap> cloud_config_list() const;
    QList<CloudConfPtr> get_cloud_config_list() const;
    static CloudConfPtr from_conf_dict(const QVariantMap& conf_dict);
    // The account at cloud__default_config_index, or null.
    CloudConfPtr get_default_cloud_conf() const;
    // Appends the account, makes it the default and saves.
    void add_cloud_config_as_default(const CloudConf& conf);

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
    // Null when not set.
    QString mlflow__db_conn_str() const;
    QString mlflow__artifacts_uri() const;

    // Null when not set. Assigning changes memory only.
    CloudInstanceSettingsPtr cloud_instance_settings() const;
    void set_cloud_instance_settings(const CloudInstanceSettingsPtr& settings);

    // Folder of the organisation's configuration texts; ~/.halvora/org by default.
    QString org__config_dir() const;

    // The nodes on this machine, as JSON text; saving writes the file.
    QString local_node_list_json() const;
    void set_local_node_list_json(const QString& json);

protected:
    bool holds_secrets() const override { return true; }

private:
    QRecursiveMutex& config_lock_() const { return config.lock(); }
    bool flag_(const QString& section, const QString& key) const;
    QString text_(const QString& section, const QString& key) const;
    void write_list_(const QList<QVariantMap>& list);
};

extern CoreConf core_conf_glbl;

}  // namespace halvoracore

Q_DECLARE_METATYPE(halvoracore::CloudConfPtr)
