#pragma once
// Makes the local servers of scripts/local-sources.sh known to the studio:
// the S3 endpoint, the cloud account "local-s3" and the PostgreSQL and MySQL
// connections, their secrets in the credential store.
#include <QString>

namespace halvoracore {

// Reads DIR/sources.json and stores what it names in core_conf_glbl,
// replacing what an earlier call stored. Gives the hosts and ports, one
// line each. ValueError for a file that names no running servers.
QString register_local_sources(const QString& sources_json_path);

}  // namespace halvoracore
