/*
 * Keeps sets of secrets under ids, in memory for the session and, on request, as one JSON text in
 * the desktop keyring or in a file below the home folder. The first call that needs the store
 * probes the keyring, settles which of the two serves and moves an existing file into the keyring.
 * From then on read_kept_ and write_kept_ hide that choice from put, get and remove. State is
 * guarded by mutex_; a change of the kept text also holds a KeptLock from its read to its write.
 */
#include "halvoracore/settings/credential_store.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMutexLocker>
#include <QSaveFile>
#include <QUuid>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "halvoracore/base/core_def.h"
#include "halvoracore/base/err.h"
#include "halvoracore/base/log_manager.h"
#include "halvoracore/settings/desktop_keyring.h"

namespace halvoracore {

namespace {

QString store_text(const QVariantMap& all) {
    return QString::fromUtf8(QJsonDocument(QJsonObject::fromVariantMap(all)).toJson(QJsonDocument::Compact));
}

// Empty on failure, with ok false.
QVariantMap parse(const QByteArray& text, bool* ok) {
    // Valid JSON is not enough: "[1]" parses without an error, but a store has to be an object, so
    // ok becomes false.
    QJsonParseError e{};
    const QJsonDocument doc = QJsonDocument::fromJson(text, &e);
    *ok = e.error == QJsonParseError::NoError && doc.isObject();
    return *ok ? doc.object().toVariantMap() : QVariantMap();
}

// Why the keyring did not do it, for the user: what to do, and that what
// was stored before stays as it was.
QString keyring_failure(const desktop_keyring::Answer& a, const QString& doing) {
    QString why;
    if (a.locked)
        why = QStringLiteral("the desktop keyring is locked. Unlock it (in your desktop's passwords and keys, or by "
                             "logging in again), then try once more");
    else if (a.gone)
        why = QStringLiteral("the desktop keyring (its Secret Service) is not running or went away. Log in to your "
                             "desktop again, or start its keyring, then try once more");
    else if (a.timed_out)
        why = QStringLiteral("the desktop keyring did not answer within %1 s. Try once more when it answers")
                  .arg(CredentialStore::KEYRING_WAIT_MSEC / 1000);
    else
        why = QStringLiteral("the desktop keyring refused (%1). Try once more, or check your desktop's keyring")
                  .arg(a.why);
    // doing is the verb after "Could not", here read or keep. One arg call fills both places, so a
    // percent sign inside why is not taken for a place marker.
    return QStringLiteral("Could not %1 the saved passwords and keys: %2. Nothing stored was changed.").arg(doing, why);
}

// The kept entries are one text (a file, or one keyring item) that every
// change reads, changes and writes whole: two studios on one home saving at
// once would each write back what it read and drop the other's entry. Every
// change holds this lock across processes, a file of the owner's alone
// beside the store (the kernel lets it go with a process that dies).
class KeptLock {
public:
    KeptLock() {
        const QString dir = QFileInfo(CredentialStore::file_path()).absolutePath();
        QDir().mkpath(dir);
        QFile::setPermissions(dir, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        const QString path = dir + "/credentials.lock";
        // O_CLOEXEC keeps the descriptor out of programs this process starts; an inherited copy
        // could hold the lock after this process died. The mode counts for a newly made file, so
        // fchmod narrows one that already existed.
        fd_ = ::open(QFile::encodeName(path).constData(), O_RDWR | O_CREAT | O_CLOEXEC, S_IRUSR | S_IWUSR);
        if (fd_ < 0) throw fail_(path, QString::fromLocal8Bit(std::strerror(errno)));
        ::fchmod(fd_, S_IRUSR | S_IWUSR);
        // Another process holds it for a few keyring calls at most, each
        // bounded; past that it is stuck, and saving says so.
        const auto until = std::chrono::steady_clock::now() +
                           std::chrono::milliseconds(2 * CredentialStore::KEYRING_WAIT_MSEC);
        // Polled rather than blocking, so that the wait can end at the deadline. The lock belongs
        // to this one open of the file: a second KeptLock made while this process holds one would
        // wait for it and then throw, so they must not be nested.
        while (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
            const int e = errno;
            // Another holder or a signal means another round. Otherwise the descriptor is closed
            // by hand, because the destructor does not run when the constructor throws.
            if (e != EWOULDBLOCK && e != EINTR) {
                ::close(fd_);
                throw fail_(path, QString::fromLocal8Bit(std::strerror(e)));
            }
            if (std::chrono::steady_clock::now() >= until) {
                ::close(fd_);
                throw CredentialStoreError(
                    QStringLiteral("Could not keep the saved passwords and keys: another halvora of this user is "
                                   "changing them and did not finish within %1 s. Try once more. Nothing stored was "
                                   "changed.")
                        .arg(2 * CredentialStore::KEYRING_WAIT_MSEC / 1000));
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    ~KeptLock() {
        ::flock(fd_, LOCK_UN);
        ::close(fd_);
    }
    KeptLock(const KeptLock&) = delete;
    KeptLock& operator=(const KeptLock&) = delete;

private:
    static CredentialStoreError fail_(const QString& path, const QString& why) {
        return CredentialStoreError(
            QStringLiteral("Could not keep the saved passwords and keys: %1 cannot be opened (%2). Nothing stored "
                           "was changed.")
                .arg(path, why));
    }
    int fd_ = -1;
};

}  // namespace

CredentialStore& CredentialStore::instance() {
    static CredentialStore* store = new CredentialStore;  // lives as long as the process
    return *store;
}

QString CredentialStore::file_path() {
    return QDir::homePath() + "/" + CoreDef::CONFIG_DIR + "/credentials.json";
}

// With strict, text that does not parse as a store throws; without it, it reads as an empty map.
// The move into the keyring is strict, since a damaged file taken for an empty one would be
// removed.
QVariantMap CredentialStore::read_file_(bool strict) {
    QFile f(file_path());
    if (!f.open(QIODevice::ReadOnly)) return {};
    bool ok = false;
    const QVariantMap all = parse(f.readAll(), &ok);
    if (!ok && strict) throw RuntimeError("The credential store " + file_path() + " is not readable as a store");
    return all;
}

void CredentialStore::write_file_(const QVariantMap& all) {
    const QString path = file_path();
    const QString dir = QFileInfo(path).absolutePath();
    QDir().mkpath(dir);
    // The folder of the store is the owner's alone too.
    QFile::setPermissions(dir, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    // QSaveFile writes a temporary file that replaces the old one in commit, so a failure before
    // that leaves the old store whole, as the message says.
    QSaveFile f(path);
    const auto fail = [&] {
        return CredentialStoreError(QStringLiteral("Could not write the saved passwords and keys to %1: %2. Nothing "
                                                   "stored was changed.")
                                        .arg(path, f.errorString()));
    };
    if (!f.open(QIODevice::WriteOnly)) throw fail();
    // Owner only, before any secret is written.
    f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    f.write(store_text(all).toUtf8());
    // commit also fails after a failed write, so the write above needs no check of its own.
    if (!f.commit()) throw fail();
    QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
}

void CredentialStore::decide_() {
    if (decided_) return;
    // Set before the probe, so a failed probe or move is not repeated by every call; the choice
    // holds until reopen.
    decided_ = true;
    Logger* log = log_manager_glbl.get_logger();
    const desktop_keyring::Answer a = desktop_keyring::probe(KEYRING_WAIT_MSEC);
    // A locked keyring does not pass the probe either, so the file serves then too. keyring_ has
    // to be set before the move, whose read_kept_ and write_kept_ calls would otherwise go to the
    // file.
    keyring_ = a.answered;
    missing_reason_ = a.answered ? QString() : a.why;
    if (!keyring_) {
        log->info(QStringLiteral("Credential store: no desktop keyring (%1); keeping secrets in %2")
                      .arg(missing_reason_, file_path()));
        return;
    }
    log->info(QStringLiteral("Credential store: the desktop keyring"));
    try {
        move_file_to_keyring_();
    } catch (const std::exception&) {
        // Nothing is lost: the file stays and keeps the entries this session.
        keyring_ = false;
        missing_reason_ = QStringLiteral("the file's entries could not be moved into the desktop keyring");
        log->warning(QStringLiteral("Credential store: ") + missing_reason_, true);
    }
}

void CredentialStore::move_file_to_keyring_() {
    if (!QFileInfo::exists(file_path())) return;
    const KeptLock lock;
    if (!QFileInfo::exists(file_path())) return;  // another studio moved it meanwhile
    const QVariantMap from_file = read_file_(true);
    if (!from_file.isEmpty()) {
        // Entries already in the keyring win: with a=1 and b=2 in the file and b=3 in the keyring,
        // the result is a=1 and b=3.
        QVariantMap all = read_kept_();
        for (auto it = from_file.begin(); it != from_file.end(); ++it)
            if (!all.contains(it.key())) all.insert(it.key(), it.value());
        write_kept_(all);
        // The file goes only once the keyring gives every entry back.
        if (read_kept_() != all) throw RuntimeError("The desktop keyring did not keep the credential store");
    }
    if (!QFile::remove(file_path())) throw RuntimeError("Could not remove " + file_path());
    log_manager_glbl.get_logger()->info(
        QStringLiteral("Credential store: moved %1 entries from %2 into the desktop keyring")
            .arg(from_file.size())
            .arg(file_path()));
}

// Once the keyring is chosen, a failed lookup throws instead of giving an empty map, because put
// and remove write back what they get here. An answer without a value means nothing is stored yet.
QVariantMap CredentialStore::read_kept_() {
    if (!keyring_) return read_file_();
    const desktop_keyring::Answer a = desktop_keyring::lookup(QDir::homePath(), KEYRING_WAIT_MSEC);
    if (!a.answered) throw CredentialStoreError(keyring_failure(a, QStringLiteral("read")));
    if (!a.value) return {};
    bool ok = false;
    const QVariantMap all = parse(a.value->toUtf8(), &ok);
    // A write after a bad read would drop every entry: refuse instead.
    if (!ok) throw RuntimeError(QStringLiteral("The credential store in the desktop keyring is not readable"));
    return all;
}

void CredentialStore::write_kept_(const QVariantMap& all) {
    if (!keyring_) return write_file_(all);
    // An empty store is kept as no item at all, which the next lookup reads as empty again.
    const desktop_keyring::Answer a = all.isEmpty()
                                          ? desktop_keyring::clear(QDir::homePath(), KEYRING_WAIT_MSEC)
                                          : desktop_keyring::store(QDir::homePath(), store_text(all), KEYRING_WAIT_MSEC);
    if (!a.answered) throw CredentialStoreError(keyring_failure(a, QStringLiteral("keep")));
}

bool CredentialStore::in_keyring() {
    QMutexLocker lock(&mutex_);
    decide_();
    return keyring_;
}

QString CredentialStore::keyring_missing_reason() {
    QMutexLocker lock(&mutex_);
    decide_();
    return missing_reason_;
}

// Also drops secrets put without persist, which are held nowhere else. The next call that needs
// the store probes again.
void CredentialStore::reopen() {
    QMutexLocker lock(&mutex_);
    session_.clear();
    decided_ = false;
    keyring_ = false;
    missing_reason_.clear();
}

// An equal set of secrets gets its existing id back, looked for in the session first and then in
// the kept entries, so putting it twice adds no second entry.
QString CredentialStore::put(const QVariantMap& secrets, bool persist) {
    QMutexLocker lock(&mutex_);
    decide_();
    QString id;
    for (auto it = session_.begin(); it != session_.end(); ++it)
        if (it.value().toMap() == secrets) id = it.key();
    if (id.isEmpty()) {
        const QVariantMap kept = read_kept_();
        for (auto it = kept.begin(); it != kept.end(); ++it)
            if (it.value().toMap() == secrets) id = it.key();
    }
    if (id.isEmpty()) id = QStringLiteral("cred-") + QUuid::createUuid().toString(QUuid::WithoutBraces);
    // Done before keeping, so that after a failed write a second try finds the same id here.
    session_.insert(id, secrets);
    if (persist) {
        const KeptLock kept_lock;
        // Read again under the lock, since another process may have written after the read above.
        QVariantMap all = read_kept_();
        if (all.value(id).toMap() != secrets) {
            all.insert(id, secrets);
            write_kept_(all);
        }
    }
    return id;
}

// An id already in the session is answered from memory, so what another process changes in it
// meanwhile is not seen here.
std::optional<QVariantMap> CredentialStore::get(const QString& id) {
    QMutexLocker lock(&mutex_);
    if (session_.contains(id)) return session_.value(id).toMap();
    decide_();
    // One read for all: a list of accounts asks for each of them in turn.
    const QVariantMap all = read_kept_();
    for (auto it = all.begin(); it != all.end(); ++it)
        if (!session_.contains(it.key())) session_.insert(it.key(), it.value());
    if (!all.contains(id)) return std::nullopt;
    return all.value(id).toMap();
}

void CredentialStore::remove(const QString& id) {
    QMutexLocker lock(&mutex_);
    decide_();
    session_.remove(id);
    const KeptLock kept_lock;
    QVariantMap all = read_kept_();
    // remove returns how many entries it took out; for an unknown id that is 0 and nothing is
    // written.
    if (all.remove(id)) write_kept_(all);
}

}  // namespace halvoracore
