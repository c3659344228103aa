// JSON forms of the service records.
#include "halvoracore/node_api/records/services.h"

#include "json_fields.h"

namespace halvoracore {

using namespace record_json;

// An empty reference gives an empty list, not a list with one empty string, so callers can go
// through the result without checking for blanks.
QStringList StartKnownServiceRequest::credential_refs() const {
    if (credential_ref.isEmpty()) return {};
    return {credential_ref};
}

QJsonObject StartKnownServiceRequest::to_json() const {
    QJsonArray args;
    // Each argument becomes a two-item array, such as ["--port", "8080"]. A list of pairs keeps
    // the order and allows the same name twice, which a JSON object keyed by name would not.
    for (const auto& a : start_args) args.append(QJsonArray{a.first, a.second});
    return {{"svc_name", opt_text(svc_name)},
            {"singleton_service_per_node", singleton_service_per_node},
            {"start_args", args},
            {"credential_ref", opt_text(credential_ref)},
            {"credentials", QJsonObject::fromVariantMap(credentials)}};
}
StartKnownServiceRequest StartKnownServiceRequest::from_json(const QJsonObject& o) {
    StartKnownServiceRequest r;
    r.svc_name = text_of(o, "svc_name");
    // Defaults to true when the key is missing or not a boolean, so a second instance per node has
    // to be asked for with an explicit false.
    r.singleton_service_per_node = o.value(QLatin1String("singleton_service_per_node")).toBool(true);
    for (const QJsonValue& v : o.value(QLatin1String("start_args")).toArray()) {
        const QJsonArray pair = v.toArray();
        // at() past the end gives an undefined value and toString() makes that an empty string. An
        // entry ["x"] is therefore read as the pair "x" and "", and is not dropped.
        r.start_args.append({pair.at(0).toString(), pair.at(1).toString()});
    }
    r.credential_ref = text_of(o, "credential_ref");
    r.credentials = map_of(o, "credentials");
    return r;
}

QJsonObject StartKnownServiceResponse::to_json() const {
    return with_result(*this, {{"svc_name", opt_text(svc_name)},
                               {"login_token", opt_text(login_token)}});
}
StartKnownServiceResponse StartKnownServiceResponse::from_json(const QJsonObject& o) {
    StartKnownServiceResponse r;
    r.op_result = result_of(o);
    r.svc_name = text_of(o, "svc_name");
    r.login_token = text_of(o, "login_token");
    return r;
}
// Text form with the login token masked. It starts from to_json(), which holds the real token, so
// any other field added there also appears in this text as it is.
QString StartKnownServiceResponse::to_text() const {
    QJsonObject o = to_json();
    // insert() on an existing key replaces its value, so the real token is gone from this copy of
    // the object. An empty token is left alone, which still shows that none was given.
    if (!login_token.isEmpty()) o.insert(QStringLiteral("login_token"), QStringLiteral("****"));
    return type_name() + QStringLiteral(" ") + QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Compact));
}

QJsonObject KnownServiceStatusRequest::to_json() const { return {{"svc_name", opt_text(svc_name)}}; }
KnownServiceStatusRequest KnownServiceStatusRequest::from_json(const QJsonObject& o) {
    KnownServiceStatusRequest r;
    r.svc_name = text_of(o, "svc_name");
    return r;
}

// running is separate from op_result: the query itself can succeed and still report a service that
// is not running.
QJsonObject KnownServiceStatusResponse::to_json() const { return with_result(*this, {{"running", running}}); }
KnownServiceStatusResponse KnownServiceStatusResponse::from_json(const QJsonObject& o) {
    KnownServiceStatusResponse r;
    r.op_result = result_of(o);
    r.running = flag_of(o, "running");
    return r;
}

}  // namespace halvoracore
