#pragma once
// Browses the ready cloud node's files through this explorer's worker on
// the node, and follows the node chosen in the main toolbar.
#include <QModelIndex>
#include <QString>

#include "source_contracts/cloud_node_explorer.h"

class CollapsibleBox;
class QVBoxLayout;

class NodeFileExplorer : public CloudNodeExplorer {
public:
    NodeFileExplorer(QWidget* parent_widget, QVBoxLayout* parent_v_layout, PreviewManager* preview_manager,
                     halvoracore::APIManager* api_manager, RuntimeContext* runtime_context,
                     ExploreTaskPtr explore_task);

    void _connect_to_global_signals();
    void create_widgets_and_event_handlers() override;
    void _show_widget(bool show);
    void _on_selected_cloud_node_changed();
    void _on_browse();
    void _on_tree_view_expand(const QModelIndex& index);
    void _on_tree_view_item_click(const QModelIndex& index);
    void _on_tree_view_item_double_click(const QModelIndex& index);
    std::pair<ConnConfPtr, QString> get_conn_conf() override;
    void on_tree_view_elements_ready(const QList<HLVDirectoryTreeElementPtr>& elements,
                                     const QString& parent_element_uuid = QString()) override;
    void display() override;
    void hide() override;
    void _resize_columns_to_navigate_tree_view_contents();
    void _reset_ui();
    void reload() override;
    void show_ui() override;

    static bool is_previewable(const QString& key);

    CollapsibleBox* navigate_widget_box = nullptr;
    QVBoxLayout* navigate_v_layout = nullptr;
};
