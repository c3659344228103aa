#pragma once
// The single Cloud Nodes tab: regions and the cloud nodes in them.
#include <QPointer>
#include <optional>

#include <halvoracore/cloud/cloud_def.h>

#include "tab/tab.h"

class QComboBox;
class QTableWidget;
class RefreshNodesThread;

class FleetPage : public Tab {
public:
    bool open(const QVariantMap& open_dict = QVariantMap()) override;
    // The launch flow of a new cloud node.
    void on_launch();
    // The region of the region list's current item; none for "Please select".
    std::optional<halvoracore::CloudRegionDef> selected_cloud_region_def() const;

    // Brings the node list up to date in a job; a refresh already running
    // makes this one needless.
    void _refresh_nodes_async();
    void _on_refresh_nodes_finished();
    // Rebuilds the table from the core's list and tells the studio.
    void _cloud_nodes_changed();
    void _refresh_nodes_tree_view();

    QPointer<QComboBox> region_combo;
    QPointer<QTableWidget> node_table;
    QPointer<RefreshNodesThread> refresh_nodes_thread;

protected:
    friend class Tab;
    FleetPage(int tab_id, const QString& tab_name, RuntimeContext* runtime_context,
              TabState state = TabState::UNKNOWN);
    void _create_widgets() override;
    void _create_actions() override;

private:
    void fill_regions_();
};
