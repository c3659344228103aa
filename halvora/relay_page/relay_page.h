#pragma once
// The file transfer tab: one file copy job between this machine and cloud
// nodes. Opening prepares the job on a worker thread and lists its files;
// the transfer runs on another, its per-package reports applied to the list
// on the GUI thread in batches; at the end the tab may close itself, open
// the first copied file as a worksheet and delete temporary sources.
#include <QPointer>
#include <functional>
#include <memory>

#include <halvoracore/node_api/records/record.h>

#include "hierarchy_model/hlv_file_transfer_hierarchy_model.h"
#include "tab/tab.h"

class RelayPageUI;
class StartGettingReadyThread;
class StartTransferThread;
namespace halvoracore {
class APIManager;
class FileTransferManager;
struct FileTransferDef;
class Logger;
}  // namespace halvoracore

class RelayPage : public Tab {
public:
    ~RelayPage() override;
    bool open(const QVariantMap& open_dict = QVariantMap()) override;
    // Stops the job's threads; a job that was to close its tab after the
    // upload takes its temporary sources with it unless it completed.
    void delete_tab() override;
    // Closes this very tab, whichever tab is current by then.
    void close_self();

    // The target path rule of the core's transfer manager.
    static QString _generate_path_for_target(const QString& target_dir_path, const QString& source_path,
                                             const QString& source_path_to_cut = QString());
    // Deletes those of the paths that name a regular file or a link inside
    // the temporary folder, the folders compared resolved and part by part;
    // a link goes itself, never what it points to. Others stay untouched.
    static void _clean_temp_files(const QStringList& paths, halvoracore::Logger* logger);
    static QList<HLVFileTransferTreeElementPtr> _convert_file_status_list_to_tree_elements(
        const QList<halvoracore::FileStatus>& file_status_list);

    RelayPageUI* ui = nullptr;
    std::shared_ptr<halvoracore::FileTransferDef> file_transfer_def;
    std::shared_ptr<halvoracore::APIManager> api_manager;
    std::shared_ptr<halvoracore::FileTransferManager> file_transfer_mgr;
    QPointer<StartGettingReadyThread> start_getting_ready_thread;
    QPointer<StartTransferThread> start_transfer_thread;
    // Set by the owner of the tab: closes the tab with the given id.
    std::function<void(int tab_id)> close_request_handler;

protected:
    friend class Tab;
    RelayPage(int tab_id, const QString& tab_name, RuntimeContext* runtime_context,
              std::shared_ptr<halvoracore::FileTransferDef> file_transfer_def, TabState state = TabState::UNKNOWN);
    void _create_widgets() override;
    void _create_actions() override;
    void _init_done() override;

    void _initialize_ui_components();
    void _create_event_handlers();
    void _set_transfer_button_state(bool enabled);
    void _initialize_transfer();
    void _on_transfer_ready();
    void _on_start_transfer();
    void _auto_start_transfer();
    // Any thread: only queues the report for the GUI thread.
    void _on_file_package_transferred(const QString& file_path, qint64 transferred_length);
    void _on_close_tab_after_upload();

private:
    struct Reports;
    // Applies every report that waits, in order, with one model change.
    void apply_reports_();
    HLVFileTransferHierarchyModel* model_() const;
    // How many rows sizing the columns lays out.
    static constexpr int kSizingRows = 100;
    void size_columns_(const QList<halvoracore::FileStatus>& list);
    static const QString& cell_text_(const HLVFileTransferTreeElement& e, int column);

    std::shared_ptr<Reports> reports_;
    std::shared_ptr<RelayPage*> alive_;
    bool closed_ = false;
    bool completed_ = false;  // the job succeeded and its end steps are under way
};
