// File copies on real nodes through the core's transfer manager: every leg
// carries the bytes whole to where the path rule says, reports each file
// complete only once it is in place, and refuses, fails or stops without
// leaving a partial file under a final name.
#include <signal.h>

#include <QDirIterator>
#include <QJsonDocument>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include "halvoracore/cloud/local_provider.h"
#include "halvoracore/transfer/file_transfer_mgr.h"
#include "halvoracore/transfer/node_file_io.h"
#include "node_fixture.h"
#include "transfer_files.h"
#include "test_support.h"

using namespace halvoracore;
using node_test::NodeTest;
using node_test::local_conf;
using node_test::node_conf;
using node_test::tree_of;
using node_test::write_file;

namespace {

// Fills whole 32-bit words, so n must be a multiple of 4; a remainder of one to three bytes would
// stay uninitialised. The 20 MB file takes 5242880 words. With random content, a lost, repeated or
// misplaced piece shows up in the comparison.
QByteArray random_bytes(int n) {
    QByteArray b(n, Qt::Uninitialized);
    QRandomGenerator::global()->fillRange(reinterpret_cast<quint32*>(b.data()), n / 4);
    return b;
}



class TransferTest : public NodeTest {
protected:
    void SetUp() override {
        NodeTest::SetUp();
        // The transfer manager takes shared ownership of its API manager, so the tests make one
        // over the fixture's cm.
        shared_api = std::make_shared<APIManager>(cm.get());
        // Names with blanks and other letters, an empty file, a larger one, a tree.
        source = src_dir.path() + "/data";
        // Nine bytes, a figure a later test compares with the reported sum.
        write_file(source + "/a b.csv", "id,v\n1,2\n");
        write_file(source + "/ünï/cödé.txt", "héllo");
        write_file(source + "/empty.txt", "");
        write_file(source + "/tree/sub/deep.txt", "deep");
        // Large enough that the first progress report comes while the file is still incomplete;
        // the tests that stop or kill a transfer midway rely on this.
        big = random_bytes(20 * 1024 * 1024);
        write_file(source + "/big.bin", big);
    }
    // The local file behind a node path.
    QString on_node(const CloudNodePtr& n, const QString& node_path) const {
        // Swaps the node's view for the real folder: "/home/ubuntu/in/x" becomes "home/in/x" under
        // the node's folder. The prefix is cut by length without a check, so the path must begin
        // with /home/ubuntu.
        return LocalProvider::node_dir(n) + "/home" + node_path.mid(QString("/home/ubuntu").size());
    }
    // Uploads wait here before they get their final names, so an empty list means that no partial
    // file was left behind.
    QStringList staged(const CloudNodePtr& n) const {
        return QDir(LocalProvider::node_dir(n) + "/staging").entryList(QDir::Files);
    }

    // Runs the job; each report is checked against the file at its target:
    // absent under its final name until its last report, present then.
    QHash<QString, qint64> run(FileTransferDef def, const std::function<QString(const QString&)>& local_of_target) {
        // Both maps are keyed by source path and captured by reference. The sizes are known only
        // after the preparation, so they are filled in between the two calls, before the first
        // bytes are reported.
        QHash<QString, qint64> sums;
        QHash<QString, qint64> sizes;
        auto mgr = std::make_shared<FileTransferManager>(shared_api, def, nullptr);
        mgr->progress_cb = [&](const QString& path, qint64 n) {
            // Each report gives the bytes added since the last one, not a running total.
            sums[path] += n;
            // Uses the manager's own path rule, so a mistake in that rule would not show here; the
            // callers compare the resulting trees with an expected one for that.
            const QString target = local_of_target(FileTransferManager::generate_path_for_target(
                def.target_dir_path, path, def.source_path_to_cut));
            // For the 9-byte file this applies once the sum reaches 9. For an empty file it
            // applies at a report of 0, since sum and size are then both 0.
            if (sums[path] == sizes.value(path)) EXPECT_TRUE(QFileInfo(target).isFile()) << target.toStdString();
        };
        mgr->start_getting_ready();
        for (const FileStatus& f : mgr->handler.source_file_status_list) sizes.insert(f.file_path, f.file_size);
        mgr->start_transfer();
        // The default of -1 tells a file that was never reported from an empty one whose sum is 0,
        // so empty files have to be reported too.
        for (auto it = sizes.cbegin(); it != sizes.cend(); ++it)
            EXPECT_EQ(sums.value(it.key(), -1), it.value()) << it.key().toStdString();
        return sums;
    }

    std::shared_ptr<APIManager> shared_api;
    QTemporaryDir src_dir;
    QString source;
    QByteArray big;
};

}  // namespace

TEST_F(TransferTest, EveryLegCarriesTheTreeWholeToWhereThePathRuleSays) {
    // Built from the source and reused for all five legs. Later legs read what the first one
    // wrote, so a wrong name or lost byte there carries on into them.
    QMap<QString, QByteArray> expected = tree_of(source);
    // Blanks become "_" in the copied part.
    expected.insert("a_b.csv", expected.take("a b.csv"));
    const auto node_local = [this](const QString& t) { return on_node(node, t); };

    // This machine to the node.
    FileTransferDef up;
    up.source_conn_conf = local_conf();
    up.target_conn_conf = node_conf();
    up.target_node = node;
    up.source_path_list = QStringList{source + "/a b.csv", source + "/ünï", source + "/empty.txt", source + "/tree",
                                      source + "/big.bin"};
    up.target_dir_path = "/home/ubuntu/in";
    // The cut removes the source folder itself: its "tree/sub/deep.txt" lands on
    // /home/ubuntu/in/tree/sub/deep.txt.
    up.source_path_to_cut = source;
    run(up, node_local);
    EXPECT_EQ(tree_of(home() + "/in"), expected);
    EXPECT_TRUE(staged(node).isEmpty());

    // The node back to this machine, the folder itself cut out.
    QTemporaryDir down_dir;
    FileTransferDef down;
    down.source_conn_conf = node_conf();
    down.source_node = node;
    down.target_conn_conf = local_conf();
    down.target_node = node;  // beside a local configuration: not used
    down.source_path_list = QStringList{"/home/ubuntu/in"};
    down.target_dir_path = down_dir.path() + "/got";
    // Only the part before "in" is cut, so /home/ubuntu/in/a_b.csv lands on got/in/a_b.csv.
    down.source_path_to_cut = "/home/ubuntu";
    run(down, [](const QString& t) { return t; });
    EXPECT_EQ(tree_of(down_dir.path() + "/got/in"), expected);
    // The copy keeps the modification time of its source. Whole seconds are compared, so finer
    // differences do not matter.
    EXPECT_EQ(QFileInfo(down_dir.path() + "/got/in/big.bin").lastModified().toSecsSinceEpoch(),
              QFileInfo(home() + "/in/big.bin").lastModified().toSecsSinceEpoch());
    // The three are a_b.csv, empty.txt and big.bin; the other two files lie in subfolders, which
    // this listing does not enter. Hidden names are included so that a leftover with a leading dot
    // would be counted.
    EXPECT_EQ(QDir(down_dir.path() + "/got/in").entryList(QDir::Files | QDir::Hidden).size(), 3);  // no temporaries

    // Within the node.
    FileTransferDef same = down;
    // The source side stays as in the download; only the target changes.
    same.target_conn_conf = node_conf();
    same.target_node = node;
    same.target_dir_path = "/home/ubuntu/copy";
    run(same, node_local);
    EXPECT_EQ(tree_of(home() + "/copy/in"), expected);

    // To another node.
    CloudInstanceConfig conf;
    conf.name = "Second node";
    auto [other, r] = api->launch_node(CloudManager::local_region(), nullptr, {}, conf, "tester");
    ASSERT_TRUE(r.success) << r.msg.toStdString();
    // The launch returns before the node can take files, and a target that is not ready is refused
    // in the preparation.
    ASSERT_TRUE(api->wait_until_node_to_be_ready(CloudManager::local_region(), nullptr, other->instance_id));
    FileTransferDef across = same;
    // The source is still the first node, so the bytes go from one node to the other.
    across.target_node = other;
    across.target_dir_path = "/home/ubuntu/from_a";
    run(across, [&](const QString& t) { return on_node(other, t); });
    EXPECT_EQ(tree_of(on_node(other, "/home/ubuntu/from_a/in")), expected);
    EXPECT_TRUE(staged(other).isEmpty());
    cm->terminate_node(CloudManager::local_region(), nullptr, other->instance_id);

    // This machine to this machine.
    QTemporaryDir copy_dir;
    // Copied from the upload, so a target node is still set, but the local configuration decides
    // where the files go.
    FileTransferDef local = up;
    local.target_conn_conf = local_conf();
    local.target_dir_path = copy_dir.path();
    run(local, [](const QString& t) { return t; });
    EXPECT_EQ(tree_of(copy_dir.path()), expected);
}

TEST_F(TransferTest, PreparationRefusesBeforeAnyByteIsSent) {
    // The path rule turns "a b.csv" into "a_b.csv", so with this file two different sources aim at
    // one target.
    write_file(source + "/a_b.csv", "other");
    // Folders without a single file give the job nothing to copy, although the source path itself
    // exists.
    QDir().mkpath(source + "/hollow/inner");
    FileTransferDef base;
    base.source_conn_conf = local_conf();
    base.target_conn_conf = node_conf();
    base.target_node = node;
    base.target_dir_path = "/home/ubuntu/in";
    base.source_path_to_cut = source;
    struct Case {
        const char* what;
        QStringList sources;
        QString expected;  // part of the message
    };
    // One bad path refuses the whole job: in the second case "a b.csv" exists and could have been
    // copied. An empty source list leaves nothing after the colon of its message.
    const QList<Case> cases = {
        {"two on one target", {source + "/a b.csv", source + "/a_b.csv"},
         QString("'%1/a b.csv' and '%1/a_b.csv' would both land on /home/ubuntu/in/a_b.csv").arg(source)},
        {"missing", {source + "/a b.csv", source + "/gone.csv"}, "No such file or folder: " + source + "/gone.csv"},
        {"nothing", {source + "/hollow"}, "Nothing to transfer: " + source + "/hollow"},
        {"none given", {}, "Nothing to transfer: "},
    };
    for (const Case& c : cases) {
        FileTransferDef d = base;
        d.source_path_list = c.sources;
        FileTransferManager mgr(shared_api, d, nullptr);
        try {
            mgr.start_getting_ready();
            ADD_FAILURE() << c.what << ": no refusal";
        } catch (const HLVException& e) {
            EXPECT_TRUE(e.message().contains(c.expected)) << c.what << ": " << e.message().toStdString();
        }
        // A refusal leaves no half-built file list, and start_transfer then refuses to run without
        // a successful preparation.
        EXPECT_TRUE(mgr.handler.source_file_status_list.isEmpty()) << c.what;
        EXPECT_THROW(mgr.start_transfer(), RuntimeError) << c.what;
    }
    FileTransferDef no_node = base;
    no_node.source_path_list = QStringList{source + "/a b.csv"};
    // The node object exists but was never started, which tells this case apart from having no
    // target node at all.
    no_node.target_node = std::make_shared<CloudNode>();
    FileTransferManager mgr(shared_api, no_node, nullptr);
    try {
        mgr.start_getting_ready();
        ADD_FAILURE() << "a node that is not ready";
    } catch (const HLVException& e) {
        EXPECT_EQ(e.message(), "No ready node for the target");
    }
    // Checked once after all five refusals: not even the target folder has been made.
    EXPECT_FALSE(QFileInfo::exists(home() + "/in"));
}

TEST_F(TransferTest, RefusedAndFailedFilesAreNamedWhileTheOthersArrive) {
    // A node listing cannot make a name with "..", so a cut that leaves one is the hostile case here.
    FileTransferDef d;
    d.source_conn_conf = local_conf();
    d.target_conn_conf = local_conf();
    QTemporaryDir target;
    d.target_dir_path = target.path() + "/t";
    // The middle path leads to a real file, since the source folder is named "data". It is refused
    // for its target: the cut leaves "/../data/empty.txt", which would climb out of "t" and land
    // beside it.
    d.source_path_list = QStringList{source + "/a b.csv", source + "/../data/empty.txt", source + "/big.bin"};
    d.source_path_to_cut = source;
    d.skip_unmodified_files = true;
    write_file(target.path() + "/t/big.bin", big);  // same size, newer: left as it is
    QHash<QString, qint64> sums;
    FileTransferManager mgr(shared_api, d, [&](const QString& p, qint64 n) { sums[p] += n; });
    mgr.start_getting_ready();
    try {
        // The error comes only after the other files have been handled, so one refused file does
        // not hold them back.
        mgr.start_transfer();
        ADD_FAILURE() << "no failure";
    } catch (const RuntimeError& e) {
        EXPECT_TRUE(e.message().startsWith("1 of 3 file(s) were not copied:\n" + source + "/../data/empty.txt: "))
            << e.message().toStdString();
    }
    EXPECT_EQ(sums.value(source + "/a b.csv"), 9);
    EXPECT_EQ(sums.value(source + "/big.bin"), big.size());  // skipped, reported whole
    // A refused file gets no report at all, not even one of 0 bytes.
    EXPECT_FALSE(sums.contains(source + "/../data/empty.txt"));
    // Compares the complete set of files, so a stray temporary would fail here too.
    EXPECT_EQ(tree_of(target.path()).keys(), (QStringList{"t/a_b.csv", "t/big.bin"}));
    EXPECT_FALSE(QFileInfo::exists(target.path() + "/data"));
}

TEST_F(TransferTest, StoppedOrKilledMidFileLeavesNothingUnderTheFinalName) {
    FileTransferDef d;
    d.source_conn_conf = local_conf();
    d.target_conn_conf = node_conf();
    d.target_node = node;
    d.source_path_list = QStringList{source + "/big.bin", source + "/a b.csv"};
    d.target_dir_path = "/home/ubuntu/in";
    d.source_path_to_cut = source;

    int reports = 0;
    auto mgr = std::make_shared<FileTransferManager>(shared_api, d, nullptr);
    // Set after construction because the callback uses mgr itself, which does not exist until
    // make_shared has returned.
    mgr->progress_cb = [&](const QString&, qint64) {
        if (++reports == 1) mgr->stop();
    };
    mgr->start_getting_ready();
    EXPECT_THROW(mgr->start_transfer(), TransferStopped);
    // The stop takes effect before another report is made, and the second file is never begun.
    EXPECT_EQ(reports, 1);
    EXPECT_FALSE(QFileInfo::exists(home() + "/in/big.bin"));
    // Polled because the node may clear its staging folder a moment after the sender has stopped.
    EXPECT_TRUE(halvora_test::wait_until([&] { return staged(node).isEmpty(); }));

    // The node killed after the first package.
    QFile run_file(LocalProvider::node_dir(node) + ".json");
    ASSERT_TRUE(run_file.open(QIODevice::ReadOnly));
    // JSON numbers are read as doubles, which hold any pid exactly.
    const qint64 pid = qint64(QJsonDocument::fromJson(run_file.readAll()).object().value("pid").toDouble());
    reports = 0;
    auto killed = std::make_shared<FileTransferManager>(shared_api, d, [&](const QString&, qint64) {
        // Killing from within the callback puts the loss of the node in the middle of the first
        // file on every run. The second file then finds no node to go to, which makes it "2 of 2".
        if (++reports == 1) ::kill(pid_t(pid), SIGKILL);
    });
    killed->start_getting_ready();
    try {
        killed->start_transfer();
        ADD_FAILURE() << "no failure";
    } catch (const RuntimeError& e) {
        EXPECT_TRUE(e.message().contains("2 of 2 file(s) were not copied")) << e.message().toStdString();
        EXPECT_TRUE(e.message().contains(source + "/big.bin: ")) << e.message().toStdString();
    }
    EXPECT_FALSE(QFileInfo::exists(home() + "/in/big.bin"));
    // Its connections close a moment before the killed process has ended;
    // started again in between, the node would count as still running.
    ASSERT_TRUE(halvora_test::wait_until([&] { return !cm->check_node_alive(node); }));
    api->start_node(CloudManager::local_region(), nullptr, node->instance_id);
    ASSERT_TRUE(api->wait_until_node_to_be_ready(CloudManager::local_region(), nullptr, node->instance_id));
    // Whatever the killed node had left in staging is gone once it is ready again.
    EXPECT_TRUE(staged(node).isEmpty());
    EXPECT_FALSE(QFileInfo::exists(home() + "/in"));
}

class NoRoomTransferTest : public TransferTest {
protected:
    void SetUp() override {
        // Has to be set before the base SetUp, which brings up the node that reads it, and is
        // removed afterwards so that nodes started later do not get the same limit.
        qputenv("HALVORA_NODE_ARGS", "--disk-size-gb 0");
        TransferTest::SetUp();
        qunsetenv("HALVORA_NODE_ARGS");
    }
};

TEST_F(NoRoomTransferTest, ABudgetOfNothingRefusesTheUploadNamingBothFigures) {
    FileTransferDef d;
    d.source_conn_conf = local_conf();
    d.target_conn_conf = node_conf();
    d.target_node = node;
    d.source_path_list = QStringList{source + "/big.bin"};
    d.target_dir_path = "/home/ubuntu/in";
    d.source_path_to_cut = source;
    FileTransferManager mgr(shared_api, d, nullptr);
    try {
        mgr.start_getting_ready();
        ADD_FAILURE() << "no refusal";
    } catch (const RuntimeError& e) {
        // The figure is 20 * 1024 * 1024 = 20971520, so a MB here is 1024 * 1024 bytes. The
        // refusal comes from the preparation, before any upload has begun.
        EXPECT_EQ(e.message(), "The files need 20 MB (20971520 bytes); " + node->short_desc() + " has 0 bytes free");
    }
    EXPECT_TRUE(staged(node).isEmpty());
}
