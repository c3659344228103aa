/*
 * Makes the node's folder of Python UDF files match the local one, in that direction alone. A plan
 * compares the local files with the node's listing by name, size and modification time; upload()
 * then sends what is absent or different and removes listed files with no local namesake. A file
 * travels as start, chunks and commit, tied together by the upload id from the start answer. The
 * plan is made afresh on each call, so has_a_file_to_upload() and a later upload() can see
 * different states.
 */
#include "halvoracore/cloud/cloud_node_upload.h"

#include <sys/stat.h>

#include <QDir>
#include <QFile>
#include <QHash>
#include <cmath>

#include "halvoracore/cloud/cloud_manager.h"
#include "halvoracore/cloud/api_manager.h"
#include "halvoracore/node_api/records/files.h"

namespace halvoracore {

namespace {

// A modification time that came back through the node's file system, which
// may round below a microsecond.
bool same_time(double a, double b) { return std::fabs(a - b) < 1e-3; }

template <class R>
std::shared_ptr<R> ask(APIManager* api, const CloudNodePtr& node, const APIRequest& req) {
    // Null comes back for an answer of another type as well as for none, so callers test the
    // pointer before reading op_result.
    return std::dynamic_pointer_cast<R>(api->cloud_manager->node_request(node, req));
}

OPResult failed(const APIResponsePtr& resp, const QString& what) {
    if (resp && resp->op_result.error) return resp->op_result;
    return OPResult::make_error(what, QStringLiteral("The node gave no answer"));
}

}  // namespace

UserConfCloudNodeUpload::UserConfCloudNodeUpload(APIManager* api_manager, CloudNodePtr node)
    : api_manager(api_manager), node(std::move(node)) {}

QString UserConfCloudNodeUpload::local_udf_dir() {
    return QDir::homePath() + QLatin1Char('/') + CoreDef::CONFIG_DIR + QStringLiteral("/udf");
}

QString UserConfCloudNodeUpload::node_udf_dir() {
    return CoreDef::NODE_HOME_PATH + QLatin1Char('/') + CoreDef::CONFIG_DIR + QStringLiteral("/udf");
}

QList<UserConfCloudNodeUpload::LocalFile> UserConfCloudNodeUpload::local_files_() {
    QList<LocalFile> out;
    const QDir dir(local_udf_dir());
    for (const QString& name : dir.entryList({QStringLiteral("*.py")}, QDir::Files, QDir::Name)) {
        LocalFile f;
        f.name = name;
        f.path = dir.filePath(name);
        struct stat st {};
        if (::stat(QFile::encodeName(f.path).constData(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        f.size = qint64(st.st_size);
        // At present-day epochs a double still resolves well below a microsecond, far finer than
        // the tolerance of same_time().
        f.epoch = double(st.st_mtim.tv_sec) + double(st.st_mtim.tv_nsec) / 1e9;
        out << f;
    }
    return out;
}

UserConfCloudNodeUpload::Plan UserConfCloudNodeUpload::plan_() {
    NodeFileStatusRequest req;
    req.node_path_list = QStringList{node_udf_dir()};
    const auto resp = ask<NodeFileStatusResponse>(api_manager, node, req);
    // Throwing here keeps a failed listing from passing as an empty folder, which would put every
    // local file in the send list.
    if (!resp || !resp->op_result.success) {
        const OPResult r = failed(resp, QStringLiteral("Could not list the node's UDF folder"));
        throw CloudError(r.msg + (r.details.isEmpty() ? QString() : QStringLiteral(": ") + r.details));
    }
    QHash<QString, FileStatus> there;
    // Keyed by the last part of the path, so "/x/udf/a.py" is found as "a.py", the form that
    // LocalFile::name has.
    for (const FileStatus& s : resp->file_status_list) there.insert(s.file_path.section(QLatin1Char('/'), -1), s);
    Plan plan;
    for (const LocalFile& f : local_files_()) {
        const auto it = there.constFind(f.name);
        // With equal sizes, times of 1000.0 and 1000.0004 count as the same file, while 1000.0 and
        // 1000.002 cause a new send.
        if (it == there.constEnd() || it->file_size != f.size || !same_time(it->file_epoch, f.epoch)) plan.send << f;
        // What is still in the hash after the loop exists on the node alone and becomes the
        // removal list.
        there.remove(f.name);
    }
    for (const FileStatus& s : there) plan.remove << s.file_path;
    // QHash has no fixed order; sorting makes the removals run in the same order each time.
    plan.remove.sort();
    return plan;
}

// True for removals alone too. A failed listing leaves here as a CloudError, whereas upload()
// turns it into an error result.
bool UserConfCloudNodeUpload::has_a_file_to_upload() {
    const Plan plan = plan_();
    return !plan.send.isEmpty() || !plan.remove.isEmpty();
}

OPResult UserConfCloudNodeUpload::send_(const LocalFile& f) {
    QFile file(f.path);
    if (!file.open(QIODevice::ReadOnly))
        return OPResult::make_error(QStringLiteral("Could not read ") + f.path, file.errorString());
    UploadStartRequest start;
    start.node_path = node_udf_dir() + QLatin1Char('/') + f.name;
    // Size and time are those taken at planning. The loop below stops at this size even if the
    // file has grown since, and a file that has shrunk ends in an empty read and an abort.
    start.file_size = f.size;
    start.file_epoch = f.epoch;
    const auto started = ask<UploadStartResponse>(api_manager, node, start);
    if (!started || !started->op_result.success) return failed(started, QStringLiteral("Could not send ") + f.name);
    // The answer to the abort is ignored, so the caller gets the first failure and not one from
    // the clean-up.
    auto abort = [&](const OPResult& why) {
        UploadAbortRequest a;
        a.upload_id = started->upload_id;
        api_manager->cloud_manager->node_request(node, a);
        return why;
    };
    // With a limit of 4 bytes, a file of 10 goes out at offsets 0, 4 and 8 in pieces of 4, 4 and
    // 2. An empty file skips the loop and goes straight from start to commit.
    for (qint64 offset = 0; offset < f.size;) {
        const QByteArray piece = file.read(std::min(kMaxFilePieceBytes, f.size - offset));
        if (piece.isEmpty())
            return abort(OPResult::make_error(QStringLiteral("Could not read ") + f.path, file.errorString()));
        UploadChunkRequest chunk;
        chunk.upload_id = started->upload_id;
        chunk.offset = offset;
        chunk.attachments << piece;
        const auto sent = ask<UploadChunkResponse>(api_manager, node, chunk);
        if (!sent || !sent->op_result.success) return abort(failed(sent, QStringLiteral("Could not send ") + f.name));
        offset += piece.size();
    }
    UploadCommitRequest commit;
    commit.upload_id = started->upload_id;
    const auto done = ask<UploadCommitResponse>(api_manager, node, commit);
    if (!done || !done->op_result.success) return abort(failed(done, QStringLiteral("Could not send ") + f.name));
    return OPResult::make_success();
}

OPResult UserConfCloudNodeUpload::upload() {
    Plan plan;
    try {
        plan = plan_();
    } catch (const CloudError& e) {
        return OPResult::make_error(e.message());
    }
    // Removals wait until every send has succeeded. The first failure ends the call without
    // undoing earlier files; the next call plans again from what the node then lists.
    for (const LocalFile& f : plan.send) {
        const OPResult r = send_(f);
        if (!r.success) return r;
    }
    for (const QString& path : plan.remove) {
        DeleteFileRequest del;
        del.node_path = path;
        const auto resp = ask<DeleteFileResponse>(api_manager, node, del);
        if (!resp || !resp->op_result.success) return failed(resp, QStringLiteral("Could not remove ") + path);
    }
    return OPResult::make_success(
        QStringLiteral("%1 UDF file(s) sent, %2 removed").arg(plan.send.size()).arg(plan.remove.size()));
}

}  // namespace halvoracore
