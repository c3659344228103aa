// JSON forms of the source records.
#include "halvoracore/node_api/records/storage.h"

#include "json_fields.h"

namespace halvoracore {

using namespace record_json;

// The connection settings and the credentials travel as two separate objects, and from_json()
// reads each back into its own map.
QJsonObject ListBucketsRequest::to_json() const {
    return {{"conn_conf", QJsonObject::fromVariantMap(conn_conf)}, {"credentials", creds(credentials)}};
}
ListBucketsRequest ListBucketsRequest::from_json(const QJsonObject& o) {
    ListBucketsRequest r;
    r.conn_conf = map_of(o, "conn_conf");
    r.credentials = map_of(o, "credentials");
    return r;
}
// Looks for references in conn_conf only; whatever is already in credentials is not listed.
QStringList ListBucketsRequest::credential_refs() const {
    QStringList refs;
    add_ref(refs, conn_conf);
    return refs;
}
QJsonObject ListBucketsResponse::to_json() const {
    // No list and an empty list are different answers: the first is written as null, the second as
    // [].
    return with_result(*this, {{"buckets", buckets ? QJsonValue(texts(*buckets)) : QJsonValue(QJsonValue::Null)}});
}
ListBucketsResponse ListBucketsResponse::from_json(const QJsonObject& o) {
    ListBucketsResponse r;
    r.op_result = result_of(o);
    // Assigning only for an array keeps that difference: [] gives a list with no buckets, while
    // null or a missing key leaves buckets unset. Without the check, both would come back as a
    // present, empty list.
    if (o.value(QLatin1String("buckets")).isArray()) r.buckets = texts_of(o, "buckets");
    return r;
}

QJsonObject TestRelationalConnRequest::to_json() const {
    return {{"conn_conf", QJsonObject::fromVariantMap(conn_conf)}, {"credentials", creds(credentials)}};
}
TestRelationalConnRequest TestRelationalConnRequest::from_json(const QJsonObject& o) {
    TestRelationalConnRequest r;
    r.conn_conf = map_of(o, "conn_conf");
    r.credentials = map_of(o, "credentials");
    return r;
}
// Same rule as for ListBucketsRequest, so a connection test and a bucket listing with equal
// conn_conf yield equal references.
QStringList TestRelationalConnRequest::credential_refs() const {
    QStringList refs;
    add_ref(refs, conn_conf);
    return refs;
}
// The outcome of the test is carried by op_result alone.
QJsonObject TestRelationalConnResponse::to_json() const { return with_result(*this, {}); }
TestRelationalConnResponse TestRelationalConnResponse::from_json(const QJsonObject& o) {
    TestRelationalConnResponse r;
    r.op_result = result_of(o);
    return r;
}

}  // namespace halvoracore
