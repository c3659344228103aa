#include "fleet_common/cloud_node_select.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>

#include <halvoracore/cloud/cloud_manager.h>
#include <halvoracore/base/err.h>

#include "event_hub/event_hub.h"
#include "runtime_context/runtime_context.h"

using halvoracore::CloudNodePtr;

CloudNodeSelect::CloudNodeSelect(QWidget* parent, halvoracore::CloudManager* cloud_manager,
                                 RuntimeContext* runtime_context)
    : QWidget(parent), cloud_manager(cloud_manager), runtime_context(runtime_context) {
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(4, 0, 4, 0);
    label = new QLabel(QStringLiteral("Cloud Node"), this);
    combo = new QComboBox(this);
    combo->setObjectName(QStringLiteral("cloud_node_combo"));
    combo->setMinimumWidth(160);
    layout->addWidget(label);
    layout->addWidget(combo);
    QObject::connect(combo, qOverload<int>(&QComboBox::currentIndexChanged), this,
                     halvoracore::guard([this](int index) { on_index_changed_(index); }));
}

void CloudNodeSelect::refresh_cloud_nodes() {
    QList<CloudNodePtr> ready;
    for (const CloudNodePtr& node : cloud_manager->node_list())
        if (node && node->ready) ready << node;
    const bool keep = selected_node_ && ready.contains(selected_node_);
    {
        const QSignalBlocker blocker(combo);
        combo->clear();
        for (const CloudNodePtr& node : ready) combo->addItem(node->short_desc(), QVariant::fromValue(node));
        combo->setCurrentIndex(keep ? ready.indexOf(selected_node_) : -1);
    }
    if (keep) return;
    const CloudNodePtr next = cloud_manager->get_ready_node_next_in_line();
    {
        const QSignalBlocker blocker(combo);
        combo->setCurrentIndex(next ? ready.indexOf(next) : -1);
    }
    select_(next);
}

void CloudNodeSelect::on_index_changed_(int index) {
    select_(index >= 0 ? combo->itemData(index).value<CloudNodePtr>() : CloudNodePtr());
}

void CloudNodeSelect::select_(const CloudNodePtr& node) {
    selected_node_ = node;
    runtime_context->set_current_ready_node(node);
    runtime_context->signals->on_selected_cloud_node_changed();
}
