#pragma once
// Local files as the explorer sees them: a cheap preview with size and row
// estimate, and folder creation.
#include <QString>

#include "halvoracore/pybridge/df_handle.h"

namespace halvoracore {

struct FileReadStats {
    DataFrameHandle preview_df;  // the first rows
    qint64 file_size = 0;        // bytes
    qint64 estimated_rows = 0;   // 0 for a file without data rows
};

class LocalFile {
public:
    // Reads at most CoreDef::KB_TO_READ_FOR_PREVIEW_AND_ESTIMATIONS KB of a
    // csv; ".hlv" and ".ws" from their data. Never unpickles and never runs
    // code: a pickle gives a clear ValueError, as does any unreadable file.
    FileReadStats get_file_read_stats(const QString& file_path) const;
    // Makes the folder (and its parents) as given; RuntimeError when it cannot.
    void create_folder(const QString& full_path) const;
};

}  // namespace halvoracore
