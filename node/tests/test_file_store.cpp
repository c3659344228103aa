// The node's file records on a real node: an upload lands whole and in place
// or not at all, hostile requests write nothing, and staged files never
// outlive their upload, their connection or the node's process.
#include <signal.h>
#include <sys/stat.h>

#include <QDateTime>
#include <QElapsedTimer>
#include <QDir>
#include <QJsonDocument>
#include <QRandomGenerator>
#include <QTcpServer>
#include <QTemporaryDir>

#include "halvoracore/cloud/local_provider.h"
#include "halvoracore/node_api/webs_client.h"
#include "node_fixture.h"
#include "test_support.h"

using namespace halvoracore;
using node_test::NodeTest;

namespace {

// Random content makes a piece written at the wrong offset show up in a comparison. The array may
// start uninitialized because the loop sets each byte.
QByteArray random_bytes(int n) {
    QByteArray b(n, Qt::Uninitialized);
    for (int i = 0; i < n; ++i) b[i] = char(QRandomGenerator::global()->bounded(256));
    return b;
}

// The marker keeps a file that cannot be opened apart from an empty one, which would otherwise
// both read as no bytes.
QByteArray read_all(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

class FileStoreTest : public NodeTest {
protected:
    // Read straight from the disk, so the checks on leftovers do not depend on what the node
    // reports.
    QString staging() const { return LocalProvider::node_dir(node) + "/staging"; }
    // Hidden and System widen the listing to dot files and special entries, so a leftover of that
    // kind is counted as well.
    QStringList staged() const { return QDir(staging()).entryList(QDir::Files | QDir::Hidden | QDir::System); }
    // The helpers below use this client unless via names another one. Which client is used
    // matters, as an upload belongs to the connection that started it.
    WebSocketClientPtr client() { return cm->node_client(node); }

    // Sends the request with a limit of 10 s and casts the answer. On a wrong type it records a
    // failure and returns a default R, so callers can dereference the result without a null check.
    template <class R>
    std::shared_ptr<R> ask(const APIRequest& req, WebSocketClientPtr via = nullptr) {
        APIResponsePtr r = (via ? via : client())->request(req, 10000);
        auto typed = std::dynamic_pointer_cast<R>(r);
        EXPECT_TRUE(typed) << req.type_name().toStdString() << ": " << r->op_result.msg.toStdString();
        return typed ? typed : std::make_shared<R>();
    }
    // Returns the upload's id, or an empty string if the node refused the start. The default epoch
    // ends in half a second so that a file time cut to whole seconds would be noticed.
    QString start(const QString& node_path, qint64 size, double epoch = 1700000000.5, WebSocketClientPtr via = nullptr) {
        UploadStartRequest s;
        s.node_path = node_path;
        s.file_size = size;
        s.file_epoch = epoch;
        auto r = ask<UploadStartResponse>(s, via);
        return r->op_result.success ? r->upload_id : QString();
    }
    // The bytes travel as an attachment beside the request, and offset is their position in the
    // finished file.
    OPResult chunk(const QString& id, qint64 offset, const QByteArray& data, WebSocketClientPtr via = nullptr) {
        UploadChunkRequest c;
        c.upload_id = id;
        c.offset = offset;
        c.attachments << data;
        return ask<UploadChunkResponse>(c, via)->op_result;
    }
    OPResult commit(const QString& id) {
        UploadCommitRequest c;
        c.upload_id = id;
        return ask<UploadCommitResponse>(c)->op_result;
    }
    // Expects success, so it also shows that the node still knew the upload.
    void abort_upload(const QString& id) {
        UploadAbortRequest a;
        a.upload_id = id;
        EXPECT_TRUE(ask<UploadAbortResponse>(a)->op_result.success);
    }
};

}  // namespace

TEST_F(FileStoreTest, UploadLandsWholeInPlaceAndReadsBack) {
    // 5 MiB and 17 bytes is no multiple of the piece size: 5242897 bytes make two pieces of
    // 2097152 and a last one of 1048593.
    const QByteArray data = random_bytes(5 * 1024 * 1024 + 17);
    const QString path = "/home/ubuntu/in/sub/ä b.bin";
    const QString id = start(path, data.size());
    ASSERT_FALSE(id.isEmpty());
    // Out of order, as several chunks in flight may arrive.
    const int piece = 2 * 1024 * 1024;
    // The last piece goes first, then the first, then the middle one. mid() stops at the end of
    // the data, which makes the last piece the short one.
    for (qint64 off : {qint64(2) * piece, qint64(0), qint64(piece)})
        ASSERT_TRUE(chunk(id, off, data.mid(int(off), piece)).success);
    EXPECT_FALSE(QFile::exists(home() + "/in/sub/ä b.bin"));  // nothing under the final name before the commit
    // Until the commit the bytes sit in exactly one staged file.
    EXPECT_EQ(staged().size(), 1);
    UploadCommitRequest c;
    c.upload_id = id;
    auto done = ask<UploadCommitResponse>(c);
    ASSERT_TRUE(done->op_result.success) << done->op_result.msg.toStdString();
    EXPECT_EQ(done->file_status.file_path, path);
    EXPECT_EQ(done->file_status.file_size, data.size());
    EXPECT_EQ(read_all(home() + "/in/sub/ä b.bin"), data);
    // The epoch of 1700000000.5 s must come back as 1700000000500 ms, with the half second kept.
    EXPECT_EQ(QFileInfo(home() + "/in/sub/ä b.bin").lastModified().toMSecsSinceEpoch(), 1700000000500);
    EXPECT_TRUE(staged().isEmpty());

    // Ranged reads, the last one short; the file's status comes with each.
    QByteArray back;
    // Two reads cover the file: 3145728 bytes from offset 0, then the remaining 2097169. The
    // second asks for more than is left and gets a shorter attachment, not an error.
    for (qint64 off = 0; off < data.size(); off += 3 * 1024 * 1024) {
        FileRangeRequest r;
        r.node_path = path;
        r.offset = off;
        r.length = 3 * 1024 * 1024;
        auto got = ask<FileRangeResponse>(r);
        ASSERT_TRUE(got->op_result.success) << got->op_result.msg.toStdString();
        ASSERT_EQ(got->attachments.size(), 1);
        EXPECT_EQ(got->file_status.file_size, data.size());
        back += got->attachments.first();
    }
    EXPECT_EQ(back, data);

    // A copy within the node, in two ranges, replaces an existing file.
    write_home_file("copy.bin", "old");
    const QString cid = start("/home/ubuntu/copy.bin", data.size());
    for (qint64 off : {qint64(0), qint64(piece)}) {
        CopyRangeRequest cr;
        cr.upload_id = cid;
        cr.source_node_path = path;
        cr.source_offset = off;
        cr.offset = off;
        // The ranges are 2097152 and 3145745 bytes, which add up to the announced 5242897 without
        // a gap or an overlap; the commit depends on that.
        cr.length = off == 0 ? piece : data.size() - piece;
        ASSERT_TRUE(ask<CopyRangeResponse>(cr)->op_result.success);
    }
    ASSERT_TRUE(commit(cid).success);
    EXPECT_EQ(read_all(home() + "/copy.bin"), data);

    // Status lists files recursively and names what is missing; an empty
    // file round-trips too.
    const QString eid = start("/home/ubuntu/in/empty", 0);
    // With a size of 0 there is nothing to send, so the commit follows the start directly.
    ASSERT_TRUE(commit(eid).success);
    NodeFileStatusRequest st;
    st.node_path_list = QStringList{"/home/ubuntu/in", "/home/ubuntu/copy.bin", "/home/ubuntu/none"};
    st.recursive = true;
    auto listing = ask<NodeFileStatusResponse>(st);
    ASSERT_TRUE(listing->op_result.success);
    QStringList paths;
    for (const FileStatus& f : listing->file_status_list) paths << f.file_path;
    // The order is checked too: results follow the requested paths, and the folder's files come in
    // its place, ahead of copy.bin.
    EXPECT_EQ(paths, (QStringList{"/home/ubuntu/in/empty", path, "/home/ubuntu/copy.bin"}));
    // A missing path does not fail the call; it is named in a list of its own beside the files
    // that were found.
    EXPECT_EQ(listing->missing_path_list, QStringList{"/home/ubuntu/none"});
    // Only the folder that was asked for is named here, not the sub folder found on the way
    // through it.
    EXPECT_EQ(listing->folder_path_list, QStringList{"/home/ubuntu/in"});

    DeleteFileRequest del;
    del.node_path = "/home/ubuntu/copy.bin";
    EXPECT_TRUE(ask<DeleteFileResponse>(del)->op_result.success);
    EXPECT_FALSE(QFile::exists(home() + "/copy.bin"));
    del.node_path = "/home/ubuntu/in";
    // Deleting works on files only; a folder is refused and stays with its content.
    EXPECT_FALSE(ask<DeleteFileResponse>(del)->op_result.success);
    EXPECT_TRUE(QFileInfo(home() + "/in").isDir());

    // Named by the client, an upload goes out in one stretch: start, chunk
    // and commit sent before any answer; a name in use is refused.
    UploadStartRequest ps;
    ps.upload_id = "pipelined-1";
    ps.node_path = "/home/ubuntu/piped.txt";
    ps.file_size = 5;
    UploadChunkRequest pc;
    pc.upload_id = ps.upload_id;
    // The five bytes match the announced file_size, so the commit sent right behind them finds the
    // upload whole.
    pc.attachments << "hello";
    UploadCommitRequest pm;
    pm.upload_id = ps.upload_id;
    // Nothing is waited for until all four are sent. They succeed only if the node handles them in
    // the order sent, since a commit ahead of its chunk would find the bytes missing.
    auto w1 = client()->send(ps);
    auto w2 = client()->send(pc);
    auto w3 = client()->send(pm);
    auto w4 = client()->send(ps);
    EXPECT_TRUE(client()->wait(w1, 10000)->op_result.success);
    EXPECT_TRUE(client()->wait(w2, 10000)->op_result.success);
    EXPECT_TRUE(client()->wait(w3, 10000)->op_result.success);
    EXPECT_TRUE(client()->wait(w4, 10000)->op_result.success);  // free again after the commit
    // The fourth request opened a second upload under the same id, which has to be ended or its
    // staged file would stay.
    abort_upload(ps.upload_id);
    // Starting and aborting that second upload for the same path leaves the committed file as it
    // was.
    EXPECT_EQ(read_all(home() + "/piped.txt"), "hello");
    // An id chosen by the client must not work as a path, so one with ../ in it is refused at the
    // start.
    ps.upload_id = "../../x";
    EXPECT_FALSE(ask<UploadStartResponse>(ps)->op_result.success);

    auto room = ask<FreeRoomResponse>(FreeRoomRequest());
    EXPECT_TRUE(room->op_result.success);
    EXPECT_GT(room->free_bytes, 0);
    // Without a configured disk size the budget has no value at all, which differs from a budget
    // of 0.
    EXPECT_FALSE(room->budget_bytes.has_value());
}

// The node writes an answer's binary frames itself: every length its frame
// head encodes differently, and a message of several frames, arrive whole.
TEST_F(FileStoreTest, AttachmentsOfEveryFrameLengthArriveWhole) {
    const QByteArray data = random_bytes(700000);
    write_home_file("frames.bin", data);
    // A WebSocket frame head holds lengths up to 125 directly, uses 16 bits from 126 to 65535 and
    // 64 bits from 65536 on. The list stands on both sides of these limits and of 256 KiB, and
    // adds the empty read and the whole file.
    for (const qint64 length : {0, 1, 125, 126, 65535, 65536, 262143, 262144, 262145, 700000}) {
        FileRangeRequest r;
        r.node_path = "/home/ubuntu/frames.bin";
        r.length = length;
        auto got = ask<FileRangeResponse>(r);
        ASSERT_TRUE(got->op_result.success) << length << ": " << got->op_result.msg.toStdString();
        // A read of length 0 still brings one attachment, an empty one, so callers can take the
        // first without looking at the length.
        ASSERT_EQ(got->attachments.size(), 1) << length;
        EXPECT_EQ(got->attachments.first(), data.left(int(length))) << length;
    }
}

TEST_F(FileStoreTest, HostileRequestsAreRefusedAndWriteNothing) {
    QTemporaryDir outside;
    // A link inside the home that points out of it: a check on the text of the path alone would
    // let /home/ubuntu/out/secret pass.
    ASSERT_TRUE(QFile::link(outside.path(), home() + "/out"));
    // Creates an empty file that really exists, so that the refusal to read it further down cannot
    // be put down to a missing file.
    QFile(outside.path() + "/secret").open(QIODevice::WriteOnly);
    QDir().mkpath(home() + "/folder");
    write_home_file("a_file", "x");

    struct Case {
        const char* what;
        QString node_path;
    };
    // Each path is tried as the target of an upload, as the source of a read and for deletion, and
    // all three must fail.
    const QList<Case> refused_paths = {
        {"dot-dot", "/home/ubuntu/../escape.txt"},
        {"dot-dot inside", "/home/ubuntu/folder/../../escape.txt"},
        {"absolute elsewhere", "/tmp/escape.txt"},
        {"link leading out", "/home/ubuntu/out/escape.txt"},
        {"a folder", "/home/ubuntu/folder"},
        {"the home itself", "/home/ubuntu"},
        {"under a file", "/home/ubuntu/a_file/x.txt"},
    };
    for (const Case& c : refused_paths) {
        UploadStartRequest s;
        s.node_path = c.node_path;
        s.file_size = 3;
        EXPECT_FALSE(ask<UploadStartResponse>(s)->op_result.success) << c.what;
        FileRangeRequest r;
        r.node_path = c.node_path;
        r.length = 10;
        EXPECT_FALSE(ask<FileRangeResponse>(r)->op_result.success) << c.what;
        DeleteFileRequest d;
        d.node_path = c.node_path;
        EXPECT_FALSE(ask<DeleteFileResponse>(d)->op_result.success) << c.what;
    }
    FileRangeRequest secret;
    secret.node_path = "/home/ubuntu/out/secret";
    secret.length = 10;
    EXPECT_FALSE(ask<FileRangeResponse>(secret)->op_result.success);
    NodeFileStatusRequest st;
    st.node_path_list = QStringList{"/home/ubuntu"};
    st.recursive = true;
    // The answer is kept in a variable because the loop walks a list inside it; looping over a
    // temporary's member would leave the list dangling.
    const auto listing = ask<NodeFileStatusResponse>(st);
    // The recursive listing must not follow the link and report what lies behind it.
    for (const FileStatus& f : listing->file_status_list)
        EXPECT_FALSE(f.file_path.contains("secret")) << f.file_path.toStdString();
    // A path outside the home fails the whole call, unlike a path inside it that merely does not
    // exist.
    st.node_path_list = QStringList{"/etc"};
    EXPECT_FALSE(ask<NodeFileStatusResponse>(st)->op_result.success);

    // Uploads that do not add up are never committed.
    const QString lost = start("/home/ubuntu/lost.bin", 12);
    // Of the 12 bytes this covers 0 to 3, and the chunk at 8 covers 8 to 11, so 4 to 7 stay open
    // throughout.
    EXPECT_TRUE(chunk(lost, 0, "aaaa").success);
    EXPECT_FALSE(chunk(lost, 0, "aaaa").success);  // the same bytes twice do not make up the missing ones
    EXPECT_TRUE(chunk(lost, 8, "cccc").success);
    // 10 + 5 is 15, three bytes beyond the announced 12.
    EXPECT_FALSE(chunk(lost, 10, "ddddd").success);  // past the announced size
    EXPECT_FALSE(chunk(lost, -1, "d").success);
    // Bytes 2 to 5 would write over 2 and 3, which are already there, although 4 and 5 are still
    // missing.
    EXPECT_FALSE(chunk(lost, 2, "bbbb").success);  // overlaps
    const OPResult not_whole = commit(lost);
    EXPECT_FALSE(not_whole.success);
    // Only the two accepted chunks count, 4 + 4 bytes; the refused ones must not add to the
    // figure.
    EXPECT_TRUE(not_whole.msg.contains("8 of 12")) << not_whole.msg.toStdString();
    EXPECT_FALSE(QFile::exists(home() + "/lost.bin"));

    const QString short_one = start("/home/ubuntu/short.bin", 10);
    EXPECT_TRUE(chunk(short_one, 0, "12345").success);
    // Here the missing half is at the end, not in the middle as above.
    EXPECT_FALSE(commit(short_one).success);

    // A folder made in the upload's place meanwhile is never replaced.
    const QString became_folder = start("/home/ubuntu/later", 1);
    // The one announced byte has arrived, so the upload is whole and the commit can fail only
    // because of the folder that appears after the start.
    EXPECT_TRUE(chunk(became_folder, 0, "z").success);
    QDir().mkpath(home() + "/later/inner");
    EXPECT_FALSE(commit(became_folder).success);
    EXPECT_TRUE(QFileInfo(home() + "/later/inner").isDir());

    // Another connection cannot touch this one's upload.
    auto other = cm->make_worker_client(node, QString());
    // The five bytes at offset 5 would complete the upload of 10 exactly, so it is the foreign
    // connection that gets them refused.
    EXPECT_FALSE(chunk(short_one, 5, "67890", other).success);

    // A refused commit leaves its upload open, which is why all three can still be aborted here,
    // and have to be before staging is empty.
    for (const QString& id : {lost, short_one, became_folder}) abort_upload(id);
    EXPECT_TRUE(staged().isEmpty());
    // The file behind the link is still the only one there, so no upload was carried through it.
    EXPECT_EQ(QDir(outside.path()).entryList(QDir::Files), QStringList{"secret"});
    // This is where /home/ubuntu/../escape.txt would have landed: beside the home folder.
    EXPECT_FALSE(QFile::exists(QFileInfo(home()).absolutePath() + "/escape.txt"));
}

// A node path is "/"-separated on a Linux file system: a backslash is a
// character of the name on every road, never a folder; a name the file
// system cannot hold as written is refused in a sentence, never cut short.
TEST_F(FileStoreTest, NamesAreKeptAsGivenOrRefusedNeverLandingOnAnotherFile) {
    write_home_file("a/b.csv", "theirs");
    // Runs a whole upload. A refused start becomes an error result, and empty data sends no chunk
    // because a file of size 0 is complete from the start.
    auto put = [&](const QString& node_path, const QByteArray& data) {
        const QString id = start(node_path, data.size());
        if (id.isEmpty()) return OPResult::make_error("not started");
        if (!data.isEmpty()) EXPECT_TRUE(chunk(id, 0, data).success);
        return commit(id);
    };
    // In the C++ text the doubled backslash stands for one, so the name is a\b.csv. If it were
    // taken as a separator, this upload would replace a/b.csv.
    ASSERT_TRUE(put("/home/ubuntu/a\\b.csv", "mine").success);
    EXPECT_EQ(read_all(home() + "/a/b.csv"), "theirs");
    EXPECT_EQ(read_all(home() + "/a\\b.csv"), "mine");
    // "\\..\\" climbs nowhere: one name inside the home
    ASSERT_TRUE(put("/home/ubuntu/in\\..\\..\\b", "one").success);
    EXPECT_EQ(read_all(home() + "/in\\..\\..\\b"), "one");
    // Exactly these two files lie at the top of the home, so no part of either name was turned
    // into something else; the folder a is left out by the filter.
    EXPECT_EQ(QDir(home()).entryList(QDir::Files), (QStringList{"a\\b.csv", "in\\..\\..\\b"}));

    NodeFileStatusRequest st;
    st.node_path_list = QStringList{"/home/ubuntu", "/home/ubuntu/a"};
    QStringList listed;
    const auto listing = ask<NodeFileStatusResponse>(st);
    for (const FileStatus& f : listing->file_status_list) listed << f.file_path;
    // The listing is not recursive, so the home gives its two files only, and a/b.csv appears
    // because its folder was asked for by name.
    EXPECT_EQ(listed, (QStringList{"/home/ubuntu/a\\b.csv", "/home/ubuntu/in\\..\\..\\b", "/home/ubuntu/a/b.csv"}));

    FileRangeRequest r;
    r.node_path = "/home/ubuntu/a\\b.csv";
    r.length = 100;
    auto got = ask<FileRangeResponse>(r);
    ASSERT_EQ(got->attachments.size(), 1);
    EXPECT_EQ(got->attachments.first(), "mine");

    const QString cid = start("/home/ubuntu/c\\d.csv", 4);
    CopyRangeRequest cr;
    cr.upload_id = cid;
    cr.source_node_path = "/home/ubuntu/a\\b.csv";
    cr.length = 4;
    // The copy takes the backslash in the source and in the target; 4 is the length of "mine" and
    // the announced size.
    ASSERT_TRUE(ask<CopyRangeResponse>(cr)->op_result.success);
    ASSERT_TRUE(commit(cid).success);
    EXPECT_EQ(read_all(home() + "/c\\d.csv"), "mine");
    // No folder c may have been made on the way to c\d.csv.
    EXPECT_FALSE(QFileInfo::exists(home() + "/c"));

    DeleteFileRequest del;
    del.node_path = "/home/ubuntu/a\\b.csv";
    EXPECT_TRUE(ask<DeleteFileResponse>(del)->op_result.success);
    EXPECT_FALSE(QFileInfo::exists(home() + "/a\\b.csv"));
    // Deleting a\b.csv must not reach the file of the similar path.
    EXPECT_EQ(read_all(home() + "/a/b.csv"), "theirs");

    // What the file system cannot hold as written, refused on every road.
    struct Case {
        const char* what;
        QString node_path;
        QString says;
    };
    // The first path, cut at the NUL, would name the existing a/b.csv. The second is one byte over
    // the limit, as n takes one byte in UTF-8. The third holds half of a surrogate pair, which has
    // no valid UTF-8 form.
    const QList<Case> unfit = {
        {"NUL", QStringLiteral("/home/ubuntu/a/b.csv") + QChar(0) + "x", "holds a NUL character, which no file name"},
        {"name of 256 bytes", "/home/ubuntu/" + QString(256, 'n'), "has a name of 256 bytes; a file name on the node has at most 255"},
        {"lone surrogate", "/home/ubuntu/a" + QString(QChar(0xD800)) + ".csv", "holds a lone surrogate"},
    };
    for (const Case& c : unfit) {
        UploadStartRequest s;
        s.node_path = c.node_path;
        s.file_size = 1;
        const OPResult started = ask<UploadStartResponse>(s)->op_result;
        EXPECT_FALSE(started.success) << c.what;
        // The wording is checked for the upload only; the read, the deletion and the status
        // request just have to fail.
        EXPECT_TRUE(started.msg.contains(c.says)) << c.what << ": " << started.msg.toStdString();
        FileRangeRequest rr;
        rr.node_path = c.node_path;
        EXPECT_FALSE(ask<FileRangeResponse>(rr)->op_result.success) << c.what;
        DeleteFileRequest d;
        d.node_path = c.node_path;
        EXPECT_FALSE(ask<DeleteFileResponse>(d)->op_result.success) << c.what;
        NodeFileStatusRequest fs;
        fs.node_path_list = QStringList{c.node_path};
        EXPECT_FALSE(ask<NodeFileStatusResponse>(fs)->op_result.success) << c.what;
    }
    // Had a deletion cut the name at its NUL, this file would be gone.
    EXPECT_EQ(read_all(home() + "/a/b.csv"), "theirs");
    EXPECT_TRUE(staged().isEmpty());
}

TEST_F(FileStoreTest, StagedFilesGoWithTheirConnectionAndTheNodesProcess) {
    auto own = cm->make_worker_client(node, QString());
    const QString id = start("/home/ubuntu/big.bin", 1000, 1, own);
    ASSERT_FALSE(id.isEmpty());
    // Only 500 of the 1000 bytes are sent, so the upload is still open when its connection goes.
    EXPECT_TRUE(chunk(id, 0, QByteArray(500, 'x'), own).success);
    EXPECT_EQ(staged().size(), 1);
    own->close();
    // close() does not wait for the node to notice and clean up, so the folder is polled until it
    // is empty.
    EXPECT_TRUE(halvora_test::wait_until([&] { return staged().isEmpty(); }));

    // A node killed mid-upload leaves its staged file; the next start removes it.
    const QString id2 = start("/home/ubuntu/big.bin", 1000);
    EXPECT_TRUE(chunk(id2, 0, QByteArray(500, 'x')).success);
    QFile run(LocalProvider::node_dir(node) + ".json");
    ASSERT_TRUE(run.open(QIODevice::ReadOnly));
    // JSON numbers are read as double, hence the conversion to an integer before use as a process
    // id.
    const qint64 pid = qint64(QJsonDocument::fromJson(run.readAll()).object().value("pid").toDouble());
    ::kill(pid_t(pid), SIGKILL);
    // Signal 0 sends nothing and only asks whether the process exists; a result other than 0 means
    // it is gone.
    ASSERT_TRUE(halvora_test::wait_until([&] { return ::kill(pid_t(pid), 0) != 0; }));
    // SIGKILL cannot be caught, so the node had no chance to tidy up and the staged file must
    // still be there.
    EXPECT_EQ(staged().size(), 1);
    EXPECT_FALSE(chunk(id2, 500, QByteArray(500, 'x')).success);
    cm->check_node_alive(node);
    api->start_node(CloudManager::local_region(), nullptr, node->instance_id);
    ASSERT_TRUE(api->wait_until_node_to_be_ready(CloudManager::local_region(), nullptr, node->instance_id));
    // The leftover has to be gone by the time the node counts as ready, not at some later moment.
    EXPECT_TRUE(staged().isEmpty());
    EXPECT_FALSE(QFile::exists(home() + "/big.bin"));
}

TEST_F(FileStoreTest, AnswersPastTheTimeLimitFailTheCall) {
    // A peer that takes the connection and never answers: the wait ends at its limit.
    QTcpServer silent;
    // Nothing here accepts the connection, but the system completes the TCP connect for a
    // listening port. The client connects and then waits for a WebSocket handshake that does not
    // come.
    ASSERT_TRUE(silent.listen(QHostAddress::LocalHost));
    const quint16 port = silent.serverPort();
    auto stuck = std::make_shared<WebSocketClient>(node, QString(), [port] {
        NodeEndpoint ep;
        ep.url = QUrl(QStringLiteral("ws://127.0.0.1:%1/node").arg(port));
        return ep;
    });
    QElapsedTimer t;
    t.start();
    const APIResponsePtr r = stuck->request(FreeRoomRequest(), 300);
    // The limit is 300 ms; the wide margin up to 5 s allows for a slow machine and still catches a
    // wait without an end.
    EXPECT_LT(t.elapsed(), 5000);
    EXPECT_FALSE(r->op_result.success);
    EXPECT_TRUE(APIManager::is_webs_error(r->op_result));
    // The message speaks in whole seconds, and the 300 ms appear as 1 s, not 0 s.
    EXPECT_EQ(r->op_result.msg, "The node did not answer within 1 s");
    EXPECT_TRUE(std::dynamic_pointer_cast<FreeRoomResponse>(r));
}

class BudgetNodeTest : public FileStoreTest {
protected:
    // The variable must be set before the base SetUp() and is removed right after it, so tests
    // that follow in the same process do not inherit a disk size of 0.
    void SetUp() override {
        qputenv("HALVORA_NODE_ARGS", "--disk-size-gb 0");
        FileStoreTest::SetUp();
        qunsetenv("HALVORA_NODE_ARGS");
    }
};

TEST_F(BudgetNodeTest, NoRoomRefusesBeforeAnyByteNamingBothFigures) {
    auto room = ask<FreeRoomResponse>(FreeRoomRequest());
    EXPECT_EQ(room->free_bytes, 0);
    // The budget holds a value, and that value is 0; an optional without a value would mean that
    // no budget is set.
    EXPECT_EQ(room->budget_bytes, std::optional<qint64>(0));
    UploadStartRequest s;
    s.node_path = "/home/ubuntu/a.bin";
    s.file_size = 2048;
    auto r = ask<UploadStartResponse>(s);
    EXPECT_FALSE(r->op_result.success);
    // 2048 / 1024 gives the 2.0 KB, with the exact bytes beside it. The refusal comes with the
    // start, so no chunk has been sent.
    EXPECT_TRUE(r->op_result.msg.contains("2.0 KB (2048 bytes)")) << r->op_result.msg.toStdString();
    EXPECT_TRUE(r->op_result.msg.contains("0 bytes free")) << r->op_result.msg.toStdString();
    // A refused start must not leave an empty staged file behind either.
    EXPECT_TRUE(staged().isEmpty());
    // An empty file needs no room.
    const QString id = start("/home/ubuntu/empty", 0);
    EXPECT_TRUE(commit(id).success);
}
