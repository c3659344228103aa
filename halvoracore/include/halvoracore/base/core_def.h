#pragma once
// Core constants, operation results, connection kinds, engines and the
// formula catalogue record.
#include <QJsonObject>
#include <QList>
#include <QMetaType>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <exception>

#include "halvoracore/base/err.h"

namespace halvoracore {

class CoreDef {
public:
    static constexpr bool DEBUG = false;

    // Folders and files on a node (always "/"-separated).
    static inline const QString NODE_HOME_PATH = QStringLiteral("/home/ubuntu");
    static inline const QString CONFIG_DIR = QStringLiteral(".halvora");  // a folder name, below a home
    static inline const QString DATA_PROFILE_DIR = QStringLiteral("profiles");  // below CONFIG_DIR
    static inline const QString MODELS_DIR = QStringLiteral("models");
    static inline const QString XL_MODEL_FILE_NAME = QStringLiteral("xl_model.xlsx");
    static inline const QString MODEL_NOTEBOOK_NAME = QStringLiteral("model.ipynb");
    // A build's states, in the order it goes through them; it ends COMPLETED or FAILED.
    static inline const QString MODEL_STATE_QUEUED = QStringLiteral("QUEUED");
    static inline const QString MODEL_STATE_RUNNING = QStringLiteral("RUNNING");
    static inline const QString MODEL_STATE_COMPLETED = QStringLiteral("COMPLETED");
    static inline const QString MODEL_STATE_FAILED = QStringLiteral("FAILED");

    // Local folders. Functions, not constants: they follow $HOME as it is when asked.
    static QString TEMP_FOLDER();   // ~/.halvora/temp
    static QString WORKING_DIR();   // ~/halvora

    // Data rows a sheet holds below its header row (1,048,576 rows in all).
    static constexpr int MAX_EXCEL_ROWS = 1048575;
    static constexpr int KB_TO_READ_FOR_PREVIEW_AND_ESTIMATIONS = 512;
    static constexpr int STARTING_NODE_INITIAL_SLEEP_SEC = 20;
    static constexpr int DEFAULT_DISK_SIZE_GB = 64;
    static constexpr int DEFAULT_DISK_SIZE_GPU_GB = 128;
};

enum class OPResultErrorCode {
    NONE = 0,
    ACCESS_DENIED,
    SERVICE_UNREACHABLE,
    MODEL_NOT_FOUND,
    // A known service the node does not have, or one that did not come up.
    SERVICE_NOT_INSTALLED,
    SERVICE_START_FAILED,
};
QString error_code_name(OPResultErrorCode code);
// Unknown names give NONE.
OPResultErrorCode error_code_from_name(const QString& name);

// The outcome of an operation. status is "unknown", "success" or "error";
// success and error follow it. An absent msg or details is a null QString.
class OPResult {
public:
    // Undecided: status "unknown", neither success nor error.
    OPResult();
    // Combined results: error exactly for "error", success exactly for "success".
    OPResult(const QString& msg, const QString& details, const QString& status);

    static OPResult make_success(const QString& msg = QString());
    static OPResult make_error(const QString& msg = QString(), const QString& details = QString(),
                               OPResultErrorCode error_code = OPResultErrorCode::NONE);
    // A failure carrying the exception being handled (call inside a catch
    // block); its traceback text goes to details.
    static OPResult from_current_exception(const QString& msg = QString());
    static OPResult from_exception(std::exception_ptr e, const QString& msg = QString());

    QString status;
    bool success = false;
    bool error = false;
    QString msg;
    QString details;
    OPResultErrorCode error_code = OPResultErrorCode::NONE;
    // Type name of the exception a failure was built from, when any.
    QString exc_type;

    bool is_unknown() const { return status == QLatin1String("unknown"); }

    QJsonObject to_json_object() const;
    QString to_json() const;
    // Accepts a JSON text, a QJsonObject or a QVariantMap; ValueError on anything else.
    static OPResult from_json(const QString& json_text);
    static OPResult from_json(const QJsonObject& obj);
    static OPResult from_json(const QVariant& entry);

    bool operator==(const OPResult& o) const;
    bool operator!=(const OPResult& o) const { return !(*this == o); }
};

// Connection kinds, in the order the studio lists them.
enum class HLVConn : int {
    LOCAL_FILE = 1,
    NODE_FILE,
    S3,
    REDSHIFT,
    ATHENA,
    SNOWFLAKE,
    HIVE_HADOOP,
    POSTGRESQL,
    MYSQL,
    SQLITE,
    MSSQL,
    ORACLE,
    ELASTIC_SEARCH,
    AWS_ELASTIC_SEARCH,
    CUSTOM_DB,
    IN_MEMORY,
};
// Every member, in declaration order.
const QList<HLVConn>& hlv_conn_members();
// ValueError "<v> is not a valid HLVConn" when no member has that value.
HLVConn hlv_conn_from_value(int value);
inline int hlv_conn_value(HLVConn c) { return static_cast<int>(c); }
// Member name: "LOCAL_FILE".
QString hlv_conn_member_name(HLVConn c);

class HLVConnNames {
public:
    // Display name of a kind: "Local File".
    static QString get_name(HLVConn c);
};

class HLVConnIcons {
public:
    // Image file of a kind: one of the desktop's Breeze icons.
    static QString get_icon_path(HLVConn c);
};

enum class HLVEng : int {
    PANDAS = 1,
    DASK,
    RAPIDS,
    RAPIDS_MULTI,
    SPARK,
};
const QList<HLVEng>& hlv_eng_members();
// Member name, also the engine's text form: "PANDAS".
QString hlv_eng_name(HLVEng e);

class HLVDocsPageUrl {
public:
    static inline const QString CLOUD_ACTIVATION =
        QStringLiteral("https://docs.halvora.io/cloud/activation.html");
};

// One entry of the formula catalogue.
struct HLVFunction {
    QString name;       // upper case; a UDF's begins with "UDF_"
    QString category;   // MATH, TEXT, STATISTICS, DATETIME, LOGIC, UDF, DELETED
    QString description;
    QString return_type;
    QString help_url;
    // Each parameter: name ("*" repeatable, "!" required), data type(s), description.
    QList<QStringList> arr_param;

    bool operator==(const HLVFunction& o) const {
        return name == o.name && category == o.category && description == o.description &&
               return_type == o.return_type && help_url == o.help_url && arr_param == o.arr_param;
    }
};

}  // namespace halvoracore

Q_DECLARE_METATYPE(halvoracore::OPResult)
Q_DECLARE_METATYPE(halvoracore::OPResultErrorCode)
Q_DECLARE_METATYPE(halvoracore::HLVConn)
Q_DECLARE_METATYPE(halvoracore::HLVEng)
Q_DECLARE_METATYPE(halvoracore::HLVFunction)
