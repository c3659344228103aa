// The tab's own rules without a node: when it reads complete, and which
// temporary sources it deletes.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTreeView>

#include <halvoracore/transfer/file_transfer_mgr.h>

#include "frame_fixture.h"
#include "relay_page/relay_page.h"
#include "relay_page/relay_page_ui.h"
#include "test_support.h"

using namespace halvoracore;

namespace {

// The page with its list set up by hand, fed reports as the transfer makes them.
class FedRelayPage : public RelayPage {
public:
    void feed(const QString& path, qint64 n) { _on_file_package_transferred(path, n); }
    void list(const QList<FileStatus>& files) {
        auto* m = new HLVFileTransferHierarchyModel(_convert_file_status_list_to_tree_elements(files));
        m->setParent(ui->file_transfer_tree_view);
        ui->file_transfer_tree_view->setModel(m);
    }

protected:
    friend class Tab;
    using RelayPage::RelayPage;
};

FileStatus status(const QString& p, qint64 size) {
    FileStatus f;
    f.file_path = p;
    f.file_size = size;
    f.file_epoch = 1700000000;
    return f;
}

class RelayRules : public FrameTest {};

}  // namespace

TEST_F(RelayRules, CompleteOnlyWhenEveryFileIsInPlace) {
    auto def = std::make_shared<FileTransferDef>();
    def->source_path_list = QStringList{"/a", "/e", "/b"};
    auto page = Tab::create<FedRelayPage>(1, QString("File Transfer"), ctx.get(), def, TabState::READY);
    page->list({status("/a", 10), status("/e", 0), status("/b", 5)});
    const auto text = [&] { return page->ui->start_transfer_button->text(); };
    const QString done = "File transfer completed - close tab";
    struct Step {
        QString path;
        qint64 n;
        bool complete;
    };
    const QList<Step> steps = {
        {"/a", 4, false}, {"/a", 6, false},   // one file at 100 %
        {"/b", 5, false},                      // the empty file not reported yet
        {"/none", 3, false},                   // a path of no row changes nothing
        {"/e", 0, true},                       // the empty file, last
        {"/a", 1, true},                       // a report after completion keeps it
    };
    // Reports reach the tab a tenth of a second after they are made.
    const int applied_ms = 250;
    for (const Step& s : steps) {
        page->feed(s.path, s.n);
        halvora_test::wait_until([] { return false; }, applied_ms);
        EXPECT_EQ(text() == done, s.complete) << s.path.toStdString() << " " << s.n;
        EXPECT_EQ(page->ui->start_transfer_button->isEnabled(), s.complete) << s.path.toStdString();
    }
    // Many reports queued before the GUI thread turns are applied in one go, in order.
    auto many = Tab::create<FedRelayPage>(2, QString("File Transfer"), ctx.get(), def, TabState::READY);
    many->list({status("/x", 1000)});
    for (int i = 0; i < 999; ++i) many->feed("/x", 1);
    halvora_test::wait_until([] { return false; }, applied_ms);
    EXPECT_NE(many->ui->start_transfer_button->text(), done);
    many->feed("/x", 1);
    EXPECT_TRUE(halvora_test::wait_until([&] { return many->ui->start_transfer_button->text() == done; }));
    // After the tab is closed, reports change nothing.
    many->delete_tab();
    many->feed("/x", 1);
    halvora_test::wait_until([] { return false; }, applied_ms);
}

TEST_F(RelayRules, TemporaryCleanUpDeletesOnlyWhatLiesInsideTheTemporaryFolder) {
    const QString temp = CoreDef::TEMP_FOLDER();
    QDir().mkpath(temp + "/sub");
    QDir().mkpath(temp + "-other");
    QTemporaryDir elsewhere;
    auto touch = [](const QString& p) { QFile(p).open(QIODevice::WriteOnly); };
    touch(temp + "/inside.csv");
    touch(temp + "/sub/deeper.csv");
    touch(temp + "-other/x.csv");
    touch(QFileInfo(temp).absolutePath() + "/beside.csv");
    touch(elsewhere.path() + "/target.csv");
    ASSERT_TRUE(QFile::link(elsewhere.path() + "/target.csv", temp + "/link.csv"));
    struct Case {
        QString path;
        bool gone;
        QString check;  // what must (not) exist afterwards
    };
    const QList<Case> cases = {
        {temp + "/inside.csv", true, temp + "/inside.csv"},
        {temp + "/sub/deeper.csv", true, temp + "/sub/deeper.csv"},
        {temp + "-other/x.csv", false, temp + "-other/x.csv"},
        {temp + "/../beside.csv", false, QFileInfo(temp).absolutePath() + "/beside.csv"},
        {temp + "/link.csv", true, temp + "/link.csv"},
        {temp + "/link.csv", false, elsewhere.path() + "/target.csv"},  // the link went, not its target
        {temp + "/sub", false, temp + "/sub"},                            // a folder is no file
        {temp + "/missing.csv", true, temp + "/missing.csv"},  // nothing made, one log line
    };
    QStringList paths;
    for (const Case& c : cases) paths << c.path;
    RelayPage::_clean_temp_files(paths, nullptr);
    for (const Case& c : cases)
        EXPECT_EQ(QFileInfo::exists(c.check) || QFileInfo(c.check).isSymLink(), !c.gone) << c.check.toStdString();
}
