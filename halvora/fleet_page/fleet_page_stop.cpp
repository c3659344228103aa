// Stop and terminate of the selected node.
#include <QFile>

#include <halvoracore/cloud/cloud_manager.h>
#include <halvoracore/cloud/api_manager.h>
#include <halvoracore/settings/core_conf.h>

#include "runtime_context/context_services.h"
#include "fleet_page/fleet_page.h"
#include "fleet_page/stop_node_thread.h"
#include "fleet_page/terminate_node_thread.h"

using halvoracore::CloudNodePtr;

namespace {

// The node leaves service before its request is sent: the toolbar's selector
// drops it and the clean-up at exit leaves it alone.
void take_out_of_service(const CloudNodePtr& node) {
    // The object is shared with the node list, so what is cleared here is seen wherever the same
    // pointer is held.
    node->ready = false;
    node->worker_id_list = QStringList();
}

}  // namespace

// Marks the node, announces the change, then starts the job. The order matters: listeners of the
// signal must already find the node not ready, and the request itself runs later in
// StopNodeThread.
void FleetPage::_on_stop() {
    const CloudNodePtr node = _get_selected_node();
    if (!node) {
        msg_box->information(QStringLiteral("Node is not selected, please select a node to stop."));
        return;
    }
    take_out_of_service(node);
    signals()->on_cloud_nodes_changed();
    show_status_bar(QStringLiteral("Stopping ") + node->name);
    // The node's own region, as for a start.
    auto* job = new StopNodeThread(tab_widget, runtime_context, api_manager, node->region, default_auth_(),
                                   node->instance_id, {}, QString(), QStringLiteral("Could not stop node"));
    start_dynamic_(job, [this](HLVThread* t) { _on_stop_node_finished(static_cast<StopNodeThread*>(t)); });
    // Runs as soon as the job is started, without waiting for the stop to succeed. If the file
    // cannot be emptied this throws, with the job already under way.
    _clean_dev_instance_info();
}

// Same course as _on_stop, with a question first because the node's data is lost.
void FleetPage::_on_terminate() {
    const CloudNodePtr node = _get_selected_node();
    // A terminated node can still be selected, and is answered as if nothing were selected.
    if (!node || node->state.load() == halvoracore::NodeState::TERMINATED) {
        msg_box->information(QStringLiteral("Node is not selected, please select a node to terminate."));
        return;
    }
    const auto answer = msg_box->question(
        QStringLiteral("Are you sure that you want to terminate this cloud node?\nYou will lose all your data stored "
                       "in it.\ninstance-id: ") +
            node->instance_id + QStringLiteral("."),
        QStringLiteral("Confirm terminating Node"), MsgBox::Yes | MsgBox::No, MsgBox::No);
    // Nothing has been touched up to here, so an answer other than Yes leaves the node in service.
    if (answer != MsgBox::Yes) return;
    take_out_of_service(node);
    signals()->on_cloud_nodes_changed();
    show_status_bar(QStringLiteral("Terminating ") + node->name);
    auto* job = new TerminateNodeThread(tab_widget, runtime_context, api_manager, node->region, default_auth_(),
                                        node->instance_id, {}, QString(), QStringLiteral("Could not terminate node"));
    start_dynamic_(job, [this](HLVThread* t) { _on_terminate_node_finished(static_cast<TerminateNodeThread*>(t)); });
    _clean_dev_instance_info();
}

// Announces the change after a failure too, unlike _on_start_node_finished, which returns early
// when the start did not succeed.
void FleetPage::_on_stop_node_finished(StopNodeThread* stop_node_thread) {
    notify_thread_result(stop_node_thread);
    _cloud_nodes_changed();
}

void FleetPage::_on_terminate_node_finished(TerminateNodeThread* terminate_node_thread) {
    notify_thread_result(terminate_node_thread);
    _cloud_nodes_changed();
}

// Empties the file but does not remove it: one of 200 bytes is left with 0 bytes, and its path
// still exists.
void FleetPage::_clean_dev_instance_info() {
    const QString path = halvoracore::core_conf_glbl.development_settings__dev_instance_info_path();
    // Without this check, opening for writing would create the file where there was none.
    if (!QFile::exists(path)) return;
    QFile f(path);
    // Truncate does the emptying as the file opens; nothing is written, and the QFile closes it on
    // leaving the function.
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Text))
        throw halvoracore::RuntimeError(QStringLiteral("Could not empty %1: %2").arg(path, f.errorString()));
}
