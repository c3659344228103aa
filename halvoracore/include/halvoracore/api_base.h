#pragma once
// Connection configurations (where data comes from or goes to) and engine
// configurations (which data-frame engine a node uses).
#include <QString>
#include <memory>
#include <optional>

#include "halvoracore/core_def.h"
#include "halvoracore/df_handle.h"

namespace halvoracore {

class ConnConf {
public:
    virtual ~ConnConf() = default;
    HLVConn conn_type;
    // "Top", "Random", "Bottom" or "All", in any letter case; null: the whole source.
    QString sampling_method;
    std::optional<qint64> sample_size;      // rows read on a node
    std::optional<qint64> sample_size_app;  // rows kept in the studio

    // A short description of the source, fit for a tab name.
    virtual QString friendly_desc() const = 0;
    virtual QString friendly_long_desc() const { return friendly_desc(); }

protected:
    explicit ConnConf(HLVConn type) : conn_type(type) {}
};
using ConnConfPtr = std::shared_ptr<ConnConf>;

// A file on the local disk.
class LocalFileConnConf : public ConnConf {
public:
    explicit LocalFileConnConf(QString file_path = QString());
    QString file_path;
    QString friendly_desc() const override;  // the file's name
    QString friendly_long_desc() const override { return file_path; }
};

// A file on a cloud node's disk. Not a kind of local file: kind tests for a
// local file must never take a node path for one on this machine.
class NodeFileConnConf : public ConnConf {
public:
    explicit NodeFileConnConf(QString file_path = QString());
    QString file_path;
    QString friendly_desc() const override;  // the file's name
    QString friendly_long_desc() const override { return file_path; }
};

// A data frame already in memory, from another worksheet or the clipboard.
class InMemoryConnConf : public ConnConf {
public:
    explicit InMemoryConnConf(DataFrameHandle df = DataFrameHandle(), QString ws_uuid = QString());
    DataFrameHandle df;
    QString ws_uuid;
    QString friendly_desc() const override { return QStringLiteral("In Memory Data"); }
};

class EngConf {
public:
    virtual ~EngConf() = default;
    HLVEng eng_type;
    QString eng_type_name() const { return hlv_eng_name(eng_type); }
    bool operator==(const EngConf& o) const { return eng_type == o.eng_type; }
    bool operator!=(const EngConf& o) const { return !(*this == o); }

protected:
    explicit EngConf(HLVEng type) : eng_type(type) {}
};
using EngConfPtr = std::shared_ptr<EngConf>;

class PandasEngConf : public EngConf {
public:
    PandasEngConf() : EngConf(HLVEng::PANDAS) {}
};
class DaskEngConf : public EngConf {
public:
    DaskEngConf() : EngConf(HLVEng::DASK) {}
};
class RapidsEngConf : public EngConf {
public:
    RapidsEngConf() : EngConf(HLVEng::RAPIDS) {}
};
class RapidsMultiEngConf : public EngConf {
public:
    RapidsMultiEngConf() : EngConf(HLVEng::RAPIDS_MULTI) {}
};
class SparkEngConf : public EngConf {
public:
    SparkEngConf() : EngConf(HLVEng::SPARK) {}
};

// The engine configuration of a kind.
EngConfPtr make_eng_conf(HLVEng eng);

}  // namespace halvoracore

Q_DECLARE_METATYPE(halvoracore::ConnConfPtr)
Q_DECLARE_METATYPE(halvoracore::EngConfPtr)
