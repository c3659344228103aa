/*
 * Moves one file at a time between the local disk, nodes and S3. Readers give the pieces in order,
 * and the pump functions pass them to a node upload, an S3 upload or a QSaveFile. Each of these
 * writers needs a final commit; destroyed without it, it aborts the upload or drops its temporary,
 * so errors and stops simply throw. A Reporter turns accepted pieces into progress. The last part
 * downloads a node's files on behalf of APIManager, with which it registers during static
 * initialization.
 */
#include "halvoracore/transfer/node_file_io.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QUuid>
#include <cmath>
#include <cstring>
#include <deque>

#include "halvoracore/base/util.h"
#include "halvoracore/cloud/api_manager.h"
#include "halvoracore/cloud/cloud_manager.h"
#include "halvoracore/node_api/api_def.h"
#include "halvoracore/settings/core_conf.h"

namespace halvoracore::file_io {

namespace {

// The last package's report waits for the commit, so a file reads complete
// only once it is in place.
class Reporter {
public:
    // Holds a reference, so the caller's function has to outlive the reporter. An empty function
    // is allowed and reports nothing.
    explicit Reporter(const PieceFn& fn) : fn_(fn) {}
    // Passes on the piece before this one: got(8), got(8), got(3) and placed() report 8, 8 and 3,
    // the 3 after the commit.
    void got(qint64 n) {
        if (held_ >= 0 && fn_) fn_(held_);
        held_ = n;
    }
    void placed() {
        // An empty file never calls got, so held_ is still -1 and a single report of 0 is made.
        if (fn_) fn_(held_ >= 0 ? held_ : 0);
        held_ = -1;
    }

private:
    const PieceFn& fn_;
    qint64 held_ = -1;
};

// Throws instead of returning a flag, so the upload and QSaveFile destructors on the way out
// discard unfinished work. An empty function never stops.
void check_stop(const StopFn& stop) {
    if (stop && stop()) throw TransferStopped(QStringLiteral("The transfer was stopped"));
}

// Waits for one answer and turns a failure, or an answer of another type, into an exception, so
// callers can use the result without testing it.
template <class R>
std::shared_ptr<R> answer(const WebSocketClientPtr& c, const PendingAnswerPtr& p, const Pace& pace) {
    APIResponsePtr r = c->wait(p, pace.timeout_ms);
    if (!r->op_result.success)
        throw RuntimeError(r->op_result.msg.isEmpty() ? QStringLiteral("The node answered without a result") : r->op_result.msg);
    auto typed = std::dynamic_pointer_cast<R>(r);
    if (!typed) throw RuntimeError(QStringLiteral("The node answered %1 where %2 was due").arg(r->type_name(), R::TYPE));
    return typed;
}

// For requests that must be settled before the next step; where several may be outstanding, send
// and answer are called apart.
template <class R>
std::shared_ptr<R> ask(const WebSocketClientPtr& c, const APIRequest& req, const Pace& pace) {
    return answer<R>(c, c->send(req), pace);
}

// The id is made here and not by the node, so chunks can name their upload before its start was
// answered.
QString new_upload_id() { return QStringLiteral("up") + QUuid::createUuid().toString(QUuid::Id128); }

// An upload on a node that is aborted unless it was committed.
class NodeUpload {
public:
    NodeUpload(WebSocketClientPtr node, const QString& node_target, const FileStatus& source, const Pace& pace)
        : node_(std::move(node)), pace_(pace) {
        UploadStartRequest s;
        s.upload_id = new_upload_id();
        s.node_path = node_target;
        s.file_size = source.file_size;
        s.file_epoch = source.file_epoch;
        id_ = s.upload_id;
        // Chunks may follow at once: the node takes them in order.
        start_ = node_->send(s);
    }
    // Runs after a stop or an error at any stage. The answer is awaited but not looked at, which
    // can hold the thread for up to the request time limit.
    ~NodeUpload() {
        if (committed_) return;
        UploadAbortRequest a;
        a.upload_id = id_;
        // Best effort: a node that is gone drops its staging itself.
        node_->wait(node_->send(a), pace_.timeout_ms);
    }
    const QString& id() const { return id_; }
    // Collects the answer to the start request once. start_ is moved out before the wait, so later
    // calls do nothing, even after a failed start.
    void started() {
        if (start_) {
            PendingAnswerPtr p = std::move(start_);
            answer<UploadStartResponse>(node_, p, pace_);
        }
    }
    // Sends a chunk; the oldest answer is awaited once `in_flight` are out.
    void chunk(qint64 offset, QByteArray data, Reporter& rep) {
        UploadChunkRequest c;
        c.upload_id = id_;
        c.offset = offset;
        // Taken before data is moved into the request, as its size cannot be relied on afterwards.
        const qint64 n = data.size();
        c.attachments << std::move(data);
        // The size travels with the pending answer, so progress is counted when the node has
        // accepted a chunk, not when it was sent. With in_flight at 4, the fourth chunk fills the
        // window and the oldest answer is awaited, leaving 3 outstanding.
        window_.push_back({node_->send(c), n});
        while (int(window_.size()) >= pace_.in_flight) settle_one_(rep);
    }
    // The node copies the range itself, so no file bytes pass through this process. Source and
    // target share one offset, and each range is settled before the call returns.
    void copy(const QString& source_path, qint64 offset, qint64 length, Reporter& rep) {
        started();
        CopyRangeRequest c;
        c.upload_id = id_;
        c.source_node_path = source_path;
        c.source_offset = offset;
        c.offset = offset;
        c.length = length;
        ask<CopyRangeResponse>(node_, c, pace_);
        rep.got(length);
    }
    void commit(Reporter& rep) {
        while (!window_.empty()) settle_one_(rep);
        // An empty file has no chunks, so without this call a refused start would go unnoticed
        // until the commit.
        started();
        UploadCommitRequest c;
        c.upload_id = id_;
        ask<UploadCommitResponse>(node_, c, pace_);
        // Set after a good answer only, so a commit that fails or times out is still followed by
        // the abort in the destructor.
        committed_ = true;
        rep.placed();
    }

private:
    // The start's answer is checked first, so a refused start is reported in its own words and not
    // as a failed chunk. The entry leaves the window before the wait, so a throw cannot make it be
    // awaited twice.
    void settle_one_(Reporter& rep) {
        started();
        auto [p, n] = window_.front();
        window_.pop_front();
        answer<UploadChunkResponse>(node_, p, pace_);
        rep.got(n);
    }

    WebSocketClientPtr node_;
    Pace pace_;
    QString id_;
    PendingAnswerPtr start_;
    std::deque<std::pair<PendingAnswerPtr, qint64>> window_;
    bool committed_ = false;
};

// Ranged reads of a node file, a few ahead, each checked for its length and
// the file for its listed size.
class NodeReader {
public:
    NodeReader(WebSocketClientPtr node, const FileStatus& source, qint64 piece, const Pace& pace, int ahead)
        : node_(std::move(node)), source_(source), piece_(piece), pace_(pace), ahead_(ahead) {}
    // Counts bytes handed out, not bytes asked for, so it turns true after next has returned the
    // last piece. An empty file is done from the beginning.
    bool done() const { return taken_ >= source_.file_size; }
    QByteArray next() {
        // With 20 bytes, a piece of 8 and ahead at 2, the first call asks for bytes 0 to 7 and 8
        // to 15, the second adds the last 4, and the third just takes what is waiting.
        while (int(window_.size()) < ahead_ && asked_ < source_.file_size) {
            FileRangeRequest r;
            r.node_path = source_.file_path;
            r.offset = asked_;
            r.length = std::min(piece_, source_.file_size - asked_);
            window_.push_back({node_->send(r), r.length});
            asked_ += r.length;
        }
        // Callers must test done first: at the end nothing is asked for, and the window would be
        // empty here.
        auto [p, expected] = window_.front();
        window_.pop_front();
        auto r = answer<FileRangeResponse>(node_, p, pace_);
        // Tested on each piece, because the offsets and the size announced to the target all rest
        // on the listed size.
        if (r->file_status.file_size != source_.file_size)
            throw RuntimeError(QStringLiteral("'%1' changed on the node while it was read: %2 bytes now, %3 listed")
                                   .arg(source_.file_path)
                                   .arg(r->file_status.file_size)
                                   .arg(source_.file_size));
        // Offsets were asked for in advance on the basis of full pieces, so a short one would
        // leave a gap before the next.
        if (r->attachments.size() != 1 || r->attachments.first().size() != expected)
            throw RuntimeError(QStringLiteral("The node sent %1 bytes of '%2' at %3 where %4 were due")
                                   .arg(r->attachments.isEmpty() ? 0 : r->attachments.first().size())
                                   .arg(source_.file_path)
                                   .arg(taken_)
                                   .arg(expected));
        taken_ += expected;
        return r->attachments.first();
    }

private:
    WebSocketClientPtr node_;
    FileStatus source_;
    qint64 piece_;
    Pace pace_;
    int ahead_;
    qint64 asked_ = 0;
    qint64 taken_ = 0;
    std::deque<std::pair<PendingAnswerPtr, qint64>> window_;
};

// floor keeps the nanoseconds from being negative: -0.25 becomes -1 s and 750000000 ns. The access
// time is set to now. The result is not looked at, so a file whose time cannot be set still counts
// as copied.
void set_mtime(const QString& path, double epoch) {
    const double whole = std::floor(epoch);
    const struct timespec times[2] = {{0, UTIME_NOW}, {time_t(whole), long((epoch - whole) * 1e9)}};
    ::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, 0);
}

// A temporary beside the target, renamed over it when whole.
QSaveFile& open_local_target(QSaveFile& out, const QString& local_target) {
    if (QFileInfo(local_target).isDir())
        throw RuntimeError(QStringLiteral("'%1' is a folder; a file never replaces it").arg(local_target));
    if (!QDir().mkpath(QFileInfo(local_target).absolutePath()))
        throw RuntimeError(QStringLiteral("Could not make the folder of '%1'").arg(local_target));
    // Without the fallback, open fails where no temporary can be made; with it, QSaveFile would
    // write straight into the target and an interrupted copy could leave half a file.
    out.setDirectWriteFallback(false);
    if (!out.open(QIODevice::WriteOnly))
        throw RuntimeError(QStringLiteral("Could not write '%1': %2").arg(local_target, out.errorString()));
    return out;
}

// The time is set by path after the rename, as writing the data would renew it. Later runs compare
// this time to decide whether a file is unmodified.
void commit_local(QSaveFile& out, const QString& local_target, double epoch) {
    if (!out.commit()) throw RuntimeError(QStringLiteral("Could not write '%1': %2").arg(local_target, out.errorString()));
    set_mtime(local_target, epoch);
}

void check_listed_size(const QFile& in, const FileStatus& source) {
    if (in.size() != source.file_size)
        throw RuntimeError(QStringLiteral("'%1' changed since it was listed: %2 bytes now, %3 listed")
                               .arg(source.file_path)
                               .arg(in.size())
                               .arg(source.file_size));
}

// One S3 request through the worker, its secrets filled in at sending.
template <class R>
std::shared_ptr<R> ask_s3(const S3Side& side, S3FileRequest& req) {
    // Filled in here for each request, so callers set just the fields of their own operation.
    req.conn_conf = side.conn_conf;
    APIResponsePtr r = side.api->get_response(side.worker, req);
    if (!r->op_result.success)
        throw RuntimeError(r->op_result.msg.isEmpty() ? QStringLiteral("The node answered without a result") : r->op_result.msg);
    auto typed = std::dynamic_pointer_cast<R>(r);
    if (!typed) throw RuntimeError(QStringLiteral("The node answered %1 where %2 was due").arg(r->type_name(), R::TYPE));
    return typed;
}

// Ranged reads of an object, each checked for its length and the object for
// its listed size.
class S3Reader {
public:
    // Asks for one range and waits for it, without reading ahead as NodeReader does. The side is
    // held by reference and has to outlive the reader.
    S3Reader(const S3Side& side, const FileStatus& source, qint64 piece) : side_(side), source_(source), piece_(piece) {}
    bool done() const { return taken_ >= source_.file_size; }
    QByteArray next() {
        S3RangeRequest r;
        r.key = source_.file_path;
        r.offset = taken_;
        // The last range is whatever is left: 20 bytes in pieces of 8 are read as 8, 8 and 4.
        r.length = std::min(piece_, source_.file_size - taken_);
        auto a = ask_s3<S3RangeResponse>(side_, r);
        if (a->file_status.file_size != source_.file_size)
            throw RuntimeError(QStringLiteral("'%1' changed in S3 while it was read: %2 bytes now, %3 listed")
                                   .arg(source_.file_path)
                                   .arg(a->file_status.file_size)
                                   .arg(source_.file_size));
        if (a->attachments.size() != 1 || a->attachments.first().size() != r.length)
            throw RuntimeError(QStringLiteral("S3 sent %1 bytes of '%2' at %3 where %4 were due")
                                   .arg(a->attachments.isEmpty() ? 0 : a->attachments.first().size())
                                   .arg(source_.file_path)
                                   .arg(taken_)
                                   .arg(r.length));
        // Moves on after both checks have passed, so the next offset and done count verified bytes
        // only.
        taken_ += r.length;
        return a->attachments.first();
    }

private:
    const S3Side& side_;
    FileStatus source_;
    qint64 piece_;
    qint64 taken_ = 0;
};

// A multipart upload that is aborted unless it was committed. Data is
// gathered into parts of at least 5 MB, S3's least but for the last.
class S3Upload {
public:
    // 8 shifted by 20 bits is 8388608 bytes. The copies to S3 also read in pieces of this size, so
    // a full piece becomes one part without waiting for more.
    static constexpr qint64 kPartBytes = qint64(8) << 20;
    // Started with the first part: an empty file is one plain write.
    S3Upload(const S3Side& side, const QString& key) : side_(side), key_(key) {}
    // An empty id_ means no upload was started, so there is nothing to abort. ask_s3 throws on
    // failure, and an exception leaving a destructor would end the program, hence the catch for
    // everything.
    ~S3Upload() {
        if (committed_ || id_.isEmpty()) return;
        S3UploadAbortRequest a;
        a.key = key_;
        a.upload_id = id_;
        try {
            ask_s3<S3UploadAbortResponse>(side_, a);
        } catch (...) {
            // Best effort: S3 drops unfinished uploads by its own rules.
        }
    }
    // Takes pieces of any size: with pieces of 5 MiB, the second brings held_ to 10 MiB, one part
    // of 8 MiB goes out and 2 MiB stay.
    void chunk(QByteArray data, Reporter& rep) {
        held_ += data;
        while (held_.size() >= kPartBytes) send_(held_.left(kPartBytes), rep), held_.remove(0, kPartBytes);
    }
    void commit(Reporter& rep) {
        // The rest becomes the last part, which may be smaller than the others. Nothing is held
        // when the size is an exact multiple of kPartBytes.
        if (!held_.isEmpty()) send_(held_, rep), held_.clear();
        // For an empty file no part was sent, so the request carries an empty upload id, no etags
        // and a size of 0.
        S3UploadCommitRequest c;
        c.key = key_;
        c.upload_id = id_;
        c.etag_list = etags_;
        c.file_size = size_;
        ask_s3<S3UploadCommitResponse>(side_, c);
        committed_ = true;
        rep.placed();
    }

private:
    // Starts the upload when needed, then sends one part and waits for its etag, so parts never
    // overlap.
    void send_(const QByteArray& part, Reporter& rep) {
        if (id_.isEmpty()) {
            S3UploadStartRequest s;
            s.key = key_;
            id_ = ask_s3<S3UploadStartResponse>(side_, s)->upload_id;
        }
        S3UploadPartRequest p;
        p.key = key_;
        p.upload_id = id_;
        // Part numbers begin at 1 and follow from the etags collected so far, which keeps etags_
        // in part order for the commit.
        p.part_number = etags_.size() + 1;
        p.attachments << part;
        etags_ << ask_s3<S3UploadPartResponse>(side_, p)->etag;
        size_ += part.size();
        rep.got(part.size());
    }

    const S3Side& side_;
    QString key_;
    QString id_;
    QByteArray held_;
    QStringList etags_;
    qint64 size_ = 0;
    bool committed_ = false;
};

// The listed local file, open for reading; thrown when it cannot be read or
// its size is not the listed one.
void open_listed(QFile& in, const FileStatus& source) {
    if (!in.open(QIODevice::ReadOnly))
        throw RuntimeError(QStringLiteral("Could not read '%1': %2").arg(source.file_path, in.errorString()));
    check_listed_size(in, source);
}

// The local file in pieces of at most piece_bytes, each handed to put with
// its offset.
template <class Put>
void read_pieces(QFile& in, const FileStatus& source, qint64 piece_bytes, const StopFn& stop, Put put) {
    for (qint64 off = 0; off < source.file_size;) {
        check_stop(stop);
        const qint64 n = std::min(piece_bytes, source.file_size - off);
        QByteArray data = in.read(n);
        // read returns less than asked at an early end or on an error; passing that on would leave
        // the target short of the listed size.
        if (data.size() != n)
            throw RuntimeError(QStringLiteral("'%1' could be read only in part: %2").arg(source.file_path, in.errorString()));
        put(off, std::move(data));
        off += n;
    }
    // One more look before the caller commits, so a stop during the last piece still keeps the
    // file from being placed. An empty file comes straight here.
    check_stop(stop);
}

// What a reader of a node or S3 gives, written on to a node, a local file
// or S3.
template <class Reader>
void pump_to_node(Reader& reader, NodeUpload& up, Reporter& rep, const StopFn& stop) {
    // The offset grows by what the reader returned, so chunks join without gaps whatever size the
    // pieces have.
    for (qint64 off = 0; !reader.done();) {
        check_stop(stop);
        QByteArray data = reader.next();
        const qint64 n = data.size();
        up.chunk(off, std::move(data), rep);
        off += n;
    }
    check_stop(stop);
    // Outside the loop, so an empty file is committed as well.
    up.commit(rep);
}

template <class Reader>
void pump_to_local(Reader& reader, QSaveFile& out, const QString& local_target, const FileStatus& source,
                   Reporter& rep, const StopFn& stop) {
    while (!reader.done()) {
        check_stop(stop);
        const QByteArray data = reader.next();
        // A failed write returns -1, which differs from the size too, so one comparison covers
        // errors and short writes.
        if (out.write(data) != data.size())
            throw RuntimeError(QStringLiteral("Could not write '%1': %2").arg(local_target, out.errorString()));
        rep.got(data.size());
    }
    check_stop(stop);
    commit_local(out, local_target, source.file_epoch);
    rep.placed();
}

template <class Reader>
void pump_to_s3(Reader& reader, S3Upload& up, Reporter& rep, const StopFn& stop) {
    while (!reader.done()) {
        check_stop(stop);
        // No offset is passed on: S3Upload numbers its parts by arrival, so pieces have to come in
        // file order.
        up.chunk(reader.next(), rep);
    }
    check_stop(stop);
    up.commit(rep);
}

}  // namespace

// The time limit and the read size come from the settings; the other fields stay as Pace declares
// them. A setting of 4 gives 4194304 bytes, and the cast before the shift keeps 2048 or more from
// overflowing an int.
Pace Pace::from_settings() {
    Pace p;
    p.timeout_ms = core_conf_glbl.node__request_time_limit_sec() * 1000;
    p.read_bytes = qint64(core_conf_glbl.download_chunk_mb()) << 20;
    return p;
}

void upload_local_file(const WebSocketClientPtr& node, const FileStatus& source, const QString& node_target,
                       const Pace& pace, const PieceFn& piece, const StopFn& stop) {
    QFile in(source.file_path);
    // Opened and checked before the NodeUpload exists, so an unreadable or changed file never
    // starts an upload on the node.
    open_listed(in, source);
    Reporter rep(piece);
    NodeUpload up(node, node_target, source, pace);
    read_pieces(in, source, pace.chunk_bytes, stop,
                [&](qint64 off, QByteArray data) { up.chunk(off, std::move(data), rep); });
    up.commit(rep);
}

void download_node_file(const WebSocketClientPtr& node, const FileStatus& source, const QString& local_target,
                        const Pace& pace, const PieceFn& piece, const StopFn& stop) {
    // If anything below throws, out is destroyed without a commit: its temporary goes away and an
    // older target stays as it was.
    QSaveFile out(local_target);
    open_local_target(out, local_target);
    Reporter rep(piece);
    // Up to four ranges are outstanding, so with read_bytes at 4 MiB about 16 MiB of answers can
    // be waiting in memory.
    NodeReader reader(node, source, pace.read_bytes, pace, 4);
    pump_to_local(reader, out, local_target, source, rep, stop);
}

void copy_within_node(const WebSocketClientPtr& node, const FileStatus& source, const QString& node_target,
                      const Pace& pace, const PieceFn& piece, const StopFn& stop) {
    Reporter rep(piece);
    NodeUpload up(node, node_target, source, pace);
    for (qint64 off = 0; off < source.file_size;) {
        check_stop(stop);
        // One request never exceeds kMaxFilePieceBytes, whatever copy_bytes says. Stops are seen
        // between requests, so this size also decides how long a stop can take.
        const qint64 n = std::min(std::min(pace.copy_bytes, kMaxFilePieceBytes), source.file_size - off);
        up.copy(source.file_path, off, n, rep);
        off += n;
    }
    check_stop(stop);
    up.commit(rep);
}

void copy_node_to_node(const WebSocketClientPtr& from, const FileStatus& source, const WebSocketClientPtr& to,
                       const QString& node_target, const Pace& pace, const PieceFn& piece, const StopFn& stop) {
    Reporter rep(piece);
    NodeUpload up(to, node_target, source, pace);
    // Reads in the size of an upload chunk, so each range from one node goes to the other as one
    // chunk.
    NodeReader reader(from, source, pace.chunk_bytes, pace, 2);
    pump_to_node(reader, up, rep, stop);
}

void copy_local_file(const FileStatus& source, const QString& local_target, const Pace& pace, const PieceFn& piece,
                     const StopFn& stop) {
    QFile in(source.file_path);
    open_listed(in, source);
    QSaveFile out(local_target);
    open_local_target(out, local_target);
    Reporter rep(piece);
    for (qint64 off = 0; off < source.file_size;) {
        check_stop(stop);
        const qint64 n = std::min(pace.copy_bytes, source.file_size - off);
        qint64 left = n;
        // In the kernel where it can; through memory where it cannot.
        while (left > 0) {
            // left counts down within the piece: with off 100, n 50 and left 20, the next byte is
            // at 130. Given explicit offsets, copy_file_range leaves the positions of both
            // descriptors alone.
            loff_t a = off + (n - left), b = a;
            const ssize_t k = ::copy_file_range(in.handle(), &a, out.handle(), &b, size_t(left), 0);
            // The kernel may copy less than asked, so the loop goes on with the remainder.
            if (k > 0) {
                left -= k;
                continue;
            }
            // A signal came before anything was copied, so the same call is repeated.
            if (k < 0 && errno == EINTR) continue;
            // Zero means the source has no more bytes here, although the listed size promised
            // them.
            if (k == 0) throw RuntimeError(QStringLiteral("'%1' ended early").arg(source.file_path));
            // Reached on any other error, for instance where the file system does not support the
            // call. Both files are positioned by hand, since the kernel copies did not move them.
            in.seek(off + (n - left));
            const QByteArray data = in.read(left);
            if (data.isEmpty() || !out.seek(off + (n - left)) || out.write(data) != data.size())
                throw RuntimeError(QStringLiteral("Could not copy '%1' to '%2': %3")
                                       .arg(source.file_path, local_target, QString::fromLocal8Bit(std::strerror(errno))));
            // The next round may call copy_file_range again, which works on the descriptor, so
            // bytes still in Qt's buffer have to be written out first.
            out.flush();
            left -= data.size();
        }
        rep.got(n);
        off += n;
    }
    check_stop(stop);
    commit_local(out, local_target, source.file_epoch);
    rep.placed();
}

void download_s3_file(const S3Side& from, const FileStatus& source, const QString& local_target, const Pace& pace,
                      const PieceFn& piece, const StopFn& stop) {
    QSaveFile out(local_target);
    open_local_target(out, local_target);
    Reporter rep(piece);
    S3Reader reader(from, source, pace.read_bytes);
    pump_to_local(reader, out, local_target, source, rep, stop);
}

void upload_to_s3(const FileStatus& source, const S3Side& to, const QString& key, const Pace& pace,
                  const PieceFn& piece, const StopFn& stop) {
    QFile in(source.file_path);
    open_listed(in, source);
    Reporter rep(piece);
    // Nothing is sent to S3 yet; the first full part, or the commit for a smaller file, makes the
    // first request.
    S3Upload up(to, key);
    read_pieces(in, source, S3Upload::kPartBytes, stop,
                [&](qint64, QByteArray data) { up.chunk(std::move(data), rep); });
    up.commit(rep);
}

void copy_s3_to_node(const S3Side& from, const FileStatus& source, const WebSocketClientPtr& to,
                     const QString& node_target, const Pace& pace, const PieceFn& piece, const StopFn& stop) {
    Reporter rep(piece);
    NodeUpload up(to, node_target, source, pace);
    // One range read from S3 becomes one chunk for the node, as in copy_node_to_node.
    S3Reader reader(from, source, pace.chunk_bytes);
    pump_to_node(reader, up, rep, stop);
}

void copy_node_to_s3(const WebSocketClientPtr& from, const FileStatus& source, const S3Side& to, const QString& key,
                     const Pace& pace, const PieceFn& piece, const StopFn& stop) {
    Reporter rep(piece);
    S3Upload up(to, key);
    // Full pieces match the part size and go out as they arrive; a shorter last one is held until
    // the commit.
    NodeReader reader(from, source, S3Upload::kPartBytes, pace, 2);
    pump_to_s3(reader, up, rep, stop);
}

void copy_s3_to_s3(const S3Side& from, const FileStatus& source, const S3Side& to, const QString& key,
                   const Pace& pace, const PieceFn& piece, const StopFn& stop) {
    Reporter rep(piece);
    S3Upload up(to, key);
    // The object passes through this process one part at a time: a range is read through the
    // worker of from and then sent through that of to.
    S3Reader reader(from, source, S3Upload::kPartBytes);
    (void)pace;
    pump_to_s3(reader, up, rep, stop);
}

namespace {

// APIManager::download_files: the node lists the files, each is copied here.
OPResult download_files(APIManager& api, const QStringList& node_path_list, const QString& client_dir_path,
                        const QString& node_path_to_cut, bool recursive, bool skip_unmodified_files,
                        const WebSocketClientPtr& webs_client) {
    // Wrong arguments, a failed listing and failures of single files come back as an OPResult for
    // the caller to show.
    if (client_dir_path.isEmpty()) return OPResult::make_error(QStringLiteral("No local folder to download into"));
    if (!webs_client || !webs_client->node || !api.cloud_manager)
        return OPResult::make_error(QStringLiteral("No node to download from"), QString(),
                                    OPResultErrorCode::SERVICE_UNREACHABLE);
    // The node's own endpoint serves the files, in ranged reads.
    const WebSocketClientPtr node = api.cloud_manager->node_client(webs_client->node);
    const Pace pace = Pace::from_settings();
    NodeFileStatusRequest list_req;
    list_req.node_path_list = node_path_list;
    list_req.recursive = recursive;
    APIResponsePtr listed = node->request(list_req, pace.timeout_ms);
    auto listing = std::dynamic_pointer_cast<NodeFileStatusResponse>(listed);
    if (!listed->op_result.success || !listing) {
        // A connection error may mean the node is gone, so its state is looked into; the caller
        // still gets the original error.
        if (APIManager::is_webs_error(listed->op_result)) api.cloud_manager->check_node_alive(webs_client->node);
        // A successful answer of the wrong type has to become an error here, or its op_result
        // would pass for a finished download.
        return listed->op_result.success ? OPResult::make_error(QStringLiteral("The node listed no files")) : listed->op_result;
    }
    QStringList refused, failed;
    int copied = 0, skipped = 0;
    QDir().mkpath(client_dir_path);
    for (const FileStatus& fs : listing->file_status_list) {
        QString rest = fs.file_path;
        // The cut is plain text here: "/data/" takes "/data/a.csv" to "a.csv", and "/data" leaves
        // "/a.csv", whose slash the next line removes.
        if (!node_path_to_cut.isEmpty() && rest.startsWith(node_path_to_cut)) rest = rest.mid(node_path_to_cut.size());
        while (rest.startsWith('/')) rest.remove(0, 1);
        const QString target = QDir::cleanPath(client_dir_path + QStringLiteral("/") + rest);
        // Names come from the node: none may land outside the chosen folder.
        if (rest.isEmpty() || rest.split('/').contains(QStringLiteral("..")) ||
            !FilePathUtil::is_inside(target, client_dir_path) ||
            FilePathUtil::is_inside(client_dir_path, target)) {  // the folder itself
            refused << fs.file_path;
            continue;
        }
        const QFileInfo local(target);
        // The same rule as in start_transfer: equal size and a local time not older than the
        // node's. It works on a second run because commit_local gave the file its source's time.
        if (skip_unmodified_files && local.exists() && local.size() == fs.file_size &&
            local.lastModified().toMSecsSinceEpoch() >= qint64(fs.file_epoch * 1000)) {
            ++skipped;
            continue;
        }
        try {
            // Neither progress nor stop is wired up here; Reporter and check_stop both accept an
            // empty function.
            download_node_file(node, fs, target, pace, nullptr, nullptr);
            ++copied;
        } catch (const HLVException& e) {
            // Noted and passed over, so the remaining files are still tried; one entry is enough
            // to make the final result an error.
            failed << fs.file_path + QStringLiteral(": ") + e.message();
        }
    }
    if (!refused.isEmpty() || !failed.isEmpty())
        return OPResult::make_error(QStringLiteral("Downloaded %1 file(s); %2 refused, %3 failed").arg(copied).arg(refused.size()).arg(failed.size()),
                                    (refused.isEmpty() ? QString() : QStringLiteral("Outside the target folder: ") + refused.join(", ")) +
                                        (failed.isEmpty() ? QString() : QStringLiteral("\n") + failed.join("\n")));
    return OPResult::make_success(QStringLiteral("Downloaded %1 file(s), %2 unchanged").arg(copied).arg(skipped));
}

// Hands the function to APIManager during static initialization; the comma expression supplies the
// value of the constant.
const bool download_files_set = (APIManager::set_download_files(&download_files), true);
}  // namespace

}  // namespace halvoracore::file_io
