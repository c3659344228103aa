// A node with low limits against records and answers that break them: the
// connection that sent one is closed with the reason, an answer too large
// fails its own request, and the worker goes on serving.
#include <gtest/gtest.h>

#include <QDir>
#include <QEventLoop>
#include <QNetworkRequest>
#include <QProcess>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <QWebSocket>
#include <QtEndian>

#include "halvoracore/cloud/api_manager.h"
#include "halvoracore/cloud/cloud_manager.h"
#include "halvoracore/cloud/local_provider.h"
#include "test_support.h"

using namespace halvoracore;

namespace {

// Answers to GetFileRequest of these paths are frames no worker should write.
const char* kSiteCustomize = R"(
import json, struct, zlib
from hlv_engine.node import channel
from hlv_engine.node.handlers import files
_plain = files.HANDLERS["GetFileRequest"]
def _get_file(worker, p, bins):
    mode = (p.get("node_path") or "").rsplit("/", 1)[-1]
    if mode.startswith("hostile-"):
        return {"__hostile__": mode}
    return _plain(worker, p, bins)
files.HANDLERS["GetFileRequest"] = _get_file
_send = channel.Channel.send
def _hostile_send(self, msg, attachments=()):
    mode = (msg.get("payload") or {}).get("__hostile__")
    if not mode:
        return _send(self, msg, attachments)
    big = b"x" * (9 << 20)
    with self._lock:
        if mode == "hostile-attachment":
            rec = json.dumps({"id": msg["id"], "type": "GetFileResponse", "payload": {},
                              "attachments": [{"length": len(big), "crc32": zlib.crc32(big)}]}).encode()
            self._w.write(b"T" + struct.pack(">Q", len(rec)) + rec)
            self._w.write(b"B" + struct.pack(">Q", len(big)) + big)
        elif mode == "hostile-record":
            rec = b'{"id": %d, "type": "GetFileResponse", "payload": {"pad": "' % msg["id"] + big + b'"}}'
            self._w.write(b"T" + struct.pack(">Q", len(rec)) + rec)
        elif mode == "hostile-lying":
            rec = json.dumps({"id": msg["id"], "type": "GetFileResponse", "payload": {},
                              "attachments": [{"length": 3, "crc32": 0}]}).encode()
            self._w.write(b"T" + struct.pack(">Q", len(rec)) + rec)
            self._w.write(b"B" + struct.pack(">Q", len(big)) + big)
        elif mode == "hostile-deep":
            rec = b'{"id": %d, "type": "GetFileResponse", "payload": {"a": ' % msg["id"] + b"[" * 200 + b"]" * 200 + b"}}"
            self._w.write(b"T" + struct.pack(">Q", len(rec)) + rec)
        self._w.flush()
channel.Channel.send = _hostile_send
)";

// Runs a node with limits of 1 MB per record, 8 MB per attachment and a nesting depth of 16, and
// breaks them from both sides. Bad requests go over separate web sockets, while bad answers come
// from Python code that replaces the worker's file handler and its send method. After such an
// exchange an ordinary request through the shared client shows whether the worker still serves.
// The two tests after the fixture's own launch nodes with other options: one follows a limit into
// the worker's environment, the other lets a step overrun its time.
class NodeLimits : public ::testing::Test {
protected:
    void SetUp() override {
        // Python imports a module named sitecustomize by itself when it starts, so the changed
        // handlers are in place without touching the sources.
        QFile site(patch.path() + "/sitecustomize.py");
        ASSERT_TRUE(site.open(QIODevice::WriteOnly));
        site.write(kSiteCustomize);
        site.close();
        qputenv("HALVORA_NODE_EXE", HALVORA_NODE_EXE);
        // The patch folder comes first so that its sitecustomize is the one found; the other two
        // folders hold the project's own modules.
        qputenv("HALVORA_PYTHONPATH", (patch.path() + ":" HALVORA_PYTHON_SRC_DIR ":" HALVORA_NATIVE_DIR).toUtf8());
        // The 9 MB block written by the patch is above both the record and the attachment limit,
        // so each of the oversized answers breaks one.
        qputenv("HALVORA_NODE_ARGS", "--limit max_record_mb=1 --limit max_attachment_mb=8 --limit max_record_depth=16");
        cm = std::make_unique<CloudManager>();
        api = std::make_unique<APIManager>(cm.get());
        auto [n, r] = api->launch_node(CloudManager::local_region(), nullptr, {}, CloudInstanceConfig(), "tester");
        // Both variables are cleared before the first assertion on the launch, as a failing one
        // returns and would pass them on to later tests.
        qunsetenv("HALVORA_NODE_ARGS");
        qunsetenv("HALVORA_PYTHONPATH");
        ASSERT_TRUE(r.success) << r.msg.toStdString();
        node = n;
        ASSERT_TRUE(api->wait_until_node_to_be_ready(CloudManager::local_region(), nullptr, node->instance_id));
        auto [c, wid, cr] = api->create_worker(node);
        ASSERT_TRUE(cr.success) << cr.msg.toStdString();
        client = c;
        worker_id = wid;
    }
    void TearDown() override {
        if (node) cm->terminate_node(CloudManager::local_region(), nullptr, node->instance_id);
    }

    // Read from the node's file at each call. Trimming matters because the token goes into an HTTP
    // header line, where a trailing newline would end the line early.
    QByteArray token() const {
        QFile f(node->token_path);
        f.open(QIODevice::ReadOnly);
        return f.readAll().trimmed();
    }
    // Addresses the worker directly through the node's port, with the same bearer token for
    // authorization, so a test can send texts that the regular client would not build.
    QNetworkRequest worker_request() const {
        QNetworkRequest req(QUrl(QStringLiteral("ws://127.0.0.1:%1/worker/%2").arg(node->ws_port.load()).arg(worker_id)));
        req.setRawHeader("Authorization", "Bearer " + token());
        return req;
    }
    // The worker still answers, in step with its channel.
    bool worker_serves() {
        GetFileStatusRequest req;
        req.node_path_list = QStringList{"/home/ubuntu"};
        const APIResponsePtr r = api->get_response(client, req);
        // The expectation reports the worker's message here, and the returned value lets the
        // caller add which case came before.
        EXPECT_TRUE(r->op_result.success) << r->op_result.msg.toStdString();
        return r->op_result.success;
    }
    // If neither an answer nor a close arrives in time, the code stays 0 and both texts stay
    // empty, so a timeout fails the checks on them.
    struct Exchange {
        int code = 0;
        QString reason;
        QString answer;
    };
    // Sends over a connection of its own; the first answer, or how the node closed it.
    Exchange exchange(const std::function<void(QWebSocket&)>& send) {
        // The loop is the context of each connection below and is destroyed before the socket, so
        // a disconnect signalled while the socket is torn down no longer runs a handler on it.
        QWebSocket ws;
        Exchange out;
        QEventLoop loop;
        // Sending waits for the connected signal, because a message cannot go out before the web
        // socket handshake is done.
        QObject::connect(&ws, &QWebSocket::connected, &loop, [&] { send(ws); });
        QObject::connect(&ws, &QWebSocket::textMessageReceived, &loop, [&](const QString& t) {
            out.answer = t;
            loop.quit();
        });
        QObject::connect(&ws, &QWebSocket::disconnected, &loop, [&] {
            out.code = int(ws.closeCode());
            out.reason = ws.closeReason();
            loop.quit();
        });
        // Bounds the wait at 20 seconds for a node that neither answers nor closes.
        QTimer::singleShot(20000, &loop, &QEventLoop::quit);
        ws.open(worker_request());
        loop.exec();
        return out;
    }
    Exchange exchange(const QString& text) {
        return exchange([&](QWebSocket& ws) { ws.sendTextMessage(text); });
    }

    // Must outlast the node, since each Python process it starts looks for the patch here.
    // TearDown terminates the node before the members are destroyed.
    QTemporaryDir patch;
    // Declared before api, which holds a plain pointer to it; members are destroyed in reverse
    // order, so the manager goes last of the two.
    std::unique_ptr<CloudManager> cm;
    std::unique_ptr<APIManager> api;
    CloudNodePtr node;
    WebSocketClientPtr client;
    QString worker_id;
};

}  // namespace

TEST_F(NodeLimits, MalformedRecordsCloseTheirConnectionOnly) {
    // Covers attachments that are no list, list entries that are no objects, a negative length,
    // nesting past the limit and text that is not JSON. The 17 brackets lie inside the record's
    // own object, which makes 18 levels against the 16 allowed.
    const QList<QByteArray> records = {
        R"({"id":1,"type":"GetWSStateRequest","attachments":5})",
        R"({"id":1,"type":"GetWSStateRequest","attachments":"abc"})",
        R"({"id":1,"type":"GetWSStateRequest","attachments":{"a":1}})",
        R"({"id":1,"type":"GetWSStateRequest","attachments":[5]})",
        R"({"id":1,"type":"GetWSStateRequest","attachments":[{"length":-1,"crc32":0}]})",
        R"({"id":1,"payload":)" + QByteArray(17, '[') + QByteArray(17, ']') + "}",
        R"({"id":1,"payload":)" + QByteArray(1000, '[') + QByteArray(1000, ']') + "}",
        "abc",
    };
    for (const QByteArray& rec : records) {
        const Exchange e = exchange(QString::fromUtf8(rec));
        // 1002 is the web socket close code for a protocol error. The connection belongs to this
        // exchange alone, so the shared client used on the next line must not notice.
        EXPECT_EQ(e.code, 1002) << rec.left(60).toStdString() << ": " << e.reason.toStdString();
        EXPECT_TRUE(worker_serves()) << rec.left(60).toStdString();
    }
    // At the depth limit a record still reaches the worker.
    const Exchange e = exchange(R"({"id":5,"type":"GetWSStateRequest","payload":{"x":)" + QString(14, '[') +
                                QString(14, ']') + "}}");
    // That record has 14 brackets inside the payload object inside the record object: 16 levels,
    // exactly the limit. The id 5 coming back shows that the answer belongs to this request.
    EXPECT_TRUE(e.answer.startsWith(R"({"id": 5, "type": "GetWSStateResponse")")) << e.answer.left(200).toStdString();
}

TEST_F(NodeLimits, RequestsPastTheSizeLimitsAreRefused) {
    // One byte past max_record_mb, in Qt's usual frames.
    const QString text = R"({"id":1,"type":"GetWSStateRequest","payload":{"pad":")";
    // The closing quote and two braces take 3 bytes, so the filler brings the total to 1048576 +
    // 1. All of it is ASCII, so characters and bytes count the same.
    const QString record = text + QString((1 << 20) - text.size() - 3 + 1, 'p') + "\"}}";
    const Exchange past = exchange(record);
    // 1009 is the web socket close code for a message that is too big.
    EXPECT_EQ(past.code, 1009);
    EXPECT_EQ(past.reason, "The request is larger than this node accepts (1 MB)");
    EXPECT_TRUE(worker_serves());
    // At the limit it is read.
    const Exchange at = exchange(record.left(record.size() - 4) + "\"}}");
    // Cutting 4 characters and putting the 3 closing ones back removes one filler letter, which
    // leaves exactly 1048576 bytes.
    EXPECT_TRUE(at.answer.startsWith(R"({"id": 1, "type": "GetWSStateResponse")")) << at.reason.toStdString();

    // The studio's own client says why and connects again for the next request.
    GetFileStatusRequest huge;
    // The path alone fills the whole 1 MB, so the JSON around it takes the request over the limit.
    huge.node_path_list = QStringList{QString(1 << 20, 'h')};
    // This goes through the shared client, so the node closes the very connection that the
    // following worker_serves() call needs; it passes only if the client connects anew.
    const APIResponsePtr refused = api->get_response(client, huge);
    EXPECT_FALSE(refused->op_result.success);
    EXPECT_EQ(refused->op_result.msg, "The request is larger than this node accepts (1 MB)");
    EXPECT_TRUE(worker_serves());

    // A message announcing 1 GB in its first frame's header, never sent whole.
    QTcpSocket s;
    // A plain socket allows a frame header written by hand, promising bytes that never follow. The
    // handshake must be written out too.
    s.connectToHost(QHostAddress::LocalHost, node->ws_port);
    ASSERT_TRUE(s.waitForConnected(3000));
    s.write("GET /worker/" + worker_id.toUtf8() + " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
            "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
            "Authorization: Bearer " + token() + "\r\n\r\n");
    QByteArray got;
    while (!got.contains("\r\n\r\n") && s.waitForReadyRead(3000)) got += s.readAll();
    ASSERT_TRUE(got.startsWith("HTTP/1.1 101")) << got.toStdString();
    // Bytes after the blank line already belong to the web socket stream and are kept for the
    // reading below.
    got = got.mid(got.indexOf("\r\n\r\n") + 4);
    // A final binary frame, masked as a client must send it, with the length marker saying that a
    // 64-bit length follows.
    QByteArray head("\x82\xff", 2);
    char len[8];
    // Web socket lengths are sent in network byte order; the value is 1073741824 bytes.
    qToBigEndian<quint64>(quint64(1) << 30, len);
    // The explicit lengths are needed because the data holds zero bytes, at which a plain C string
    // would end. An all-zero mask leaves the payload as it is, and just 1000 bytes of the promised
    // 1 GB are sent.
    head.append(len, 8).append("\0\0\0\0", 4).append(QByteArray(1000, 'z'));
    s.write(head);
    while (got.size() < 4 && s.waitForReadyRead(5000)) got += s.readAll();
    // Four bytes suffice: two of frame header and two of close code. Their arrival shows that the
    // node decided from the announced length without waiting for the rest.
    ASSERT_GE(got.size(), 4);
    EXPECT_EQ(quint8(got[0]), 0x88);  // a close frame
    // The close code follows the two header bytes, again in network byte order.
    EXPECT_EQ(qFromBigEndian<quint16>(got.constData() + 2), 1009);
    EXPECT_TRUE(worker_serves());
}

TEST_F(NodeLimits, AnswersTooLargeFailTheirRequestAndTheWorkerStays) {
    // The first mode announces and sends a 9 MB attachment, the second puts 9 MB into the record
    // itself, and the third announces 3 bytes but sends 9 MB.
    for (const char* mode : {"hostile-attachment", "hostile-record", "hostile-lying"}) {
        GetFileRequest req;
        req.node_path = QStringLiteral("/home/ubuntu/") + mode;
        const APIResponsePtr r = api->get_response(client, req);
        EXPECT_FALSE(r->op_result.success) << mode;
        // A record that promised less has been passed on: its answer is cut short.
        if (QByteArray(mode) != "hostile-lying")
            EXPECT_TRUE(r->op_result.msg.contains("The answer is larger than one message may carry (8 MB)") ||
                    r->op_result.details.contains("The answer is larger than one message may carry (8 MB)"))
                << mode << ": " << r->op_result.msg.toStdString() << " / " << r->op_result.details.toStdString()
                << std::get<0>(api->view_logs(node, worker_id)).right(3000).toStdString()
                << std::get<0>(api->view_logs(node, "0")).right(3000).toStdString();
        // A fresh request after each mode shows that leftover bytes of the broken answer are not
        // taken for the next one.
        EXPECT_TRUE(worker_serves()) << mode;
    }
    // This answer is small but holds 200 nested lists, so it is refused for its depth and not for
    // its size.
    GetFileRequest deep;
    deep.node_path = QStringLiteral("/home/ubuntu/hostile-deep");
    const APIResponsePtr d = api->get_response(client, deep);
    EXPECT_TRUE(d->op_result.msg.contains("nested more than 16")) << d->op_result.msg.toStdString();
    EXPECT_TRUE(worker_serves());
    // Under the limit an answer comes whole.
    QFile f(CloudManager::local_nodes_dir() + "/" + node->uuid + "/home/five.bin");
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    // 5 MB is over the 1 MB for a record but under the 8 MB for an attachment, so the content has
    // to travel as an attachment to arrive.
    const QByteArray five(5 << 20, 'f');
    f.write(five);
    f.close();
    GetFileRequest ok;
    ok.node_path = QStringLiteral("/home/ubuntu/five.bin");
    const APIResponsePtr r = api->get_response(client, ok);
    ASSERT_TRUE(r->op_result.success) << r->op_result.msg.toStdString();
    ASSERT_EQ(r->attachments.size(), 1);
    // Comparing all the bytes shows that nothing was cut or reordered on the way.
    EXPECT_EQ(r->attachments[0], five);
}

TEST(NodeLimitOptions, AreCheckedAndReachTheWorkers) {
    // An unknown name, a negative number, a number too large for its limit and a name without a
    // value must each be refused.
    const QList<QStringList> bad = {{"--limit", "max_nothing=3"}, {"--limit", "max_record_mb=-1"},
                                    {"--limit", "max_attachment_mb=4096"}, {"--limit", "max_record_mb"}};
    for (const QStringList& args : bad) {
        QTemporaryDir dir;
        QProcess p;
        p.start(HALVORA_NODE_EXE, QStringList{"--node-dir", dir.path() + "/n"} + args);
        // A node that accepted the option would go on serving, so running into these 10 seconds
        // also means a failure.
        ASSERT_TRUE(p.waitForFinished(10000));
        EXPECT_EQ(p.exitCode(), 2) << args.join(' ').toStdString();
        EXPECT_TRUE(p.readAllStandardError().contains("limit")) << args.join(' ').toStdString();
    }
    qputenv("HALVORA_NODE_EXE", HALVORA_NODE_EXE);
    qputenv("HALVORA_NODE_ARGS", "--limit max_columns=77");
    CloudManager cm;
    APIManager api(&cm);
    auto [node, r] = api.launch_node(CloudManager::local_region(), nullptr, {}, CloudInstanceConfig(), "t");
    qunsetenv("HALVORA_NODE_ARGS");
    ASSERT_TRUE(r.success);
    ASSERT_TRUE(api.wait_until_node_to_be_ready(CloudManager::local_region(), nullptr, node->instance_id));
    auto [client, wid, cr] = api.create_worker(node);
    ASSERT_TRUE(cr.success);
    bool seen = false;
    // Searches the environment of running processes for the worker. Entries of /proc that are no
    // process, or whose environ may not be read, fail to open and are passed over.
    for (const QString& e : QDir("/proc").entryList(QDir::Dirs)) {
        QFile env("/proc/" + e + "/environ");
        if (!env.open(QIODevice::ReadOnly)) continue;
        const QByteArray all = env.readAll();
        // The worker is recognised by its id, and only then is the limit looked up. The length 29
        // takes in the zero byte that ends the entry, so a value such as 770 would not match.
        if (all.contains("HALVORA_WORKER_ID=" + wid.toUtf8())) seen = all.contains(QByteArray("HALVORA_LIMIT_MAX_COLUMNS=77\0", 29));
    }
    EXPECT_TRUE(seen);
    cm.terminate_node(CloudManager::local_region(), nullptr, node->instance_id);
}

// Custom code stuck in C with the GIL held: past the step limit and the stop
// grace its worker ends; what waited on it gets the reason, another worker of
// the node keeps its worksheet.
TEST(NodeStuckWork, EndsItsWorkerWithTheReasonAndOthersServe) {
    // The step may run 2 seconds and gets 2 more to stop, so the worker should be ended after
    // about 4, long before the 600 second sleep is over.
    qputenv("HALVORA_NODE_EXE", HALVORA_NODE_EXE);
    qputenv("HALVORA_NODE_ARGS", "--step-time-limit-sec 2 --limit step_stop_grace_sec=2");
    CloudManager cm;
    APIManager api(&cm);
    auto [node, r] = api.launch_node(CloudManager::local_region(), nullptr, {}, CloudInstanceConfig(), "t");
    qunsetenv("HALVORA_NODE_ARGS");
    ASSERT_TRUE(r.success);
    // Terminates the node on every way out, including an assertion that fails halfway through.
    struct End {
        CloudManager& cm;
        CloudNodePtr node;
        ~End() { cm.terminate_node(CloudManager::local_region(), nullptr, node->instance_id); }
    } end{cm, node};
    ASSERT_TRUE(api.wait_until_node_to_be_ready(CloudManager::local_region(), nullptr, node->instance_id));
    QFile csv(CloudManager::local_nodes_dir() + "/" + node->uuid + "/home/t.csv");
    ASSERT_TRUE(csv.open(QIODevice::WriteOnly));
    csv.write("a,b\n1,2\n3,4\n");
    csv.close();
    LoadDataRequest load;
    // The path is the one the node uses: the file written into its home folder on disk appears to
    // it below /home/ubuntu.
    load.conn_conf = QVariantMap{{"conn_conf_type", "NodeFileConnConf"}, {"file_path", "/home/ubuntu/t.csv"}};
    WebSocketClientPtr stuck, other;
    // Both workers load the same file, but only the first gets the endless step; the second shows
    // that the rest of the node is unaffected.
    for (WebSocketClientPtr* c : {&stuck, &other}) {
        auto [client, wid, cr] = api.create_worker(node);
        ASSERT_TRUE(cr.success) << cr.msg.toStdString();
        *c = client;
        const APIResponsePtr loaded = api.get_response(client, load);
        ASSERT_TRUE(loaded->op_result.success) << loaded->op_result.msg.toStdString();
    }
    RunStepsRequest steps;
    // ctypes.PyDLL keeps the interpreter lock during a call, unlike CDLL, so while the C sleep
    // runs no other Python thread of the worker can act and no Python signal handler can run.
    steps.step_dict_list = StepDictList::from_dicts({QVariantMap{
        {"step_type", "RUN_CODE"},
        {"step_params", QVariantMap{{"CODE_BLOCK", "def stuck(df):\n    import ctypes\n    ctypes.PyDLL(None).sleep(600)\n    return df\n"},
                                    {"CODE_BLOCK_IS_ENCODED", false}}}}});
    // Success means here that the batch was accepted; the request must return although the step
    // itself would sleep for 600 seconds.
    ASSERT_TRUE(api.get_response(stuck, steps)->op_result.success);
    // polls are answered while the batch starts; the one the stuck worker holds
    // gets the reason when it ends
    OPResult last;
    // The pauses alone add up to 6 seconds, more than the 4 allowed to the step, and a poll held
    // by the stuck worker adds its own waiting time. The first failure ends the loop, as its
    // message is the one to check.
    for (int i = 0; i < 30; ++i) {
        last = api.get_response(stuck, GetWSStateRequest())->op_result;
        if (!last.success) break;
        QThread::msleep(200);
    }
    // The 2 s in the message is the step time limit given at launch, without the grace added to
    // it.
    EXPECT_EQ(last.msg, "The step batch ran longer than the time limit of 2 s and could not be stopped: the worker was ended");
    // The second worker is asked only after the first has ended, so its answer shows that it
    // outlived that end.
    const APIResponsePtr state = api.get_response(other, GetWSStateRequest());
    EXPECT_TRUE(state->op_result.success) << state->op_result.msg.toStdString();
    // the reason is read once
    EXPECT_TRUE(QDir(CloudManager::local_nodes_dir() + "/" + node->uuid + "/run").entryList({"*.overrun"}).isEmpty());
}
