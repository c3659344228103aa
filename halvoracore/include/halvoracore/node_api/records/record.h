#pragma once
// What every record to and from a node shares: the base classes, the file
// status and step lists that several request groups carry, and the macros
// that declare a record's JSON pair.
#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>
#include <QVariantList>
#include <QVariantMap>
#include <memory>
#include <optional>

#include "halvoracore/sources/api_base.h"
#include "halvoracore/base/core_def.h"
#include "halvoracore/sources/local_file_meta_tree.h"

namespace halvoracore {

class APIRecord {
public:
    virtual ~APIRecord() = default;
    virtual QString type_name() const = 0;
    virtual QJsonObject to_json() const = 0;
    // For logs: the type and fields, with no secret (credentials show only
    // their ids).
    virtual QString to_text() const;
    // Parquet bytes of frames, or a file's bytes, in the order the record names them.
    QList<QByteArray> attachments;
};

class APIRequest : public APIRecord {
public:
    // The type name of the answer.
    virtual QString response_type() const = 0;
    // True for requests that change nothing on the node, so that one whose
    // answer was lost may be sent again.
    virtual bool is_read_only() const { return false; }
    // The credential-store ids that the request's configurations name
    // (conn_conf, source_conn_conf, the steps' CONN_CONF), in order, once each.
    virtual QStringList credential_refs() const { return {}; }
    // The field the secrets of those ids travel in, filled by
    // APIManager::get_response just before sending; null for a request that
    // names none.
    virtual QVariantMap* credentials_field() { return nullptr; }
};
using APIRequestPtr = std::shared_ptr<APIRequest>;

class APIResponse : public APIRecord {
public:
    OPResult op_result;
};
using APIResponsePtr = std::shared_ptr<APIResponse>;

// A file as a node lists it.
struct FileStatus {
    QString file_path;
    qint64 file_size = 0;
    double file_epoch = 0;  // modification time, seconds since 1970

    QJsonObject to_json() const;
    static FileStatus from_json(const QJsonObject& o);
    bool operator==(const FileStatus& o) const {
        return file_path == o.file_path && file_size == o.file_size && file_epoch == o.file_epoch;
    }
};

// A list of step dicts as JSON text. The mappings inside a step keep their
// order (a group-by applies and names its aggregations in it), which
// QJsonObject would sort away on every hop between studio, node and worker,
// so the list travels as one JSON string and is written and read by the
// engine's order-keeping conversion. Converting needs the Python runtime.
class StepDictList {
public:
    StepDictList() = default;
    static StepDictList from_text(QByteArray json_text);
    // Dicts whose mappings are OrderedVariantMap (or QVariantMap).
    static StepDictList from_dicts(const QVariantList& dicts);
    // Mappings as OrderedVariantMap; empty for an empty text. ValueError for
    // text that is not a JSON list.
    QVariantList to_dicts() const;
    const QByteArray& text() const { return text_; }
    bool is_empty() const { return text_.isEmpty() || text_ == "[]"; }

private:
    QByteArray text_;
};

#define HLV_API_RECORD(Name)                                        \
    static inline const QString TYPE = QStringLiteral(#Name);       \
    QString type_name() const override { return TYPE; }             \
    QJsonObject to_json() const override;                           \
    static Name from_json(const QJsonObject& o)

#define HLV_API_REQUEST(Name, Response)                                      \
    HLV_API_RECORD(Name);                                                    \
    QString response_type() const override { return QStringLiteral(#Response); }

}  // namespace halvoracore
