#pragma once
// Requests to a node and its answers. Each record has one JSON form, written
// and read by one pair, on the studio's side and on the node's; frames and
// file contents travel beside the record as binary attachments. The records
// live in records/, one header per request group.
#include "halvoracore/node_api/records/explore.h"
#include "halvoracore/node_api/records/files.h"
#include "halvoracore/node_api/records/models.h"
#include "halvoracore/node_api/records/node.h"
#include "halvoracore/node_api/records/scripts.h"
#include "halvoracore/node_api/records/s3_files.h"
#include "halvoracore/node_api/records/storage.h"
#include "halvoracore/node_api/records/worksheet.h"

namespace halvoracore {

// By type name; null for a name no record has.
APIRequestPtr request_from_json(const QString& type, const QJsonObject& payload);
APIResponsePtr response_from_json(const QString& type, const QJsonObject& payload);
// An answer of the given type with only op_result set, for failures that
// happen before any answer arrives; a plain APIResponse for unknown types.
APIResponsePtr make_failed_response(const QString& response_type, const OPResult& op_result);

// Every request and response type name.
QStringList api_request_types();
QStringList api_response_types();

}  // namespace halvoracore
