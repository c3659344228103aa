/*
 * Runs the real store against a real app.conf under the home folder and compares what it reports
 * with what the files say. The fixture removes that file before and after each test, so a test
 * begins with the default copy alone. StoreWithDefaults moves the default copy to a folder the
 * test controls, or to none. Since a store reads its files on first use, the tests write the file
 * first and then build a new store to see it.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include "options_store/options_store.h"
#include "qstring_print.h"
#include "test_support.h"

using halvora_test::write_file;

namespace {

// DefaultCopyBesideTheLibrary checks that the store names this same path, which the other tests
// rely on.
QString user_file() { return QDir::homePath() + "/.halvora/app.conf"; }

// A file that cannot be opened gives an empty text, so a missing save shows up as a failed
// contains() check.
QString read_file(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

// An installation whose default copy lies in a folder of the test's choosing.
class StoreWithDefaults : public OptionsStore {
public:
    explicit StoreWithDefaults(QString dir) : dir_(std::move(dir)) {}
    // This takes effect because the files are read on first use; a read from the base constructor
    // would not reach this override.
    QString get_default_config_dir() const override { return dir_; }

private:
    QString dir_;
};

class OptionsStoreTest : public ::testing::Test {
protected:
    void SetUp() override { QFile::remove(user_file()); }
    void TearDown() override { QFile::remove(user_file()); }
};

}  // namespace

TEST_F(OptionsStoreTest, DefaultCopyBesideTheLibrary) {
    OptionsStore store;
    const QString dir = store.get_default_config_dir();
    EXPECT_TRUE(QFileInfo::exists(dir + "/app.conf")) << dir;
    // Comparing with a filled optional tells a value of true apart from one that could not be
    // read.
    EXPECT_EQ(store.display_welcome_dialog(), std::optional<bool>(true));
    EXPECT_FALSE(store.help__development_mode());
    EXPECT_EQ(store.help__docs_url(), "https://docs.halvora.io/");
    EXPECT_EQ(store.conf_file_path(), user_file());
}

TEST_F(OptionsStoreTest, UnreadableValuesGiveTheirFallbacks) {
    StoreWithDefaults none{QString()};
    EXPECT_EQ(none.display_welcome_dialog(), std::nullopt);  // no file at all
    EXPECT_FALSE(none.help__development_mode());

    // The user's copy lies over the default one, so the unreadable "maybe" hides the default's
    // True and gives no value at all.
    write_file(user_file(), "[general]\ndisplay_welcome_dialog = maybe\n[help]\ndevelopment_mode = often\n");
    OptionsStore bad;
    EXPECT_EQ(bad.display_welcome_dialog(), std::nullopt);
    EXPECT_FALSE(bad.help__development_mode());

    write_file(user_file(), "[help]\ndevelopment_mode = True\n");
    OptionsStore dev;
    EXPECT_TRUE(dev.help__development_mode());
}

TEST_F(OptionsStoreTest, TheDocsAddressIsAWebPageOrALocalFile) {
    const struct {
        const char* value;
        const char* expected;
    } cases[] = {
        {"http://127.0.0.1:8123/docs/", "http://127.0.0.1:8123/docs/"},
        {"file:///opt/halvora/docs/index.html", "file:///opt/halvora/docs/index.html"},
        {"", "https://docs.halvora.io/"},
        {"javascript:alert(1)", "https://docs.halvora.io/"},
        {"docs.example", "https://docs.halvora.io/"},
    };
    // Each row needs a new store, as one that has already read its file would keep the previous
    // address. "docs.example" falls back because it has no scheme.
    for (const auto& c : cases) {
        write_file(user_file(), QByteArray("[help]\ndocs_url = ") + c.value + "\n");
        OptionsStore store;
        EXPECT_EQ(store.help__docs_url(), c.expected) << c.value;
    }
}

TEST_F(OptionsStoreTest, SettingTheWelcomeFlagSavesAtOnce) {
    {
        StoreWithDefaults store{QString()};  // no section "general" yet
        store.set_display_welcome_dialog(false);
        EXPECT_EQ(store.display_welcome_dialog(), std::optional<bool>(false));
    }
    EXPECT_TRUE(read_file(user_file()).contains("display_welcome_dialog = False")) << read_file(user_file());
    EXPECT_EQ(OptionsStore().display_welcome_dialog(), std::optional<bool>(false));

    // The key already exists here: its value must be replaced in place, with the neighbouring key
    // kept and no second [general] header written.
    write_file(user_file(), "[general]\nother = kept\ndisplay_welcome_dialog = False\n");
    OptionsStore store;
    store.set_display_welcome_dialog(true);
    const QString text = read_file(user_file());
    EXPECT_TRUE(text.contains("display_welcome_dialog = True")) << text;
    EXPECT_TRUE(text.contains("other = kept")) << text;
    EXPECT_EQ(text.count("[general]"), 1);
}

// The installation folder may be read-only: the user's copy under ~/.halvora
// is written, seeded from the installed one, and the installed one is left.
TEST_F(OptionsStoreTest, ReadOnlyInstallationStillSaves) {
    QTemporaryDir install;
    write_file(install.path() + "/app.conf", "[general]\ndisplay_welcome_dialog = True\n[help]\ndevelopment_mode = True\n");
    QFile::setPermissions(install.path() + "/app.conf", QFileDevice::ReadOwner);
    // Without write permission on the folder no file can be created or replaced in it.
    QFile::setPermissions(install.path(), QFileDevice::ReadOwner | QFileDevice::ExeOwner);

    StoreWithDefaults store(install.path());
    EXPECT_NO_THROW(store.set_display_welcome_dialog(false));
    // Write permission comes back so that QTemporaryDir can delete the folder's content when it
    // goes.
    QFile::setPermissions(install.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);

    EXPECT_TRUE(read_file(install.path() + "/app.conf").contains("display_welcome_dialog = True"));
    StoreWithDefaults again(install.path());
    EXPECT_EQ(again.display_welcome_dialog(), std::optional<bool>(false));  // the user's copy wins
    EXPECT_TRUE(again.help__development_mode());                           // seeded from the installed one
}

TEST_F(OptionsStoreTest, OrganisationTextReadIntoConfigIsWhatThePropertyGives) {
    OptionsStore store;
    // The files are loaded first, so the text read next lies over them and False replaces the
    // default True.
    store.init();
    store.config.read_string("[general]\ndisplay_welcome_dialog = False\n");
    EXPECT_EQ(store.display_welcome_dialog(), std::optional<bool>(false));
}
