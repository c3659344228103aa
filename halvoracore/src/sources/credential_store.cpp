#include "halvoracore/sources/credential_store.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMutexLocker>
#include <QSaveFile>
#include <QUuid>

#include "halvoracore/base/core_def.h"
#include "halvoracore/base/err.h"

namespace halvoracore {

CredentialStore& CredentialStore::instance() {
    static CredentialStore* store = new CredentialStore;  // lives as long as the process
    return *store;
}

QString CredentialStore::file_path() {
    return QDir::homePath() + "/" + CoreDef::CONFIG_DIR + "/credentials.json";
}

QVariantMap CredentialStore::read_file_() {
    QFile f(file_path());
    if (!f.open(QIODevice::ReadOnly)) return {};
    return QJsonDocument::fromJson(f.readAll()).object().toVariantMap();
}

void CredentialStore::write_file_(const QVariantMap& all) {
    const QString path = file_path();
    const QString dir = QFileInfo(path).absolutePath();
    QDir().mkpath(dir);
    // The folder of the store is the owner's alone too.
    QFile::setPermissions(dir, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    QSaveFile f(path);
    if (!f.open(QIODevice::WriteOnly)) throw RuntimeError("Could not write the credential store " + path);
    // Owner only, before any secret is written.
    f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    f.write(QJsonDocument(QJsonObject::fromVariantMap(all)).toJson(QJsonDocument::Compact));
    if (!f.commit()) throw RuntimeError("Could not write the credential store " + path);
    QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
}

QString CredentialStore::put(const QVariantMap& secrets, bool persist) {
    QMutexLocker lock(&mutex_);
    QString id;
    for (auto it = session_.begin(); it != session_.end(); ++it)
        if (it.value().toMap() == secrets) id = it.key();
    if (id.isEmpty()) {
        const QVariantMap on_disk = read_file_();
        for (auto it = on_disk.begin(); it != on_disk.end(); ++it)
            if (it.value().toMap() == secrets) id = it.key();
    }
    if (id.isEmpty()) id = QStringLiteral("cred-") + QUuid::createUuid().toString(QUuid::WithoutBraces);
    session_.insert(id, secrets);
    if (persist) {
        QVariantMap all = read_file_();
        if (all.value(id).toMap() != secrets) {
            all.insert(id, secrets);
            write_file_(all);
        }
    }
    return id;
}

std::optional<QVariantMap> CredentialStore::get(const QString& id) {
    QMutexLocker lock(&mutex_);
    if (session_.contains(id)) return session_.value(id).toMap();
    // One read for all: a list of accounts asks for each of them in turn.
    const QVariantMap all = read_file_();
    for (auto it = all.begin(); it != all.end(); ++it)
        if (!session_.contains(it.key())) session_.insert(it.key(), it.value());
    if (!all.contains(id)) return std::nullopt;
    return all.value(id).toMap();
}

void CredentialStore::remove(const QString& id) {
    QMutexLocker lock(&mutex_);
    session_.remove(id);
    QVariantMap all = read_file_();
    if (all.remove(id)) write_file_(all);
}

}  // namespace halvoracore
