#pragma once
// The node's known services ("jupyter_lab", "mlflow", "airflow"): starting
// one and asking whether it runs. A service is reached only through the
// node's /tunnel/<svc> endpoint, never on a port of its own.
#include <QPair>

#include "halvoracore/node_api/records/record.h"

namespace halvoracore {

// start_args are (option, value) pairs, never one command text; a value is
// never given to a shell. A secret a service needs travels only in
// credentials, filled from the credential store at sending.
class StartKnownServiceRequest : public APIRequest {
public:
    HLV_API_REQUEST(StartKnownServiceRequest, StartKnownServiceResponse);
    QString svc_name;
    bool singleton_service_per_node = true;
    QList<QPair<QString, QString>> start_args;
    QString credential_ref;  // the store id of the secrets, empty for none
    QVariantMap credentials;
    QStringList credential_refs() const override;
    QVariantMap* credentials_field() override { return &credentials; }
};

// login_token opens the service's own login (Jupyter's token, the model
// index's cookie); it is left out of every text form. A failed start says
// why in op_result.error_code: SERVICE_NOT_INSTALLED or SERVICE_START_FAILED.
class StartKnownServiceResponse : public APIResponse {
public:
    HLV_API_RECORD(StartKnownServiceResponse);
    QString svc_name;
    QString login_token;
    QString to_text() const override;
};

class KnownServiceStatusRequest : public APIRequest {
public:
    HLV_API_REQUEST(KnownServiceStatusRequest, KnownServiceStatusResponse);
    QString svc_name;
    bool is_read_only() const override { return true; }
};

class KnownServiceStatusResponse : public APIResponse {
public:
    HLV_API_RECORD(KnownServiceStatusResponse);
    bool running = false;
};

}  // namespace halvoracore
