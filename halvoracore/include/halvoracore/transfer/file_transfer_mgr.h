#pragma once
// A file copy job between the local disk, cloud nodes and object storage,
// and the manager that carries one out.
#include <QStringList>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>

#include "halvoracore/base/cloud_def.h"
#include "halvoracore/node_api/records/record.h"
#include "halvoracore/sources/api_base.h"

namespace halvoracore {

class APIManager;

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

// Carries out one job. Each side is what its configuration's kind says: a
// local file, a node file (on that side's node) or S3; a node given beside
// a local configuration is not used.
class FileTransferManager {
public:
    // (the file's path as listed, the bytes of one package); comes on the
    // thread that runs start_transfer().
    using ProgressCb = std::function<void(const QString& file_path, qint64 transferred_length)>;

    struct Handler {
        // Every source file once, in the order of the source paths (folders
        // walked); empty until a preparation succeeded.
        QList<FileStatus> source_file_status_list;
    };

    FileTransferManager(std::shared_ptr<APIManager> api_manager, FileTransferDef file_transfer_def,
                        ProgressCb progress_cb);
    ~FileTransferManager();

    // Lists the source files and checks both sides, where each file lands
    // and the room for them there. Raises saying why, and then lists nothing.
    void start_getting_ready();
    // Copies each listed file, each package reported; a file's last report
    // comes once it is in place on the target. A target that is its own
    // source, or (skip_unmodified_files) one of the same size and not older,
    // is reported whole without a copy. Goes on after a failed file and
    // raises at the end naming each and why; stops between packages when
    // stop() was called or the running thread was asked to stop, leaving no
    // partial file under a final name.
    void start_transfer();
    // Any thread.
    void stop();

    // Where a source file lands under the target folder: the cut is taken
    // off the front of the source path, component by component, when it
    // stands there; "//" becomes "/" (one pass) and blanks "_"; that rest is
    // joined to the folder with one "/". A rest that is empty or climbs out
    // with ".." raises ValueError. Only a local Windows path (a drive's
    // "C:\\…" or a share's "\\\\…") has "\\" and ":" for separators; in
    // node paths, S3 keys and other local paths they are characters of a
    // name, kept as they are.
    static QString generate_path_for_target(const QString& target_dir_path, const QString& source_path,
                                            const QString& source_path_to_cut = QString(),
                                            bool local_source = true);
    // The same for a source of this transfer's definition.
    static QString target_path_of(const FileTransferDef& def, const QString& source_path);

    std::shared_ptr<APIManager> api_manager;
    const FileTransferDef file_transfer_def;
    ProgressCb progress_cb;
    Handler handler;

private:
    struct Plan;
    bool stopped_() const;
    std::unique_ptr<Plan> plan_;
    std::atomic<bool> stop_{false};
};

}  // namespace halvoracore

Q_DECLARE_METATYPE(halvoracore::FileTransferDef)
