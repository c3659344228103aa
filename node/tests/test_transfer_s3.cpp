// File copies with S3 on the local S3 server, each carried by a worker on a
// real node: every leg brings the bytes whole to where the path rule says,
// and a failed or stopped upload leaves no object under its key.
#include <gtest/gtest.h>

#include <QDirIterator>
#include <QRandomGenerator>
#include <QTcpSocket>
#include <QTemporaryDir>

#include "halvoracore/transfer/file_transfer_mgr.h"
#include "halvoracore/transfer/node_file_io.h"
#include "local_sources.h"
#include "node_fixture.h"
#include "transfer_files.h"

using namespace halvoracore;
using node_test::NodeTest;
using node_test::local_conf;
using node_test::node_conf;
using node_test::tree_of;
using node_test::write_file;

namespace {

// The local server takes a bucket without keys.
bool make_bucket(const QString& endpoint, const QString& bucket) {
    const QUrl url(endpoint);
    QTcpSocket s;
    s.connectToHost(url.host(), quint16(url.port()));
    if (!s.waitForConnected(5000)) return false;
    s.write("PUT /" + bucket.toUtf8() + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    QByteArray answer;
    while (s.state() == QAbstractSocket::ConnectedState && s.waitForReadyRead(10000)) answer += s.readAll();
    answer += s.readAll();
    return answer.startsWith("HTTP/1.1 200");
}

class S3TransferTest : public NodeTest {
protected:
    void SetUp() override {
        NodeTest::SetUp();
        if (HasFatalFailure()) return;
        auto& sources = halvora_test::LocalSources::shared();
        ASSERT_TRUE(sources.ok()) << sources.error().toStdString();
        endpoint = sources.s3_endpoint_url();
        const QString suffix = QString::number(QRandomGenerator::global()->generate() % 100000000);
        bucket = "xfer-" + suffix;
        other_bucket = "xfer-other-" + suffix;
        ASSERT_TRUE(make_bucket(endpoint, bucket));
        ASSERT_TRUE(make_bucket(endpoint, other_bucket));
        shared_api = std::make_shared<APIManager>(cm.get());
        source = src_dir.path() + "/data";
        write_file(source + "/a b.csv", "id,v\n1,2\n");
        write_file(source + "/ünï/cödé.txt", "héllo");
        write_file(source + "/empty.txt", "");
        // Three parts of a multipart upload, the last a short one.
        big = QByteArray(20 * 1024 * 1024, Qt::Uninitialized);
        QRandomGenerator::global()->fillRange(reinterpret_cast<quint32*>(big.data()), big.size() / 4);
        write_file(source + "/tree/big.bin", big);
    }

    ConnConfPtr s3_conf(const QString& b) const {
        auto c = std::make_shared<S3ConnConf>();
        c->endpoint_url = endpoint;
        c->s3_bucket = b;
        c->aws_access_key_id = "S3RVER";
        c->aws_secret_access_key = "S3RVER";
        return c;
    }

    // Runs the job and checks each file's reports add up to its size.
    void run(const FileTransferDef& def) {
        QHash<QString, qint64> sums;
        FileTransferManager mgr(shared_api, def, [&](const QString& p, qint64 n) { sums[p] += n; });
        mgr.start_getting_ready();
        mgr.start_transfer();
        for (const FileStatus& f : mgr.handler.source_file_status_list)
            EXPECT_EQ(sums.value(f.file_path, -1), f.file_size) << f.file_path.toStdString();
    }

    FileTransferDef leg(ConnConfPtr from, const QStringList& paths, ConnConfPtr to, const QString& dir,
                        const QString& cut) const {
        FileTransferDef d;
        d.source_conn_conf = std::move(from);
        d.source_node = node;
        d.target_conn_conf = std::move(to);
        d.target_node = node;
        d.source_path_list = paths;
        d.target_dir_path = dir;
        d.source_path_to_cut = cut;
        return d;
    }

    std::shared_ptr<APIManager> shared_api;
    QString endpoint, bucket, other_bucket;
    QTemporaryDir src_dir;
    QString source;
    QByteArray big;
};


}  // namespace

TEST_F(S3TransferTest, EveryLegWithS3CarriesTheTreeWhole) {
    QMap<QString, QByteArray> expected = tree_of(source);
    expected.insert("a_b.csv", expected.take("a b.csv"));

    // This machine to S3, S3 to the node, the node to S3, S3 to S3, and back here.
    run(leg(local_conf(), {source}, s3_conf(bucket), "in", source));
    run(leg(s3_conf(bucket), {"in/"}, node_conf(), "/home/ubuntu/from_s3", "in"));
    EXPECT_EQ(tree_of(home() + "/from_s3"), expected);
    run(leg(node_conf(), {"/home/ubuntu/from_s3"}, s3_conf(bucket), "/back", "/home/ubuntu/from_s3"));
    run(leg(s3_conf(bucket), {"back"}, s3_conf(other_bucket), "copied", "back"));
    QTemporaryDir down;
    run(leg(s3_conf(other_bucket), {"copied"}, local_conf(), down.path(), "copied"));
    EXPECT_EQ(tree_of(down.path()), expected);

    // Unmodified targets are skipped: reported whole, nothing sent again.
    FileTransferDef again = leg(local_conf(), {source}, s3_conf(bucket), "in", source);
    again.skip_unmodified_files = true;
    run(again);
}

TEST_F(S3TransferTest, RefusalsNameTheSideAndAStoppedUploadLeavesNoObject) {
    // A key that is not there, and an S3 side without a ready node.
    FileTransferManager missing(shared_api, leg(s3_conf(bucket), {"nothing/here.csv"}, local_conf(), src_dir.path(), {}),
                                nullptr);
    try {
        missing.start_getting_ready();
        ADD_FAILURE() << "a missing key was listed";
    } catch (const FileNotFoundError& e) {
        EXPECT_TRUE(e.message().contains("nothing/here.csv")) << e.message().toStdString();
    }
    FileTransferDef no_node = leg(local_conf(), {source}, s3_conf(bucket), "in", source);
    no_node.target_node = nullptr;
    FileTransferManager refused(shared_api, no_node, nullptr);
    try {
        refused.start_getting_ready();
        ADD_FAILURE() << "an S3 side without a node was accepted";
    } catch (const RuntimeError& e) {
        EXPECT_EQ(e.message(), "No ready node for the target");
    }

    // Stopped after the first part of the large file: its multipart upload
    // is aborted, so no object stands under its key.
    FileTransferManager* running = nullptr;
    FileTransferManager stopped(shared_api, leg(local_conf(), {source + "/tree/big.bin"}, s3_conf(bucket), "stop", source),
                                [&](const QString&, qint64) { running->stop(); });
    running = &stopped;
    stopped.start_getting_ready();
    EXPECT_THROW(stopped.start_transfer(), TransferStopped);
    FileTransferManager look(shared_api, leg(s3_conf(bucket), {"stop/"}, local_conf(), src_dir.path(), {}), nullptr);
    EXPECT_THROW(look.start_getting_ready(), FileNotFoundError);
}
