// The credential store against a real desktop keyring and without one. The
// same cases run three ways (HALVORA_TEST_KEYRING, set by with_keyring.sh):
// "unlocked" a gnome-keyring-daemon with its login keyring open, "none" a
// daemon without a login keyring, unset no session bus at all.
#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <memory>

#include "halvoracore/settings/credential_store.h"
#include "halvoracore/settings/desktop_keyring.h"
#include "test_support.h"

using namespace halvoracore;

namespace {

const QString kMode = qEnvironmentVariable("HALVORA_TEST_KEYRING");
// Only "unlocked" counts as having a keyring, so the "none" run and the run without a bus share
// the other branch of each case.
const bool kKeyring = kMode == QLatin1String("unlocked");

// Searches the raw bytes of every file below dir, so it finds text stored in the clear. Hidden
// entries are included because the store's own directory, .halvora, is one. A file that can't be
// opened counts as not holding the text.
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
    // Returns the script's exit code. QProcess gives a negative number if bash can't be started or
    // crashes, so callers that compare with 0 notice that as well.
    return QProcess::execute("bash", {qEnvironmentVariable("HALVORA_TEST_KEYRING_CTL"), QString::fromLatin1(what)});
}

// Gives each case a home of its own, and with it its own credential file and its own keyring item,
// since the item is looked up by the home's path. The store is one instance for the whole process,
// so it has to be reopened whenever HOME changes.
class CredentialKeyringTest : public ::testing::Test {
protected:
    void SetUp() override {
        old_home_ = qgetenv("HOME");
        home_ = std::make_unique<QTemporaryDir>();
        qputenv("HOME", home_->path().toUtf8());
        // Must follow the change of HOME; otherwise the store would go on with what it had opened
        // for the previous home.
        CredentialStore::instance().reopen();
    }
    void TearDown() override {
        // What a case left in the keyring goes with its home.
        desktop_keyring::clear(home_->path(), CredentialStore::KEYRING_WAIT_MSEC);
        // HOME is put back before the reopen, so the store doesn't stay on a directory that is
        // deleted together with home_.
        qputenv("HOME", old_home_);
        CredentialStore::instance().reopen();
    }
    CredentialStore& store() { return CredentialStore::instance(); }
    QString dir() const { return home_->path() + "/.halvora"; }
    std::unique_ptr<QTemporaryDir> home_;
    QByteArray old_home_;
};

// Follows one kept and one session-only entry through saving, reopening and removal. The ids,
// values and lifetimes expected are the same in all three runs; only the place of storage differs.
TEST_F(CredentialKeyringTest, KeptEntriesGoToTheKeyringWhenOneAnswersElseToAnOwnerOnlyFile) {
    const QVariantMap secrets{{"password", "pw-8Jq2-kept"}, {"user", "ann"}};
    const QString id = store().put(secrets, true);
    const QString session_only = store().put({{"password", "pw-session-only"}}, false);

    EXPECT_EQ(store().in_keyring(), kKeyring);
    if (kKeyring) {
        EXPECT_TRUE(store().keyring_missing_reason().isEmpty());
        // With a keyring the secret must not be on disk in any form that a plain search finds,
        // neither in the credential file nor in a leftover beside it.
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
        // In Qt's permission flags 0x0070 is the group and 0x0007 the others. Mode 0600 reads as
        // 0x6600 and gives 0 here; mode 0640 would leave 0x0040.
        EXPECT_EQ(f.permissions() & 0x0077, 0);
        EXPECT_EQ(QFile(dir()).permissions() & 0x0077, 0);
    }
    // Checked in every mode: an entry put with false as its second argument must not reach the
    // disk even where kept ones go to a file.
    EXPECT_FALSE(any_file_holds(home_->path(), "pw-session-only"));

    // A new process finds the kept entry, not the session's.
    store().reopen();
    EXPECT_EQ(store().get(id), secrets);
    EXPECT_EQ(store().get(session_only), std::nullopt);
    // Saving the same secrets again has to give the same id, also after a reopen, so ids held
    // elsewhere stay good and no duplicate appears.
    EXPECT_EQ(store().put(secrets, true), id);

    store().remove(id);
    // Reopened before looking, so the removal is checked in what was stored and not merely in
    // memory.
    store().reopen();
    EXPECT_EQ(store().get(id), std::nullopt);
    EXPECT_FALSE(any_file_holds(home_->path(), "pw-8Jq2-kept"));
}

// Puts a credential file in place first and then lets the store open. With a keyring its entries
// must move there, join what the keyring already holds and leave no file; without one the file
// stays and is read as it is.
TEST_F(CredentialKeyringTest, AnExistingFileMovesIntoTheKeyringAtTheFirstStartThatFindsOne) {
    // An entry the keyring already holds for this home stays beside the file's.
    QVariantMap in_keyring_before;
    if (kKeyring) {
        // Written past the store, directly into the keyring, to stand for what an earlier run left
        // there. The JSON is the store's own form: ids as keys, each with its map of secrets.
        ASSERT_TRUE(desktop_keyring::store(home_->path(), R"({"cred-old":{"password":"pw-old"}})",
                                           CredentialStore::KEYRING_WAIT_MSEC)
                        .answered);
        in_keyring_before.insert("cred-old", QVariantMap{{"password", "pw-old"}});
    }
    QDir().mkpath(dir());
    halvora_test::write_file(CredentialStore::file_path(),
                             R"({"cred-a":{"password":"pw-from-file-a"},"cred-b":{"secret_key":"sk-from-file-b"}})");
    // The opening under test: the file now exists, and this makes the store look at it afresh.
    store().reopen();

    EXPECT_EQ(store().in_keyring(), kKeyring);
    EXPECT_EQ(QFileInfo::exists(CredentialStore::file_path()), !kKeyring);
    if (kKeyring) EXPECT_FALSE(any_file_holds(home_->path(), "pw-from-file-a"));
    // A second opening, so that with a keyring the values below come from the keyring itself and
    // not from what the move left in memory.
    store().reopen();
    EXPECT_EQ(store().get("cred-a"), (QVariantMap{{"password", "pw-from-file-a"}}));
    EXPECT_EQ(store().get("cred-b"), (QVariantMap{{"secret_key", "sk-from-file-b"}}));
    // The move must add to the existing item; replacing it would lose cred-old.
    if (kKeyring) EXPECT_EQ(store().get("cred-old"), in_keyring_before.value("cred-old").toMap());
}

// The JSON breaks off in the middle of a string. Even with an open keyring the store must then
// report that it isn't using it and leave the file where it is, because removing it would destroy
// whatever could still be recovered from it.
TEST_F(CredentialKeyringTest, AFileThatIsNoStoreIsNeitherMovedNorRemoved) {
    QDir().mkpath(dir());
    halvora_test::write_file(CredentialStore::file_path(), "{\"cred-a\": {\"password\": \"pw-cut");
    EXPECT_FALSE(store().in_keyring());
    EXPECT_TRUE(QFileInfo::exists(CredentialStore::file_path()));
    if (kKeyring)
        EXPECT_TRUE(store().keyring_missing_reason().contains("could not be moved"))
            << store().keyring_missing_reason().toStdString();
}

// One studio of two saving at once: run as a child of the test below
// (HALVORA_TEST_SAVER set), on its HOME; it saves its own entries one by
// one once both are ready, and writes down their ids.
TEST(CredentialSaver, SavesItsEntries) {
    // In an ordinary run of the test program the variable is unset and the case skips itself; it
    // does its work just in the child processes started below.
    const QString tag = qEnvironmentVariable("HALVORA_TEST_SAVER");
    if (tag.isEmpty()) GTEST_SKIP() << "a child of TwoProcessesSavingAtOnceLoseNoEntry";
    const QString home = qEnvironmentVariable("HALVORA_TEST_SAVER_HOME");
    qputenv("HOME", home.toUtf8());
    CredentialStore& store = CredentialStore::instance();
    store.reopen();
    // Stops the child at once if it found another kind of store than the parent expects, as its
    // saves would then test something else.
    ASSERT_EQ(store.in_keyring(), kKeyring);
    // The ready file tells the parent that this child has its store open. Waiting for "go" then
    // lets both children begin saving at nearly the same moment, which is what makes their writes
    // overlap.
    halvora_test::write_file(home + "/ready-" + tag, "");
    ASSERT_TRUE(halvora_test::wait_until([&] { return QFileInfo::exists(home + "/go"); }, 30000));
    QByteArray ids;
    // The ids are gathered in saving order, so line i of the file belongs to the password ending
    // in i; the parent relies on that.
    for (int i = 0; i < 30; ++i)
        ids += store.put({{"password", QStringLiteral("pw-%1-%2").arg(tag).arg(i)}}, true).toUtf8() + "\n";
    halvora_test::write_file(home + "/ids-" + tag, ids);
}

// Starts this same program twice as savers on one home, releases them together and then looks up
// every id they wrote down. If one process wrote back a state it had read before the other's save,
// that other entry would be missing. Three rounds give the overlap more chances to occur.
TEST_F(CredentialKeyringTest, TwoProcessesSavingAtOnceLoseNoEntry) {
    // The link is resolved here because /proc/self means whichever process reads it; the result is
    // the path of this test program.
    const QString self = QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath();
    for (int round = 0; round < 3; ++round) {
        // each round's entries its own
        const QStringList tags{QStringLiteral("a%1-").arg(round), QStringLiteral("b%1-").arg(round)};
        // A "go" left from the round before would let the first child start saving before the
        // second is ready.
        QFile::remove(home_->path() + "/go");
        std::vector<std::unique_ptr<QProcess>> savers;
        for (const QString& tag : tags) {
            auto p = std::make_unique<QProcess>();
            QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
            env.insert("HALVORA_TEST_SAVER", tag);
            env.insert("HALVORA_TEST_SAVER_HOME", home_->path());
            env.remove("HALVORA_TEST_PID_DIR");  // the parent's records are not the child's to stop
            p->setProcessEnvironment(env);
            // Both output channels in one, so that the message on a bad exit code shows everything
            // the child printed.
            p->setProcessChannelMode(QProcess::MergedChannels);
            p->start(self, {"--gtest_filter=CredentialSaver.SavesItsEntries"});
            ASSERT_TRUE(p->waitForStarted());
            savers.push_back(std::move(p));
        }
        // Waits for both children before giving the signal; the tags differ per round, so ready
        // files of an earlier round don't count.
        ASSERT_TRUE(halvora_test::wait_until([&] {
            return QFileInfo::exists(home_->path() + "/ready-" + tags[0]) &&
                   QFileInfo::exists(home_->path() + "/ready-" + tags[1]);
        }));
        halvora_test::write_file(home_->path() + "/go", "");
        for (auto& p : savers) {
            ASSERT_TRUE(p->waitForFinished(120000));
            ASSERT_EQ(p->exitCode(), 0) << p->readAll().toStdString();
        }
        // The parent's store has been open since before the children saved, so it is opened again
        // to read what they stored.
        store().reopen();
        QStringList lost;
        for (const QString& tag : tags) {
            QFile f(home_->path() + "/ids-" + tag);
            ASSERT_TRUE(f.open(QIODevice::ReadOnly)) << tag.toStdString();
            // Trimming removes the last newline, without which the split would give 31 pieces, the
            // last one empty, for 30 ids.
            const QList<QByteArray> ids = f.readAll().trimmed().split('\n');
            ASSERT_EQ(ids.size(), 30);
            // For tag "a0-" and i = 7 the password is "pw-a0--7", and a missing or different entry
            // is listed as "a0-7". All losses are collected first, so a failure shows the whole
            // pattern.
            for (int i = 0; i < ids.size(); ++i)
                if (store().get(QString::fromUtf8(ids[i])) !=
                    QVariantMap{{"password", QStringLiteral("pw-%1-%2").arg(tag).arg(i)}})
                    lost << tag + QString::number(i);
        }
        EXPECT_TRUE(lost.isEmpty()) << "lost " << lost.join(", ").toStdString();
    }
    // The lock file lies beside the credentials in every mode, with a keyring too, and like them
    // is closed to the group and others.
    EXPECT_TRUE(QFileInfo::exists(dir() + "/credentials.lock"));
    EXPECT_EQ(QFile(dir() + "/credentials.lock").permissions() & 0x0077, 0);
}

}  // namespace

// The daemon restarted, locked and gone while this process runs: a restart
// is reconnected to, a refused write says why in the user's words, and
// nothing stored before is lost.
TEST_F(CredentialKeyringTest, ARestartedKeyringIsReconnectedAndAFailedWriteSaysWhyLosingNothing) {
    if (!kKeyring) GTEST_SKIP() << "needs an unlocked desktop keyring";
    ASSERT_TRUE(store().in_keyring());
    const QVariantMap before{{"password", "pw-before-restart"}};
    // Stored before the daemon is disturbed for the first time; the end of the case reads it back
    // to show that it survived every restart and refusal.
    const QString kept = store().put(before, true);

    // The process keeps running, so its store may still hold a connection to the daemon that has
    // just gone; the next put must succeed all the same.
    ASSERT_EQ(keyring_ctl("restart"), 0);
    const QVariantMap after{{"password", "pw-after-restart"}};
    QString kept_after;
    try {
        kept_after = store().put(after, true);
    } catch (const CredentialStoreError& e) {
        FAIL() << "after a restart: " << e.message().toStdString();
    }

    // One way for the keyring to refuse: what labels it in a failure message, ctl is the word
    // passed to the control script, and says is the part of the error text that must name the
    // cause.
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
            // The message is checked in three parts: what could not be done, the cause for this
            // case, and the assurance that nothing stored has changed.
            EXPECT_TRUE(e.message().startsWith("Could not ") && e.message().contains(c.says) &&
                        e.message().endsWith("Nothing stored was changed."))
                << c.what << ": " << e.message().toStdString();
        }
        ASSERT_EQ(keyring_ctl("restart"), 0) << c.what;  // open again, for the next
    }

    store().reopen();
    EXPECT_EQ(store().get(kept), before);
    EXPECT_EQ(store().get(kept_after), after);
    // A refused write must be reported and not diverted: neither a credential file nor the refused
    // password in some other file may turn up.
    EXPECT_FALSE(QFileInfo::exists(CredentialStore::file_path()));
    EXPECT_FALSE(any_file_holds(home_->path(), "pw-refused"));
}

// The keyring's items of this home: (collection path, text) each.
static QList<QPair<QString, QString>> items_of(const QString& home) {
    // The name and the "home" attribute select the store's items; the null entry ends the
    // attribute list.
    static const SecretSchema schema = {"io.halvora.CredentialStore",
                                        SECRET_SCHEMA_NONE,
                                        {{"home", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    QList<QPair<QString, QString>> out;
    GError* err = nullptr;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &err);
    if (!service) {
        // Marks the running test as failed and returns an empty list, so a caller that expects one
        // item stops at its own size check.
        ADD_FAILURE() << (err ? err->message : "no Secret Service");
        if (err) g_error_free(err);
        return out;
    }
    GHashTable* attributes = secret_attributes_build(&schema, "home", home.toUtf8().constData(), nullptr);
    // SEARCH_ALL asks for every match, where the default is just the first, so a second item for
    // the same home would show up. LOAD_SECRETS fetches the texts along with the items. Unlocking
    // isn't asked for, so a locked item is still listed but has no text.
    GList* items = secret_service_search_sync(service, &schema, attributes,
                                              SecretSearchFlags(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS),
                                              nullptr, &err);
    g_hash_table_unref(attributes);
    for (GList* l = items; l; l = l->next) {
        auto* item = static_cast<SecretItem*>(l->data);
        SecretValue* value = secret_item_get_secret(item);
        const QString path = QString::fromUtf8(g_dbus_proxy_get_object_path(G_DBUS_PROXY(item)));
        // Cutting at the last slash leaves the collection: ".../collection/login/1" becomes
        // ".../collection/login". An item without a loaded secret is kept with a null text.
        out.append({path.left(path.lastIndexOf('/')), value ? QString::fromUtf8(secret_value_get_text(value)) : QString()});
        if (value) secret_value_unref(value);
    }
    // The list and its items belong to the caller of the search, so both are released here.
    g_list_free_full(items, g_object_unref);
    if (err) g_error_free(err);
    g_object_unref(service);
    return out;
}

// The home's item kept in another collection than the default one (moved
// there, or the default changed since it was made) is the one read and
// the one written back: no second item beside it, no entry dropped.
TEST_F(CredentialKeyringTest, TheItemIsWrittenBackIntoTheCollectionItWasReadFrom) {
    if (!kKeyring) GTEST_SKIP() << "needs an unlocked desktop keyring";
    const QByteArray home = home_->path().toUtf8();
    static const SecretSchema schema = {"io.halvora.CredentialStore",
                                        SECRET_SCHEMA_NONE,
                                        {{"home", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    GError* err = nullptr;
    // Places the home's item in the session collection, which isn't the default one, so a store
    // that looked or wrote just in the default collection would miss it.
    ASSERT_TRUE(secret_password_store_sync(&schema, SECRET_COLLECTION_SESSION, "halvora credentials (moved)",
                                           R"({"cred-old":{"password":"pw-old"}})", nullptr, &err, "home",
                                           home.constData(), nullptr))
        << (err ? err->message : "");
    const auto before = items_of(home_->path());
    ASSERT_EQ(before.size(), 1);
    // Remembered to compare with the place of the item after the store has written.
    const QString collection = before[0].first;
    ASSERT_TRUE(store().in_keyring());

    const QString id = store().put({{"password", "pw-new"}}, true);
    store().remove("cred-nothing");  // a change that finds nothing to remove writes nothing
    const auto after = items_of(home_->path());
    ASSERT_EQ(after.size(), 1);
    EXPECT_EQ(after[0].first, collection);
    // Old and new password in one text show that the entry read from the moved item was carried
    // over into the rewritten one.
    EXPECT_TRUE(after[0].second.contains("pw-old") && after[0].second.contains("pw-new")) << after[0].second.toStdString();
    store().reopen();
    EXPECT_EQ(store().get("cred-old"), (QVariantMap{{"password", "pw-old"}}));
    EXPECT_EQ(store().get(id), (QVariantMap{{"password", "pw-new"}}));
}

// The default collection moved to another one that is open, while the one
// holding the item is locked: the item is refused as locked, never read as
// an empty store beside which a one-entry item would be made.
TEST_F(CredentialKeyringTest, AnItemInALockedCollectionIsNeverTakenForAnEmptyStore) {
    if (!kKeyring) GTEST_SKIP() << "needs an unlocked desktop keyring";
    const QVariantMap first{{"password", "pw-first"}};
    const QString id = store().put(first, true);
    GError* err = nullptr;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &err);
    ASSERT_TRUE(service) << (err ? err->message : "");
    // Both collections are looked up by alias before the alias is changed; login is kept so that
    // the default can be set back at the end.
    SecretCollection* login = secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT,
                                                               SECRET_COLLECTION_NONE, nullptr, nullptr);
    SecretCollection* session = secret_collection_for_alias_sync(service, SECRET_COLLECTION_SESSION,
                                                                 SECRET_COLLECTION_NONE, nullptr, nullptr);
    ASSERT_TRUE(login && session);
    // The order matters: once the default points to the open session collection, locking the login
    // collection leaves a default that could take a new item while the existing one can't be read.
    ASSERT_TRUE(secret_service_set_alias_sync(service, "default", session, nullptr, nullptr));
    ASSERT_EQ(keyring_ctl("lock"), 0);

    try {
        store().put({{"password", "pw-second"}}, true);
        ADD_FAILURE() << "saved beside a locked store";
    } catch (const CredentialStoreError& e) {
        EXPECT_TRUE(e.message().contains("the desktop keyring is locked")) << e.message().toStdString();
    }
    const auto items = items_of(home_->path());
    // The locked item is still found by its attributes, so one item, lying in the login
    // collection, shows that the refused save made no second one.
    ASSERT_EQ(items.size(), 1);
    EXPECT_TRUE(items[0].first.endsWith("/login")) << items[0].first.toStdString();

    // as it was: the login collection the default again, and open
    EXPECT_TRUE(secret_service_set_alias_sync(service, "default", login, nullptr, nullptr));
    g_object_unref(login);
    g_object_unref(session);
    g_object_unref(service);
    // The alias is restored while the service from above is still at hand; the restart then opens
    // the login collection, and the first entry must be readable again.
    ASSERT_EQ(keyring_ctl("restart"), 0);
    store().reopen();
    EXPECT_EQ(store().get(id), first);
}
