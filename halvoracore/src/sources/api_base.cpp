#include "halvoracore/sources/api_base.h"

#include <QFileInfo>

#include "halvoracore/sources/credential_store.h"
#include "halvoracore/base/log_manager.h"
#include "halvoracore/worksheet/ws.h"

namespace halvoracore {

namespace {
[[maybe_unused]] const bool registered = [] {
    qRegisterMetaType<ConnConfPtr>("halvoracore::ConnConfPtr");
    qRegisterMetaType<EngConfPtr>("halvoracore::EngConfPtr");
    qRegisterMetaType<UIMap>("halvoracore::UIMap");
    return true;
}();

// The last part of a path. Node paths are always "/"-separated, local ones may not be.
QString file_name_of(const QString& file_path) {
    QString p = file_path;
    p.replace('\\', '/');
    while (p.endsWith('/')) p.chop(1);
    const QString name = p.section('/', -1);
    return name.isEmpty() ? file_path : name;
}

QVariant opt_int(const std::optional<qint64>& v) { return v ? QVariant(qlonglong(*v)) : QVariant(); }

std::optional<qint64> int_opt(const QVariant& v) {
    if (!v.isValid() || v.isNull()) return std::nullopt;
    bool ok = false;
    const qint64 n = v.toLongLong(&ok);
    if (!ok) throw ValueError(QStringLiteral("Not a whole number: %1").arg(v.toString()));
    return n;
}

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

QVector<ConnConfField> server_fields(const QString& port, const QString& db_tip) {
    return {field("host", "Host", true, false, QString(), "Server name or address"),
            field("port", "Port", true, false, port),
            field("database", "Database", true, false, QString(), db_tip),
            field("user_name", "User Name"),
            field("password", "Password", true, true)};
}

}  // namespace

std::optional<UIMap> ConnConfField::ui_map() const {
    const QVariant v = metadata.value(QStringLiteral("ui_map"));
    if (!v.canConvert<UIMap>()) return std::nullopt;
    return v.value<UIMap>();
}

OrderedVariantMap ConnConf::to_dict(bool with_frame) const {
    OrderedVariantMap d;
    d.insert("conn_conf_type", class_name());
    d.insert("sampling_method", sampling_method.isNull() ? QVariant() : QVariant(sampling_method));
    d.insert("sample_size", opt_int(sample_size));
    d.insert("sample_size_app", opt_int(sample_size_app));
    d.insert("ws_uuid", ws_uuid.isEmpty() ? QVariant() : QVariant(ws_uuid));
    if (random_seed) d.insert("random_seed", qlonglong(*random_seed));
    write_dict(d, with_frame);
    return d;
}

ConnConfPtr ConnConf::clone() const { throw RuntimeError(class_name() + " cannot be copied"); }

// --- local, node and in-memory ------------------------------------------------

LocalFileConnConf::LocalFileConnConf(QString path, QString method, std::optional<qint64> size)
    : ConnConf(HLVConn::LOCAL_FILE), file_path(std::move(path)) {
    sampling_method = std::move(method);
    sample_size = size;
}

QString LocalFileConnConf::friendly_desc() const { return file_name_of(file_path); }

QString LocalFileConnConf::generate_tab_name_from_file_path(const QString& path) {
    QString name = file_name_of(path);
    for (const char* ext : {".pickle.zip", ".pickle", ".parquet", ".xlsx", ".csv", ".hlv", ".ws"}) {
        if (name.endsWith(QLatin1String(ext), Qt::CaseInsensitive) && name.size() > int(strlen(ext))) {
            name.chop(int(strlen(ext)));
            break;
        }
    }
    return name;
}

void LocalFileConnConf::write_dict(OrderedVariantMap& d, bool) const { d.insert("file_path", file_path); }
void LocalFileConnConf::read_dict(const OrderedVariantMap& d) { file_path = d.value("file_path").toString(); }

NodeFileConnConf::NodeFileConnConf(QString path) : ConnConf(HLVConn::NODE_FILE), file_path(std::move(path)) {}

QString NodeFileConnConf::friendly_desc() const { return file_name_of(file_path); }
void NodeFileConnConf::write_dict(OrderedVariantMap& d, bool) const { d.insert("file_path", file_path); }
void NodeFileConnConf::read_dict(const OrderedVariantMap& d) { file_path = d.value("file_path").toString(); }

InMemoryConnConf::InMemoryConnConf(DataFrameHandle df_, QString ws_uuid_)
    : ConnConf(HLVConn::IN_MEMORY), df(std::move(df_)) {
    ws_uuid = std::move(ws_uuid_);
}

void InMemoryConnConf::write_dict(OrderedVariantMap& d, bool with_frame) const {
    if (with_frame && df) d.insert("df", QVariant::fromValue(df));
    d.insert("in_memory_ws_uuid", ws_uuid.isEmpty() ? QVariant() : QVariant(ws_uuid));
}

void InMemoryConnConf::read_dict(const OrderedVariantMap& d) {
    const QString ref = d.value("in_memory_ws_uuid").toString();
    if (!ref.isEmpty()) ws_uuid = ref;
    if (d.value("df").userType() == qMetaTypeId<DataFrameHandle>()) {
        df = d.value("df").value<DataFrameHandle>();
        return;
    }
    if (WorksheetPtr ws = Worksheet::find_open(ws_uuid)) {
        df = ws->original_df();
        if (!df) df = ws->df();
    }
}

// --- S3 ---------------------------------------------------------------------------

QString S3ConnConf::friendly_desc() const {
    if (s3_keys.size() == 1) return file_name_of(s3_keys.first());
    return s3_bucket.isEmpty() ? QStringLiteral("S3") : QStringLiteral("s3://") + s3_bucket;
}

void S3ConnConf::write_dict(OrderedVariantMap& d, bool) const {
    d.insert("s3_bucket", s3_bucket);
    d.insert("s3_keys", s3_keys);
    if (!aws_access_key_id.isEmpty() || !aws_secret_access_key.isEmpty())
        d.insert("credential_ref", CredentialStore::instance().put(
                                       {{"aws_access_key_id", aws_access_key_id},
                                        {"aws_secret_access_key", aws_secret_access_key}},
                                       persist_credentials));
}

void S3ConnConf::read_dict(const OrderedVariantMap& d) {
    s3_bucket = d.value("s3_bucket").toString();
    s3_keys.clear();
    for (const QVariant& k : d.value("s3_keys").toList()) s3_keys << k.toString();
    const QString ref = d.value("credential_ref").toString();
    if (ref.isEmpty()) return;
    const auto secrets = CredentialStore::instance().get(ref);
    if (!secrets) throw ValueError("The saved AWS keys of this source are no longer available");
    aws_access_key_id = secrets->value("aws_access_key_id").toString();
    aws_secret_access_key = secrets->value("aws_secret_access_key").toString();
}

// --- relational --------------------------------------------------------------------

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
    return {field("database", "Database File", true, false, QString(), "Path of the SQLite file")};
}
QVector<ConnConfField> MYSQLConnConf::kind_fields() const { return server_fields("3306", QString()); }
QVector<ConnConfField> PostgreSQLConnConf::kind_fields() const { return server_fields("5432", QString()); }
QVector<ConnConfField> RedshiftConnConf::kind_fields() const { return server_fields("5439", QString()); }
QVector<ConnConfField> SnowflakeConnConf::kind_fields() const {
    return {field("account", "Account"),         field("warehouse", "Warehouse", false),
            field("database", "Database"),       field("schema", "Schema", false),
            field("role", "Role", false),        field("user_name", "User Name"),
            field("password", "Password", true, true)};
}
QVector<ConnConfField> MSSQLConnConf::kind_fields() const {
    auto f = server_fields("1433", QString());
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

// --- factory -----------------------------------------------------------------------

ConnConfPtr ConnConfFactory::create(HLVConn kind) {
    switch (kind) {
        case HLVConn::LOCAL_FILE: return std::make_shared<LocalFileConnConf>();
        case HLVConn::NODE_FILE: return std::make_shared<NodeFileConnConf>();
        case HLVConn::IN_MEMORY: return std::make_shared<InMemoryConnConf>();
        case HLVConn::S3: return std::make_shared<S3ConnConf>();
        case HLVConn::SQLITE: return std::make_shared<SqLiteConnConf>();
        case HLVConn::MYSQL: return std::make_shared<MYSQLConnConf>();
        case HLVConn::POSTGRESQL: return std::make_shared<PostgreSQLConnConf>();
        case HLVConn::REDSHIFT: return std::make_shared<RedshiftConnConf>();
        case HLVConn::SNOWFLAKE: return std::make_shared<SnowflakeConnConf>();
        case HLVConn::MSSQL: return std::make_shared<MSSQLConnConf>();
        case HLVConn::ORACLE: return std::make_shared<OracleConnConf>();
        case HLVConn::HIVE_HADOOP: return std::make_shared<HiveHadoopConnConf>();
        case HLVConn::ATHENA: return std::make_shared<AthenaConnConf>();
        case HLVConn::ELASTIC_SEARCH: return std::make_shared<ElasticSearchConnConf>();
        case HLVConn::AWS_ELASTIC_SEARCH: return std::make_shared<AWSElasticSearchConnConf>();
        case HLVConn::CUSTOM_DB: return std::make_shared<CustomDBConnConf>();
    }
    throw ValueError("Unknown connection kind");
}

ConnConfPtr ConnConfFactory::create_or_get(const QVariant& value) {
    if (value.userType() == qMetaTypeId<ConnConfPtr>()) {
        ConnConfPtr c = value.value<ConnConfPtr>();
        if (!c) throw ValueError("The connection configuration is empty");
        return c;
    }
    if (value.userType() != qMetaTypeId<OrderedVariantMap>() && value.userType() != QMetaType::QVariantMap)
        throw ValueError(QStringLiteral("Not a connection configuration: %1").arg(QString::fromLatin1(value.typeName())));
    const OrderedVariantMap d = to_ordered_map(value);
    QString type = d.value("conn_conf_type").toString();
    // The bare in-memory reference.
    if (type.isEmpty() && d.contains("in_memory_ws_uuid")) type = QStringLiteral("InMemoryConnConf");
    ConnConfPtr c;
    for (HLVConn kind : hlv_conn_members()) {
        ConnConfPtr candidate = create(kind);
        if (candidate->class_name() == type) {
            c = candidate;
            break;
        }
    }
    if (!c) throw ValueError(QStringLiteral("Unknown connection configuration type: %1").arg(type));
    c->sampling_method = d.value("sampling_method").toString();
    if (d.value("sampling_method").isNull()) c->sampling_method = QString();
    c->sample_size = int_opt(d.value("sample_size"));
    c->sample_size_app = int_opt(d.value("sample_size_app"));
    c->ws_uuid = d.value("ws_uuid").toString();
    c->random_seed = int_opt(d.value("random_seed"));
    c->read_dict(d);
    return c;
}

// --- engines -----------------------------------------------------------------------

OrderedVariantMap EngConf::to_dict() const {
    OrderedVariantMap d;
    d.insert("eng_conf_type", class_name());
    return d;
}

EngConfPtr EngConf::from_dict(const QVariant& v) {
    if (v.userType() == qMetaTypeId<EngConfPtr>()) return v.value<EngConfPtr>();
    const QString type = to_ordered_map(v).value("eng_conf_type").toString();
    for (HLVEng e : hlv_eng_members()) {
        EngConfPtr c = make_eng_conf(e);
        if (c->class_name() == type) return c;
    }
    throw ValueError(QStringLiteral("Unknown engine configuration type: %1").arg(type));
}

EngConfPtr make_eng_conf(HLVEng eng) {
    switch (eng) {
        case HLVEng::DASK: return std::make_shared<DaskEngConf>();
        case HLVEng::RAPIDS: return std::make_shared<RapidsEngConf>();
        case HLVEng::RAPIDS_MULTI: return std::make_shared<RapidsMultiEngConf>();
        case HLVEng::SPARK: return std::make_shared<SparkEngConf>();
        case HLVEng::PANDAS: break;
    }
    return std::make_shared<PandasEngConf>();
}

}  // namespace halvoracore
