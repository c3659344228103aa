/*
 * Keeps a combo box of cloud nodes in step with the cloud manager and writes the chosen node to
 * the runtime context. Entries carry a uuid or one of two marker strings as item data, and lookups
 * go by that data, so two nodes of the same name stay distinct. A refresh rebuilds the entries
 * with signals blocked and then applies a node; a pick by the user arrives through the combo's
 * signal. Both end in _update_current_ready_node(), which stores the node and sends the change
 * event. The combo is empty until add_default_items() or refresh_cloud_nodes() is called.
 */
#include "fleet_common/cloud_node_select.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QSpacerItem>
#include <QVBoxLayout>

#include <halvoracore/base/err.h>
#include <halvoracore/base/log_manager.h>
#include <halvoracore/cloud/cloud_manager.h>

#include "runtime_context/context_services.h"
#include "runtime_context/runtime_context.h"
#include "shared/app_def.h"

using halvoracore::CloudNodePtr;

CloudNodeSelect::CloudNodeSelect(QWidget* parent, halvoracore::CloudManager* cloud_manager,
                                 RuntimeContext* runtime_context)
    : QWidget(parent),
      logger(halvoracore::log_manager_glbl.get_logger()),
      cloud_manager(cloud_manager),
      runtime_context(runtime_context) {
    // Must come before the connect below, which needs the combo to exist.
    _setup_ui();
    QObject::connect(cloud_node_combobox, qOverload<int>(&QComboBox::currentIndexChanged), this,
                     halvoracore::guard([this](int) { _selected_cloud_node_changed(); }));
}

// Label and combo sit in one row behind an expanding spacer, which pushes them to the right edge.
void CloudNodeSelect::_setup_ui() {
    QSizePolicy own(QSizePolicy::Preferred, QSizePolicy::Fixed);
    own.setHorizontalStretch(0);
    own.setVerticalStretch(0);
    setSizePolicy(own);
    verticalLayout = new QVBoxLayout(this);
    verticalLayout->setObjectName(QStringLiteral("verticalLayout"));
    horizontalLayout = new QHBoxLayout();
    horizontalLayout->setObjectName(QStringLiteral("horizontalLayout"));
    horizontalSpacer = new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum);
    // The layout takes ownership of the spacer, which is no QObject; hence the plain pointer in
    // the class.
    horizontalLayout->addItem(horizontalSpacer);
    cloud_node_label = new QLabel(this);
    cloud_node_label->setObjectName(QStringLiteral("cloud_node_label"));
    cloud_node_label->setText(QStringLiteral("Cloud Node"));
    horizontalLayout->addWidget(cloud_node_label);
    cloud_node_combobox = new QComboBox(this);
    cloud_node_combobox->setObjectName(QStringLiteral("cloud_node_combobox"));
    QSizePolicy fixed(QSizePolicy::Fixed, QSizePolicy::Fixed);
    fixed.setHorizontalStretch(0);
    fixed.setVerticalStretch(0);
    cloud_node_combobox->setSizePolicy(fixed);
    horizontalLayout->addWidget(cloud_node_combobox);
    // The row was made without a parent; adding it here hands it to the outer layout.
    verticalLayout->addLayout(horizontalLayout);
}

void CloudNodeSelect::add_default_items() {
    cloud_node_combobox->clear();
    cloud_node_combobox->addItem(QStringLiteral("Please select"), PLEASE_SELECT);
    // In debug builds the local entry comes before "Create New", which moves from index 1 to 2.
    // Code that needs an entry should therefore search by data, not by a fixed index.
    if (AppDef::DEBUG) {
        halvoracore::LocalTestCloudNode local(halvoracore::NodeState::RUNNING);
        local.ready = true;
        cloud_node_combobox->addItem(QStringLiteral("Local node [Ready]"), local.uuid);
    }
    cloud_node_combobox->addItem(QStringLiteral("Create New"), CREATE_NEW);
}

void CloudNodeSelect::refresh_cloud_nodes() {
    // Clearing and refilling moves the current index to -1 and then 0; unblocked, each move would
    // run _selected_cloud_node_changed() on a half-built list.
    cloud_node_combobox->blockSignals(true);
    // Signals come back before the choice is applied, on every road.
    const auto finish = [this](const CloudNodePtr& node, bool notify) {
        cloud_node_combobox->blockSignals(false);
        // With signals on, moving from index 0 to the node runs _selected_cloud_node_changed(),
        // which already sends one event. With notify true a second follows, so a newly applied
        // node gives two events and a kept one gives one.
        _update_current_ready_node(node, notify);
        cloud_node_combobox->adjustSize();
    };
    CloudNodePtr to_apply;
    bool notify = true;
    try {
        // Read before clear(), which drops the data. It is invalid when the combo has no entries
        // yet, as on a first refresh.
        const QVariant previous = cloud_node_combobox->currentData();
        cloud_node_combobox->clear();
        add_default_items();
        for (const CloudNodePtr& node : cloud_manager->node_list())
            if (node && node->ready) cloud_node_combobox->addItem(node->name, node->uuid);
        const QString choice = previous.isValid() ? previous.toString() : QString();
        if (choice == PLEASE_SELECT || choice == CREATE_NEW) {
            to_apply = cloud_manager->get_ready_node_next_in_line();
        } else {
            const CloudNodePtr chosen = cloud_manager->find_node_by_uuid(choice);
            if (chosen && chosen->ready) {
                to_apply = chosen;
                // Moving the index back to this node sends an event through the combo's signal, so
                // no further one is asked for.
                notify = false;
            } else {
                to_apply = cloud_manager->get_ready_node_next_in_line();
            }
        }
    } catch (...) {
        // A failed rebuild must still unblock the signals, or the combo would stay mute. No node
        // is applied, but the event goes out before the exception travels on.
        finish(nullptr, true);
        throw;
    }
    // Outside the try block, so an exception from finish() itself does not run it a second time.
    finish(to_apply, notify);
}

// A null node changes neither the combo nor the context; with notify_others set, the event is sent
// all the same.
void CloudNodeSelect::_update_current_ready_node(const CloudNodePtr& new_node, bool notify_others) {
    if (new_node) {
        const int index = cloud_node_combobox->findData(new_node->uuid);
        // Index 0 is "Please select" and -1 means not found, so neither can stand for a node.
        if (index > 0) {
            // Emits only if the index really changes. When called from
            // _selected_cloud_node_changed() the index is already right, so the two methods do not
            // call each other endlessly.
            cloud_node_combobox->setCurrentIndex(index);
            runtime_context->set_current_ready_node(new_node);
        } else {
            logger->debug(QStringLiteral("Could not find node index in combo ") + new_node->uuid);
        }
    }
    if (notify_others) runtime_context->signals->on_selected_cloud_node_changed();
}

void CloudNodeSelect::_selected_cloud_node_changed() {
    const QVariant data = cloud_node_combobox->currentData();
    // Reached when the combo is emptied with signals on: the index is then -1 and there is no
    // data.
    if (!data.isValid()) {
        logger->debug(QStringLiteral("selected_node_uuid should not be none?"));
        return;
    }
    const QString uuid = data.toString();
    if (uuid == CREATE_NEW) {
        runtime_context->signals->on_create_new_node();
        // Back to what is in use, so that "Create New" can be chosen again.
        const CloudNodePtr stored = runtime_context->current_ready_node();
        const int index = stored ? cloud_node_combobox->findData(stored->uuid) : -1;
        // Without the blocker, moving back would re-enter this handler, store the same node again
        // and send a change event for a choice that did not change.
        const QSignalBlocker blocker(cloud_node_combobox);
        cloud_node_combobox->setCurrentIndex(index > 0 ? index : 0);
        return;
    }
    if (uuid == PLEASE_SELECT) return;
    // A uuid the manager no longer knows is ignored: nothing is stored and no event is sent.
    if (const CloudNodePtr node = cloud_manager->find_node_by_uuid(uuid)) _update_current_ready_node(node, true);
}
