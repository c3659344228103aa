#pragma once
// A file copy job between the local disk, cloud nodes and object storage.
#include <QStringList>
#include <optional>

#include "halvoracore/sources/api_base.h"
#include "halvoracore/cloud/cloud_def.h"

namespace halvoracore {

struct FileTransferDef {
    ConnConfPtr source_conn_conf;
    CloudNodePtr source_node;
    ConnConfPtr target_conn_conf;
    CloudNodePtr target_node;
    QStringList source_path_list;
    QString target_dir_path;
    // Leading part of each source path left out of the target path.
    QString source_path_to_cut;
    std::optional<bool> skip_unmodified_files;
    // Flags count as on only when they hold true.
    std::optional<bool> auto_start_transfer;
    std::optional<bool> close_tab_after_upload;
    std::optional<bool> open_new_sheet_view_after_upload;

    // "<where>: <paths>", for display.
    QString source_text() const;
    QString target_text() const;
};

}  // namespace halvoracore

Q_DECLARE_METATYPE(halvoracore::FileTransferDef)
