/*
 * Defines OPResult, the outcome of an operation, with its JSON form, and the names behind
 * connection kinds, engines and error codes. A result is made from a message or an exception,
 * leaves through to_json() and comes back through a from_json() overload; text and maps all end in
 * the overload that takes a QJsonObject. Names come from constant tables and switches. An invalid
 * connection or engine value throws ValueError, while an unknown error code name is read as NONE.
 */
#include "halvoracore/base/core_def.h"

#include <QDir>
#include <QJsonDocument>
#include <QJsonValue>
#include <QMetaType>

namespace halvoracore {

namespace {

// These texts are the status as it stands in the JSON form, and the success and error flags are
// derived by comparing with them. A changed spelling would make results from peers with the old
// one read as neither.
const QString kUnknown = QStringLiteral("unknown");
const QString kSuccess = QStringLiteral("success");
const QString kError = QStringLiteral("error");

struct ConnInfo {
    HLVConn conn;
    const char* member;
    const char* display;
    const char* icon;
};

// A kind without a row here makes the name and icon lookups throw, so a new HLVConn value needs
// its row. The order of the rows is the order hlv_conn_members() gives.
const ConnInfo kConns[] = {
    {HLVConn::LOCAL_FILE, "LOCAL_FILE", "Local File", "places/64/folder-documents"},
    {HLVConn::NODE_FILE, "NODE_FILE", "Cloud Node File", "places/64/folder-remote"},
    {HLVConn::S3, "S3", "AWS S3", "places/64/folder-cloud"},
    {HLVConn::REDSHIFT, "REDSHIFT", "AWS Redshift", "places/64/folder-database"},
    {HLVConn::ATHENA, "ATHENA", "AWS Athena", "mimetypes/64/text-x-sql"},
    {HLVConn::SNOWFLAKE, "SNOWFLAKE", "Snowflake", "mimetypes/64/application-vnd.oasis.opendocument.database"},
    {HLVConn::HIVE_HADOOP, "HIVE_HADOOP", "Hive Hadoop", "places/64/network-workgroup"},
    {HLVConn::POSTGRESQL, "POSTGRESQL", "PostgreSQL", "mimetypes/64/libreoffice-database"},
    {HLVConn::MYSQL, "MYSQL", "MySQL", "mimetypes/64/libreoffice-oasis-database"},
    {HLVConn::SQLITE, "SQLITE", "SQLite", "mimetypes/64/application-x-sqlite3"},
    {HLVConn::MSSQL, "MSSQL", "Microsoft SQL Server", "mimetypes/64/application-sql"},
    {HLVConn::ORACLE, "ORACLE", "Oracle", "places/64/network-server"},
    {HLVConn::ELASTIC_SEARCH, "ELASTIC_SEARCH", "Elasticsearch", "places/64/folder-network"},
    {HLVConn::AWS_ELASTIC_SEARCH, "AWS_ELASTIC_SEARCH", "AWS Elasticsearch", "mimetypes/64/application-json"},
    {HLVConn::CUSTOM_DB, "CUSTOM_DB", "Custom Database", "mimetypes/64/application-x-kexiproject-sqlite3"},
    {HLVConn::IN_MEMORY, "IN_MEMORY", "In Memory", "mimetypes/64/text-csv"},
};

const ConnInfo& conn_info(HLVConn c) {
    for (const auto& i : kConns)
        if (i.conn == c) return i;
    throw ValueError(QString::number(static_cast<int>(c)) + " is not a valid HLVConn");
}

// hlv_eng_name() indexes this by the enum value minus one, so the order must follow HLVEng. A new
// engine also needs the bound of 5 there raised and an entry in hlv_eng_members().
const char* const kEngNames[] = {"PANDAS", "DASK", "RAPIDS", "RAPIDS_MULTI", "SPARK"};

// Item data and queued signals compare and carry these by value.
[[maybe_unused]] const bool core_types_registered = [] {
    qRegisterMetaType<OPResult>("halvoracore::OPResult");
    qRegisterMetaType<HLVConn>("halvoracore::HLVConn");
    qRegisterMetaType<HLVEng>("halvoracore::HLVEng");
    qRegisterMetaType<OPResultErrorCode>("halvoracore::OPResultErrorCode");
    qRegisterMetaType<HLVFunction>("halvoracore::HLVFunction");
    QMetaType::registerEqualsComparator<HLVConn>();
    QMetaType::registerEqualsComparator<HLVEng>();
    QMetaType::registerEqualsComparator<OPResultErrorCode>();
    return true;
}();

// Keeps a null text apart from an empty one: null becomes JSON null and "" stays "". read_text()
// turns both back.
QJsonValue text_or_null(const QString& s) { return s.isNull() ? QJsonValue() : QJsonValue(s); }

// A missing field and a JSON null both give a null QString, and so does a boolean, an array or an
// object.
QString read_text(const QJsonObject& o, const char* key) {
    const QJsonValue v = o.value(QLatin1String(key));
    if (v.isNull() || v.isUndefined()) return QString();
    if (v.isString()) {
        QString s = v.toString();
        // An empty text must not come back as a null QString, since operator== tells the two apart
        // for msg and details.
        return s.isNull() ? QString(QLatin1String("")) : s;
    }
    // A number written by a peer: keep its text.
    if (v.isDouble()) return QString::number(v.toDouble());
    return QString();
}

}  // namespace

// Worked out from the home directory at each call; the folder isn't created here.
QString CoreDef::TEMP_FOLDER() { return QDir::homePath() + "/.halvora/temp"; }
QString CoreDef::WORKING_DIR() { return QDir::homePath() + "/halvora"; }

// A new code needs its name here and in error_code_from_name(), or it turns into NONE on its way
// through JSON. Without a default case the compiler can warn about a missing one.
QString error_code_name(OPResultErrorCode code) {
    switch (code) {
        case OPResultErrorCode::ACCESS_DENIED: return QStringLiteral("ACCESS_DENIED");
        case OPResultErrorCode::SERVICE_UNREACHABLE: return QStringLiteral("SERVICE_UNREACHABLE");
        case OPResultErrorCode::MODEL_NOT_FOUND: return QStringLiteral("MODEL_NOT_FOUND");
        case OPResultErrorCode::SERVICE_NOT_INSTALLED: return QStringLiteral("SERVICE_NOT_INSTALLED");
        case OPResultErrorCode::SERVICE_START_FAILED: return QStringLiteral("SERVICE_START_FAILED");
        case OPResultErrorCode::NONE: break;
    }
    return QStringLiteral("NONE");
}

// A name it doesn't know, perhaps from a peer with more codes, gives NONE instead of an error, so
// the rest of the result can still be read.
OPResultErrorCode error_code_from_name(const QString& name) {
    if (name == QLatin1String("ACCESS_DENIED")) return OPResultErrorCode::ACCESS_DENIED;
    if (name == QLatin1String("SERVICE_UNREACHABLE")) return OPResultErrorCode::SERVICE_UNREACHABLE;
    if (name == QLatin1String("MODEL_NOT_FOUND")) return OPResultErrorCode::MODEL_NOT_FOUND;
    if (name == QLatin1String("SERVICE_NOT_INSTALLED")) return OPResultErrorCode::SERVICE_NOT_INSTALLED;
    if (name == QLatin1String("SERVICE_START_FAILED")) return OPResultErrorCode::SERVICE_START_FAILED;
    return OPResultErrorCode::NONE;
}

OPResult::OPResult() : status(kUnknown) {}

// Both flags follow from the status, so a status other than "success" or "error" leaves both
// false.
OPResult::OPResult(const QString& msg_, const QString& details_, const QString& status_)
    : status(status_), success(status_ == kSuccess), error(status_ == kError), msg(msg_),
      details(details_) {}

OPResult OPResult::make_success(const QString& msg) { return OPResult(msg, QString(), kSuccess); }

OPResult OPResult::make_error(const QString& msg, const QString& details, OPResultErrorCode code) {
    OPResult r(msg, details, kError);
    r.error_code = code;
    return r;
}

// Meant for a catch block. Elsewhere there is no current exception, and the result is an error
// with the message but without details or type.
OPResult OPResult::from_current_exception(const QString& msg) {
    return from_exception(std::current_exception(), msg);
}

// The exception's own text isn't put into msg; what is learnt about it goes into details and
// exc_type.
OPResult OPResult::from_exception(std::exception_ptr e, const QString& msg) {
    OPResult r(msg, QString(), kError);
    if (e) {
        const ErrInfo info = Err::describe(e);
        r.details = info.traceback;
        r.exc_type = info.type_name;
    }
    return r;
}

QJsonObject OPResult::to_json_object() const {
    QJsonObject o;
    o["status"] = status;
    o["success"] = success;
    o["error"] = error;
    o["msg"] = text_or_null(msg);
    o["details"] = text_or_null(details);
    // NONE goes out as null. On the way back toString() makes that an empty text, which matches no
    // name and so gives NONE again.
    o["error_code"] =
        error_code == OPResultErrorCode::NONE ? QJsonValue() : QJsonValue(error_code_name(error_code));
    o["exc_type"] = text_or_null(exc_type);
    return o;
}

QString OPResult::to_json() const {
    // The compact form has no line breaks, as those inside a text are escaped, so a result takes
    // up a single line.
    return QString::fromUtf8(QJsonDocument(to_json_object()).toJson(QJsonDocument::Compact));
}

OPResult OPResult::from_json(const QString& json_text) {
    QJsonParseError err;
    const QJsonDocument doc = QJsonDocument::fromJson(json_text.toUtf8(), &err);
    // An array at the top level parses without an error but isn't an object, so it needs the
    // second test and a message of its own.
    if (err.error != QJsonParseError::NoError || !doc.isObject())
        throw ValueError("Not an OPResult in JSON form: " +
                         (err.error != QJsonParseError::NoError ? err.errorString()
                                                                : QStringLiteral("not an object")));
    return from_json(doc.object());
}

OPResult OPResult::from_json(const QJsonObject& o) {
    OPResult r;
    const QJsonValue st = o.value("status");
    // A status text decides alone and the flags sent with it are ignored: {"status": "error",
    // "success": true} reads as an error.
    if (st.isString()) {
        r.status = st.toString();
        r.success = r.status == kSuccess;
        r.error = r.status == kError;
    } else {
        // A peer that sent only the flags.
        r.success = o.value("success").toBool(false);
        // Success wins if a peer sent both flags as true, so the two are not both set afterwards.
        r.error = o.value("error").toBool(false) && !r.success;
        r.status = r.success ? kSuccess : r.error ? kError : kUnknown;
    }
    r.msg = read_text(o, "msg");
    r.details = read_text(o, "details");
    r.exc_type = read_text(o, "exc_type");
    r.error_code = error_code_from_name(o.value("error_code").toString());
    return r;
}

OPResult OPResult::from_json(const QVariant& entry) {
    // canConvert() can also be true for another type with a conversion, so the exact type is
    // compared too. Such an entry is taken out as it is, without a trip through JSON.
    if (entry.canConvert<OPResult>() && entry.userType() == qMetaTypeId<OPResult>())
        return entry.value<OPResult>();
    if (entry.userType() == QMetaType::QString || entry.userType() == QMetaType::QByteArray)
        return from_json(entry.toString());
    if (entry.userType() == QMetaType::QVariantMap || entry.userType() == QMetaType::QJsonObject)
        return from_json(QJsonObject::fromVariantMap(entry.toMap()));
    // An invalid QVariant has no type name, and a null pointer must not get into the message; it
    // reads "none" instead.
    throw ValueError(QStringLiteral("Not an OPResult in JSON form: a value of type ") +
                     QString::fromLatin1(entry.typeName() ? entry.typeName() : "none"));
}

// QString's == holds a null text equal to an empty one, so msg and details compare isNull() as
// well, a difference the JSON form keeps. exc_type is compared by its text alone.
bool OPResult::operator==(const OPResult& o) const {
    return status == o.status && success == o.success && error == o.error && msg == o.msg &&
           msg.isNull() == o.msg.isNull() && details == o.details &&
           details.isNull() == o.details.isNull() && error_code == o.error_code &&
           exc_type == o.exc_type;
}

const QList<HLVConn>& hlv_conn_members() {
    static const QList<HLVConn> members = [] {
        QList<HLVConn> l;
        for (const auto& i : kConns) l << i.conn;
        return l;
    }();
    return members;
}

// The way in for a plain integer: the value is looked up before it becomes an HLVConn, and one
// without a row throws.
HLVConn hlv_conn_from_value(int value) {
    for (const auto& i : kConns)
        if (static_cast<int>(i.conn) == value) return i.conn;
    throw ValueError(QString::number(value) + " is not a valid HLVConn");
}

QString hlv_conn_member_name(HLVConn c) { return QString::fromLatin1(conn_info(c).member); }

QString HLVConnNames::get_name(HLVConn c) { return QString::fromLatin1(conn_info(c).display); }

// The path is put together without a look at the disk, so the file is missing where Breeze isn't
// installed. LOCAL_FILE gives "/usr/share/icons/breeze/places/64/folder-documents.svg".
QString HLVConnIcons::get_icon_path(HLVConn c) {
    // The connection kinds are pictured by the desktop's Breeze icons (files).
    return QStringLiteral("/usr/share/icons/breeze/") + QString::fromLatin1(conn_info(c).icon) +
           QStringLiteral(".svg");
}

const QList<HLVEng>& hlv_eng_members() {
    static const QList<HLVEng> members = {HLVEng::PANDAS, HLVEng::DASK, HLVEng::RAPIDS,
                                          HLVEng::RAPIDS_MULTI, HLVEng::SPARK};
    return members;
}

QString hlv_eng_name(HLVEng e) {
    // The enum counts from 1 and the table from 0: value 1 gives "PANDAS", 5 gives "SPARK", and 0
    // or 6 throws.
    const int i = static_cast<int>(e) - 1;
    if (i < 0 || i >= 5) throw ValueError(QString::number(static_cast<int>(e)) + " is not a valid HLVEng");
    return QString::fromLatin1(kEngNames[i]);
}

}  // namespace halvoracore
