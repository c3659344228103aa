// The relational configurations: one class per database kind, fields
// declared per kind, passwords kept in the credential store.
#include "halvoracore/base/err.h"
#include "halvoracore/base/log_manager.h"
#include "halvoracore/sources/api_base.h"
#include "halvoracore/settings/credential_store.h"
#include "halvoracore/settings/core_conf.h"

namespace halvoracore {

namespace {

ConnConfField field(const QString& name, const QString& visible, bool required = true, bool password = false,
                    const QString& def = QString(), const QString& tip = QString()) {
    UIMap m;
    m.visible_name = visible;
    m.is_required = required;
    m.is_password = password;
    m.default_value = def;
    m.tip = tip;
    return ConnConfField{name, QVariantMap{{QStringLiteral("ui_map"), QVariant::fromValue(m)}}};
}

// The connection stored for a kind (make sources stores the local servers')
// gives the form its defaults; the password comes from the credential store.
QVector<ConnConfField> server_fields(HLVConn kind, const QString& port, const QString& db_tip) {
    const QVariantMap stored = core_conf_glbl.stored_connection(kind);
    auto def = [&](const char* name, const QString& fallback = QString()) {
        const QString v = stored.value(QLatin1String(name)).toString();
        return v.isEmpty() ? fallback : v;
    };
    QString password;
    const QString ref = stored.value(QStringLiteral("credential_ref")).toString();
    if (!ref.isEmpty())
        if (const auto secrets = CredentialStore::instance().get(ref))
            password = secrets->value(QStringLiteral("password")).toString();
    return {field("host", "Host", true, false, def("host"), "Server name or address"),
            field("port", "Port", true, false, def("port", port)),
            field("database", "Database", true, false, def("database"), db_tip),
            field("user_name", "User Name", true, false, def("user_name")),
            field("password", "Password", true, true, password)};
}

}  // namespace


RelationalConnConf::RelationalConnConf(HLVConn type, bool, QString query, const QVariantMap&)
    : ConnConf(type), sql_query(std::move(query)) {}

void RelationalConnConf::init_(bool bypass_validation, const QVariantMap& values) {
    for (auto it = values.begin(); it != values.end(); ++it) set_value(it.key(), it.value().toString());
    if (!bypass_validation) {
        const auto err = validate(false);
        if (!err.second.isEmpty()) throw ValueError(err.first + ": " + err.second);
    }
}

QVector<ConnConfField> RelationalConnConf::fields() const {
    QVector<ConnConfField> out{ConnConfField{"sql_query", {}}, ConnConfField{"target_table_name", {}}};
    out += kind_fields();
    return out;
}

void RelationalConnConf::set_value(const QString& name, const QString& value) {
    for (const ConnConfField& f : kind_fields())
        if (f.name == name) {
            values_.insert(name, value);
            return;
        }
    throw ValueError(QStringLiteral("%1 has no field %2").arg(class_name(), name));
}

QPair<QString, QString> RelationalConnConf::validate(bool log_error) const {
    for (const ConnConfField& f : kind_fields()) {
        const auto ui = f.ui_map();
        const QString v = value(f.name).trimmed();
        QString err;
        if (ui && ui->is_required && v.isEmpty())
            err = QStringLiteral("Please enter a value");
        else if (f.name == QLatin1String("port") && !v.isEmpty()) {
            bool ok = false;
            const int port = v.toInt(&ok);
            if (!ok || port <= 0 || port > 65535) err = QStringLiteral("Port must be a number from 1 to 65535");
        }
        if (!err.isEmpty()) {
            if (log_error) log_manager_glbl.get_logger()->error(f.name + ": " + err);
            return {f.name, err};
        }
    }
    return {QString(), QString()};
}

QString RelationalConnConf::friendly_desc() const {
    const QString db = value("database");
    const QString name = HLVConnNames::get_name(conn_type);
    return db.isEmpty() ? name : name + " " + db;
}

void RelationalConnConf::write_dict(OrderedVariantMap& d, bool) const {
    d.insert("sql_query", sql_query);
    d.insert("target_table_name", target_table_name.isNull() ? QVariant() : QVariant(target_table_name));
    QVariantMap secrets;
    for (const ConnConfField& f : kind_fields()) {
        const auto ui = f.ui_map();
        if (ui && ui->is_password) {
            if (!value(f.name).isEmpty()) secrets.insert(f.name, value(f.name));
        } else {
            d.insert(f.name, value(f.name));
        }
    }
    if (!secrets.isEmpty()) d.insert("credential_ref", CredentialStore::instance().put(secrets, persist_credentials));
}

void RelationalConnConf::read_dict(const OrderedVariantMap& d) {
    sql_query = d.value("sql_query").toString();
    target_table_name = d.value("target_table_name").toString();
    for (const ConnConfField& f : kind_fields())
        if (d.contains(f.name)) values_.insert(f.name, d.value(f.name).toString());
    const QString ref = d.value("credential_ref").toString();
    if (ref.isEmpty()) return;
    const auto secrets = CredentialStore::instance().get(ref);
    if (!secrets) throw ValueError("The saved password of this source is no longer available");
    for (auto it = secrets->begin(); it != secrets->end(); ++it) values_.insert(it.key(), it.value());
}

QVector<ConnConfField> SqLiteConnConf::kind_fields() const {
    // The sample database every node home holds.
    return {field("database", "Database File", true, false, CoreDef::NODE_HOME_PATH + QStringLiteral("/halvora/samples/halvora.sqlite"),
                  "Path of the SQLite file")};
}
QVector<ConnConfField> MYSQLConnConf::kind_fields() const { return server_fields(conn_type, "3306", QString()); }
QVector<ConnConfField> PostgreSQLConnConf::kind_fields() const { return server_fields(conn_type, "5432", QString()); }
QVector<ConnConfField> RedshiftConnConf::kind_fields() const { return server_fields(conn_type, "5439", QString()); }
QVector<ConnConfField> SnowflakeConnConf::kind_fields() const {
    return {field("account", "Account"),         field("warehouse", "Warehouse", false),
            field("database", "Database"),       field("schema", "Schema", false),
            field("role", "Role", false),        field("user_name", "User Name"),
            field("password", "Password", true, true)};
}
QVector<ConnConfField> MSSQLConnConf::kind_fields() const {
    auto f = server_fields(conn_type, "1433", QString());
    f << field("driver", "ODBC Driver", false, false, "ODBC Driver 18 for SQL Server");
    return f;
}
QVector<ConnConfField> OracleConnConf::kind_fields() const {
    return {field("host", "Host"), field("port", "Port", true, false, "1521"),
            field("database", "Service Name"), field("user_name", "User Name"),
            field("password", "Password", true, true)};
}
QVector<ConnConfField> HiveHadoopConnConf::kind_fields() const {
    return {field("host", "Host"), field("port", "Port", true, false, "10000"),
            field("database", "Database", false, false, "default"), field("user_name", "User Name", false),
            field("password", "Password", false, true)};
}
QVector<ConnConfField> AthenaConnConf::kind_fields() const {
    return {field("region_name", "Region"), field("s3_staging_dir", "S3 Staging Folder", true, false, QString(),
                                                  "s3://bucket/path/"),
            field("database", "Schema", false), field("aws_access_key_id", "AWS Access Key Id", true, true),
            field("aws_secret_access_key", "AWS Secret Access Key", true, true)};
}
QVector<ConnConfField> ElasticSearchConnConf::kind_fields() const {
    return {field("host", "Host"), field("port", "Port", true, false, "9200"),
            field("user_name", "User Name", false), field("password", "Password", false, true)};
}
QVector<ConnConfField> AWSElasticSearchConnConf::kind_fields() const {
    return {field("host", "Host"), field("region_name", "Region"),
            field("aws_access_key_id", "AWS Access Key Id", true, true),
            field("aws_secret_access_key", "AWS Secret Access Key", true, true)};
}
QVector<ConnConfField> CustomDBConnConf::kind_fields() const {
    // The URL may hold a password: it is kept like one.
    return {field("connection_url", "SQLAlchemy URL", true, true, QString(), "dialect+driver://user:password@host/db")};
}

}  // namespace halvoracore
