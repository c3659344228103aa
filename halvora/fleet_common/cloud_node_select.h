#pragma once
// The main toolbar's cloud node selector: "Please select", "Create New",
// then the ready nodes. The one writer of the current ready node.
#include <QPointer>
#include <QWidget>

#include <halvoracore/base/cloud_def.h>

class QComboBox;
class QHBoxLayout;
class QLabel;
class QSpacerItem;
class QVBoxLayout;
class RuntimeContext;
namespace halvoracore {
class CloudManager;
class Logger;
}  // namespace halvoracore

class CloudNodeSelect : public QWidget {
public:
    static inline const QString PLEASE_SELECT = QStringLiteral("PLEASE_SELECT");
    static inline const QString CREATE_NEW = QStringLiteral("CREATE_NEW");

    CloudNodeSelect(QWidget* parent, halvoracore::CloudManager* cloud_manager, RuntimeContext* runtime_context);

    // Empties the combo and adds the fixed entries.
    void add_default_items();
    // Rebuilds the entries from the ready nodes; keeps the chosen node while
    // it is ready, otherwise applies the node next in line.
    void refresh_cloud_nodes();
    void _update_current_ready_node(const halvoracore::CloudNodePtr& new_node = nullptr, bool notify_others = true);
    void _selected_cloud_node_changed();
    void _setup_ui();

    halvoracore::Logger* logger;
    halvoracore::CloudManager* cloud_manager;
    RuntimeContext* runtime_context;
    QPointer<QVBoxLayout> verticalLayout;
    QPointer<QHBoxLayout> horizontalLayout;
    QSpacerItem* horizontalSpacer = nullptr;
    QPointer<QLabel> cloud_node_label;
    QPointer<QComboBox> cloud_node_combobox;
};
