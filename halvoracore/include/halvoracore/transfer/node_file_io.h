#pragma once
// One file moved between this machine and nodes, in packages, through the
// node's own file records. Each target is written under a temporary name
// (a node's staging folder; a temporary beside a local target) and renamed
// only when whole. Shared by FileTransferManager and APIManager::download_files.
#include <QString>
#include <functional>

#include "halvoracore/base/err.h"
#include "halvoracore/node_api/records/record.h"
#include "halvoracore/node_api/webs_client.h"

namespace halvoracore {

class APIManager;

// A transfer asked to stop, seen between two packages.
HLV_EXCEPTION(TransferStopped)

namespace file_io {

// True when the transfer is to stop now.
using StopFn = std::function<bool()>;
// The bytes of one package that reached the target.
using PieceFn = std::function<void(qint64 bytes)>;

struct Pace {
    int timeout_ms = 5000;                 // each request to a node
    qint64 chunk_bytes = qint64(4) << 20;  // upload chunks
    qint64 read_bytes = qint64(8) << 20;   // ranged reads
    qint64 copy_bytes = qint64(64) << 20;  // copies within one disk
    int in_flight = 4;                     // chunks sent before the first answer is awaited
    // The time limit and read size from the core settings.
    static Pace from_settings();
};

// Each moves source (as listed: path, size, time) to the target path and
// keeps its modification time. `piece` hears of each package once it is on
// the target, the last one only after the target is in place under its
// name (an empty file: one report of 0 then). Raises RuntimeError saying why,
// TransferStopped when stop() turned true between packages; either way
// nothing is left under the target's name and the temporary goes.
void upload_local_file(const WebSocketClientPtr& node, const FileStatus& source, const QString& node_target,
                       const Pace& pace, const PieceFn& piece, const StopFn& stop);
void download_node_file(const WebSocketClientPtr& node, const FileStatus& source, const QString& local_target,
                        const Pace& pace, const PieceFn& piece, const StopFn& stop);
void copy_within_node(const WebSocketClientPtr& node, const FileStatus& source, const QString& node_target,
                      const Pace& pace, const PieceFn& piece, const StopFn& stop);
void copy_node_to_node(const WebSocketClientPtr& from, const FileStatus& source, const WebSocketClientPtr& to,
                       const QString& node_target, const Pace& pace, const PieceFn& piece, const StopFn& stop);
void copy_local_file(const FileStatus& source, const QString& local_target, const Pace& pace, const PieceFn& piece,
                     const StopFn& stop);

// An S3 side: a worker on that side's node, and the configuration (bucket,
// endpoint, keys by reference) it reads or writes with. Paths are keys.
struct S3Side {
    APIManager* api = nullptr;
    WebSocketClientPtr worker;
    QVariantMap conn_conf;
};
// Bytes travel in ranged reads of the object and parts of a multipart
// upload, so an S3 target appears only when whole (S3 keeps no
// modification time of ours: the object's is the upload's).
void download_s3_file(const S3Side& from, const FileStatus& source, const QString& local_target, const Pace& pace,
                      const PieceFn& piece, const StopFn& stop);
void upload_to_s3(const FileStatus& source, const S3Side& to, const QString& key, const Pace& pace,
                  const PieceFn& piece, const StopFn& stop);
void copy_s3_to_node(const S3Side& from, const FileStatus& source, const WebSocketClientPtr& to,
                     const QString& node_target, const Pace& pace, const PieceFn& piece, const StopFn& stop);
void copy_node_to_s3(const WebSocketClientPtr& from, const FileStatus& source, const S3Side& to, const QString& key,
                     const Pace& pace, const PieceFn& piece, const StopFn& stop);
void copy_s3_to_s3(const S3Side& from, const FileStatus& source, const S3Side& to, const QString& key,
                   const Pace& pace, const PieceFn& piece, const StopFn& stop);

}  // namespace file_io
}  // namespace halvoracore
