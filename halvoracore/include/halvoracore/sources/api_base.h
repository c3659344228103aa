#pragma once
// Connection configurations (where data comes from or goes to) and engine
// configurations (which data-frame engine a node uses). Each has a dict form
// {"conn_conf_type": "<class>", <attribute>: value, ...} in which secrets
// appear only as "credential_ref" (see credential_store.h).
#include <QString>
#include <QStringList>
#include <QVariantMap>
#include <QVector>
#include <memory>
#include <optional>

#include "halvoracore/base/core_def.h"
#include "halvoracore/pybridge/df_handle.h"
#include "halvoracore/base/values.h"

namespace halvoracore {

// How a field shows in a generated connection form.
struct UIMap {
    bool auto_display = true;
    QString visible_name;
    bool is_required = true;
    QString default_value;
    QString tip;
    bool is_password = false;
};

// A declared field of a configuration class; metadata["ui_map"] holds a UIMap
// for the fields the form shows.
struct ConnConfField {
    QString name;
    QVariantMap metadata;
    // The UIMap, or none for a field the form does not show.
    std::optional<UIMap> ui_map() const;
};

class ConnConf {
public:
    virtual ~ConnConf() = default;
    HLVConn conn_type;
    // "Top", "Random", "Bottom" or "All", in any letter case; null: the whole source.
    QString sampling_method;
    std::optional<qint64> sample_size;      // rows read on a node
    std::optional<qint64> sample_size_app;  // rows kept in the studio
    // Id of the worksheet this data comes from, when it comes from one.
    QString ws_uuid;
    // Seed of a "Random" sampling, drawn by the first load so that a replay,
    // the node and exported code draw the same rows.
    std::optional<qint64> random_seed;

    // Class name in the dict form: "LocalFileConnConf".
    virtual QString class_name() const { return QStringLiteral("ConnConf"); }
    // A short description of the source, fit for a tab name; never a secret.
    virtual QString friendly_desc() const = 0;
    virtual QString friendly_long_desc() const { return friendly_desc(); }
    // The dict form; secrets are stored in the credential store and only
    // their reference is written. with_frame: an in-memory frame itself goes
    // along (for the engine in this process), not only its worksheet's id.
    OrderedVariantMap to_dict(bool with_frame = false) const;
    // A copy of the same kind and values; RuntimeError for a kind without one.
    virtual std::shared_ptr<ConnConf> clone() const;

protected:
    explicit ConnConf(HLVConn type) : conn_type(type) {}
    // Kind-specific attributes after the common ones.
    virtual void write_dict(OrderedVariantMap&, bool) const {}
    virtual void read_dict(const OrderedVariantMap&) {}
    friend class ConnConfFactory;
};
using ConnConfPtr = std::shared_ptr<ConnConf>;

// A file on the local disk.
class LocalFileConnConf : public ConnConf {
public:
    explicit LocalFileConnConf(QString file_path = QString(), QString sampling_method = QString(),
                               std::optional<qint64> sample_size = std::nullopt);
    QString file_path;
    QString class_name() const override { return QStringLiteral("LocalFileConnConf"); }
    QString friendly_desc() const override;  // the file's name
    QString friendly_long_desc() const override { return file_path; }
    ConnConfPtr clone() const override { return std::make_shared<LocalFileConnConf>(*this); }
    // The file name without its data extension, as a tab is named after it.
    static QString generate_tab_name_from_file_path(const QString& file_path);

protected:
    void write_dict(OrderedVariantMap& d, bool with_frame) const override;
    void read_dict(const OrderedVariantMap& d) override;
};

// A file on a cloud node's disk. Not a kind of local file: kind tests for a
// local file must never take a node path for one on this machine.
class NodeFileConnConf : public ConnConf {
public:
    explicit NodeFileConnConf(QString file_path = QString());
    QString file_path;
    QString class_name() const override { return QStringLiteral("NodeFileConnConf"); }
    QString friendly_desc() const override;  // the file's name
    QString friendly_long_desc() const override { return file_path; }
    ConnConfPtr clone() const override { return std::make_shared<NodeFileConnConf>(*this); }

protected:
    void write_dict(OrderedVariantMap& d, bool with_frame) const override;
    void read_dict(const OrderedVariantMap& d) override;
};

// A data frame already in memory, from another worksheet or the clipboard.
// Its dict form carries only the worksheet's id ("in_memory_ws_uuid"); the
// frame is found again while that worksheet is open.
class InMemoryConnConf : public ConnConf {
public:
    explicit InMemoryConnConf(DataFrameHandle df = DataFrameHandle(), QString ws_uuid = QString());
    DataFrameHandle df;
    QString class_name() const override { return QStringLiteral("InMemoryConnConf"); }
    QString friendly_desc() const override { return QStringLiteral("In Memory Data"); }
    ConnConfPtr clone() const override { return std::make_shared<InMemoryConnConf>(*this); }

    // The frame of the open worksheet with that id (its loaded frame, else
    // its current one), none when no such worksheet is open. The worksheet
    // layer hands it over when the library loads.
    using OpenFrameFn = std::optional<DataFrameHandle> (*)(const QString& ws_uuid);
    static void set_open_frame(OpenFrameFn fn);

protected:
    void write_dict(OrderedVariantMap& d, bool with_frame) const override;
    void read_dict(const OrderedVariantMap& d) override;

private:
    static OpenFrameFn open_frame_;
};

// Objects in an S3 bucket: keys ending ".csv", ".parquet" or "/" (a folder).
class S3ConnConf : public ConnConf {
public:
    // endpoint_url starts as core_conf_glbl.s3__endpoint_url().
    S3ConnConf();
    QString aws_access_key_id;      // secret: in memory only
    QString aws_secret_access_key;  // secret: in memory only
    QString s3_bucket;
    QStringList s3_keys;
    // Empty: AWS itself. A node takes https, or http to 127.0.0.1 or localhost only.
    QString endpoint_url;
    // Keep the keys on disk (the user saved an account); otherwise for this
    // session only. Keys equal to a stored account's get that account's
    // reference back, so they are never stored twice.
    bool persist_credentials = false;
    // "s3://bucket/key" of the one key; null unless there is exactly one.
    QString file_path() const;
    QString class_name() const override { return QStringLiteral("S3ConnConf"); }
    QString friendly_desc() const override;
    ConnConfPtr clone() const override { return std::make_shared<S3ConnConf>(*this); }

protected:
    void write_dict(OrderedVariantMap& d, bool with_frame) const override;
    void read_dict(const OrderedVariantMap& d) override;
};

// A database read by a query. The fields each kind declares are listed by
// fields(), base ones first; values are kept by field name. Password fields
// (UIMap.is_password) never leave memory except through the credential store.
class RelationalConnConf : public ConnConf {
public:
    QString sql_query;
    QString target_table_name;
    bool persist_credentials = false;

    // Declared fields in order: sql_query and target_table_name (not shown), then the kind's own.
    QVector<ConnConfField> fields() const;
    QString value(const QString& field_name) const { return values_.value(field_name).toString(); }
    void set_value(const QString& field_name, const QString& value);
    // (field name, error text); both empty when valid. log_error writes the error to the log.
    QPair<QString, QString> validate(bool log_error = true) const;
    QString friendly_desc() const override;

protected:
    // bypass_validation false: ValueError with validate()'s text when a value is wrong.
    RelationalConnConf(HLVConn type, bool bypass_validation, QString sql_query, const QVariantMap& values);
    virtual QVector<ConnConfField> kind_fields() const = 0;
    void write_dict(OrderedVariantMap& d, bool with_frame) const override;
    void read_dict(const OrderedVariantMap& d) override;
    void init_(bool bypass_validation, const QVariantMap& values);
    QVariantMap values_;
};

#define HLV_RELATIONAL_CONN_CONF(Name, Kind)                                                          \
    class Name : public RelationalConnConf {                                                          \
    public:                                                                                           \
        explicit Name(bool bypass_validation = true, QString sql_query = QString(),                  \
                      const QVariantMap& values = {})                                                 \
            : RelationalConnConf(HLVConn::Kind, bypass_validation, std::move(sql_query), values) {    \
            init_(bypass_validation, values);                                                         \
        }                                                                                             \
        QString class_name() const override { return QStringLiteral(#Name); }                        \
        ConnConfPtr clone() const override { return std::make_shared<Name>(*this); }                  \
                                                                                                      \
    protected:                                                                                        \
        QVector<ConnConfField> kind_fields() const override;                                          \
    };

HLV_RELATIONAL_CONN_CONF(SqLiteConnConf, SQLITE)
HLV_RELATIONAL_CONN_CONF(MYSQLConnConf, MYSQL)
HLV_RELATIONAL_CONN_CONF(PostgreSQLConnConf, POSTGRESQL)
HLV_RELATIONAL_CONN_CONF(RedshiftConnConf, REDSHIFT)
HLV_RELATIONAL_CONN_CONF(SnowflakeConnConf, SNOWFLAKE)
HLV_RELATIONAL_CONN_CONF(MSSQLConnConf, MSSQL)
HLV_RELATIONAL_CONN_CONF(OracleConnConf, ORACLE)
HLV_RELATIONAL_CONN_CONF(HiveHadoopConnConf, HIVE_HADOOP)
HLV_RELATIONAL_CONN_CONF(AthenaConnConf, ATHENA)
HLV_RELATIONAL_CONN_CONF(ElasticSearchConnConf, ELASTIC_SEARCH)
HLV_RELATIONAL_CONN_CONF(AWSElasticSearchConnConf, AWS_ELASTIC_SEARCH)
HLV_RELATIONAL_CONN_CONF(CustomDBConnConf, CUSTOM_DB)
#undef HLV_RELATIONAL_CONN_CONF

class ConnConfFactory {
public:
    // The stored CONN_CONF value of a step: a ConnConfPtr (returned as is) or
    // its dict form (QVariantMap or OrderedVariantMap). ValueError otherwise.
    // A credential reference is resolved from the credential store; an
    // in-memory reference takes the frame of the open worksheet it names.
    static ConnConfPtr create_or_get(const QVariant& value);
    // A new configuration of a kind, built empty (relational kinds with validation bypassed).
    static ConnConfPtr create(HLVConn kind);
};

class EngConf {
public:
    virtual ~EngConf() = default;
    HLVEng eng_type;
    QString eng_type_name() const { return hlv_eng_name(eng_type); }
    virtual QString class_name() const = 0;
    // {"eng_conf_type": "PandasEngConf"}
    OrderedVariantMap to_dict() const;
    // ValueError for an unknown form.
    static std::shared_ptr<EngConf> from_dict(const QVariant& dict);
    bool operator==(const EngConf& o) const { return eng_type == o.eng_type; }
    bool operator!=(const EngConf& o) const { return !(*this == o); }

protected:
    explicit EngConf(HLVEng type) : eng_type(type) {}
};
using EngConfPtr = std::shared_ptr<EngConf>;

class PandasEngConf : public EngConf {
public:
    PandasEngConf() : EngConf(HLVEng::PANDAS) {}
    QString class_name() const override { return QStringLiteral("PandasEngConf"); }
};
class DaskEngConf : public EngConf {
public:
    DaskEngConf() : EngConf(HLVEng::DASK) {}
    QString class_name() const override { return QStringLiteral("DaskEngConf"); }
};
class RapidsEngConf : public EngConf {
public:
    RapidsEngConf() : EngConf(HLVEng::RAPIDS) {}
    QString class_name() const override { return QStringLiteral("RapidsEngConf"); }
};
class RapidsMultiEngConf : public EngConf {
public:
    RapidsMultiEngConf() : EngConf(HLVEng::RAPIDS_MULTI) {}
    QString class_name() const override { return QStringLiteral("RapidsMultiEngConf"); }
};
class SparkEngConf : public EngConf {
public:
    SparkEngConf() : EngConf(HLVEng::SPARK) {}
    QString class_name() const override { return QStringLiteral("SparkEngConf"); }
};

// The engine configuration of a kind.
EngConfPtr make_eng_conf(HLVEng eng);

}  // namespace halvoracore

Q_DECLARE_METATYPE(halvoracore::ConnConfPtr)
Q_DECLARE_METATYPE(halvoracore::EngConfPtr)
Q_DECLARE_METATYPE(halvoracore::UIMap)
