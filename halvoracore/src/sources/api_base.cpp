#include "halvoracore/sources/api_base.h"

#include <QFileInfo>

#include "halvoracore/pybridge/pyconv.h"

#include "conf_detail.h"

namespace halvoracore {

namespace {

[[maybe_unused]] const bool conn_types_registered = [] {
    qRegisterMetaType<ConnConfPtr>("halvoracore::ConnConfPtr");
    qRegisterMetaType<EngConfPtr>("halvoracore::EngConfPtr");
    qRegisterMetaType<UIMap>("halvoracore::UIMap");
    return true;
}();

QVariant opt_int(const std::optional<qint64>& v) { return v ? QVariant(qlonglong(*v)) : QVariant(); }

std::optional<qint64> int_opt(const QVariant& v) {
    if (!v.isValid() || v.isNull()) return std::nullopt;
    bool ok = false;
    const qint64 n = v.toLongLong(&ok);
    if (!ok) throw ValueError(QStringLiteral("Not a whole number: %1").arg(v.toString()));
    return n;
}

// The dict form of a configuration, for Python.
py::object conn_conf_py(const QVariant& v) {
    const ConnConfPtr c = v.value<ConnConfPtr>();
    if (!c) return py::none();
    return variant_to_py(QVariant::fromValue(c->to_dict()));
}

py::object eng_conf_py(const QVariant& v) {
    const EngConfPtr e = v.value<EngConfPtr>();
    if (!e) return py::none();
    return variant_to_py(QVariant::fromValue(e->to_dict()));
}

[[maybe_unused]] const bool py_forms_set = [] {
    set_py_form(qMetaTypeId<ConnConfPtr>(), &conn_conf_py);
    set_py_form(qMetaTypeId<EngConfPtr>(), &eng_conf_py);
    return true;
}();

}  // namespace

using conf_detail::file_name_of;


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
    if (!open_frame_) return;
    if (const std::optional<DataFrameHandle> open = open_frame_(ws_uuid)) df = *open;
}

InMemoryConnConf::OpenFrameFn InMemoryConnConf::open_frame_ = nullptr;

void InMemoryConnConf::set_open_frame(OpenFrameFn fn) { open_frame_ = fn; }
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
    if (type.isEmpty() && d.contains("in_memory_ws_uuid")) type = InMemoryConnConf().class_name();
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
