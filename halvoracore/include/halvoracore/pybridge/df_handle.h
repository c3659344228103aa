#pragma once
// A pandas data frame as it crosses C++: copying shares one reference, the
// last copy drops the Python reference under the GIL, so the handle may be
// copied and destroyed on any thread and carried in queued signals.
#include <QMetaType>
#include <QStringList>
#include <memory>

struct _object;

namespace halvoracore {

class DataFrameHandle {
public:
    DataFrameHandle() = default;
    bool is_null() const { return !ref_; }
    explicit operator bool() const { return bool(ref_); }

    // Caller holds the GIL. Takes a new reference to obj.
    static DataFrameHandle from_borrowed(_object* obj);
    // Caller holds the GIL; valid while this handle lives.
    _object* ptr() const { return ref_.get(); }

    // These take the GIL themselves.
    qint64 row_count() const;
    int column_count() const;
    QStringList columns() const;

    bool same_object(const DataFrameHandle& other) const { return ref_ == other.ref_; }

private:
    std::shared_ptr<_object> ref_;
};

}  // namespace halvoracore

Q_DECLARE_METATYPE(halvoracore::DataFrameHandle)
