/*
 * Declares the explorer as a CloudNodeExplorer whose overrides are the entry points for showing,
 * hiding and reloading, while the underscore methods hold the steps and handlers behind them.
 */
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
    void _on_tree_view_item_click(const QModelIndex& index);
    void _on_tree_view_item_double_click(const QModelIndex& index);
    std::pair<ConnConfPtr, QString> get_conn_conf() override;
    void display() override;
    void hide() override;
    void _reset_ui();
    void reload() override;
    void show_ui() override;

    // Judges by the ending of the key alone and never opens the file; being static, it needs no
    // explorer.
    static bool is_previewable(const QString& key);

    // Stays null until the widgets are created, and the methods test it to decide whether to build
    // them.
    CollapsibleBox* navigate_widget_box = nullptr;
    QVBoxLayout* navigate_v_layout = nullptr;
};
