/*
 * Keeps the core settings: cloud accounts and their default index, stored connections, node
 * numbers, limits and service addresses. Readers bring the file in through init() and parse text
 * out of config; setters do the same, then change config under config_lock_, and those that call
 * _save() write the whole file at once. Accounts are one JSON list in a single option, their keys
 * held in the credential store with only a reference in the list. After the first read,
 * _after_read() moves plain secrets to that store and adds or drops the entry for this machine.
 */
#include "halvoracore/settings/core_conf.h"

#include <pwd.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>
#include <QTextStream>
#include <QUrl>

#include "halvoracore/base/err.h"
#include "halvoracore/settings/limits.h"
#include "halvoracore/settings/credential_store.h"

namespace halvoracore {

// One instance for the process. Its ConfBase part only fetches a logger on construction; the file
// is read at the first init().
CoreConf core_conf_glbl;

namespace {

// A password in a model store's address goes to the credential store; the
// file keeps only its id. True when the file changed.
bool move_mlflow_passwords(ConfigParser& config) {
    bool changed = false;
    for (const char* key : {"db_conn_str", "artifacts_uri"}) {
        const auto v = config.find("mlflow", key);
        if (!v || v->isEmpty()) continue;
        QUrl u(*v);
        if (!u.isValid() || u.password().isEmpty()) continue;
        const QString ref = CredentialStore::instance().put(
            {{"user", u.userName()}, {"password", u.password()}}, true);
        u.setPassword(QString());
        config.set("mlflow", key, u.toString());
        config.set("mlflow", QStringLiteral("%1_credential_ref").arg(QLatin1String(key)), ref);
        changed = true;
    }
    return changed;
}

[[maybe_unused]] const bool cloud_conf_registered = [] {
    qRegisterMetaType<CloudConfPtr>("halvoracore::CloudConfPtr");
    return true;
}();

}  // namespace

// ---- CloudConf

CloudConf::CloudConf(QString cloud_, QString region, QString account, QString user, QString key,
                     QString secret, QString profile_)
    : cloud(std::move(cloud_)), cloud_region_name(std::move(region)), account_id(std::move(account)),
      user_name(std::move(user)), access_key(std::move(key)), secret_key(std::move(secret)),
      profile(std::move(profile_)) {}

CloudRegionDef CloudConf::cloud_region_def() const {
    if (auto r = CloudRegions::find_by_name(cloud_region_name)) return *r;
    return CloudRegionDef{cloud, cloud_region_name, cloud_region_name};
}

// The order decides: the local cloud needs no keys, a profile wins over keys, and keys count only
// as a pair. Null means there is nothing to sign in with, so callers must check.
CloudAuthPtr CloudConf::cloud_auth() const {
    if (cloud == CoreConf::LOCAL_CLOUD) return std::make_shared<LocalCloudAuth>();
    if (!profile.isEmpty()) return AWSCloudAuth::from_profile(profile);
    if (!access_key.isEmpty() && !secret_key.isEmpty()) return AWSCloudAuth::from_keys(access_key, secret_key);
    return nullptr;
}

bool CloudConf::is_this_machine() const {
    return cloud == CoreConf::LOCAL_CLOUD && account_id == CoreConf::THIS_MACHINE_ACCOUNT_ID;
}

QVariantMap CloudConf::to_conf_dict() const {
    // Null text becomes an unset variant, written as JSON null and read back as null text, so
    // unset and empty stay apart.
    auto v = [](const QString& s) { return s.isNull() ? QVariant() : QVariant(s); };
    return {{"cloud", v(cloud)},           {"cloud_region_name", v(cloud_region_name)},
            {"account_id", v(account_id)}, {"user_name", v(user_name)},
            {"access_key", v(access_key)}, {"secret_key", v(secret_key)},
            {"profile", v(profile)}};
}

QString CloudConf::to_string() const {
    // One arg() call with all the values fills the places together, so a "%1" inside a name is not
    // taken for a place. The secret key is left out, and an access key "ABCDEFGH" shows as
    // "****EFGH".
    return QStringLiteral("CloudConf(cloud=%1, region=%2, account_id=%3, user_name=%4, profile=%5, keys=%6)")
        .arg(cloud, cloud_region_name, account_id, user_name, profile,
             access_key.isEmpty() ? QStringLiteral("none") : QStringLiteral("****") + access_key.right(4));
}

// ---- CoreConf

namespace {

const QString kCredentialRef = QStringLiteral("credential_ref");
const QString kAccessKey = QStringLiteral("access_key");
const QString kSecretKey = QStringLiteral("secret_key");

// An account as core.conf keeps it: its keys in the credential store (kept
// on disk), the entry holding their credential_ref.
QVariantMap stored_form(const CloudConf& conf) {
    QVariantMap stored = conf.to_conf_dict();
    stored.remove(kAccessKey);
    stored.remove(kSecretKey);
    if (!conf.access_key.isEmpty() || !conf.secret_key.isEmpty())
        stored.insert(kCredentialRef, CredentialStore::instance().put({{"aws_access_key_id", conf.access_key},
                                                                       {"aws_secret_access_key", conf.secret_key}},
                                                                      true));
    return stored;
}

// The same account: account id and user name, and the same profile or access key id.
bool same_account(const CloudConf& a, const CloudConf& b) {
    if (a.cloud != b.cloud || a.account_id != b.account_id || a.user_name != b.user_name) return false;
    // As soon as one side has a profile, the profiles decide, so an account with a profile never
    // equals one without. With no profile and no access key the answer is false, even for two
    // alike entries.
    if (!a.profile.isEmpty() || !b.profile.isEmpty()) return a.profile == b.profile;
    return !a.access_key.isEmpty() && a.access_key == b.access_key;
}

}  // namespace


// Lets const readers load the file on first use. Methods that also take config_lock_ run this
// first: init() takes config_lock_ inside init_mutex_ through _after_read(), so the opposite order
// could deadlock against a first read on another thread.
#define CORE_INIT() const_cast<CoreConf*>(this)->init()

CloudConf CoreConf::this_machine_account() {
    QString login;
    if (const passwd* pw = ::getpwuid(::geteuid())) login = QString::fromLocal8Bit(pw->pw_name);
    if (login.isEmpty()) login = qEnvironmentVariable("USER");
    return CloudConf(LOCAL_CLOUD, QStringLiteral("local"), THIS_MACHINE_ACCOUNT_ID, login, QString(), QString(),
                     QString());
}

// Called by init() once the files are read; true asks it to save. Each step that changes something
// is called ahead of the ||, so a true result from one cannot skip another.
bool CoreConf::_after_read() {
    if (qEnvironmentVariableIsSet("HALVORA_TEST_EMPTY_ACCOUNT_LIST")) keep_empty_ = true;
    QMutexLocker lock(&config_lock_());
    // An older file kept the accounts' keys in the clear: they move to the store,
    // as a model store's password does.
    const bool moved_keys = move_plain_keys_();
    const bool moved = move_mlflow_passwords(config) || moved_keys;
    if (!keep_empty_) return add_this_machine_() || moved;
    // This changes memory only: the result reports moved secrets alone, so dropping the entry does
    // not by itself rewrite the file.
    drop_this_machine_();
    return moved;
}

bool CoreConf::add_this_machine_() {
    QList<QVariantMap> list = cloud_config_list();
    for (const QVariantMap& m : list)
        if (from_conf_dict(m)->is_this_machine()) return false;
    const int old_size = list.size();
    list.prepend(stored_form(this_machine_account()));
    write_list_(list);
    const auto idx = cloud__default_config_index();
    // Prepending shifts the entries by one, so a valid default moves with its account: with two
    // accounts and default 1, the list grows to three and the default becomes 2. If the list was
    // empty, this machine becomes the default.
    if (idx && *idx >= 0 && *idx < old_size)
        config.set("cloud", "default_config_index", QString::number(*idx + 1));
    else if (old_size == 0)
        config.set("cloud", "default_config_index", QStringLiteral("0"));
    return true;
}

void CoreConf::drop_this_machine_() {
    const QList<QVariantMap> list = cloud_config_list();
    const auto idx = cloud__default_config_index();
    QList<QVariantMap> kept;
    std::optional<int> new_idx;
    for (int i = 0; i < list.size(); ++i) {
        if (from_conf_dict(list[i])->is_this_machine()) continue;
        // kept.size() is the position the entry is about to take: from [this machine, A, B] with
        // default 2, B lands at 1. If the default was this machine itself, new_idx stays unset and
        // the option is removed.
        if (idx && *idx == i) new_idx = kept.size();
        kept << list[i];
    }
    if (kept.size() == list.size()) return;
    write_list_(kept);
    if (new_idx) config.set("cloud", "default_config_index", QString::number(*new_idx));
    else config.remove_option("cloud", "default_config_index");
}

// Before the first read the flag is enough, since _after_read() looks at it. Afterwards, switching
// on drops the entry in memory only, while switching off adds it back if absent and then saves.
void CoreConf::keep_empty_account_list(bool on) {
    keep_empty_ = on;
    if (!is_initialized()) return;
    QMutexLocker lock(&config_lock_());
    if (on) drop_this_machine_();
    else if (add_this_machine_()) _save();
}

// A missing setting is quietly false; text that is no boolean makes _get() throw, which is logged
// and also taken as false.
bool CoreConf::flag_(const QString& section, const QString& key) const {
    CORE_INIT();
    if (!config.has_option(section, key)) return false;
    try {
        return _get<bool>(section, key);
    } catch (const HLVException&) {
        logger->warning(QStringLiteral("Setting %1.%2 is no boolean; taken as false").arg(section, key));
        return false;
    }
}

// A missing option and an empty one both come back as null text, so callers need only test
// isEmpty().
QString CoreConf::text_(const QString& section, const QString& key) const {
    CORE_INIT();
    const auto v = config.find(section, key);
    return v && !v->isEmpty() ? *v : QString();
}

QJsonArray CoreConf::stored_list_() const {
    const QString raw = text_("cloud", "config_list");
    if (raw.isEmpty()) return {};
    const QJsonDocument doc = QJsonDocument::fromJson(raw.toUtf8());
    if (!doc.isArray()) {
        logger->error(QStringLiteral("The stored cloud configurations cannot be read"));
        return {};
    }
    return doc.array();
}

// Entries that are no objects are left out, as in get_cloud_config_list(), so an index means the
// same entry in both lists.
QList<QVariantMap> CoreConf::cloud_config_list() const {
    QList<QVariantMap> out;
    for (const QJsonValue& v : stored_list_())
        if (v.isObject()) out << v.toObject().toVariantMap();
    return out;
}

namespace {

// An account from its stored fields, s(key) giving a field's text or a null
// text when it is unset.
template <class Field>
CloudConfPtr conf_from_fields(const Field& s) {
    auto c = std::make_shared<CloudConf>(s(QLatin1String("cloud")), s(QLatin1String("cloud_region_name")),
                                         s(QLatin1String("account_id")), s(QLatin1String("user_name")),
                                         s(QLatin1String("access_key")), s(QLatin1String("secret_key")),
                                         s(QLatin1String("profile")));
    if (c->cloud.isEmpty()) c->cloud = QStringLiteral("AWS");
    // Keys kept by reference stay in the credential store until used.
    const QString ref = s(QLatin1String("credential_ref"));
    // The stored pair replaces both key fields. A reference the store does not know leaves them as
    // the entry had them.
    if (!ref.isEmpty())
        if (const auto keys = CredentialStore::instance().get(ref)) {
            c->access_key = keys->value(QStringLiteral("aws_access_key_id")).toString();
            c->secret_key = keys->value(QStringLiteral("aws_secret_access_key")).toString();
        }
    return c;
}

}  // namespace

QList<CloudConfPtr> CoreConf::get_cloud_config_list() const {
    // Straight from the parsed text: a map of variants per account would
    // cost more than the parse itself.
    const QJsonArray list = stored_list_();
    QList<CloudConfPtr> out;
    out.reserve(list.size());
    for (const QJsonValue& v : list) {
        if (!v.isObject()) continue;
        const QJsonObject o = v.toObject();
        out << conf_from_fields([&](QLatin1String k) {
            const QJsonValue f = o.value(k);
            if (f.isString()) return f.toString();
            // As the map of variants would read it.
            return f.isNull() || f.isUndefined() ? QString() : f.toVariant().toString();
        });
    }
    return out;
}

CloudConfPtr CoreConf::from_conf_dict(const QVariantMap& d) {
    return conf_from_fields([&](QLatin1String k) {
        const QVariant v = d.value(k);
        return v.isNull() ? QString() : v.toString();
    });
}

// Null when the index is unset, is no number or lies outside the list, for example 2 with two
// accounts. The lock spans both reads so that index and list belong together.
CloudConfPtr CoreConf::get_default_cloud_conf() const {
    CORE_INIT();
    QMutexLocker lock(&config_lock_());
    const auto idx = cloud__default_config_index();
    const QList<QVariantMap> list = cloud_config_list();
    if (!idx || *idx < 0 || *idx >= list.size()) return nullptr;
    return from_conf_dict(list[*idx]);
}

// The caller holds config_lock_ and sees to the saving. Compact JSON keeps the whole list on one
// line.
void CoreConf::write_list_(const QList<QVariantMap>& list) {
    QJsonArray arr;
    for (const QVariantMap& m : list) arr.append(QJsonObject::fromVariantMap(m));
    if (!config.has_section("cloud")) config.add_section("cloud");
    config.set("cloud", "config_list", QString::fromUtf8(QJsonDocument(arr).toJson(QJsonDocument::Compact)));
}


bool CoreConf::move_plain_keys_() {
    QList<QVariantMap> list = cloud_config_list();
    bool moved = false;
    for (QVariantMap& m : list) {
        // An entry without key values only loses its leftover empty fields; the sum makes both
        // removals run, where || could stop after the first. Entries without those fields do not
        // count as a change, so a list already moved is not written again at the next start.
        if (m.value(kAccessKey).toString().isEmpty() && m.value(kSecretKey).toString().isEmpty()) {
            moved |= m.remove(kAccessKey) + m.remove(kSecretKey) > 0;
            continue;
        }
        // If the entry also has a credential_ref the store knows, from_conf_dict() takes those
        // keys over the plain ones; stored_form() then leaves only a reference.
        m = stored_form(*from_conf_dict(m));
        moved = true;
    }
    if (moved) write_list_(list);
    return moved;
}

// The first entry that same_account() accepts is reused at its position, otherwise the account
// goes to the end. Either way the default index then points to it.
void CoreConf::add_cloud_config_as_default(const CloudConf& conf) {
    CORE_INIT();
    QMutexLocker lock(&config_lock_());
    QList<QVariantMap> list = cloud_config_list();
    const QVariantMap stored = stored_form(conf);
    int at = -1;
    for (int i = 0; i < list.size() && at < 0; ++i)
        if (same_account(*from_conf_dict(list[i]), conf)) at = i;
    if (at < 0) {
        list << stored;
        at = list.size() - 1;
    } else {
        // The account again: it takes the new keys rather than a second
        // entry. The old ones stay in the store: an equal set there is
        // shared by id, with a source made from the account for one.
        list[at] = stored;
    }
    write_list_(list);
    config.set("cloud", "default_config_index", QString::number(at));
    _save();
}

// Matches on account_id alone, unlike add_cloud_config_as_default(), so an entry with the same id
// but another user name is replaced too. Only the first match changes, and the default index stays
// as it was.
void CoreConf::put_cloud_config(const CloudConf& conf) {
    CORE_INIT();
    const QVariantMap stored = stored_form(conf);
    QMutexLocker lock(&config_lock_());
    QList<QVariantMap> list = cloud_config_list();
    bool replaced = false;
    for (QVariantMap& m : list)
        if (!replaced && m.value(QStringLiteral("account_id")).toString() == conf.account_id) {
            m = stored;
            replaced = true;
        }
    if (!replaced) list << stored;
    write_list_(list);
    _save();
}

QString CoreConf::s3__endpoint_url() const { return text_("s3", "endpoint_url"); }

void CoreConf::set_s3__endpoint_url(const QString& url) {
    CORE_INIT();
    QMutexLocker lock(&config_lock_());
    if (!config.has_section("s3")) config.add_section("s3");
    config.set("s3", "endpoint_url", url);
    _save();
}

namespace {
QString connection_section(HLVConn kind) { return QStringLiteral("connection_") + hlv_conn_member_name(kind).toLower(); }
}  // namespace

// Empty when nothing was stored for this kind. Values come back as text: a port stored as 5432 is
// read as "5432".
QVariantMap CoreConf::stored_connection(HLVConn kind) const {
    CORE_INIT();
    QMutexLocker lock(&config_lock_());
    QVariantMap out;
    const QString section = connection_section(kind);
    if (!config.has_section(section)) return out;
    for (const QString& key : config.options(section))
        if (const auto v = config.find(section, key)) out.insert(key, *v);
    return out;
}

void CoreConf::set_stored_connection(HLVConn kind, const QVariantMap& fields) {
    CORE_INIT();
    QMutexLocker lock(&config_lock_());
    const QString section = connection_section(kind);
    // Removing the section first makes the new fields the whole record, so a field missing from
    // the map does not survive from earlier.
    config.remove_section(section);
    config.add_section(section);
    for (auto it = fields.begin(); it != fields.end(); ++it) config.set(section, it.key(), it.value().toString());
    _save();
}

// Unset and non-numeric text both give nullopt. The range is not checked here, so users compare
// the index with the list first.
std::optional<int> CoreConf::cloud__default_config_index() const {
    const QString t = text_("cloud", "default_config_index");
    bool ok = false;
    const int v = t.toInt(&ok);
    return ok ? std::optional<int>(v) : std::nullopt;
}

void CoreConf::set_cloud__default_config_index(std::optional<int> index) {
    CORE_INIT();
    QMutexLocker lock(&config_lock_());
    if (!config.has_section("cloud")) config.add_section("cloud");
    if (index)
        config.set("cloud", "default_config_index", QString::number(*index));
    else
        config.remove_option("cloud", "default_config_index");
    _save();
}

std::optional<CloudRegionDef> CoreConf::cloud_config_region() const {
    const QString name = text_("cloud", "config_region");
    if (name.isEmpty()) return std::nullopt;
    if (auto r = CloudRegions::find_by_name(name)) return r;
    return CloudRegionDef{QStringLiteral("AWS"), name, name};
}

// Changes config in memory only; the region reaches the file with the next _save().
void CoreConf::set_cloud_config_region(const CloudRegionDef& region) {
    CORE_INIT();
    QMutexLocker lock(&config_lock_());
    if (!config.has_section("cloud")) config.add_section("cloud");
    config.set("cloud", "config_region", region.name);
}

// 0 when unset or no number, so the first increment gives 1.
int CoreConf::cloud_latest_node_number() const {
    return text_("cloud", "latest_node_number").toInt();
}

// Reading and writing under one lock keeps two threads from getting the same number, and saving
// before the return keeps it from being given out again after a restart.
int CoreConf::increment_cloud_latest_node_number() {
    CORE_INIT();
    QMutexLocker lock(&config_lock_());
    const int next = cloud_latest_node_number() + 1;
    if (!config.has_section("cloud")) config.add_section("cloud");
    config.set("cloud", "latest_node_number", QString::number(next));
    _save();
    return next;
}

QString CoreConf::local_node_list_json() const { return text_("nodes", "local_node_list"); }

void CoreConf::set_local_node_list_json(const QString& json) {
    CORE_INIT();
    QMutexLocker lock(&config_lock_());
    if (!config.has_section("nodes")) config.add_section("nodes");
    config.set("nodes", "local_node_list", json);
    _save();
}

bool CoreConf::cloud__always_wait_until_cloud_vendor_ready() const {
    return flag_("cloud", "always_wait_until_cloud_vendor_ready");
}
bool CoreConf::cloud__never_wait_until_cloud_vendor_ready() const {
    return flag_("cloud", "never_wait_until_cloud_vendor_ready");
}
bool CoreConf::development_settings__use_development_ami() const {
    return flag_("development_settings", "use_development_ami");
}
QString CoreConf::development_settings__dev_instance_info_path() const {
    const QString path = text_("development_settings", "dev_instance_info_path");
    return path.isEmpty() ? get_config_dir() + QStringLiteral("/dev_instance_info.txt") : path;
}

QString CoreConf::get_key_pairs_dir() const { return get_config_dir() + QStringLiteral("/key_pairs"); }

// Whole seconds and at least 1: a limit of 0.4 rounds to 0 and is raised to 1.
int CoreConf::exit_wait_sec() const { return qMax(1, qRound(limit(QStringLiteral("exit_wait_sec")))); }

namespace {
const QString kLimits = QStringLiteral("limits");
}  // namespace

QVariantMap CoreConf::limit_overrides() const {
    CORE_INIT();
    QVariantMap out;
    for (const QString& name : limits::names()) {
        const auto text = config.find(kLimits, name);
        if (!text || text->trimmed().isEmpty()) continue;
        QString why;
        if (const auto v = limits::checked(name, *text, &why))
            out.insert(name, *v);
        else
            logger->warning(QStringLiteral("Setting limits.%1: %2; the default is taken").arg(name, why));
    }
    return out;
}

// An unknown name throws before the file is read. A set value that fails the check gives way to
// the default without a message; the warning comes from limit_overrides().
double CoreConf::limit(const QString& name) const {
    const auto fallback = limits::default_of(name);
    if (!fallback) throw ValueError(QStringLiteral("Unknown limit '%1'").arg(name));
    CORE_INIT();
    if (const auto text = config.find(kLimits, name); text && !text->trimmed().isEmpty())
        if (const auto v = limits::checked(name, *text)) return *v;
    return *fallback;
}

// Covers every known name, set or not. Each name in limits::names() must have a default, since it
// is dereferenced directly.
QVariantMap CoreConf::limits() const {
    QVariantMap out;
    const QVariantMap set = limit_overrides();
    for (const QString& name : limits::names())
        out.insert(name, set.contains(name) ? set.value(name) : QVariant(*limits::default_of(name)));
    return out;
}
namespace {
// A model store's address as it is answered: without user information.
QString without_user(const QString& address) {
    if (address.isEmpty()) return address;
    QUrl u(address);
    if (!u.isValid() || u.userInfo().isEmpty()) return address;
    u.setUserInfo(QString());
    return u.toString();
}
}  // namespace

QString CoreConf::mlflow__db_conn_str() const { return without_user(text_("mlflow", "db_conn_str")); }
QString CoreConf::mlflow__artifacts_uri() const { return without_user(text_("mlflow", "artifacts_uri")); }


CloudInstanceSettingsPtr CoreConf::cloud_instance_settings() const {
    CORE_INIT();
    const auto name = config.find("cloud_instance_settings", "instance_profile_name");
    if (!name) return nullptr;
    auto s = std::make_shared<CloudInstanceSettings>();
    s->instance_profile_name = *name;
    return s;
}

void CoreConf::set_cloud_instance_settings(const CloudInstanceSettingsPtr& settings) {
    CORE_INIT();
    QMutexLocker lock(&config_lock_());
    // Null clears the section, so the getter answers null again. Neither branch saves; the change
    // waits for the next _save().
    if (!settings) {
        config.remove_section("cloud_instance_settings");
        return;
    }
    if (!config.has_section("cloud_instance_settings")) config.add_section("cloud_instance_settings");
    config.set("cloud_instance_settings", "instance_profile_name", settings->instance_profile_name);
}

namespace {
// A whole number within [low, high], or the default for anything else.
int bounded(const QString& text, int fallback, int low, int high) {
    bool ok = false;
    const int v = text.trimmed().toInt(&ok);
    // A number out of range is replaced, not clamped: with default 5 and range 1 to 3600, "5000"
    // gives 5.
    return ok && v >= low && v <= high ? v : fallback;
}
}  // namespace

// A [limits] entry wins over the older [node] setting of the same meaning.
int CoreConf::node__request_time_limit_sec() const {
    CORE_INIT();
    // Once the [limits] entry exists, [node] is not looked at, even when the entry is blank or
    // refused: limit() then gives its own default. This branch clamps, so a limit of 5000 would
    // become 3600 here.
    if (config.find(kLimits, QStringLiteral("node__request_time_limit_sec")))
        return qBound(1, qRound(limit(QStringLiteral("node__request_time_limit_sec"))), 3600);
    return bounded(text_("node", "request_time_limit_sec"), 5, 1, 3600);
}

int CoreConf::services__start_limit_sec() const {
    return bounded(text_("services", "start_limit_sec"), 45, 1, 3600);
}

// Same precedence as node__request_time_limit_sec(). Without a [limits] entry, "100" in [node] is
// above 64 and gives the default 8.
int CoreConf::download_chunk_mb() const {
    CORE_INIT();
    if (config.find(kLimits, QStringLiteral("download_chunk_mb")))
        return qBound(1, qRound(limit(QStringLiteral("download_chunk_mb"))), 64);
    return bounded(text_("node", "download_chunk_mb"), 8, 1, 64);
}

// Unset means the org folder inside the configuration folder. ConfigCenter asks for this on each
// configure(), so a changed folder takes effect at the next one.
QString CoreConf::org__config_dir() const {
    const QString dir = text_("org", "config_dir");
    return dir.isEmpty() ? get_config_dir() + QStringLiteral("/org") : dir;
}

}  // namespace halvoracore
