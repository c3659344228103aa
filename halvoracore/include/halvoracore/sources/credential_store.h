#pragma once
// Secrets of connection configurations, keyed by generated ids. Everything
// that is written or sent (steps, worksheet files, step dicts, logs, code)
// carries only the id. Entries live in memory for the session; the ones the
// user chose to keep are also written to ~/.halvora/credentials.json, mode 0600.
#include <QMutex>
#include <QString>
#include <QVariantMap>
#include <optional>

namespace halvoracore {

class CredentialStore {
public:
    static CredentialStore& instance();

    // Stores the secrets and returns their id. An equal set stored before gets
    // the same id back, so saving a configuration twice adds nothing.
    // persist writes the entry to disk as well.
    QString put(const QVariantMap& secrets, bool persist = false);
    // The secrets of an id, from memory or disk; none when unknown.
    std::optional<QVariantMap> get(const QString& id);
    // Forgets an id, on disk too.
    void remove(const QString& id);
    // The file on disk (follows $HOME as it is when asked).
    static QString file_path();

private:
    CredentialStore() = default;
    QVariantMap read_file_();
    void write_file_(const QVariantMap& all);
    QMutex mutex_;
    QVariantMap session_;  // id -> secrets map
};

}  // namespace halvoracore
