/*
 * Serves file requests by turning node paths into local paths under the home folder and answering
 * each with a typed response. An upload is a short state machine kept in uploads_: start_ opens a
 * staged file of the announced size, chunk_ and copy_ fill disjoint ranges of it in whatever order
 * they come, and commit_ renames it into the home once the ranges add up to the whole. The record
 * belongs to the connection that started it and goes on commit, abort or drop_owner. A cached
 * total of the home's size, corrected by commits and deletes, feeds the budget checks and the
 * free-room answer.
 */
#include "file_store.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QRegularExpression>
#include <QUuid>
#include <algorithm>
#include <cmath>
#include <cstring>

#include "halvoracore/base/core_def.h"
#include "halvoracore/base/util.h"

using namespace halvoracore;

namespace halvora_node {

namespace {

// The home as node paths spell it; home_ is the local folder that stands behind it. to_local_ and
// to_node_ translate between the two.
const QString& kNodeHome = CoreDef::NODE_HOME_PATH;
// The home is walked for its size at most this often; commits and deletes
// keep the figure current in between.
constexpr qint64 kUsageMaxAgeMs = 3000;

// Builds a failed answer of the response type that belongs to the request, so each handler can
// return in one line; R needs an op_result field.
template <class R>
std::shared_ptr<R> failed(const QString& msg, const QString& details = QString()) {
    auto r = std::make_shared<R>();
    r->op_result = OPResult::make_error(msg, details);
    return r;
}

template <class R>
std::shared_ptr<R> done(const QString& msg = QString()) {
    auto r = std::make_shared<R>();
    r->op_result = OPResult::make_success(msg);
    return r;
}

// Reads errno at the moment of the call, so it must run before another system call, such as a
// close, can change the value.
QString os_error() { return QString::fromLocal8Bit(std::strerror(errno)); }

// The system calls take bytes in the file system's encoding. The array is a temporary at the call
// sites, so its constData() is good just until the end of that expression.
QByteArray local8(const QString& p) { return QFile::encodeName(p); }

QString size_text(qint64 n) { return SizeText::describe(n); }

// The path is the caller's, since stat data holds no name. The time joins seconds and nanoseconds:
// 12 s and 250000000 ns give 12.25, which commit_ splits again the other way round.
FileStatus status_of(const QString& node_path, const struct stat& st) {
    FileStatus f;
    f.file_path = node_path;
    f.file_size = st.st_size;
    f.file_epoch = double(st.st_mtim.tv_sec) + double(st.st_mtim.tv_nsec) / 1e9;
    return f;
}

// pwrite may take fewer bytes than asked, so the loop moves data and offset on by what was
// written. It leaves the descriptor's own file position alone, and errno still holds the cause
// when it returns false.
bool write_all(int fd, const char* data, qint64 length, qint64 offset) {
    while (length > 0) {
        const ssize_t n = ::pwrite(fd, data, size_t(length), off_t(offset));
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        length -= n;
        offset += n;
    }
    return true;
}

// In the kernel where it can; a plain read and write where it cannot.
bool copy_range(int in, qint64 in_off, int out, qint64 out_off, qint64 length) {
    while (length > 0) {
        // Copies of the offsets go to the kernel, which advances them itself; the real ones move
        // on below by the count returned, so a partial copy resumes at the right byte.
        loff_t a = in_off, b = out_off;
        const ssize_t n = ::copy_file_range(in, &a, out, &b, size_t(length), 0);
        if (n > 0) {
            in_off += n;
            out_off += n;
            length -= n;
            continue;
        }
        if (n == 0) return false;  // the source ended early
        if (errno == EINTR) continue;
        // These errors mean the kernel cannot copy between this pair of files, so the slower way
        // is tried. Others, such as a full disk, are real failures.
        if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP) return false;
        // The fallback goes on from wherever the kernel copy stopped and finishes the whole rest,
        // at most 1 MiB at a time: 2.5 MiB left takes passes of 1, 1 and 0.5 MiB. length is then
        // 0, which ends the outer loop too.
        QByteArray buf(int(std::min<qint64>(length, 1 << 20)), Qt::Uninitialized);
        while (length > 0) {
            const ssize_t r = ::pread(in, buf.data(), size_t(std::min<qint64>(length, buf.size())), off_t(in_off));
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) return false;
            if (!write_all(out, buf.constData(), r, out_off)) return false;
            in_off += r;
            out_off += r;
            length -= r;
        }
    }
    return true;
}

}  // namespace

// cleanPath drops trailing slashes, which the joins with "/" and the length comparison in start_
// count on. Uploads are known in memory alone, so staged files found here have no record that
// could finish them.
FileStore::FileStore(QString home_dir, QString staging_dir, std::optional<qint64> budget_bytes)
    : home_(QDir::cleanPath(std::move(home_dir))), staging_(QDir::cleanPath(std::move(staging_dir))),
      budget_(budget_bytes) {
    QDir().mkpath(home_);
    // What a node that ended mid-upload left behind is never completed.
    QDir(staging_).removeRecursively();
    QDir().mkpath(staging_);
    ::chmod(local8(staging_).constData(), 0700);
}

FileStore::~FileStore() {
    // The keys are copied first because remove_upload_ takes entries out of the hash while the
    // loop runs.
    const QStringList ids = uploads_.keys();
    for (const QString& id : ids) remove_upload_(id);
}

bool FileStore::handles(const QString& t) {
    // Must name the same types as the chain in handle: one missing here is reported as not
    // handled, and one missing there ends in the "Not a file record" answer.
    static const QStringList types = {NodeFileStatusRequest::TYPE, UploadStartRequest::TYPE, UploadChunkRequest::TYPE,
                                      UploadCommitRequest::TYPE,   UploadAbortRequest::TYPE, FileRangeRequest::TYPE,
                                      CopyRangeRequest::TYPE,      DeleteFileRequest::TYPE,  FreeRoomRequest::TYPE};
    return types.contains(t);
}

// The casts are unchecked and rest on type_name() alone, so each TYPE must be paired with its own
// request class. The owner is passed to the upload calls; listing, reading, deleting and free room
// do not depend on the connection.
APIResponsePtr FileStore::handle(const void* owner, const APIRequest& req) {
    const QString t = req.type_name();
    if (t == NodeFileStatusRequest::TYPE) return status_(static_cast<const NodeFileStatusRequest&>(req));
    if (t == UploadStartRequest::TYPE) return start_(owner, static_cast<const UploadStartRequest&>(req));
    if (t == UploadChunkRequest::TYPE) return chunk_(owner, static_cast<const UploadChunkRequest&>(req));
    if (t == UploadCommitRequest::TYPE) return commit_(owner, static_cast<const UploadCommitRequest&>(req));
    if (t == UploadAbortRequest::TYPE) return abort_(owner, static_cast<const UploadAbortRequest&>(req));
    if (t == FileRangeRequest::TYPE) return range_(static_cast<const FileRangeRequest&>(req));
    if (t == CopyRangeRequest::TYPE) return copy_(owner, static_cast<const CopyRangeRequest&>(req));
    if (t == DeleteFileRequest::TYPE) return delete_(static_cast<const DeleteFileRequest&>(req));
    if (t == FreeRoomRequest::TYPE) return free_room_();
    return make_failed_response(req.response_type(), OPResult::make_error(QStringLiteral("Not a file record: %1").arg(t)));
}

void FileStore::drop_owner(const void* owner) {
    // Ids are gathered first and removed afterwards, since removing while iterating would
    // invalidate the iterator.
    QStringList gone;
    for (auto it = uploads_.cbegin(); it != uploads_.cend(); ++it)
        if (it.value()->owner == owner) gone << it.key();
    for (const QString& id : gone) remove_upload_(id);
}

// ---- paths ----

QString FileStore::to_local_(const QString& node_path, QString* why) const {
    // Node paths are "/"-separated: a backslash is a character of a name,
    // which the node's file system holds as it is.
    const QString& p = node_path;
    // Refusal is a null string with the reason in *why; callers test isNull() before they touch
    // the file system.
    auto refuse = [&](const QString& reason) {
        *why = reason;
        return QString();
    };
    if (p.trimmed().isEmpty()) return refuse(QStringLiteral("No node path given"));
    if (const QString no = FilePathUtil::unfit_node_path(p); !no.isEmpty()) return refuse(no);
    const QString outside = QStringLiteral("'%1' is outside the node's home folder %2").arg(node_path, kNodeHome);
    // Three forms lead to the same place: the home's full path, "~/a" and plain "a". The slash is
    // part of the prefix test, so a sibling folder whose name merely begins with the home's name
    // does not match and is refused as an absolute path.
    QString rel;
    if (p == kNodeHome || p.startsWith(kNodeHome + QLatin1Char('/')))
        rel = p.mid(kNodeHome.size());
    else if (p == QLatin1String("~") || p.startsWith(QLatin1String("~/")))
        rel = p.mid(1);
    else if (p.startsWith(QLatin1Char('/')))
        return refuse(outside);
    else
        rel = p;
    const QStringList parts = rel.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    // Checked before cleanPath, which would fold "a/../b" into "b" without a word. Empty parts are
    // gone by now, so "a//b/" is the same as "a/b".
    if (parts.contains(QStringLiteral("..")))
        return refuse(QStringLiteral("'%1' has a '..' component; node paths name their folders plainly").arg(node_path));
    const QString local = QDir::cleanPath(home_ + QLatin1Char('/') + parts.join(QLatin1Char('/')));
    // Links are resolved here: one that leads out of the home is refused.
    if (!FilePathUtil::is_inside(local, home_)) return refuse(outside);
    return local;
}

QString FileStore::to_node_(const QString& local_path) const {
    // The relative path of the home itself is ".", which maps to the bare home name rather than to
    // one ending in "/.".
    const QString rel = QDir(home_).relativeFilePath(local_path);
    return rel == QLatin1String(".") || rel.isEmpty() ? kNodeHome : kNodeHome + QLatin1Char('/') + rel;
}

// ---- listing ----

APIResponsePtr FileStore::status_(const NodeFileStatusRequest& r) {
    auto resp = std::make_shared<NodeFileStatusResponse>();
    for (const QString& node_path : r.node_path_list) {
        QString why;
        const QString local = to_local_(node_path, &why);
        // One refused path fails the whole request, while a path that is merely absent goes to the
        // missing list and the rest are still answered.
        if (local.isNull()) return failed<NodeFileStatusResponse>(why);
        struct stat st {};
        if (::stat(local8(local).constData(), &st) != 0) {
            resp->missing_path_list << node_path;
            continue;
        }
        // Paths are shown in the form they were asked for.
        QString shown = node_path;
        while (shown.size() > 1 && shown.endsWith(QLatin1Char('/'))) shown.chop(1);
        if (S_ISREG(st.st_mode)) {
            resp->file_status_list << status_of(shown, st);
            continue;
        }
        // Sockets, devices and pipes count as missing, as they have no content to serve.
        if (!S_ISDIR(st.st_mode)) {
            resp->missing_path_list << node_path;
            continue;
        }
        resp->folder_path_list << node_path;
        // A folder's files, then its folders, each by name; links to folders
        // are not followed (no cycles), links leading out are left out.
        std::function<void(const QString&, const QString&)> walk = [&](const QString& dir, const QString& base) {
            const QFileInfoList entries =
                QDir(dir).entryInfoList(QDir::Files | QDir::Dirs | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                                        QDir::Name);
            // Subfolders are held back until the loop has listed this folder's files, which gives
            // the files-before-folders order at each level.
            QList<QFileInfo> sub;
            for (const QFileInfo& e : entries) {
                const QString path = e.filePath();
                struct stat est {};
                // stat follows links, so a link to a file is listed with its target's size and
                // time, and a dangling link or an entry deleted meanwhile is skipped.
                if (::stat(local8(path).constData(), &est) != 0) continue;
                if (S_ISDIR(est.st_mode)) {
                    if (!e.isSymLink()) sub << e;
                    continue;
                }
                if (!S_ISREG(est.st_mode) || (e.isSymLink() && !FilePathUtil::is_inside(path, home_))) continue;
                resp->file_status_list << status_of(base + QLatin1Char('/') + e.fileName(), est);
            }
            if (!r.recursive) return;
            for (const QFileInfo& s : sub) walk(s.filePath(), base + QLatin1Char('/') + s.fileName());
        };
        walk(local, shown == QLatin1String("/") ? QString() : shown);
    }
    resp->op_result = OPResult::make_success();
    return resp;
}

// ---- uploads ----

FileStore::UploadPtr FileStore::upload_of_(const void* owner, const QString& id, QString* why) const {
    UploadPtr u = uploads_.value(id);
    // Another connection's upload is not this one's to touch.
    if (!u || u->owner != owner) {
        *why = QStringLiteral("No upload %1 on this connection").arg(id);
        return nullptr;
    }
    return u;
}

// Ranges are disjoint and sorted by start, so just two neighbours can overlap: the first starting
// at or after offset, and the one before it. With 0-100 and 200-300 held, 100 bytes at 100 are
// free, as 200 is not below the end 200 and 100 is not above the offset. 50 bytes at 50 are not,
// as the earlier range ends at 100.
bool FileStore::is_free_(const Upload& u, qint64 offset, qint64 length) {
    const qint64 end = offset + length;
    auto next = u.ranges.lower_bound(offset);
    if (next != u.ranges.end() && next->first < end) return false;
    return next == u.ranges.begin() || std::prev(next)->second <= offset;
}

// Call it after is_free_ has said yes and the bytes are written; it checks nothing itself.
// Touching ranges are merged, so an upload sent in order keeps a single entry. With 0-100 and
// 200-300 held, claiming 100 bytes at 100 first stretches the left range to 200, then joins the
// right one, leaving 0-300.
void FileStore::claim_(Upload& u, qint64 offset, qint64 length) {
    const qint64 end = offset + length;
    auto next = u.ranges.lower_bound(offset);
    if (next != u.ranges.begin()) {
        auto prev = std::prev(next);
        if (prev->second == offset) {
            prev->second = end;
            if (next != u.ranges.end() && next->first == end) {
                prev->second = next->second;
                u.ranges.erase(next);
            }
            u.received += length;
            return;
        }
    }
    // No range ends at offset, but one may begin at end. The map's key is the start, so that range
    // is erased and entered again under the lower one: 200-300 with a claim of 100-200 becomes
    // 100-300.
    if (next != u.ranges.end() && next->first == end) {
        const qint64 next_end = next->second;
        u.ranges.erase(next);
        u.ranges.emplace(offset, next_end);
    } else {
        u.ranges.emplace(offset, end);
    }
    u.received += length;
}

void FileStore::remove_upload_(const QString& id) {
    // Taking the record out first makes a second call for the same id do nothing. A committed
    // upload has left the hash already, so its file in the home is not touched.
    UploadPtr u = uploads_.take(id);
    if (!u) return;
    if (u->fd >= 0) ::close(u->fd);
    ::unlink(local8(u->staged).constData());
}

// Checks what can be known beforehand, so that a hopeless upload fails before its bytes are sent.
// Two uploads may aim at the same path; each has its own staged file, and the later commit
// replaces the earlier.
APIResponsePtr FileStore::start_(const void* owner, const UploadStartRequest& r) {
    QString why;
    const QString local = to_local_(r.node_path, &why);
    if (local.isNull()) return failed<UploadStartResponse>(why);
    if (r.file_size < 0) return failed<UploadStartResponse>(QStringLiteral("No size given for '%1'").arg(r.node_path));
    if (!std::isfinite(r.file_epoch))
        return failed<UploadStartResponse>(QStringLiteral("No modification time given for '%1'").arg(r.node_path));
    if (local == home_ || QFileInfo(local).isDir())
        return failed<UploadStartResponse>(QStringLiteral("'%1' is a folder; a file never replaces it").arg(r.node_path));
    // Climbs from the parent folder towards the home and stops at the nearest ancestor that
    // exists. It must be a folder, or commit_ could not create the missing ones below it.
    for (QFileInfo up(QFileInfo(local).absolutePath()); up.absoluteFilePath().size() > home_.size();
         up = QFileInfo(up.absolutePath())) {
        if (!up.exists()) continue;
        if (!up.isDir())
            return failed<UploadStartResponse>(
                QStringLiteral("'%1' lies under '%2', which is a file").arg(r.node_path, to_node_(up.absoluteFilePath())));
        break;
    }
    const qint64 free = free_bytes_();
    // The full size is needed even when a file is to be replaced, because the old file and the
    // staged one exist side by side until the rename.
    if (r.file_size > free)
        return failed<UploadStartResponse>(QStringLiteral("'%1' needs %2; the node has %3 free")
                                               .arg(r.node_path, size_text(r.file_size), size_text(free)));

    // The id becomes the name of the staged file, so the pattern admits no slash or dot. A
    // generated id, 32 hex digits, fits it as well.
    static const QRegularExpression id_form(QStringLiteral("^[A-Za-z0-9_-]{8,64}$"));
    if (!r.upload_id.isNull() && (!id_form.match(r.upload_id).hasMatch() || uploads_.contains(r.upload_id)))
        return failed<UploadStartResponse>(QStringLiteral("'%1' is no free upload id").arg(r.upload_id));
    auto u = std::make_shared<Upload>();
    u->id = r.upload_id.isNull() ? QUuid::createUuid().toString(QUuid::Id128) : r.upload_id;
    u->owner = owner;
    u->node_path = to_node_(local);
    u->size = r.file_size;
    u->epoch = r.file_epoch;
    u->staged = staging_ + QLatin1Char('/') + u->id;
    u->fd = ::open(local8(u->staged).constData(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (u->fd < 0) return failed<UploadStartResponse>(QStringLiteral("Could not stage '%1': %2").arg(r.node_path, os_error()));
    // Sets the final length at once, so pieces can land at any offset. Gaps read as zeros and take
    // no disk blocks yet, which is why the size on disk proves nothing about arrival and reserved_
    // counts the announced size.
    if (::ftruncate(u->fd, off_t(u->size)) != 0) {
        // Saved before the clean-up calls, which may overwrite errno.
        const QString e = os_error();
        ::close(u->fd);
        ::unlink(local8(u->staged).constData());
        return failed<UploadStartResponse>(QStringLiteral("Could not stage '%1': %2").arg(r.node_path, e));
    }
    uploads_.insert(u->id, u);
    auto resp = done<UploadStartResponse>();
    resp->upload_id = u->id;
    return resp;
}

APIResponsePtr FileStore::chunk_(const void* owner, const UploadChunkRequest& r) {
    QString why;
    UploadPtr u = upload_of_(owner, r.upload_id, &why);
    if (!u) return failed<UploadChunkResponse>(why);
    if (r.attachments.size() != 1)
        return failed<UploadChunkResponse>(QStringLiteral("A chunk carries its bytes as one attachment"));
    const QByteArray& data = r.attachments.first();
    const qint64 len = data.size();
    // An empty file needs no chunk at all: its received count of 0 already equals its size, so it
    // can be committed straight after the start.
    if (len == 0) return failed<UploadChunkResponse>(QStringLiteral("An empty chunk for '%1'").arg(u->node_path));
    // Written as a subtraction so that a huge offset cannot overflow a sum. With a size of 100 and
    // 30 bytes, the last offset allowed is 70; a chunk larger than the file makes the limit
    // negative and is refused at any offset.
    if (r.offset < 0 || r.offset > u->size - len)
        return failed<UploadChunkResponse>(QStringLiteral("A chunk of %1 bytes at %2 lies past the announced size %3 of '%4'")
                                               .arg(len)
                                               .arg(r.offset)
                                               .arg(u->size)
                                               .arg(u->node_path));
    if (!is_free_(*u, r.offset, len))
        return failed<UploadChunkResponse>(
            QStringLiteral("A chunk at %1 overlaps bytes of '%2' received before").arg(r.offset).arg(u->node_path));
    // Written first, claimed after: if the write fails, the range stays free and the same chunk
    // can be sent again.
    if (!write_all(u->fd, data.constData(), len, r.offset))
        return failed<UploadChunkResponse>(QStringLiteral("Could not write '%1': %2").arg(u->node_path, os_error()));
    claim_(*u, r.offset, len);
    auto resp = done<UploadChunkResponse>();
    resp->received_size = u->received;
    return resp;
}

// Fills a range of an upload from a file already in the home. It keeps the same rules as chunk_
// and adds to the same received count, so chunks and copies can be mixed within one upload.
APIResponsePtr FileStore::copy_(const void* owner, const CopyRangeRequest& r) {
    QString why;
    UploadPtr u = upload_of_(owner, r.upload_id, &why);
    if (!u) return failed<CopyRangeResponse>(why);
    const QString source = to_local_(r.source_node_path, &why);
    if (source.isNull()) return failed<CopyRangeResponse>(why);
    if (r.length <= 0 || r.length > kMaxFilePieceBytes)
        return failed<CopyRangeResponse>(QStringLiteral("A copy moves 1 to %1 bytes, not %2").arg(kMaxFilePieceBytes).arg(r.length));
    if (r.offset < 0 || r.offset > u->size - r.length)
        return failed<CopyRangeResponse>(
            QStringLiteral("A copy of %1 bytes at %2 lies past the announced size %3 of '%4'")
                .arg(r.length)
                .arg(r.offset)
                .arg(u->size)
                .arg(u->node_path));
    const int in = ::open(local8(source).constData(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return failed<CopyRangeResponse>(QStringLiteral("Could not read '%1': %2").arg(r.source_node_path, os_error()));
    struct stat st {};
    // The open file is examined rather than its path, so type and size belong to the very file
    // that is read. The source range must lie inside it in full; a copy is never cut short to fit.
    const bool regular = ::fstat(in, &st) == 0 && S_ISREG(st.st_mode);
    if (!regular || r.source_offset < 0 || r.source_offset > st.st_size - r.length) {
        ::close(in);
        return failed<CopyRangeResponse>(regular ? QStringLiteral("'%1' has no %2 bytes at %3")
                                                       .arg(r.source_node_path)
                                                       .arg(r.length)
                                                       .arg(r.source_offset)
                                                 : QStringLiteral("'%1' is not a file").arg(r.source_node_path));
    }
    if (!is_free_(*u, r.offset, r.length)) {
        ::close(in);
        return failed<CopyRangeResponse>(
            QStringLiteral("A copy at %1 overlaps bytes of '%2' received before").arg(r.offset).arg(u->node_path));
    }
    const bool ok = copy_range(in, r.source_offset, u->fd, r.offset, r.length);
    // Taken before the source is closed, since close may change errno; it is used just when the
    // copy failed.
    const QString e = os_error();
    ::close(in);
    if (!ok) return failed<CopyRangeResponse>(QStringLiteral("Could not copy into '%1': %2").arg(u->node_path, e));
    claim_(*u, r.offset, r.length);
    auto resp = done<CopyRangeResponse>();
    resp->received_size = u->received;
    return resp;
}

// The checks return without dropping the upload, so after a failure the client can send what is
// lacking and commit again, or abort.
APIResponsePtr FileStore::commit_(const void* owner, const UploadCommitRequest& r) {
    QString why;
    UploadPtr u = upload_of_(owner, r.upload_id, &why);
    if (!u) return failed<UploadCommitResponse>(why);
    // Disjoint ranges inside the announced size that add up to it cover it
    // whole: a lost chunk shows even when the sizes agree.
    if (u->received != u->size)
        return failed<UploadCommitResponse>(QStringLiteral("The upload of '%1' is not whole: %2 of %3 bytes arrived")
                                                .arg(u->node_path)
                                                .arg(u->received)
                                                .arg(u->size));
    // Resolved again, because folders and links in the home may have changed since the upload
    // began.
    const QString local = to_local_(u->node_path, &why);
    if (local.isNull()) return failed<UploadCommitResponse>(why);
    struct stat old {};
    const bool exists = ::stat(local8(local).constData(), &old) == 0;
    if (exists && S_ISDIR(old.st_mode))
        return failed<UploadCommitResponse>(QStringLiteral("'%1' is a folder; a file never replaces it").arg(u->node_path));
    const qint64 replaced = exists && S_ISREG(old.st_mode) ? qint64(old.st_size) : 0;
    // Only growth counts: the node's own files may already fill a small budget.
    if (budget_ && u->size > replaced && home_usage_() - replaced + u->size > *budget_)
        return failed<UploadCommitResponse>(QStringLiteral("'%1' (%2) would overrun the node's disk budget: %3 of %4 in use")
                                                .arg(u->node_path, size_text(u->size), size_text(home_usage_()),
                                                     size_text(*budget_)));
    const QString parent = QFileInfo(local).absolutePath();
    // The folder is tested again after mkpath, when all its components exist and links among them
    // can be resolved.
    if (!QDir().mkpath(parent) || !FilePathUtil::is_inside(parent, home_))
        return failed<UploadCommitResponse>(QStringLiteral("Could not make the folder of '%1'").arg(u->node_path));
    // Rounding down keeps the nanoseconds from going negative, even before 1970: 12.25 gives 12 s
    // and 250000000 ns, -1.25 gives -2 s and 750000000 ns.
    const double whole = std::floor(u->epoch);
    const struct timespec times[2] = {{0, UTIME_NOW}, {time_t(whole), long((u->epoch - whole) * 1e9)}};
    ::futimens(u->fd, times);
    // Read after the time is set, so the answer carries the time and size the file system really
    // holds.
    struct stat st {};
    ::fstat(u->fd, &st);
    // The rename swaps the file in as one step: a reader sees the old file or the new one, never a
    // part. It works just within one file system, hence the demand on the staging folder.
    if (::rename(local8(u->staged).constData(), local8(local).constData()) != 0)
        return failed<UploadCommitResponse>(QStringLiteral("Could not put '%1' in place: %2").arg(u->node_path, os_error()));
    ::close(u->fd);
    u->fd = -1;
    // The record is dropped directly, not through remove_upload_, as the staged name no longer
    // exists. u still holds the object, so the lines below may go on using it.
    uploads_.remove(u->id);
    usage_ += u->size - replaced;
    auto resp = done<UploadCommitResponse>();
    resp->file_status = status_of(u->node_path, st);
    return resp;
}

APIResponsePtr FileStore::abort_(const void* owner, const UploadAbortRequest& r) {
    QString why;
    // Aborting an upload that is unknown or belongs to another connection also answers success and
    // changes nothing, so a repeated abort does no harm.
    if (upload_of_(owner, r.upload_id, &why)) remove_upload_(r.upload_id);
    return done<UploadAbortResponse>();
}

// ---- reads, deletion, room ----

APIResponsePtr FileStore::range_(const FileRangeRequest& r) {
    QString why;
    const QString local = to_local_(r.node_path, &why);
    if (local.isNull()) return failed<FileRangeResponse>(why);
    if (r.offset < 0 || r.length < 0 || r.length > kMaxFilePieceBytes)
        return failed<FileRangeResponse>(
            QStringLiteral("A read asks for 0 to %1 bytes from an offset of 0 or more").arg(kMaxFilePieceBytes));
    const int fd = ::open(local8(local).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return failed<FileRangeResponse>(QStringLiteral("Could not read '%1': %2").arg(r.node_path, os_error()));
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return failed<FileRangeResponse>(QStringLiteral("'%1' is not a file").arg(r.node_path));
    }
    // Cut to what the file has: with 100 bytes, 50 asked at 90 give 10. At 120 the difference is
    // -20, raised to 0, so a read past the end succeeds with no bytes.
    const qint64 n = std::max<qint64>(0, std::min<qint64>(r.length, qint64(st.st_size) - r.offset));
    QByteArray data(int(n), Qt::Uninitialized);
    qint64 got = 0;
    while (got < n) {
        const ssize_t k = ::pread(fd, data.data() + got, size_t(n - got), off_t(r.offset + got));
        if (k < 0 && errno == EINTR) continue;
        // A return of 0 means the file shrank after fstat; the data is then trimmed to what was
        // read.
        if (k <= 0) break;
        got += k;
    }
    ::close(fd);
    data.resize(int(got));
    auto resp = done<FileRangeResponse>();
    resp->file_status = status_of(to_node_(local), st);
    resp->attachments << data;
    return resp;
}

APIResponsePtr FileStore::delete_(const DeleteFileRequest& r) {
    QString why;
    const QString local = to_local_(r.node_path, &why);
    if (local.isNull()) return failed<DeleteFileResponse>(why);
    struct stat st {};
    // lstat looks at a link itself, as unlink removes the link and not its target. A link to a
    // folder can therefore be deleted, though a folder cannot.
    if (::lstat(local8(local).constData(), &st) != 0)
        return failed<DeleteFileResponse>(QStringLiteral("No file '%1' on the node").arg(r.node_path));
    if (S_ISDIR(st.st_mode))
        return failed<DeleteFileResponse>(QStringLiteral("'%1' is a folder; only files are deleted").arg(r.node_path));
    if (::unlink(local8(local).constData()) != 0)
        return failed<DeleteFileResponse>(QStringLiteral("Could not delete '%1': %2").arg(r.node_path, os_error()));
    // Links are left out because the walk in home_usage_ does not count them either.
    if (S_ISREG(st.st_mode)) usage_ -= st.st_size;
    return done<DeleteFileResponse>(QStringLiteral("Deleted %1").arg(r.node_path));
}

// Between walks the running figure can drift when other programs change the home, so it is held at
// 0 or above. The first call finds the timer not started and walks, which replaces whatever
// commits and deletes had summed up before.
qint64 FileStore::home_usage_() {
    if (usage_age_.isValid() && usage_age_.elapsed() < kUsageMaxAgeMs) return std::max<qint64>(0, usage_);
    qint64 sum = 0;
    QDirIterator it(home_, QDir::Files | QDir::Hidden | QDir::System | QDir::NoSymLinks, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        sum += it.fileInfo().size();
    }
    usage_ = sum;
    usage_age_.start();
    return sum;
}

qint64 FileStore::reserved_(const QString& except_id) const {
    qint64 sum = 0;
    // Counts announced sizes, not bytes received, so that uploads accepted together cannot be
    // promised the same room twice.
    for (const UploadPtr& u : uploads_)
        if (u->id != except_id) sum += u->size;
    return sum;
}

qint64 FileStore::disk_free_() const {
    struct statvfs vfs {};
    // If the file system cannot be asked, the answer is no room, so start_ turns down any upload
    // that is not empty.
    if (::statvfs(local8(home_).constData(), &vfs) != 0) return 0;
    return qint64(vfs.f_bavail) * qint64(vfs.f_frsize);
}

qint64 FileStore::free_bytes_(const QString& except_id) {
    const qint64 reserved = reserved_(except_id);
    // With 200 free on disk, a budget of 100, 40 in use and 30 reserved, the disk leaves 170 and
    // the budget 30, so 30 is returned. Each side stops at 0 when it is already overdrawn.
    qint64 free = std::max<qint64>(0, disk_free_() - reserved);
    if (budget_) free = std::min(free, std::max<qint64>(0, *budget_ - home_usage_() - reserved));
    return free;
}

APIResponsePtr FileStore::free_room_() {
    auto resp = done<FreeRoomResponse>();
    resp->free_bytes = free_bytes_();
    resp->budget_bytes = budget_;
    // Uploads under way count in full here, in line with free_bytes, which has them taken off.
    resp->used_bytes = home_usage_() + reserved_();
    return resp;
}

}  // namespace halvora_node
