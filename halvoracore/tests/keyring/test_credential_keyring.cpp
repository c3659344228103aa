// The credential store against a real desktop keyring and without one. The
// same cases run three ways (HALVORA_TEST_KEYRING, set by with_keyring.sh):
// "unlocked" a gnome-keyring-daemon with its login keyring open, "none" a
// daemon without a login keyring, unset no session bus at all.
#include <gtest/gtest.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <memory>

#include "halvoracore/settings/credential_store.h"
#include "halvoracore/settings/desktop_keyring.h"
#include "test_support.h"

using namespace halvoracore;

namespace {

const QString kMode = qEnvironmentVariable("HALVORA_TEST_KEYRING");
const bool kKeyring = kMode == QLatin1String("unlocked");

bool any_file_holds(const QString& dir, const QByteArray& text) {
    QDirIterator it(dir, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        QFile f(it.next());
        if (f.open(QIODevice::ReadOnly) && f.readAll().contains(text)) return true;
    }
    return false;
}

// Restarts, stops, starts or locks the run's keyring daemon (with_keyring.sh).
int keyring_ctl(const char* what) {
    return QProcess::execute("bash", {qEnvironmentVariable("HALVORA_TEST_KEYRING_CTL"), QString::fromLatin1(what)});
}

class CredentialKeyringTest : public ::testing::Test {
protected:
    void SetUp() override {
        old_home_ = qgetenv("HOME");
        home_ = std::make_unique<QTemporaryDir>();
        qputenv("HOME", home_->path().toUtf8());
        CredentialStore::instance().reopen();
    }
    void TearDown() override {
        // What a case left in the keyring goes with its home.
        desktop_keyring::clear(home_->path(), CredentialStore::KEYRING_WAIT_MSEC);
        qputenv("HOME", old_home_);
        CredentialStore::instance().reopen();
    }
    CredentialStore& store() { return CredentialStore::instance(); }
    QString dir() const { return home_->path() + "/.halvora"; }
    std::unique_ptr<QTemporaryDir> home_;
    QByteArray old_home_;
};

TEST_F(CredentialKeyringTest, KeptEntriesGoToTheKeyringWhenOneAnswersElseToAnOwnerOnlyFile) {
    const QVariantMap secrets{{"password", "pw-8Jq2-kept"}, {"user", "ann"}};
    const QString id = store().put(secrets, true);
    const QString session_only = store().put({{"password", "pw-session-only"}}, false);

    EXPECT_EQ(store().in_keyring(), kKeyring);
    if (kKeyring) {
        EXPECT_TRUE(store().keyring_missing_reason().isEmpty());
        EXPECT_FALSE(QFileInfo::exists(CredentialStore::file_path()));
        EXPECT_FALSE(any_file_holds(home_->path(), "pw-8Jq2-kept"));
    } else {
        // The reason names what was missing: no bus, or no login keyring.
        EXPECT_TRUE(store().keyring_missing_reason().contains(
            kMode == QLatin1String("none") ? "no default collection" : "connect", Qt::CaseInsensitive))
            << store().keyring_missing_reason().toStdString();
        QFile f(CredentialStore::file_path());
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        EXPECT_TRUE(f.readAll().contains("pw-8Jq2-kept"));
        EXPECT_EQ(f.permissions() & 0x0077, 0);
        EXPECT_EQ(QFile(dir()).permissions() & 0x0077, 0);
    }
    EXPECT_FALSE(any_file_holds(home_->path(), "pw-session-only"));

    // A new process finds the kept entry, not the session's.
    store().reopen();
    EXPECT_EQ(store().get(id), secrets);
    EXPECT_EQ(store().get(session_only), std::nullopt);
    EXPECT_EQ(store().put(secrets, true), id);

    store().remove(id);
    store().reopen();
    EXPECT_EQ(store().get(id), std::nullopt);
    EXPECT_FALSE(any_file_holds(home_->path(), "pw-8Jq2-kept"));
}

TEST_F(CredentialKeyringTest, AnExistingFileMovesIntoTheKeyringAtTheFirstStartThatFindsOne) {
    // An entry the keyring already holds for this home stays beside the file's.
    QVariantMap in_keyring_before;
    if (kKeyring) {
        ASSERT_TRUE(desktop_keyring::store(home_->path(), R"({"cred-old":{"password":"pw-old"}})",
                                           CredentialStore::KEYRING_WAIT_MSEC)
                        .answered);
        in_keyring_before.insert("cred-old", QVariantMap{{"password", "pw-old"}});
    }
    QDir().mkpath(dir());
    halvora_test::write_file(CredentialStore::file_path(),
                             R"({"cred-a":{"password":"pw-from-file-a"},"cred-b":{"secret_key":"sk-from-file-b"}})");
    store().reopen();

    EXPECT_EQ(store().in_keyring(), kKeyring);
    EXPECT_EQ(QFileInfo::exists(CredentialStore::file_path()), !kKeyring);
    if (kKeyring) EXPECT_FALSE(any_file_holds(home_->path(), "pw-from-file-a"));
    store().reopen();
    EXPECT_EQ(store().get("cred-a"), (QVariantMap{{"password", "pw-from-file-a"}}));
    EXPECT_EQ(store().get("cred-b"), (QVariantMap{{"secret_key", "sk-from-file-b"}}));
    if (kKeyring) EXPECT_EQ(store().get("cred-old"), in_keyring_before.value("cred-old").toMap());
}

TEST_F(CredentialKeyringTest, AFileThatIsNoStoreIsNeitherMovedNorRemoved) {
    QDir().mkpath(dir());
    halvora_test::write_file(CredentialStore::file_path(), "{\"cred-a\": {\"password\": \"pw-cut");
    EXPECT_FALSE(store().in_keyring());
    EXPECT_TRUE(QFileInfo::exists(CredentialStore::file_path()));
    if (kKeyring)
        EXPECT_TRUE(store().keyring_missing_reason().contains("could not be moved"))
            << store().keyring_missing_reason().toStdString();
}

}  // namespace

// The daemon restarted, locked and gone while this process runs: a restart
// is reconnected to, a refused write says why in the user's words, and
// nothing stored before is lost.
TEST_F(CredentialKeyringTest, ARestartedKeyringIsReconnectedAndAFailedWriteSaysWhyLosingNothing) {
    if (!kKeyring) GTEST_SKIP() << "needs an unlocked desktop keyring";
    ASSERT_TRUE(store().in_keyring());
    const QVariantMap before{{"password", "pw-before-restart"}};
    const QString kept = store().put(before, true);

    ASSERT_EQ(keyring_ctl("restart"), 0);
    const QVariantMap after{{"password", "pw-after-restart"}};
    QString kept_after;
    try {
        kept_after = store().put(after, true);
    } catch (const CredentialStoreError& e) {
        FAIL() << "after a restart: " << e.message().toStdString();
    }

    struct Case {
        const char* what;
        const char* ctl;
        const char* says;
    };
    const Case refused[] = {
        {"locked", "lock", "the desktop keyring is locked. Unlock it"},
        {"gone", "stop", "the desktop keyring (its Secret Service) is not running or went away"},
    };
    for (const Case& c : refused) {
        ASSERT_EQ(keyring_ctl(c.ctl), 0) << c.what;
        try {
            store().put({{"password", "pw-refused"}}, true);
            ADD_FAILURE() << c.what << ": the write was not refused";
        } catch (const CredentialStoreError& e) {
            EXPECT_TRUE(e.message().startsWith("Could not ") && e.message().contains(c.says) &&
                        e.message().endsWith("Nothing stored was changed."))
                << c.what << ": " << e.message().toStdString();
        }
        ASSERT_EQ(keyring_ctl("restart"), 0) << c.what;  // open again, for the next
    }

    store().reopen();
    EXPECT_EQ(store().get(kept), before);
    EXPECT_EQ(store().get(kept_after), after);
    EXPECT_FALSE(QFileInfo::exists(CredentialStore::file_path()));
    EXPECT_FALSE(any_file_holds(home_->path(), "pw-refused"));
}
