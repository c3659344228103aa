// The S3 configuration.
#include "halvoracore/base/err.h"
#include "halvoracore/sources/api_base.h"
#include "halvoracore/settings/credential_store.h"
#include "halvoracore/settings/core_conf.h"

#include "conf_detail.h"

namespace halvoracore {

using conf_detail::file_name_of;

// Starts from this machine's endpoint setting, which read_dict replaces when the dict has an entry
// of its own.
S3ConnConf::S3ConnConf() : ConnConf(HLVConn::S3), endpoint_url(core_conf_glbl.s3__endpoint_url()) {}

QString S3ConnConf::file_path() const {
    if (s3_keys.size() != 1) return QString();
    return QStringLiteral("s3://") + s3_bucket + QStringLiteral("/") + s3_keys.first();
}

QString S3ConnConf::friendly_desc() const {
    if (s3_keys.size() == 1) return file_name_of(s3_keys.first());
    return s3_bucket.isEmpty() ? QStringLiteral("S3") : QStringLiteral("s3://") + s3_bucket;
}

void S3ConnConf::write_dict(OrderedVariantMap& d, bool) const {
    d.insert("s3_bucket", s3_bucket);
    d.insert("s3_keys", s3_keys);
    // An empty endpoint is written as a null value but the entry is still there, so reading the
    // dict back sets an empty endpoint.
    d.insert("endpoint_url", endpoint_url.isEmpty() ? QVariant() : QVariant(endpoint_url));
    // The keys themselves go into the credential store; the dict gets what put returns for them.
    if (!aws_access_key_id.isEmpty() || !aws_secret_access_key.isEmpty())
        d.insert("credential_ref", CredentialStore::instance().put(
                                       {{"aws_access_key_id", aws_access_key_id},
                                        {"aws_secret_access_key", aws_secret_access_key}},
                                       persist_credentials));
}

void S3ConnConf::read_dict(const OrderedVariantMap& d) {
    s3_bucket = d.value("s3_bucket").toString();
    s3_keys.clear();
    for (const QVariant& k : d.value("s3_keys").toList()) s3_keys << k.toString();
    // A dict without the entry (an older worksheet) keeps this machine's setting.
    if (d.contains("endpoint_url")) endpoint_url = d.value("endpoint_url").toString();
    const QString ref = d.value("credential_ref").toString();
    // Without a reference the current AWS keys stay as they are.
    if (ref.isEmpty()) return;
    const auto secrets = CredentialStore::instance().get(ref);
    // Thrown after the bucket, key list and endpoint were assigned, so those already hold the new
    // values.
    if (!secrets) throw ValueError("The saved AWS keys of this source are no longer available");
    aws_access_key_id = secrets->value("aws_access_key_id").toString();
    aws_secret_access_key = secrets->value("aws_secret_access_key").toString();
}

}  // namespace halvoracore
