#pragma once
// The main toolbar's choice of the current ready cloud node.
#include <QPointer>
#include <QWidget>

#include <halvoracore/cloud/cloud_def.h>

class QComboBox;
class QLabel;
class RuntimeContext;
namespace halvoracore {
class CloudManager;
}

class CloudNodeSelect : public QWidget {
public:
    CloudNodeSelect(QWidget* parent, halvoracore::CloudManager* cloud_manager, RuntimeContext* runtime_context);

    // Rebuilds the list from the ready nodes; keeps the selected node quietly
    // while it is ready, otherwise takes the next ready node and tells.
    void refresh_cloud_nodes();
    halvoracore::CloudNodePtr selected_node() const { return selected_node_; }

    halvoracore::CloudManager* cloud_manager;
    RuntimeContext* runtime_context;
    QPointer<QLabel> label;
    QPointer<QComboBox> combo;

private:
    void on_index_changed_(int index);
    void select_(const halvoracore::CloudNodePtr& node);

    halvoracore::CloudNodePtr selected_node_;
};
