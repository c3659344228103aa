#include "halvoracore/sources/local_file.h"

#include <QDir>

#include "halvoracore/base/err.h"
#include "halvoracore/pybridge/py.h"

namespace halvoracore {

FileReadStats LocalFile::get_file_read_stats(const QString& file_path) const {
    FileReadStats out;
    Gil gil;
    try {
        py::dict r = py::module_::import("hlv_engine.api").attr("file_read_stats")(to_py(file_path));
        py::object df = r["preview_df"];
        if (!df.is_none()) out.preview_df = DataFrameHandle::from_borrowed(df.ptr());
        out.file_size = r["file_size"].cast<qint64>();
        out.estimated_rows = r["estimated_rows"].cast<qint64>();
    } catch (py::error_already_set& e) {
        throw ValueError(to_qstring(e.value()));
    }
    return out;
}

void LocalFile::create_folder(const QString& full_path) const {
    if (!QDir().mkpath(full_path)) throw RuntimeError("Could not create the folder " + full_path);
}

}  // namespace halvoracore
