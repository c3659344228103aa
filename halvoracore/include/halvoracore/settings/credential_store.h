#pragma once
// Secrets of connection configurations, keyed by generated ids. Everything
// that is written or sent (steps, worksheet files, step dicts, logs, code)
// carries only the id. Entries live in memory for the session; the ones the
// user chose to keep go to the desktop keyring when one answers, else to
// ~/.halvora/credentials.json, mode 0600 (folder 0700).
#include <QMutex>
#include <QString>
#include <QVariantMap>
#include <optional>

#include "halvoracore/base/err.h"

namespace halvoracore {

// A kept entry could not be read or written; the text says why in the
// user's words, and that nothing stored was changed.
HLV_EXCEPTION(CredentialStoreError)

class CredentialStore {
public:
    static CredentialStore& instance();

    // Stores the secrets and returns their id. An equal set stored before gets
    // the same id back, so saving a configuration twice adds nothing.
    // persist keeps the entry beyond the session as well.
    QString put(const QVariantMap& secrets, bool persist = false);
    // The secrets of an id, from memory or the kept entries; none when unknown.
    std::optional<QVariantMap> get(const QString& id);
    // Forgets an id, among the kept entries too.
    void remove(const QString& id);
    // The file on disk (follows $HOME as it is when asked).
    static QString file_path();

    // True when the desktop keyring keeps the entries. Asked once per
    // process (at most KEYRING_WAIT_MSEC); the first answer that finds a
    // keyring moves the file's entries into it and removes the file.
    bool in_keyring();
    // Why the file keeps them; empty while the keyring does.
    QString keyring_missing_reason();
    // Asks the desktop again and forgets the session's entries (a new
    // $HOME or session bus, in tests).
    void reopen();

    // The most one call to the keyring waits.
    static constexpr int KEYRING_WAIT_MSEC = 3000;

private:
    CredentialStore() = default;
    void decide_();
    void move_file_to_keyring_();
    QVariantMap read_kept_();
    void write_kept_(const QVariantMap& all);
    // The file's entries; none when it is missing. A file that is no store
    // (not a JSON object) is an error when strict, else read as empty.
    static QVariantMap read_file_(bool strict = false);
    static void write_file_(const QVariantMap& all);
    QMutex mutex_;
    QVariantMap session_;  // id -> secrets map
    bool decided_ = false;
    bool keyring_ = false;
    QString missing_reason_;
};

}  // namespace halvoracore
