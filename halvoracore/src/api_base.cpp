/*
 * Builds the connection and engine configurations. A file connection describes itself by the last
 * part of its path, and make_eng_conf() turns an engine value into a new configuration object.
 * Both shared pointer types are registered with Qt while the library's static objects are set up.
 */
#include "halvoracore/api_base.h"

#include <QFileInfo>

namespace halvoracore {

namespace {
[[maybe_unused]] const bool registered = [] {
    qRegisterMetaType<ConnConfPtr>("halvoracore::ConnConfPtr");
    qRegisterMetaType<EngConfPtr>("halvoracore::EngConfPtr");
    return true;
}();

// The last part of a path. Node paths are always "/"-separated, local ones may not be.
QString file_name_of(const QString& file_path) {
    QString p = file_path;
    p.replace('\\', '/');
    while (p.endsWith('/')) p.chop(1);
    // Trailing separators are gone by now, so "C:\data\sales\" gives "sales"; a path made of
    // separators alone, such as "/", leaves nothing and is given back as it came.
    const QString name = p.section('/', -1);
    return name.isEmpty() ? file_path : name;
}

}  // namespace

LocalFileConnConf::LocalFileConnConf(QString path) : ConnConf(HLVConn::LOCAL_FILE), file_path(std::move(path)) {}

QString LocalFileConnConf::friendly_desc() const { return file_name_of(file_path); }

NodeFileConnConf::NodeFileConnConf(QString path) : ConnConf(HLVConn::NODE_FILE), file_path(std::move(path)) {}

QString NodeFileConnConf::friendly_desc() const { return file_name_of(file_path); }

InMemoryConnConf::InMemoryConnConf(DataFrameHandle df_, QString ws_uuid_)
    : ConnConf(HLVConn::IN_MEMORY), df(std::move(df_)), ws_uuid(std::move(ws_uuid_)) {}

EngConfPtr make_eng_conf(HLVEng eng) {
    switch (eng) {
        case HLVEng::DASK: return std::make_shared<DaskEngConf>();
        case HLVEng::RAPIDS: return std::make_shared<RapidsEngConf>();
        case HLVEng::RAPIDS_MULTI: return std::make_shared<RapidsMultiEngConf>();
        case HLVEng::SPARK: return std::make_shared<SparkEngConf>();
        case HLVEng::PANDAS: break;
    }
    // PANDAS and a value outside the enum both end here, so the result isn't null.
    return std::make_shared<PandasEngConf>();
}

}  // namespace halvoracore
