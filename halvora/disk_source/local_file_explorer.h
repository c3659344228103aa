#pragma once
// Browses the local disk: a "Navigate" tree read one folder level at a time
// on the GUI thread, previews of the clicked file, quick load of a
// double-clicked one, and the sample data folder opened at start-up.
#include <QModelIndex>
#include <QString>
#include <memory>

#include "halvoracore/sources/local_file.h"
#include "halvoracore/sources/local_file_meta_tree.h"
#include "source_contracts/cloud_node_explorer.h"

class CollapsibleBox;
class QVBoxLayout;

class LocalFileExplorer : public CloudNodeExplorer {
public:
    LocalFileExplorer(QWidget* parent_widget, QVBoxLayout* parent_v_layout, PreviewManager* preview_manager,
                      halvoracore::APIManager* api_manager, RuntimeContext* runtime_context,
                      ExploreTaskPtr explore_task);

    void create_widgets_and_event_handlers() override;
    void _show_widget(bool show);
    // Lists the disk and opens the home folder, then "halvora", "samples"
    // and "data" under it, as far as they exist; selects nothing.
    void display_default_data() override;
    void _set_default_key();
    bool _go_to_path(const QString& path);
    void _on_browse();
    void _on_tree_view_item_click(const QModelIndex& index);
    void _on_tree_view_item_double_click(const QModelIndex& index);
    std::pair<ConnConfPtr, QString> get_conn_conf() override;
    bool get_tree_view_elements(const QString& prefix = QString(), const QString& element_uuid = QString()) override;
    void get_preview_data() override;
    void display() override;
    void hide() override;
    // Refuses a relative path and an existing folder, saying why.
    void create_folder(const QString& full_path) override;
    void reload() override;

    // Kinds recognised by the exact end of the key.
    static bool is_previewable(const QString& key);
    static bool is_loadable(const QString& key);
    static bool is_pickle(const QString& key);

    CollapsibleBox* navigate_widget_box = nullptr;
    std::unique_ptr<halvoracore::LocalFile> local_file;
    std::unique_ptr<halvoracore::LocalFileMetaTree> local_file_meta_tree;
    QVBoxLayout* navigate_v_layout = nullptr;

private:
    // A click's preview takes room from the tree; until a second click of a
    // double-click can no longer come, the tree keeps its height, so the
    // row under the pointer stays under it.
    void hold_tree_height_();
    void release_tree_height_();
    class QTimer* tree_hold_timer_ = nullptr;
    int tree_minimum_height_ = 0;
};
