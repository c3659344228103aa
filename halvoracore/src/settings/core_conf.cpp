#include "halvoracore/settings/core_conf.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>
#include <QTextStream>

namespace halvoracore {

CoreConf core_conf_glbl;

namespace {

QString section_missing(const QString& s) { return QStringLiteral("No section: '%1'").arg(s); }

[[maybe_unused]] const bool registered = [] {
    qRegisterMetaType<CloudConfPtr>("halvoracore::CloudConfPtr");
    return true;
}();

}  // namespace

// ---- ConfigParser

ConfigParser::Section* ConfigParser::section_(const QString& name) {
    for (auto& s : sections_)
        if (s.name == name) return &s;
    return nullptr;
}

const ConfigParser::Section* ConfigParser::section_(const QString& name) const {
    for (const auto& s : sections_)
        if (s.name == name) return &s;
    return nullptr;
}

bool ConfigParser::has_section(const QString& section) const {
    QMutexLocker lock(&mutex_);
    return section_(section) != nullptr;
}

void ConfigParser::add_section(const QString& section) {
    QMutexLocker lock(&mutex_);
    if (section_(section)) throw ValueError(QStringLiteral("Section '%1' already exists").arg(section));
    if (section.isEmpty() || section.contains('[') || section.contains(']') || section.contains('\n'))
        throw ValueError(QStringLiteral("Invalid section name: '%1'").arg(section));
    sections_.push_back(Section{section, {}});
}

bool ConfigParser::remove_section(const QString& section) {
    QMutexLocker lock(&mutex_);
    for (auto it = sections_.begin(); it != sections_.end(); ++it)
        if (it->name == section) {
            sections_.erase(it);
            return true;
        }
    return false;
}

QStringList ConfigParser::sections() const {
    QMutexLocker lock(&mutex_);
    QStringList out;
    for (const auto& s : sections_) out << s.name;
    return out;
}

ConfigSectionRef ConfigParser::operator[](const QString& section) {
    if (!has_section(section)) throw KeyError(QStringLiteral("'%1'").arg(section));
    return ConfigSectionRef(this, section);
}

QStringList ConfigParser::options(const QString& section) const {
    QMutexLocker lock(&mutex_);
    const Section* s = section_(section);
    if (!s) throw KeyError(section_missing(section));
    QStringList out;
    for (const auto& kv : s->items) out << kv.first;
    return out;
}

bool ConfigParser::has_option(const QString& section, const QString& key) const {
    return find(section, key).has_value();
}

std::optional<QString> ConfigParser::find(const QString& section, const QString& key) const {
    QMutexLocker lock(&mutex_);
    const Section* s = section_(section);
    if (!s) return std::nullopt;
    const QString k = key.toLower();
    for (const auto& kv : s->items)
        if (kv.first == k) return kv.second;
    return std::nullopt;
}

QString ConfigParser::get(const QString& section, const QString& key) const {
    QMutexLocker lock(&mutex_);
    if (!section_(section)) throw KeyError(section_missing(section));
    const auto v = find(section, key);
    if (!v) throw KeyError(QStringLiteral("No option '%1' in section: '%2'").arg(key.toLower(), section));
    return *v;
}

void ConfigParser::set(const QString& section, const QString& key, const QString& value) {
    QMutexLocker lock(&mutex_);
    Section* s = section_(section);
    if (!s) throw KeyError(section_missing(section));
    const QString k = key.toLower().trimmed();
    if (k.isEmpty() || k.contains('=') || k.contains(':') || k.contains('\n') || k.startsWith('['))
        throw ValueError(QStringLiteral("Invalid option name: '%1'").arg(key));
    for (auto& kv : s->items)
        if (kv.first == k) {
            kv.second = value;
            return;
        }
    s->items.emplace_back(k, value);
}

bool ConfigParser::remove_option(const QString& section, const QString& key) {
    QMutexLocker lock(&mutex_);
    Section* s = section_(section);
    if (!s) throw KeyError(section_missing(section));
    const QString k = key.toLower();
    for (auto it = s->items.begin(); it != s->items.end(); ++it)
        if (it->first == k) {
            s->items.erase(it);
            return true;
        }
    return false;
}

void ConfigParser::read_string(const QString& text, const QString& source) {
    // Parse the whole text first, so a bad text changes nothing.
    std::vector<Section> parsed;
    Section* cur = nullptr;
    QString* cur_value = nullptr;
    int cur_indent = 0;
    const QStringList lines = text.split('\n');
    auto fail = [&](int lineno, const QString& why) {
        throw ParsingError(QStringLiteral("Source contains parsing errors: '%1'\n\t[line %2]: %3")
                               .arg(source)
                               .arg(lineno)
                               .arg(why));
    };
    for (int i = 0; i < lines.size(); ++i) {
        QString line = lines[i];
        if (line.endsWith('\r')) line.chop(1);
        const QString stripped = line.trimmed();
        if (stripped.isEmpty() || stripped.startsWith('#') || stripped.startsWith(';')) {
            if (stripped.isEmpty()) cur_value = nullptr;
            continue;
        }
        int indent = 0;
        while (indent < line.size() && line[indent].isSpace()) ++indent;
        if (cur_value && indent > cur_indent) {
            *cur_value += '\n' + stripped;
            continue;
        }
        cur_value = nullptr;
        if (stripped.startsWith('[') && stripped.endsWith(']') && stripped.size() > 2) {
            const QString name = stripped.mid(1, stripped.size() - 2);
            for (const auto& s : parsed)
                if (s.name == name) fail(i + 1, QStringLiteral("section '%1' already exists").arg(name));
            parsed.push_back(Section{name, {}});
            cur = &parsed.back();
            continue;
        }
        if (!cur) fail(i + 1, QStringLiteral("file contains no section headers: %1").arg(stripped));
        const int eq = stripped.indexOf('='), colon = stripped.indexOf(':');
        int pos = eq < 0 ? colon : (colon < 0 ? eq : qMin(eq, colon));
        if (pos <= 0) fail(i + 1, QStringLiteral("no value for %1").arg(stripped));
        const QString key = stripped.left(pos).trimmed().toLower();
        if (key.isEmpty()) fail(i + 1, QStringLiteral("empty option name"));
        for (const auto& kv : cur->items)
            if (kv.first == key)
                fail(i + 1, QStringLiteral("option '%1' in section '%2' already exists").arg(key, cur->name));
        cur->items.emplace_back(key, stripped.mid(pos + 1).trimmed());
        cur_value = &cur->items.back().second;
        cur_indent = indent;
    }

    QMutexLocker lock(&mutex_);
    for (const auto& ps : parsed) {
        Section* s = section_(ps.name);
        if (!s) {
            sections_.push_back(ps);
            continue;
        }
        for (const auto& kv : ps.items) {
            bool found = false;
            for (auto& own : s->items)
                if (own.first == kv.first) {
                    own.second = kv.second;
                    found = true;
                    break;
                }
            if (!found) s->items.push_back(kv);
        }
    }
}

QString ConfigParser::to_string() const {
    QMutexLocker lock(&mutex_);
    QString out;
    for (const auto& s : sections_) {
        out += '[' + s.name + "]\n";
        for (const auto& kv : s.items) {
            QString v = kv.second;
            v.replace('\n', QStringLiteral("\n\t"));
            out += kv.first + " = " + v + '\n';
        }
        out += '\n';
    }
    return out;
}

void ConfigParser::clear() {
    QMutexLocker lock(&mutex_);
    sections_.clear();
}

ConfigValueRef& ConfigValueRef::operator=(const QString& value) {
    parser_->set(section_, key_, value);
    return *this;
}

QString ConfigValueRef::value() const {
    const auto v = parser_->find(section_, key_);
    if (!v) throw KeyError(QStringLiteral("'%1'").arg(key_.toLower()));
    return *v;
}

bool ConfigSectionRef::contains(const QString& key) const { return parser_->has_option(name_, key); }

QStringList ConfigSectionRef::keys() const { return parser_->options(name_); }

// ---- ConfBase

ConfBase::ConfBase() : logger(log_manager_glbl.get_logger()) {}
ConfBase::~ConfBase() = default;

QString ConfBase::get_config_dir() const { return QDir::homePath() + QStringLiteral("/.halvora"); }

bool ConfBase::is_initialized() const {
    QMutexLocker lock(&init_mutex_);
    return initialized_;
}

QString ConfBase::conf_file_path() const {
    QMutexLocker lock(&init_mutex_);
    return initialized_ ? path_ : get_config_dir() + '/' + get_conf_file_name();
}

void ConfBase::init() {
    QMutexLocker lock(&init_mutex_);
    if (initialized_) return;
    initialized_ = true;
    path_ = get_config_dir() + '/' + get_conf_file_name();
    auto read_file = [this](const QString& path) {
        QFile f(path);
        if (!f.exists()) return true;
        try {
            if (!f.open(QIODevice::ReadOnly))
                throw RuntimeError(QStringLiteral("Could not open %1: %2").arg(path, f.errorString()));
            config.read_string(QString::fromUtf8(f.readAll()), path);
            return true;
        } catch (...) {
            logger->error(QStringLiteral("Could not read settings file %1").arg(path), true);
            return false;
        }
    };
    const QString default_dir = get_default_config_dir();
    if (!default_dir.isEmpty()) {
        const QString default_path = default_dir + '/' + get_conf_file_name();
        if (QFileInfo(default_path).absoluteFilePath() != QFileInfo(path_).absoluteFilePath())
            read_file(default_path);
    }
    unreadable_ = !read_file(path_);
}

QVariant ConfBase::_get(const QString& section, const QString& key, int type) const {
    const_cast<ConfBase*>(this)->init();
    const QString text = config.get(section, key);
    const QString t = text.trimmed();
    bool ok = false;
    switch (type) {
        case QMetaType::Bool: {
            const QString l = t.toLower();
            if (l == "1" || l == "yes" || l == "true" || l == "on") return true;
            if (l == "0" || l == "no" || l == "false" || l == "off") return false;
            throw ValueError(QStringLiteral("Not a boolean: %1").arg(text));
        }
        case QMetaType::Int: {
            const int v = t.toInt(&ok);
            if (!ok) throw ValueError(QStringLiteral("invalid literal for int(): '%1'").arg(text));
            return v;
        }
        case QMetaType::LongLong: {
            const qlonglong v = t.toLongLong(&ok);
            if (!ok) throw ValueError(QStringLiteral("invalid literal for int(): '%1'").arg(text));
            return v;
        }
        case QMetaType::Double: {
            const double v = t.toDouble(&ok);
            if (!ok) throw ValueError(QStringLiteral("could not convert string to float: '%1'").arg(text));
            return v;
        }
        case QMetaType::QString: return text;
        default: break;
    }
    throw TypeError(QStringLiteral("Settings values cannot be read as %1")
                        .arg(QString::fromLatin1(QMetaType::typeName(type))));
}

void ConfBase::_save() {
    // Saving what was never read would overwrite the file with a part of it.
    if (!is_initialized())
        throw RuntimeError(QStringLiteral("Settings file %1 saved before it was read").arg(conf_file_path()));
    const QString path = conf_file_path();
    const QString dir = QFileInfo(path).absolutePath();
    if (!QDir().mkpath(dir)) throw RuntimeError(QStringLiteral("Could not create folder %1").arg(dir));
    QSaveFile f(path);
    if (!f.open(QIODevice::WriteOnly))
        throw RuntimeError(QStringLiteral("Could not write %1: %2").arg(path, f.errorString()));
    if (holds_secrets()) f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    const QByteArray data = config.to_string().toUtf8();
    if (f.write(data) != data.size())
        throw RuntimeError(QStringLiteral("Could not write %1: %2").arg(path, f.errorString()));
    {
        // What could not be read is the user's (cloud accounts, say): keep it
        // rather than replace it with what was understood of it.
        QMutexLocker lock(&init_mutex_);
        if (unreadable_) {
            const QString kept = path + QStringLiteral(".unreadable");
            QFile::remove(kept);
            if (!QFile::rename(path, kept))
                throw RuntimeError(QStringLiteral("Could not keep the unreadable settings file %1 as %2")
                                       .arg(path, kept));
            unreadable_ = false;
            logger->warning(QStringLiteral("The unreadable settings file was kept as %1").arg(kept));
        }
    }
    if (!f.commit()) throw RuntimeError(QStringLiteral("Could not write %1: %2").arg(path, f.errorString()));
    if (holds_secrets()) QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
}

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

CloudAuthPtr CloudConf::cloud_auth() const {
    if (!profile.isEmpty()) return AWSCloudAuth::from_profile(profile);
    if (!access_key.isEmpty() && !secret_key.isEmpty()) return AWSCloudAuth::from_keys(access_key, secret_key);
    return nullptr;
}

QVariantMap CloudConf::to_conf_dict() const {
    auto v = [](const QString& s) { return s.isNull() ? QVariant() : QVariant(s); };
    return {{"cloud", v(cloud)},           {"cloud_region_name", v(cloud_region_name)},
            {"account_id", v(account_id)}, {"user_name", v(user_name)},
            {"access_key", v(access_key)}, {"secret_key", v(secret_key)},
            {"profile", v(profile)}};
}

QString CloudConf::to_string() const {
    return QStringLiteral("CloudConf(cloud=%1, region=%2, account_id=%3, user_name=%4, profile=%5, keys=%6)")
        .arg(cloud, cloud_region_name, account_id, user_name, profile,
             access_key.isEmpty() ? QStringLiteral("none") : QStringLiteral("****") + access_key.right(4));
}

// ---- CoreConf

#define CORE_INIT() const_cast<CoreConf*>(this)->init()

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

QString CoreConf::text_(const QString& section, const QString& key) const {
    CORE_INIT();
    const auto v = config.find(section, key);
    return v && !v->isEmpty() ? *v : QString();
}

QList<QVariantMap> CoreConf::cloud_config_list() const {
    const QString raw = text_("cloud", "config_list");
    QList<QVariantMap> out;
    if (raw.isEmpty()) return out;
    const QJsonDocument doc = QJsonDocument::fromJson(raw.toUtf8());
    if (!doc.isArray()) {
        logger->error(QStringLiteral("The stored cloud configurations cannot be read"));
        return out;
    }
    for (const QJsonValue& v : doc.array())
        if (v.isObject()) out << v.toObject().toVariantMap();
    return out;
}

QList<CloudConfPtr> CoreConf::get_cloud_config_list() const {
    QList<CloudConfPtr> out;
    for (const QVariantMap& m : cloud_config_list()) out << from_conf_dict(m);
    return out;
}

CloudConfPtr CoreConf::from_conf_dict(const QVariantMap& d) {
    auto s = [&](const char* k) {
        const QVariant v = d.value(QLatin1String(k));
        return v.isNull() ? QString() : v.toString();
    };
    auto c = std::make_shared<CloudConf>(s("cloud"), s("cloud_region_name"), s("account_id"),
                                         s("user_name"), s("access_key"), s("secret_key"), s("profile"));
    if (c->cloud.isEmpty()) c->cloud = QStringLiteral("AWS");
    return c;
}

CloudConfPtr CoreConf::get_default_cloud_conf() const {
    CORE_INIT();
    QMutexLocker lock(&config_lock_());
    const auto idx = cloud__default_config_index();
    const QList<QVariantMap> list = cloud_config_list();
    if (!idx || *idx < 0 || *idx >= list.size()) return nullptr;
    return from_conf_dict(list[*idx]);
}

void CoreConf::write_list_(const QList<QVariantMap>& list) {
    QJsonArray arr;
    for (const QVariantMap& m : list) arr.append(QJsonObject::fromVariantMap(m));
    if (!config.has_section("cloud")) config.add_section("cloud");
    config.set("cloud", "config_list", QString::fromUtf8(QJsonDocument(arr).toJson(QJsonDocument::Compact)));
}

void CoreConf::add_cloud_config_as_default(const CloudConf& conf) {
    CORE_INIT();
    QMutexLocker lock(&config_lock_());
    QList<QVariantMap> list = cloud_config_list();
    list << conf.to_conf_dict();
    write_list_(list);
    config.set("cloud", "default_config_index", QString::number(list.size() - 1));
    _save();
}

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

void CoreConf::set_cloud_config_region(const CloudRegionDef& region) {
    CORE_INIT();
    QMutexLocker lock(&config_lock_());
    if (!config.has_section("cloud")) config.add_section("cloud");
    config.set("cloud", "config_region", region.name);
}

int CoreConf::cloud_latest_node_number() const {
    return text_("cloud", "latest_node_number").toInt();
}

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
QString CoreConf::mlflow__db_conn_str() const { return text_("mlflow", "db_conn_str"); }
QString CoreConf::mlflow__artifacts_uri() const { return text_("mlflow", "artifacts_uri"); }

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
    if (!settings) {
        config.remove_section("cloud_instance_settings");
        return;
    }
    if (!config.has_section("cloud_instance_settings")) config.add_section("cloud_instance_settings");
    config.set("cloud_instance_settings", "instance_profile_name", settings->instance_profile_name);
}

QString CoreConf::org__config_dir() const {
    const QString dir = text_("org", "config_dir");
    return dir.isEmpty() ? get_config_dir() + QStringLiteral("/org") : dir;
}

}  // namespace halvoracore
