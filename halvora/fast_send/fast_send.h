#pragma once
// Sends a worksheet without a node to the ready node: its data goes into a
// temporary CSV file whose transfer into the node's upload folder is
// requested; without a ready node the user is asked whether to launch one.
#include <QString>
#include <QStringList>
#include <memory>
#include <optional>

class MsgBox;
class RuntimeContext;
namespace halvoracore {
class CloudNode;
class ConnConf;
class WorksheetManager;
}  // namespace halvoracore

class CloudNodeFastSend {
public:
    CloudNodeFastSend(RuntimeContext* runtime_context, std::shared_ptr<halvoracore::ConnConf> conn_conf,
                      std::shared_ptr<halvoracore::WorksheetManager> wsm, const MsgBox* msg_box);

    void ask_for_cloud_node();

    // A file name made of the tab name: one path component, no characters
    // that file systems refuse, never empty.
    static QString sanitised_file_stem(const QString& tab_name);
    // Creates (reserves) a new file "<stem>.csv", or "<stem> (N).csv" when
    // that is taken, in folder; returns its path.
    static QString reserve_unique_csv_path(const QString& folder, const QString& stem);

    RuntimeContext* const runtime_context;
    const std::shared_ptr<halvoracore::ConnConf> conn_conf;
    const std::shared_ptr<halvoracore::WorksheetManager> wsm;
    const MsgBox* const msg_box;

protected:
    // target_node: the ready node as read once at the start.
    void _file_transfer_request(const std::shared_ptr<halvoracore::CloudNode>& target_node,
                                std::shared_ptr<halvoracore::ConnConf> source_conn_conf,
                                std::shared_ptr<halvoracore::ConnConf> target_conn_conf,
                                const QStringList& source_path_list, const QString& target_dir_path,
                                const std::optional<QString>& source_path_to_cut = std::nullopt,
                                std::optional<bool> auto_start_transfer = std::nullopt,
                                std::optional<bool> close_tab_after_upload = std::nullopt,
                                std::optional<bool> open_new_sheet_view_after_upload = std::nullopt);
};
