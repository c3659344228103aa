#include "halvoracore/api_base.h"

#include <QFileInfo>

namespace halvoracore {

namespace {
[[maybe_unused]] const bool registered = [] {
    qRegisterMetaType<ConnConfPtr>("halvoracore::ConnConfPtr");
    qRegisterMetaType<EngConfPtr>("halvoracore::EngConfPtr");
    return true;
}();
}  // namespace

LocalFileConnConf::LocalFileConnConf(QString path) : LocalFileConnConf(HLVConn::LOCAL_FILE, std::move(path)) {}

LocalFileConnConf::LocalFileConnConf(HLVConn type, QString path) : ConnConf(type), file_path(std::move(path)) {}

QString LocalFileConnConf::friendly_desc() const {
    // Node paths are always "/"-separated, local ones may not be.
    QString p = file_path;
    p.replace('\\', '/');
    while (p.endsWith('/')) p.chop(1);
    const QString name = p.section('/', -1);
    return name.isEmpty() ? file_path : name;
}

NodeFileConnConf::NodeFileConnConf(QString path) : LocalFileConnConf(HLVConn::NODE_FILE, std::move(path)) {}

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
    return std::make_shared<PandasEngConf>();
}

}  // namespace halvoracore
