/*
 * Shows a cloud node's files in a tree, previews data files on a click and asks for a load on a
 * double-click. A reload, a change of node and a display with an empty tree all lead to
 * _on_browse, which checks the node before it requests the listing. The widgets are built on first
 * need, and a null navigate_widget_box marks that they don't exist yet. A click stores the chosen
 * element, whose key get_conn_conf uses when no callback supplies one.
 */
#include "worker_disk_source/node_file_explorer.h"

#include <QAbstractScrollArea>
#include <QSizePolicy>
#include <QTreeView>
#include <QVBoxLayout>

#include "runtime_context/context_services.h"
#include "fold_box/collapsible_box.h"
#include "halvoracore/sources/api_base.h"
#include "halvoracore/node_api/api_def.h"
#include "halvoracore/cloud/api_manager.h"
#include "halvoracore/base/err.h"
#include "halvoracore/base/log_manager.h"
#include "hierarchy_model/hlv_directory_hierarchy_model.h"
#include "peek_panel/preview_manager.h"
#include "runtime_context/runtime_context.h"

using namespace halvoracore;

NodeFileExplorer::NodeFileExplorer(QWidget* parent_widget, QVBoxLayout* parent_v_layout,
                                   PreviewManager* preview_manager, APIManager* api_manager,
                                   RuntimeContext* runtime_context, ExploreTaskPtr explore_task)
    : CloudNodeExplorer(parent_widget, parent_v_layout, preview_manager, api_manager, runtime_context,
                        std::move(explore_task)) {
    conn_type = HLVConn::NODE_FILE;
    navigate_widget_box = nullptr;
    _connect_to_global_signals();
}

// Compares the end of the key with case taken into account, so "a.csv" matches and "a.CSV" does
// not.
bool NodeFileExplorer::is_previewable(const QString& key) {
    return key.endsWith(QLatin1String(".csv"), Qt::CaseSensitive) ||
           key.endsWith(QLatin1String(".xlsx"), Qt::CaseSensitive) ||
           key.endsWith(QLatin1String(".parquet"), Qt::CaseSensitive);
}

void NodeFileExplorer::_connect_to_global_signals() {
    // The callback keeps a weak reference and tests it before it touches this, because the
    // explorer can be destroyed while parent_widget and the hub are still there. A strong
    // reference would keep the token from expiring.
    std::weak_ptr<int> alive = alive_token();
    runtime_context->signals->connect_to_on_selected_cloud_node_changed(
        [this, alive] {
            if (!alive.expired()) _on_selected_cloud_node_changed();
        },
        parent_widget);
}

void NodeFileExplorer::create_widgets_and_event_handlers() { build_navigate_section_(*this); }

void NodeFileExplorer::_show_widget(bool show) {
    if (!show_navigate_section_(*this, show))
        runtime_context->signals->on_show_status_bar(
            QStringLiteral("Please select or create a new cloud node to show the files of.."));
}

void NodeFileExplorer::display() {
    displayed = true;
    const QString tab = explore_task && explore_task->tab_id ? QString::number(*explore_task->tab_id)
                                                             : QStringLiteral("None");
    logger->debug(QStringLiteral("Explore opening for tab: ") + tab);
    // Has to come before the two calls below, as _reset_ui uses the tree view without testing it.
    if (!navigate_widget_box) create_widgets_and_event_handlers();
    _show_widget(true);
    // With no ready node the old listing is dropped, so files of a node that has gone don't stay
    // on show.
    if (!runtime_context->current_ready_node()) {
        _reset_ui();
        return;
    }
    // A model that is already set is kept, so coming back to the explorer doesn't list the files
    // again; reload does.
    if (!navigate_tree_view->model()) _on_browse();
}

void NodeFileExplorer::hide() {
    displayed = false;
    if (preview_manager) preview_manager->hide();
    if (navigate_widget_box) _show_widget(false);
}

void NodeFileExplorer::show_ui() { _show_widget(true); }

void NodeFileExplorer::_reset_ui() {
    logger->debug(QStringLiteral("Resetting UI started"));
    QAbstractItemModel* old = navigate_tree_view->model();
    // A view doesn't own its model, so the old one is deleted here. Detaching it first keeps the
    // view from pointing at freed memory, and deleting null does nothing.
    navigate_tree_view->setModel(nullptr);
    delete old;
    logger->debug(QStringLiteral("Resetting UI finished"));
}

void NodeFileExplorer::_on_selected_cloud_node_changed() {
    // Of the explorers that hear this signal, only the active one may browse; this one hides
    // itself if another is active or no node is ready.
    if (runtime_context->current_ready_node() && runtime_context->active_conn_explorer == this)
        _on_browse();
    else
        hide();
}

void NodeFileExplorer::_on_browse() {
    // Checked first, so that without a usable node no widgets are built and no listing is
    // requested.
    if (!_verify_cloud_node()) return;
    if (!navigate_widget_box) create_widgets_and_event_handlers();
    get_tree_view_elements();
}

void NodeFileExplorer::reload() { _on_browse(); }

void NodeFileExplorer::_on_tree_view_item_click(const QModelIndex& index) {
    const HLVDirectoryTreeElementPtr element = tree_element_at_(index);
    if (!element) return;
    // A true result ends the click here, so such a row changes neither the selection nor the
    // preview.
    if (fetch_more_entries(element)) return;
    selected_tree_element = element;
    runtime_context->signals->on_explore_select_key(element->key);
    if (preview_manager) preview_manager->new_selection(element->key);
    // Previews belong to load tasks; with another mode, or no task, the click ends with the
    // selection.
    if (!explore_task || explore_task->mode != ExploreMode::LOAD) return;
    if (is_previewable(element->key)) {
        get_preview_data();
    } else if (preview_manager && !element->is_folder && element->kind == HLVDirectoryTreeElement::Kind::ENTRY) {
        // Takes the part after the last slash, so "/home/ubuntu/zeta.txt" is shown as "zeta.txt".
        preview_manager->show_not_previewed(element->key.section(QLatin1Char('/'), -1));
    }
}

void NodeFileExplorer::_on_tree_view_item_double_click(const QModelIndex& index) {
    // Returns before the selection is touched, so a double-click during a save leaves the chosen
    // element alone.
    if (explore_task && explore_task->mode == ExploreMode::SAVE) return;
    const HLVDirectoryTreeElementPtr element = tree_element_at_(index);
    if (!element || element->kind != HLVDirectoryTreeElement::Kind::ENTRY) return;
    selected_tree_element = element;
    if (!element->is_folder) runtime_context->signals->on_quick_load();
}

std::pair<IExploreConnections::ConnConfPtr, QString> NodeFileExplorer::get_conn_conf() {
    QString key;
    // The callback takes precedence over the clicked element, even when the key it returns is
    // null.
    if (runtime_context->get_explorer_selected_key)
        key = runtime_context->get_explorer_selected_key();
    else if (selected_tree_element)
        key = selected_tree_element->key;
    return {std::make_shared<NodeFileConnConf>(key.isNull() ? QStringLiteral("") : key), QString()};
}
