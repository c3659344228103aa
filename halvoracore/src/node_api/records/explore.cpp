// JSON forms of the explorers' records.
#include <QJsonValue>

#include "halvoracore/node_api/records/explore.h"

#include "json_fields.h"

namespace halvoracore {

using namespace record_json;

namespace {

// NOT_LOADED leaves the switch and shares the last return with a value outside the enum, so there
// is a valid name to write in either case.
const char* load_status_name(StorageMetaChildrenLoadStatus s) {
    switch (s) {
        case StorageMetaChildrenLoadStatus::LOADED: return "LOADED";
        case StorageMetaChildrenLoadStatus::LOADING: return "LOADING";
        case StorageMetaChildrenLoadStatus::NOT_LOADED: break;
    }
    return "NOT_LOADED";
}
// Reads back the names load_status_name writes, so a spelling must change in both. An absent,
// unknown or differently cased name counts as NOT_LOADED.
StorageMetaChildrenLoadStatus load_status_of(const QString& s) {
    if (s == QLatin1String("LOADED")) return StorageMetaChildrenLoadStatus::LOADED;
    if (s == QLatin1String("LOADING")) return StorageMetaChildrenLoadStatus::LOADING;
    return StorageMetaChildrenLoadStatus::NOT_LOADED;
}

}  // namespace

// An unknown total_rows is written as null, which keeps it apart from a known count of 0.
QJsonObject SelectionStats::to_json() const {
    return {{"sample_size_in_bytes", double(sample_size_in_bytes)},
            {"size_per_row", size_per_row},
            {"total_size_in_bytes", double(total_size_in_bytes)},
            {"total_rows", total_rows ? QJsonValue(double(*total_rows)) : QJsonValue(QJsonValue::Null)}};
}
SelectionStats SelectionStats::from_json(const QJsonObject& o) {
    SelectionStats s;
    s.sample_size_in_bytes = int_of(o, "sample_size_in_bytes");
    s.size_per_row = o.value(QLatin1String("size_per_row")).toDouble(0);
    s.total_size_in_bytes = int_of(o, "total_size_in_bytes");
    const QJsonValue t = o.value(QLatin1String("total_rows"));
    // Null, an absent key or a text leaves total_rows unset. A fraction is cut off by the cast, so
    // 12.7 reads as 12.
    if (t.isDouble()) s.total_rows = static_cast<qint64>(t.toDouble());
    return s;
}

// Credentials go out in full here, because this is the form from_json reads back;
// APIRecord::to_text is what reduces them to ids for printing.
QJsonObject PreviewRequest::to_json() const {
    return {{"conn_conf", QJsonObject::fromVariantMap(conn_conf)}, {"credentials", creds(credentials)}};
}
PreviewRequest PreviewRequest::from_json(const QJsonObject& o) {
    PreviewRequest r;
    r.conn_conf = map_of(o, "conn_conf");
    r.credentials = map_of(o, "credentials");
    return r;
}
// Names the stored credential the connection refers to: a credential_ref of c1 in conn_conf gives
// the list c1, and a missing or empty one gives an empty list.
QStringList PreviewRequest::credential_refs() const {
    QStringList refs;
    add_ref(refs, conn_conf);
    return refs;
}
QJsonObject PreviewResponse::to_json() const {
    return with_result(*this, {{"csv_str", opt_text(csv_str)},
                               {"selection_stats", selection_stats ? QJsonValue(selection_stats->to_json())
                                                                   : QJsonValue(QJsonValue::Null)}});
}
// selection_stats stays unset unless an object is present, so statistics that were never made do
// not turn into a record full of zeros.
PreviewResponse PreviewResponse::from_json(const QJsonObject& o) {
    PreviewResponse r;
    r.op_result = result_of(o);
    r.csv_str = text_of(o, "csv_str");
    const QJsonValue s = o.value(QLatin1String("selection_stats"));
    if (s.isObject()) r.selection_stats = SelectionStats::from_json(s.toObject());
    return r;
}

// Writes the whole tree below m by calling itself for each child, so the depth of the JSON follows
// the depth of the folders. Times are converted to UTC: 12:00 at two hours ahead of UTC is written
// as 10:00:00.000Z. An empty children array looks the same for an empty folder and for one not
// read yet; children_loaded tells them apart.
QJsonObject object_storage_meta_to_json(const ObjectStorageMeta& m) {
    QJsonArray children;
    // Null children are left out, so the array can be shorter than the list it came from.
    for (const auto& c : m.children)
        if (c) children.append(object_storage_meta_to_json(*c));
    return {{"name", opt_text(m.name)},
            {"key", opt_text(m.key)},
            {"prefix", opt_text(m.prefix)},
            {"size", double(m.size)},
            {"is_folder", m.is_folder},
            {"last_modified", m.last_modified.isValid()
                                  ? QJsonValue(m.last_modified.toUTC().toString(Qt::ISODateWithMs))
                                  : QJsonValue(QJsonValue::Null)},
            {"children", children},
            {"children_loaded", QLatin1String(load_status_name(m.children_loaded))}};
}

// Rebuilds the tree with a new shared object for each node. Absent fields do not fail; an entry
// that is not an object becomes a node with fallback values, not a gap.
ObjectStorageMetaPtr object_storage_meta_from_json(const QJsonObject& o) {
    auto m = std::make_shared<ObjectStorageMeta>();
    m->name = text_of(o, "name");
    m->key = text_of(o, "key");
    m->prefix = text_of(o, "prefix");
    m->size = int_of(o, "size");
    m->is_folder = o.value(QLatin1String("is_folder")).toBool(false);
    const QString lm = text_of(o, "last_modified");
    // A text that is not an ISO time gives an invalid QDateTime, which object_storage_meta_to_json
    // writes as null again.
    if (!lm.isEmpty()) m->last_modified = QDateTime::fromString(lm, Qt::ISODateWithMs);
    for (const QJsonValue& v : o.value(QLatin1String("children")).toArray())
        m->children << object_storage_meta_from_json(v.toObject());
    m->children_loaded = load_status_of(text_of(o, "children_loaded"));
    return m;
}

QJsonObject GetObjectStorageMetaRequest::to_json() const {
    return {{"conn_conf", QJsonObject::fromVariantMap(conn_conf)},
            {"prefix", opt_text(prefix)},
            {"max_size", max_size},
            {"starting_token", opt_text(starting_token)},
            {"element_uuid", opt_text(element_uuid)},
            {"credentials", creds(credentials)}};
}
GetObjectStorageMetaRequest GetObjectStorageMetaRequest::from_json(const QJsonObject& o) {
    GetObjectStorageMetaRequest r;
    r.conn_conf = o.value(QLatin1String("conn_conf")).toObject().toVariantMap();
    r.prefix = text_of(o, "prefix");
    // The record's own default is passed as the fallback, so it survives when the key is absent,
    // is not a number or is not a whole number: 10.5 is ignored, not rounded.
    r.max_size = o.value(QLatin1String("max_size")).toInt(r.max_size);
    r.starting_token = text_of(o, "starting_token");
    r.element_uuid = text_of(o, "element_uuid");
    r.credentials = map_of(o, "credentials");
    return r;
}
QStringList GetObjectStorageMetaRequest::credential_refs() const {
    QStringList refs;
    add_ref(refs, conn_conf);
    return refs;
}
// Each entry of meta_list is the root of its own tree, and null entries are skipped.
QJsonObject GetObjectStorageMetaResponse::to_json() const {
    QJsonArray a;
    for (const auto& m : meta_list)
        if (m) a.append(object_storage_meta_to_json(*m));
    return with_result(*this, {{"meta_list", a},
                               {"next_token", opt_text(next_token)},
                               {"element_uuid", opt_text(element_uuid)}});
}
// Absent or wrongly typed meta_list reads as an empty list, so op_result has to be looked at to
// tell a failure from an empty listing.
GetObjectStorageMetaResponse GetObjectStorageMetaResponse::from_json(const QJsonObject& o) {
    GetObjectStorageMetaResponse r;
    r.op_result = result_of(o);
    for (const QJsonValue& v : o.value(QLatin1String("meta_list")).toArray())
        r.meta_list << object_storage_meta_from_json(v.toObject());
    r.next_token = text_of(o, "next_token");
    r.element_uuid = text_of(o, "element_uuid");
    return r;
}

QJsonObject CreateFolderRequest::to_json() const {
    return {{"full_path", opt_text(full_path)},
            {"conn_conf", opt_map(conn_conf)},
            {"credentials", creds(credentials)}};
}
CreateFolderRequest CreateFolderRequest::from_json(const QJsonObject& o) {
    CreateFolderRequest r;
    r.full_path = text_of(o, "full_path");
    const QJsonValue c = o.value(QLatin1String("conn_conf"));
    // conn_conf is optional here, unlike in the other requests of this file. Null or an absent key
    // leaves it unset, while an empty object gives a map that is present but empty.
    if (c.isObject()) r.conn_conf = c.toObject().toVariantMap();
    r.credentials = map_of(o, "credentials");
    return r;
}
// Uses the add_ref overload for optional maps, which adds nothing when conn_conf is unset.
QStringList CreateFolderRequest::credential_refs() const {
    QStringList refs;
    add_ref(refs, conn_conf);
    return refs;
}
// No fields of its own: success or failure is all that is told, through op_result.
QJsonObject CreateFolderResponse::to_json() const { return with_result(*this, {}); }
CreateFolderResponse CreateFolderResponse::from_json(const QJsonObject& o) {
    CreateFolderResponse r;
    r.op_result = result_of(o);
    return r;
}

}  // namespace halvoracore
