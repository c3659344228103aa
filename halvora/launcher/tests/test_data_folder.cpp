// The data folder and the sample archive: first start, second start, and
// members that must not be written.
#include <gtest/gtest.h>
#include <zip.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <utility>
#include <vector>

#include "halvoracore/base/err.h"
#include "launcher/launcher.h"

namespace {

using Members = std::vector<std::pair<QString, QByteArray>>;

// A private HOME and a folder for the archive, for the life of the fixture.
class DataFolder : public testing::Test {
protected:
    // HOME and the archive folder are process-wide settings, so the old HOME is kept first and
    // TearDown puts it back. Otherwise later tests in the same program would work with a folder
    // that is already deleted.
    void SetUp() override {
        saved_home_ = qgetenv("HOME");
        qputenv("HOME", home_.path().toUtf8());
        Launcher::set_supporting_files_dir(lib_.path());
    }
    void TearDown() override {
        qputenv("HOME", saved_home_);
        Launcher::set_supporting_files_dir(QString());
    }

    // Members ending in "/" are folder entries.
    void write_archive(const Members& members) {
        const QByteArray path = QFile::encodeName(lib_.path() + "/supporting_files.zip");
        QFile::remove(QString::fromLocal8Bit(path));
        int err = 0;
        zip_t* z = zip_open(path.constData(), ZIP_CREATE | ZIP_TRUNCATE, &err);
        ASSERT_NE(z, nullptr);
        for (const auto& [name, data] : members) {
            const QByteArray n = name.toUtf8();
            if (name.endsWith('/')) {
                ASSERT_GE(zip_dir_add(z, n.constData(), ZIP_FL_ENC_UTF_8), 0);
                continue;
            }
            // libzip copies nothing until zip_close: the buffers must live until then.
            buffers_.push_back(data);
            // The source keeps the pointer, not the bytes. Growing buffers_ moves the QByteArray
            // handles but not the heap bytes behind them, so pointers given out for earlier
            // members stay valid. The last argument 0 leaves freeing to buffers_.
            zip_source_t* src = zip_source_buffer(z, buffers_.back().constData(), buffers_.back().size(), 0);
            ASSERT_GE(zip_file_add(z, n.constData(), src, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE), 0) << n.constData();
        }
        ASSERT_EQ(zip_close(z), 0);
        buffers_.clear();
    }

    QString data_dir() const { return home_.path() + "/halvora"; }
    // A file that can't be opened gives "<missing>", so a failed comparison tells an absent file
    // from an empty one.
    QByteArray read(const QString& rel) const {
        QFile f(data_dir() + "/" + rel);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
    }

    // gtest makes a new fixture for each test, so each starts with two empty folders. Both are
    // deleted with the fixture, after TearDown.
    QTemporaryDir home_, lib_;
    QByteArray saved_home_;
    std::vector<QByteArray> buffers_;
};

}  // namespace

// Covers how archive names map to the data folder: a leading supporting_files/ is dropped, a name
// without it stays as it is, and a folder entry alone creates nothing.
TEST_F(DataFolder, FirstStartUnpacksSecondStartLeavesAlone) {
    write_archive({
        {"supporting_files/", {}},
        {"supporting_files/samples/", {}},
        {"supporting_files/samples/empty_folder/", {}},
        {"supporting_files/samples/data/iris.csv", "a,b\n1,2\n"},
        {"supporting_files/samples/data/.DS_Store", "junk"},
        {"__MACOSX/supporting_files/samples/data/._iris.csv", "junk"},
        {"readme.txt", "no top folder"},
    });
    testing::internal::CaptureStderr();
    Launcher::verify_create_folders();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(read("samples/data/iris.csv"), "a,b\n1,2\n");
    EXPECT_EQ(read("readme.txt"), "no top folder");
    EXPECT_FALSE(QFileInfo::exists(data_dir() + "/samples/data/.DS_Store"));
    EXPECT_FALSE(QFileInfo::exists(data_dir() + "/__MACOSX"));
    // empty_folder has an entry but no file below it. Folders appear as parents of written files,
    // so this one must stay absent.
    EXPECT_FALSE(QFileInfo::exists(data_dir() + "/samples/empty_folder"));

    // With samples present nothing is read or written, even from a new archive.
    QFile::remove(data_dir() + "/readme.txt");
    // This archive differs in iris.csv, so finding the old text after the next call shows that
    // nothing was unpacked.
    write_archive({{"supporting_files/samples/data/iris.csv", "changed"}});
    Launcher::verify_create_folders();
    EXPECT_EQ(read("samples/data/iris.csv"), "a,b\n1,2\n");
    EXPECT_FALSE(QFileInfo::exists(data_dir() + "/readme.txt"));

    // Without samples it unpacks again, overwriting and leaving other files alone.
    QDir(data_dir() + "/samples").removeRecursively();
    // No archive member has this name, so unpacking must leave it. It is closed before the
    // launcher runs, which puts its bytes on disk for the later read.
    QFile mine(data_dir() + "/mine.txt");
    ASSERT_TRUE(mine.open(QIODevice::WriteOnly));
    mine.write("kept");
    mine.close();
    Launcher::verify_create_folders();
    EXPECT_EQ(read("samples/data/iris.csv"), "changed");
    EXPECT_EQ(read("mine.txt"), "kept");
}

TEST_F(DataFolder, MembersOutsideTheDataFolderAreRefused) {
    // Without supporting_files/, the first name is ../escaped_up.txt and would land in HOME, one
    // level above halvora. The second goes one step into samples and two steps out, to the same
    // place. The third is absolute. ok.csv comes last to show that a refusal doesn't end the loop.
    write_archive({
        {"supporting_files/../escaped_up.txt", "x"},
        {"supporting_files/samples/../../escaped_two.txt", "x"},
        {"/tmp/halvora_abs_member.txt", "x"},
        {"supporting_files/samples/data/ok.csv", "ok"},
    });
    testing::internal::CaptureStderr();
    Launcher::verify_create_folders();
    const QString err = QString::fromStdString(testing::internal::GetCapturedStderr());
    EXPECT_EQ(read("samples/data/ok.csv"), "ok");
    EXPECT_FALSE(QFileInfo::exists(home_.path() + "/escaped_up.txt"));
    EXPECT_FALSE(QFileInfo::exists(home_.path() + "/escaped_two.txt"));
    EXPECT_FALSE(QFileInfo::exists("/tmp/halvora_abs_member.txt"));
    for (const char* name : {"supporting_files/../escaped_up.txt", "supporting_files/samples/../../escaped_two.txt",
                             "/tmp/halvora_abs_member.txt"})
        EXPECT_TRUE(err.contains(QString("Could not extract %1 from supporting_files.zip. ").arg(name)))
            << err.toStdString();
}

TEST_F(DataFolder, AMemberThatCannotBeWrittenDoesNotStopTheRest) {
    // samples_blocker is not samples, so the launcher still unpacks although the data folder
    // already exists.
    QDir().mkpath(data_dir() + "/samples_blocker/data.csv");  // a folder where a file should go
    write_archive({
        {"supporting_files/samples_blocker/data.csv", "x"},
        {"supporting_files/samples/data/after.csv", "after"},
    });
    testing::internal::CaptureStderr();
    Launcher::verify_create_folders();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Could not extract supporting_files/samples_blocker/data.csv from supporting_files.zip. "),
              std::string::npos);
    EXPECT_EQ(read("samples/data/after.csv"), "after");
}

TEST_F(DataFolder, MissingOrBrokenArchive) {
    testing::internal::CaptureStderr();
    // lib_ is still empty here. A missing archive gives one line on stderr and no exception, and
    // the data folder is made all the same.
    Launcher::verify_create_folders();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Could not locate supporting_files.zip in library dir\n");
    EXPECT_TRUE(QFileInfo(data_dir()).isDir());
    EXPECT_FALSE(QFileInfo::exists(data_dir() + "/samples"));

    QFile bad(lib_.path() + "/supporting_files.zip");
    ASSERT_TRUE(bad.open(QIODevice::WriteOnly));
    bad.write("this is not a zip archive");
    bad.close();
    // samples is still absent after the first call, so this one tries the archive again. A file
    // that exists but isn't a zip archive throws, unlike a missing one.
    EXPECT_THROW(Launcher::verify_create_folders(), halvoracore::HLVException);
}

TEST_F(DataFolder, TheBuiltArchiveHoldsTheSampleData) {
    // Takes back the override from SetUp so that the built archive is used. HOME stays private, so
    // samples is absent and the unpacking really runs.
    Launcher::set_supporting_files_dir(QString());
    testing::internal::CaptureStderr();
    Launcher::verify_create_folders();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    for (const char* f : {"boston.csv", "boston.xlsx", "iris.csv", "wine.csv", "breast_cancer.csv", "diabetes.csv"})
        EXPECT_TRUE(QFileInfo(data_dir() + "/samples/data/" + f).isFile()) << f;
    EXPECT_TRUE(read("samples/data/boston.csv").startsWith("CRIM,ZN,INDUS"));
}
