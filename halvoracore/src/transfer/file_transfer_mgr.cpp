/*
 * Copies a list of files between the local disk, a node and S3 in two phases. start_getting_ready
 * resolves both sides, makes S3 workers, lists the source files, works out a target for each and
 * checks the free room. It leaves the files in handler and the matching items in plan_.
 * start_transfer walks both lists by one index and hands each file to the file_io function for its
 * pair of sides. Errors in preparation throw at once, while failures of single files are gathered
 * and thrown together at the end.
 */
#include "halvoracore/transfer/file_transfer_mgr.h"

#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <QSet>
#include <QStorageInfo>
#include <QThread>

#include "halvoracore/base/util.h"
#include "halvoracore/cloud/cloud_manager.h"
#include "halvoracore/node_api/api_def.h"
#include "halvoracore/cloud/api_manager.h"
#include "halvoracore/transfer/node_file_io.h"

namespace halvoracore {

namespace {

// Registered by name during static initialization, so Qt can carry the type through queued
// signals; the bool exists just to run the lambda.
[[maybe_unused]] const bool transfer_types_registered = [] {
    qRegisterMetaType<FileTransferDef>("halvoracore::FileTransferDef");
    return true;
}();

// S3 is tested first, so such a side shows its bucket even though it has a node as well. With
// neither node nor configuration the text is that of local files.
QString side_text(const CloudNodePtr& node, const ConnConfPtr& conf) {
    if (auto s3 = std::dynamic_pointer_cast<S3ConnConf>(conf))
        return QStringLiteral("S3 (s3://%1)").arg(s3->s3_bucket);
    // A node beside a local configuration is not that side's.
    if (node && (!conf || conf->conn_type != HLVConn::LOCAL_FILE)) return node->short_desc();
    if (conf) return HLVConnNames::get_name(conf->conn_type);
    return HLVConnNames::get_name(HLVConn::LOCAL_FILE);
}

enum class Kind { Local, Node, S3 };

// One end of the transfer, resolved from its configuration and node. A Local side leaves node and
// s3 unfilled.
struct Side {
    Kind kind = Kind::Local;
    CloudNodePtr node;
    // An S3 side: a worker of its node, made at preparation.
    file_io::S3Side s3;
    QString worker_id;
};

// A missing configuration counts as local. For the other kinds the node must be there and ready
// now, before any work starts; which names the side in the messages.
Side side_of(const ConnConfPtr& conf, const CloudNodePtr& node, const QString& which) {
    const HLVConn type = conf ? conf->conn_type : HLVConn::LOCAL_FILE;
    Side s;
    if (type == HLVConn::LOCAL_FILE) return s;
    if (type != HLVConn::NODE_FILE && type != HLVConn::S3)
        throw ValueError(QStringLiteral("Files cannot be copied with %1 as the %2").arg(HLVConnNames::get_name(type), which));
    s.kind = type == HLVConn::S3 ? Kind::S3 : Kind::Node;
    s.node = node;
    // S3 is reached by a worker on the side's node.
    if (!node || !node->ready) throw RuntimeError(QStringLiteral("No ready node for the %1").arg(which));
    // Taken once here and reused: the listing, the later S3 requests, s3_where and same_s3_place
    // all read this map.
    if (s.kind == Kind::S3) s.s3.conn_conf = conf->to_dict(false).to_map();
    return s;
}

QString s3_where(const Side& s) {
    return QStringLiteral("s3://") + s.s3.conn_conf.value(QStringLiteral("s3_bucket")).toString();
}

// "C:\\…", "C:/…" or "\\\\server\\…": a path of a Windows machine, whose
// backslashes separate folders.
bool windows_shaped(const QString& p) {
    if (p.startsWith(QLatin1String("\\\\"))) return true;
    // The limit of 128 keeps letters such as "é" from passing as a drive. "C:" is too short and
    // "C:x" lacks the separator, so neither counts.
    return p.size() >= 3 && p.at(0).isLetter() && p.at(0).unicode() < 128 && p.at(1) == QLatin1Char(':') &&
           (p.at(2) == QLatin1Char('\\') || p.at(2) == QLatin1Char('/'));
}

// One path component with the place where it stops, so a match on whole components can be turned
// back into a cut of the original string.
struct Comp {
    QString text;
    int end;  // index just past it
};

// Empty components are kept: "/t/a" gives "" ending at 0, "t" ending at 2 and "a" ending at 4. A
// leading slash thus takes part when two paths are compared.
QVector<Comp> components(const QString& s, bool backslash_separates) {
    QVector<Comp> out;
    int start = 0;
    auto is_sep = [backslash_separates](QChar c) {
        return c == QLatin1Char('/') || (backslash_separates && c == QLatin1Char('\\'));
    };
    // Runs one past the last character so the final component is closed too; the size test must
    // come first, as s.at(i) is not valid there.
    for (int i = 0; i <= s.size(); ++i)
        if (i == s.size() || is_sep(s.at(i))) {
            out.push_back({s.mid(start, i - start), i});
            start = i + 1;
        }
    return out;
}

FileStatus local_status(const QString& path, const QFileInfo& fi) {
    FileStatus f;
    f.file_path = path;
    f.file_size = fi.size();
    // Milliseconds become seconds with a fraction, so 1500 ms is stored as 1.5; start_transfer
    // multiplies by 1000 again to compare.
    f.file_epoch = double(fi.lastModified().toMSecsSinceEpoch()) / 1000.0;
    return f;
}

// A folder's files, then its folders, each by name; links to folders are
// not followed, so a tree with a loop still ends.
void walk_local(const QString& dir, const QString& shown, QList<FileStatus>& out) {
    // Hidden entries are asked for, so dot files travel with their folder. System also brings
    // broken links and special files, which the isFile test below drops.
    const QFileInfoList entries = QDir(dir).entryInfoList(
        QDir::Files | QDir::Dirs | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
    QList<QFileInfo> sub;
    for (const QFileInfo& e : entries) {
        if (e.isDir()) {
            if (!e.isSymLink()) sub << e;
        } else if (e.isFile()) {
            // A link to a file passes isFile and is listed under the link's own name, with the
            // size of the file it points to.
            out << local_status(shown + QLatin1Char('/') + e.fileName(), e);
        }
    }
    // dir is the path that is opened and shown the one that is reported; both grow by the same
    // name at each level.
    for (const QFileInfo& s : sub) walk_local(s.filePath(), shown + QLatin1Char('/') + s.fileName(), out);
}

// The nearest folder of path that exists, for its file system's free space.
QString existing_ancestor(QString path) {
    // When only "/data" exists, "/data/a/b" climbs to "/data/a" and then to "/data".
    while (!path.isEmpty() && !QFileInfo(path).exists()) {
        const QString up = QFileInfo(path).absolutePath();
        // The parent of a root is the root itself, so without this test the loop could go on
        // forever.
        if (up == path) break;
        path = up;
    }
    return path;
}

// A target path as a key of its bucket.
QString s3_key(QString path) {
    while (path.startsWith(QLatin1Char('/'))) path.remove(0, 1);
    // "//out/a.csv" becomes "out/a.csv".
    return path;
}

// Bucket and endpoint both have to match, since one bucket name at two endpoints means two places.
// A missing entry equals an empty one.
bool same_s3_place(const QVariantMap& a, const QVariantMap& b) {
    for (const char* k : {"s3_bucket", "endpoint_url"})
        if (a.value(QLatin1String(k)).toString() != b.value(QLatin1String(k)).toString()) return false;
    return true;
}

// canonicalFilePath resolves links but is empty for a path that does not exist, hence the cleaned
// absolute path for targets not written yet. These keys reveal repeated sources, clashing targets
// and a copy onto itself.
QString local_key(const QString& path) {
    const QString canon = QFileInfo(path).canonicalFilePath();
    return canon.isEmpty() ? QDir::cleanPath(QFileInfo(path).absoluteFilePath()) : canon;
}

}  // namespace

QString FileTransferDef::source_text() const {
    return side_text(source_node, source_conn_conf) + QStringLiteral(": ") + source_path_list.join(QStringLiteral(", "));
}

QString FileTransferDef::target_text() const {
    return side_text(target_node, target_conn_conf) + QStringLiteral(": ") + target_dir_path;
}

// ---- the target path ----

QString FileTransferManager::generate_path_for_target(const QString& target_dir_path, const QString& source_path,
                                                       const QString& source_path_to_cut, bool local_source) {
    // Example: target "/out", source "/t/sub/my file.csv" and cut "/t" give
    // "/out/sub/my_file.csv".
    if (target_dir_path.isEmpty()) throw ValueError(QStringLiteral("No target folder for '%1'").arg(source_path));
    // Elsewhere a backslash is part of a name: read as a folder, "a\\b.csv"
    // would land on (and replace) the file "a/b.csv".
    const bool windows = local_source && windows_shaped(source_path);
    QString rest = source_path;
    if (!source_path_to_cut.isEmpty()) {
        QVector<Comp> cut = components(source_path_to_cut, windows);
        // "/t/" cuts what "/t" cuts.
        while (cut.size() > 1 && cut.back().text.isEmpty()) cut.pop_back();
        const QVector<Comp> src = components(source_path, windows);
        // Whole components are compared, so a cut of "/t" leaves "/tmp/a.csv" alone. When the cut
        // does not lead the source, the full source path is rebuilt under the target.
        bool leads = src.size() >= cut.size();
        for (int i = 0; leads && i < cut.size(); ++i) leads = src[i].text == cut[i].text;
        // end is the index of the separator after the last matched component: for "/t/a.csv" cut
        // by "/t" it is 2, and rest becomes "/a.csv".
        if (leads) rest = source_path.mid(src[cut.size() - 1].end);
    }
    // The drive turns into a folder: "C:\d\a.csv" becomes "C//d/a.csv" here and "C/d/a.csv" after
    // the next step.
    if (windows) rest.replace(QLatin1Char('\\'), QLatin1Char('/')).replace(QLatin1Char(':'), QLatin1Char('/'));
    rest.replace(QStringLiteral("//"), QStringLiteral("/"));
    // "a b.csv" and "a_b.csv" now share one target; start_getting_ready reports such a pair as a
    // clash.
    rest.replace(QLatin1Char(' '), QLatin1Char('_'));
    while (rest.startsWith(QLatin1Char('/'))) rest.remove(0, 1);
    const QString clean = QDir::cleanPath(rest);
    // ".." is looked for in rest and not in clean, because cleanPath would fold "a/../b" into "b"
    // and hide it. rest is empty when the cut covers the whole source path.
    if (rest.isEmpty() || clean == QLatin1String(".") || rest.split(QLatin1Char('/')).contains(QStringLiteral("..")))
        throw ValueError(QStringLiteral("'%1' would not land inside %2").arg(source_path, target_dir_path));
    return target_dir_path + (target_dir_path.endsWith(QLatin1Char('/')) ? QString() : QStringLiteral("/")) + rest;
}

// A missing source configuration counts as local, as in side_of, so backslashes are read the same
// way here as during preparation.
QString FileTransferManager::target_path_of(const FileTransferDef& def, const QString& source_path) {
    const bool local = !def.source_conn_conf || def.source_conn_conf->conn_type == HLVConn::LOCAL_FILE;
    return generate_path_for_target(def.target_dir_path, source_path, def.source_path_to_cut, local);
}

// ---- the manager ----

struct FileTransferManager::Plan {
    // Borrowed from the manager's shared pointer; the destructor calls through it, so the
    // APIManager has to outlive the plan.
    APIManager* api = nullptr;
    Side source;
    Side target;
    // Ends the S3 workers made for this plan, also when start_getting_ready throws halfway, since
    // the plan is still its local then. An empty worker_id means that side has no worker to end.
    ~Plan() {
        for (Side* side : {&source, &target})
            if (api && !side->worker_id.isEmpty()) api->kill_worker(side->node, side->worker_id);
    }
    struct Item {
        QString target;   // null when refused
        QString refusal;  // why, when refused
    };
    // Runs parallel to handler.source_file_status_list: item i belongs to file i, refused files
    // included.
    QVector<Item> items;
};

FileTransferManager::FileTransferManager(std::shared_ptr<APIManager> api_manager_, FileTransferDef def,
                                         ProgressCb cb)
    : api_manager(std::move(api_manager_)), file_transfer_def(std::move(def)), progress_cb(std::move(cb)) {}

FileTransferManager::~FileTransferManager() = default;

// Neither start_getting_ready nor start_transfer resets the flag, so it holds for later runs on
// the same manager too.
void FileTransferManager::stop() { stop_ = true; }

// An interruption request on the thread that runs the copy counts as a stop as well; the file_io
// functions get this same test as their stop function.
bool FileTransferManager::stopped_() const {
    return stop_.load() || (QThread::currentThread() && QThread::currentThread()->isInterruptionRequested());
}

// Drops the earlier result first and stores the new one in its last two statements, so a throw in
// between leaves plan_ null and start_transfer refuses to run.
void FileTransferManager::start_getting_ready() {
    handler.source_file_status_list.clear();
    plan_.reset();
    const FileTransferDef& d = file_transfer_def;
    auto plan = std::make_unique<Plan>();
    plan->api = api_manager.get();
    plan->source = side_of(d.source_conn_conf, d.source_node, QStringLiteral("source"));
    plan->target = side_of(d.target_conn_conf, d.target_node, QStringLiteral("target"));
    if (d.target_dir_path.isEmpty()) throw ValueError(QStringLiteral("No target folder to copy into"));
    const QString nothing = QStringLiteral("Nothing to transfer: ") + d.source_path_list.join(QStringLiteral(", "));
    if (d.source_path_list.isEmpty()) throw ValueError(nothing);
    const file_io::Pace pace = file_io::Pace::from_settings();
    CloudManager* cm = api_manager ? api_manager->cloud_manager : nullptr;
    // A null api_manager gives a null cm, so this also protects the uses of api_manager below,
    // which are reached for Node and S3 sides alone.
    if ((plan->source.kind != Kind::Local || plan->target.kind != Kind::Local) && !cm)
        throw RuntimeError(QStringLiteral("No cloud manager to reach the node"));
    for (Side* side : {&plan->source, &plan->target}) {
        if (side->kind != Kind::S3) continue;
        auto [worker, worker_id, result] = api_manager->create_worker(side->node);
        if (!worker)
            throw RuntimeError(QStringLiteral("Could not reach S3 through %1: %2").arg(side->node->short_desc(), result.msg));
        side->s3.api = api_manager.get();
        side->s3.worker = worker;
        // Noted on the side at once, so that ~Plan ends this worker if a later step throws.
        side->worker_id = worker_id;
    }

    // Every source file once: a path given twice, or a file inside a
    // folder also given, is listed at its first place only.
    QList<FileStatus> listed;
    QStringList missing;
    if (plan->source.kind == Kind::Local) {
        for (const QString& p : d.source_path_list) {
            // A folder is opened by the path as given, but its files are listed under the cleaned
            // one: "/d/" yields "/d/a.csv" without a doubled slash.
            const QFileInfo fi(p);
            if (fi.isFile())
                listed << local_status(p, fi);
            else if (fi.isDir())
                walk_local(p, QDir::cleanPath(p), listed);
            else
                missing << p;
        }
    } else if (plan->source.kind == Kind::S3) {
        S3FileStatusRequest req;
        req.conn_conf = plan->source.s3.conn_conf;
        req.key_list = d.source_path_list;
        APIResponsePtr r = api_manager->get_response(plan->source.s3.worker, req);
        auto st = std::dynamic_pointer_cast<S3FileStatusResponse>(r);
        // An answer of another type leaves st null and is treated like a failed one.
        if (!r->op_result.success || !st)
            throw RuntimeError(QStringLiteral("Could not list the source files in %1: %2")
                                   .arg(s3_where(plan->source), r->op_result.msg));
        listed = st->file_status_list;
        missing = st->missing_path_list;
    } else {
        NodeFileStatusRequest req;
        req.node_path_list = d.source_path_list;
        req.recursive = true;
        APIResponsePtr r = cm->node_client(plan->source.node)->request(req, pace.timeout_ms);
        auto st = std::dynamic_pointer_cast<NodeFileStatusResponse>(r);
        if (!r->op_result.success || !st)
            throw RuntimeError(QStringLiteral("Could not list the source files on %1: %2")
                                   .arg(plan->source.node->short_desc(), r->op_result.msg));
        listed = st->file_status_list;
        missing = st->missing_path_list;
    }
    // One missing path ends the preparation, so a transfer never begins with part of the requested
    // sources.
    if (!missing.isEmpty())
        throw FileNotFoundError(QStringLiteral("No such file or folder: ") + missing.join(QStringLiteral(", ")));
    QList<FileStatus> files;
    QSet<QString> seen;
    for (const FileStatus& f : listed) {
        // Local files are told apart by their resolved path, so a link and the file behind it
        // count once; node and S3 paths are compared exactly as listed.
        const QString key = plan->source.kind == Kind::Local ? local_key(f.file_path) : f.file_path;
        if (seen.contains(key)) continue;
        seen.insert(key);
        files << f;
    }
    if (files.isEmpty()) throw ValueError(nothing);

    // Two sources on one target: the second would overwrite the first.
    QHash<QString, QString> landed;
    qint64 total = 0;
    for (const FileStatus& f : files) {
        Plan::Item item;
        // A refusal does not stop the other files: the item is kept with a null target and the
        // message, and start_transfer adds it to its failures.
        try {
            item.target = generate_path_for_target(d.target_dir_path, f.file_path, d.source_path_to_cut,
                                                   plan->source.kind == Kind::Local);
            // A local target has to lie under the chosen folder and must not be that folder
            // itself.
            if (plan->target.kind == Kind::Local &&
                (!FilePathUtil::is_inside(item.target, d.target_dir_path) ||
                 local_key(item.target) == local_key(d.target_dir_path)))
                throw ValueError(QStringLiteral("'%1' would not land inside %2").arg(f.file_path, d.target_dir_path));
        } catch (const HLVException& e) {
            item.target = QString();
            item.refusal = e.message();
        }
        if (!item.target.isNull()) {
            // Cleaned before comparing, so that two spellings such as "/out/x/./a" and "/out/x/a"
            // meet on one key.
            const QString key = plan->target.kind == Kind::Local ? local_key(item.target) : QDir::cleanPath(item.target);
            const QString other = landed.value(key);
            // This throw stands outside the try above, so a clash ends the whole preparation
            // instead of refusing one file.
            if (!other.isNull())
                throw ValueError(QStringLiteral("'%1' and '%2' would both land on %3").arg(other, f.file_path, item.target));
            landed.insert(key, f.file_path);
            // Refused files add nothing, while files that may later be skipped as unmodified still
            // count, so total is the most that could be written.
            total += f.file_size;
        }
        plan->items << item;
    }

    // Room on the target, before a byte is sent.
    if (plan->target.kind == Kind::Node) {
        APIResponsePtr r = cm->node_client(plan->target.node)->request(FreeRoomRequest(), pace.timeout_ms);
        auto room = std::dynamic_pointer_cast<FreeRoomResponse>(r);
        if (!r->op_result.success || !room)
            throw RuntimeError(QStringLiteral("Could not ask %1 for its free room: %2")
                                   .arg(plan->target.node->short_desc(), r->op_result.msg));
        if (total > room->free_bytes)
            throw RuntimeError(QStringLiteral("The files need %1; %2 has %3 free")
                                   .arg(SizeText::describe(total), plan->target.node->short_desc(),
                                        SizeText::describe(room->free_bytes)));
    } else if (plan->target.kind == Kind::Local) {
        const QStorageInfo disk(existing_ancestor(QDir::cleanPath(QFileInfo(d.target_dir_path).absoluteFilePath())));
        // When the file system cannot be identified the check is passed over, and a full disk
        // shows up as a write error during the copy.
        if (disk.isValid() && total > disk.bytesAvailable())
            throw RuntimeError(QStringLiteral("The files need %1; %2 has %3 free")
                                   .arg(SizeText::describe(total), d.target_dir_path, SizeText::describe(disk.bytesAvailable())));
    }
    handler.source_file_status_list = files;
    plan_ = std::move(plan);
}

// Needs a successful start_getting_ready. The plan is kept afterwards, so its S3 workers live
// until the next preparation or the end of the manager.
void FileTransferManager::start_transfer() {
    if (!plan_) throw RuntimeError(QStringLiteral("The transfer is not ready: its preparation did not succeed"));
    const Plan& plan = *plan_;
    const FileTransferDef& d = file_transfer_def;
    const file_io::Pace pace = file_io::Pace::from_settings();
    CloudManager* cm = api_manager ? api_manager->cloud_manager : nullptr;
    // from and to stay null for local and S3 sides; the choice of the copy function below builds
    // on that.
    const WebSocketClientPtr from = plan.source.kind == Kind::Node ? cm->node_client(plan.source.node) : nullptr;
    const WebSocketClientPtr to = plan.target.kind == Kind::Node ? cm->node_client(plan.target.node) : nullptr;
    const bool same_node = from && to && plan.source.node->uuid == plan.target.node->uuid;
    const QList<FileStatus>& files = handler.source_file_status_list;

    // What the targets hold now, for skipping unmodified files.
    QHash<QString, FileStatus> existing;
    // An unset option counts as false. If the status request fails, existing stays empty and the
    // files are copied instead of skipped.
    if (d.skip_unmodified_files.value_or(false)) {
        if (plan.target.kind == Kind::S3) {
            S3FileStatusRequest req;
            req.conn_conf = plan.target.s3.conn_conf;
            for (const Plan::Item& it : plan.items)
                if (!it.target.isNull()) req.key_list << it.target;
            auto st = std::dynamic_pointer_cast<S3FileStatusResponse>(api_manager->get_response(plan.target.s3.worker, req));
            // Keys as S3 names them: without a leading "/".
            if (st && st->op_result.success)
                for (const Plan::Item& it : plan.items)
                    for (const FileStatus& f : st->file_status_list)
                        if (!it.target.isNull() && f.file_path == s3_key(it.target)) existing.insert(it.target, f);
        } else if (to) {
            NodeFileStatusRequest req;
            for (const Plan::Item& it : plan.items)
                if (!it.target.isNull()) req.node_path_list << it.target;
            auto st = std::dynamic_pointer_cast<NodeFileStatusResponse>(to->request(req, pace.timeout_ms));
            // Stored under the path the node reports, so the lookup by it.target finds it only
            // when both are spelled alike.
            if (st && st->op_result.success)
                for (const FileStatus& f : st->file_status_list) existing.insert(f.file_path, f);
        } else {
            for (const Plan::Item& it : plan.items) {
                const QFileInfo fi(it.target);
                if (!it.target.isNull() && fi.isFile()) existing.insert(it.target, local_status(it.target, fi));
            }
        }
    }
    auto stop = [this] { return stopped_(); };
    QStringList failures;
    for (int i = 0; i < files.size(); ++i) {
        if (stopped_()) throw TransferStopped(QStringLiteral("The transfer was stopped"));
        const FileStatus& f = files[i];
        const Plan::Item& it = plan.items[i];
        if (it.target.isNull()) {
            failures << QStringLiteral("%1: %2").arg(f.file_path, it.refusal);
            continue;
        }
        const auto report = [&](qint64 n) {
            if (progress_cb) progress_cb(f.file_path, n);
        };
        const FileStatus old = existing.value(it.target);
        // Times are compared in whole milliseconds, and the target must not be older. With equal
        // sizes and a source at 100.5, a target at 100.5 or later is skipped and one at 100.4 is
        // replaced. A null path in old means nothing was found there.
        const bool unmodified = !old.file_path.isNull() && old.file_size == f.file_size &&
                                qint64(old.file_epoch * 1000) >= qint64(f.file_epoch * 1000);
        // Set when the source already is its own target, in which case there is nothing to copy.
        bool own = false;
        if (plan.source.kind == plan.target.kind) {
            if (plan.source.kind == Kind::Local)
                own = local_key(f.file_path) == local_key(it.target);
            else if (plan.source.kind == Kind::Node)
                own = same_node && QDir::cleanPath(f.file_path) == QDir::cleanPath(it.target);
            else
                own = same_s3_place(plan.source.s3.conn_conf, plan.target.s3.conn_conf) &&
                      s3_key(f.file_path) == s3_key(it.target);
        }
        if (own || unmodified) {
            // The full size is reported, so a sum over all files still comes out right when some
            // are left alone.
            report(f.file_size);
            continue;
        }
        try {
            const Kind sk = plan.source.kind, tk = plan.target.kind;
            // The S3 cases come first because from and to are null for S3 as well as for local;
            // after them a null client can only mean a local side. same_node is tested ahead of
            // the copy between nodes, so the bytes need not travel through this machine.
            if (sk == Kind::S3 && tk == Kind::S3)
                file_io::copy_s3_to_s3(plan.source.s3, f, plan.target.s3, s3_key(it.target), pace, report, stop);
            else if (sk == Kind::S3 && tk == Kind::Node)
                file_io::copy_s3_to_node(plan.source.s3, f, to, it.target, pace, report, stop);
            else if (sk == Kind::S3)
                file_io::download_s3_file(plan.source.s3, f, it.target, pace, report, stop);
            else if (tk == Kind::S3 && from)
                file_io::copy_node_to_s3(from, f, plan.target.s3, s3_key(it.target), pace, report, stop);
            else if (tk == Kind::S3)
                file_io::upload_to_s3(f, plan.target.s3, s3_key(it.target), pace, report, stop);
            else if (!from && to)
                file_io::upload_local_file(to, f, it.target, pace, report, stop);
            else if (from && !to)
                file_io::download_node_file(from, f, it.target, pace, report, stop);
            else if (same_node)
                file_io::copy_within_node(to, f, it.target, pace, report, stop);
            else if (from && to)
                file_io::copy_node_to_node(from, f, to, it.target, pace, report, stop);
            else
                file_io::copy_local_file(f, it.target, pace, report, stop);
        } catch (const TransferStopped&) {
            // Caught ahead of the general handlers, so a stop ends the transfer instead of being
            // noted as one file's failure. Files copied earlier stay in place.
            throw;
        } catch (const HLVException& e) {
            failures << QStringLiteral("%1: %2").arg(f.file_path, e.message());
        } catch (const std::exception& e) {
            failures << QStringLiteral("%1: %2").arg(f.file_path, QString::fromLocal8Bit(e.what()));
        }
    }
    // By now each file was tried, and the copied ones are in place; the message joins refusals and
    // copy errors.
    if (!failures.isEmpty())
        throw RuntimeError(QStringLiteral("%1 of %2 file(s) were not copied:\n%3")
                               .arg(failures.size())
                               .arg(files.size())
                               .arg(failures.join(QLatin1Char('\n'))));
}

}  // namespace halvoracore
