#include "halvoracore/settings/local_sources.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

#include "halvoracore/base/err.h"
#include "halvoracore/settings/core_conf.h"
#include "halvoracore/settings/credential_store.h"

namespace halvoracore {

namespace {

QJsonObject server_of(const QJsonObject& all, const char* name) {
    const QJsonObject s = all.value(QLatin1String(name)).toObject();
    if (s.value(QLatin1String("host")).toString().isEmpty() || s.value(QLatin1String("port")).toInt() <= 0)
        throw ValueError(QStringLiteral("The local sources file names no %1 server").arg(QLatin1String(name)));
    return s;
}

QString store_connection(HLVConn kind, const QJsonObject& s) {
    const QString ref = CredentialStore::instance().put(
        {{QStringLiteral("password"), s.value(QLatin1String("password")).toString()}}, true);
    const QString host = s.value(QLatin1String("host")).toString();
    const QString port = QString::number(s.value(QLatin1String("port")).toInt());
    core_conf_glbl.set_stored_connection(kind, {{"host", host},
                                                {"port", port},
                                                {"database", s.value(QLatin1String("database")).toString()},
                                                {"user_name", s.value(QLatin1String("user")).toString()},
                                                {"credential_ref", ref}});
    return QStringLiteral("%1: %2:%3, database %4, user %5\n")
        .arg(HLVConnNames::get_name(kind), host, port, s.value(QLatin1String("database")).toString(),
             s.value(QLatin1String("user")).toString());
}

}  // namespace

QString register_local_sources(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) throw ValueError(QStringLiteral("Cannot read %1").arg(path));
    const QJsonObject all = QJsonDocument::fromJson(f.readAll()).object();
    const QJsonObject s3 = server_of(all, "s3");
    const QJsonObject pg = server_of(all, "postgresql");
    const QJsonObject my = server_of(all, "mysql");

    const QString endpoint = s3.value(QLatin1String("endpoint_url")).toString();
    core_conf_glbl.set_s3__endpoint_url(endpoint);
    CloudConf account(QStringLiteral("AWS"), QStringLiteral("us-east-1"), QStringLiteral("local-s3"),
                      QStringLiteral("local-s3"), s3.value(QLatin1String("access_key_id")).toString(),
                      s3.value(QLatin1String("secret_access_key")).toString(), QString());
    core_conf_glbl.put_cloud_config(account);

    QString out = QStringLiteral("S3 (account local-s3): %1\n").arg(endpoint);
    out += store_connection(HLVConn::POSTGRESQL, pg);
    out += store_connection(HLVConn::MYSQL, my);
    return out;
}

}  // namespace halvoracore
