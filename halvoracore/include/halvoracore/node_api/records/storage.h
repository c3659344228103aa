#pragma once
// Requests about a source itself rather than its data: the buckets an S3
// account sees, and whether a database can be reached.
#include "halvoracore/node_api/records/record.h"

namespace halvoracore {

// The conf's own bucket is ignored.
class ListBucketsRequest : public APIRequest {
public:
    HLV_API_REQUEST(ListBucketsRequest, ListBucketsResponse);
    QVariantMap conn_conf;
    QVariantMap credentials;
    bool is_read_only() const override { return true; }
    QStringList credential_refs() const override;
    QVariantMap* credentials_field() override { return &credentials; }
};

class ListBucketsResponse : public APIResponse {
public:
    HLV_API_RECORD(ListBucketsResponse);
    // In the storage's order; none on failure, empty when there are none.
    std::optional<QStringList> buckets;
};

// A fresh connection and one round trip; nothing is read or changed.
class TestRelationalConnRequest : public APIRequest {
public:
    HLV_API_REQUEST(TestRelationalConnRequest, TestRelationalConnResponse);
    QVariantMap conn_conf;
    QVariantMap credentials;
    bool is_read_only() const override { return true; }
    QStringList credential_refs() const override;
    QVariantMap* credentials_field() override { return &credentials; }
};

class TestRelationalConnResponse : public APIResponse {
public:
    HLV_API_RECORD(TestRelationalConnResponse);
};

}  // namespace halvoracore
