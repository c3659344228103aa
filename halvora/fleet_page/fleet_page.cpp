/*
 * Builds the tab's widgets and menu actions, connects its signals and hands jobs to the thread
 * manager. open() sets everything going: handlers are connected first, then the regions are
 * loaded, the nodes refreshed and the warm-up started. Reload and a newly ready cloud
 * configuration come back to that same refresh path later. Jobs work through the shared
 * api_manager, and their finish handlers run against the page only while tab_widget still exists.
 */
#include "fleet_page/fleet_page.h"

#include <QAction>
#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QSpacerItem>
#include <QTreeView>
#include <QVBoxLayout>

#include <halvoracore/cloud/cloud_manager.h>
#include <halvoracore/cloud/api_manager.h>
#include <halvoracore/settings/core_conf.h>

#include "runtime_context/context_services.h"
#include "fleet_page/node_logs_thread.h"
#include "fleet_page/refresh_nodes_thread.h"
#include "runtime_context/runtime_context.h"
#include "runtime_context/thread_manager.h"

// The cloud manager is passed as a plain pointer, so a job that shares api_manager keeps the API
// manager alive but does not by that alone keep the context's cloud manager alive.
FleetPage::FleetPage(int tab_id, const QString& tab_name, RuntimeContext* runtime_context, TabState state)
    : Tab(tab_id, tab_name, runtime_context, QString(), state) {
    api_manager = std::make_shared<halvoracore::APIManager>(runtime_context->cloud_manager.get());
    core_conf = &halvoracore::core_conf_glbl;
    // Only the two jobs the page keeps a pointer to are registered by name. Jobs given to
    // start_dynamic_ have no slot and are reached only through their finish handler.
    add_thread_slot(QStringLiteral("node_logs_thread"), node_logs_thread);
    add_thread_slot(QStringLiteral("refresh_nodes_thread"), refresh_nodes_thread);
}

FleetPage::~FleetPage() = default;

void FleetPage::_create_widgets() {
    _create_ui_elements();
    tab_widget->setLayout(primary_v_layout);
}

void FleetPage::_create_ui_elements() {
    primary_v_layout = new QVBoxLayout(tab_widget);
    primary_v_layout->setObjectName(QStringLiteral("primary_v_layout"));
    // Made without a parent: addLayout below gives it one and places this row above the node
    // table.
    horizontal_layout = new QHBoxLayout();
    horizontal_layout->setObjectName(QStringLiteral("horizontal_layout"));

    header_label = new QLabel(tab_widget);
    header_label->setObjectName(QStringLiteral("header_label"));
    header_label->setEnabled(true);
    change_font_size(header_label, 2);
    header_label->setText(QStringLiteral("Halvora AI Cloud Nodes"));
    // Meant for the region combo further down, not for the header label: fixed in both directions,
    // with no share of spare room.
    QSizePolicy fixed(QSizePolicy::Fixed, QSizePolicy::Fixed);
    fixed.setHorizontalStretch(0);
    fixed.setVerticalStretch(0);
    horizontal_layout->addWidget(header_label);

    // The expanding spacer takes the free width, which pushes the region label and the combo to
    // the right edge. The layout owns it after addItem, so the page keeps a plain pointer and must
    // not delete it.
    horizontalSpacer = new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum);
    horizontal_layout->addItem(horizontalSpacer);

    region_label = new QLabel(tab_widget);
    region_label->setObjectName(QStringLiteral("region_label"));
    region_label->setText(QStringLiteral("AWS Cloud Region"));
    horizontal_layout->addWidget(region_label);

    cloud_region_combo = new QComboBox(tab_widget);
    // The object name differs from the member's name; a lookup by object name or a style sheet has
    // to use this string.
    cloud_region_combo->setObjectName(QStringLiteral("aws_region_combobox"));
    // setSizePolicy replaces the whole policy, so the combo's own height-for-width flag is copied
    // over first.
    fixed.setHeightForWidth(cloud_region_combo->sizePolicy().hasHeightForWidth());
    cloud_region_combo->setSizePolicy(fixed);
    horizontal_layout->addWidget(cloud_region_combo);
    primary_v_layout->addLayout(horizontal_layout);

    nodes_tree_view = new QTreeView(tab_widget);
    change_font_size(nodes_tree_view, 1);
    nodes_tree_view->setObjectName(QStringLiteral("nodes_tree_view"));
    // One line per node: the first row's height serves for all, so a rebuild
    // does not lay out every row to learn its height.
    nodes_tree_view->setUniformRowHeights(true);
    primary_v_layout->addWidget(nodes_tree_view);
}

// The Cloud menu entry is created first and has no callback; the actions after it pass its name as
// their last argument. The action names are keys as well: get_tab_name_right_click_actions finds
// "reload" and "launch" by these exact strings, so renaming one here silently drops it from the
// tab's right-click menu.
void FleetPage::_create_actions() {
    GlyphStore* i = icons();
    create_action(QStringLiteral("cloud_menu"), QStringLiteral("Cloud"), i->cloud_icon, nullptr,
                  QStringLiteral("main_menu"));
    const QString menu = QStringLiteral("cloud_menu");
    const QString both = QStringLiteral("both");
    create_action(
        QStringLiteral("reload"), QStringLiteral("Reload"), i->reload_icon(), [this] { _on_reload(); }, both,
        QStringLiteral("Reload cloud nodes"), QString(), menu);
    create_action(
        QStringLiteral("launch"), QStringLiteral("Launch New"), i->launch_icon(), [this] { on_launch(); }, both,
        QStringLiteral("Launch a new cloud node"), QString(), menu);
    create_action(
        QStringLiteral("start"), QStringLiteral("Start"), i->start_icon(), [this] { _on_start(); }, both,
        QStringLiteral("Start selected cloud node"), QString(), menu);
    create_action(
        QStringLiteral("stop"), QStringLiteral("Stop"), i->stop_icon(), [this] { _on_stop(); }, both,
        QStringLiteral("Stop the selected cloud node"), QString(), menu);
    create_action(
        QStringLiteral("reboot"), QStringLiteral("Reboot"), i->restart_icon(), [this] { _on_reboot(); }, both,
        QStringLiteral("Reboot the selected cloud node OS"), QString(), menu);
    create_action(
        QStringLiteral("reset"), QStringLiteral("Reset"), i->reset_icon(), [this] { _on_reset(); }, both,
        QStringLiteral("Reset the Halvora AI Service on selected Cloud Node (faster than reboot)"), QString(), menu);
    create_action(
        QStringLiteral("terminate"), QStringLiteral("Terminate"), i->terminate_icon(), [this] { _on_terminate(); },
        both, QStringLiteral("Terminate the selected cloud node"), QString(), menu);
    create_action(
        QStringLiteral("ssh"), QStringLiteral("Terminal"), i->ssh_icon(), [this] { _on_ssh(); }, both,
        QStringLiteral("Open SSH terminal"), QString(), menu);
    create_action(
        QStringLiteral("notebook"), QStringLiteral("Notebook"), i->jupyter_icon(), [this] { _on_notebook(); }, both,
        QStringLiteral("Start and connect Jupyter Lab Server and connect on Cloud Node\nConsumes ~100MB RAM"),
        QString(), menu);
    create_action(
        QStringLiteral("mlflow"), QStringLiteral("MLflow"), i->mlflow_icon(), [this] { _on_mlflow(); }, both,
        QStringLiteral("Start and connect MLflow Web Server on Cloud Node\nConsumes ~200MB RAM"), QString(), menu);
    create_action(
        QStringLiteral("airflow"), QStringLiteral("Airflow"), i->airflow_icon(), [this] { _on_airflow(); }, both,
        QStringLiteral("Start and connect Airflow Web Server on Cloud Node\nConsumes ~300MB RAM, *for "
                       "development purposes only*"),
        QString(), menu);
    create_action(
        QStringLiteral("node_log"), QStringLiteral("Node Log"), i->node_log_icon(), [this] { _on_node_log(); }, both,
        QStringLiteral("Display cloud node logs"), QString(), menu);
}

// Offers just the two actions that need no selected node. An action without a popup form is
// skipped, so the list can be empty, but it is still returned as a present value; the name list in
// the first half is left unset.
std::pair<std::optional<QStringList>, std::optional<QList<QAction*>>> FleetPage::get_tab_name_right_click_actions() {
    QList<QAction*> actions;
    for (const auto& a : tab_action_list)
        if ((a->name == QLatin1String("reload") || a->name == QLatin1String("launch")) && a->popup_action)
            actions << a->popup_action;
    return {std::nullopt, actions};
}

// In Qt 5 this signal also has a QString form, so the int one has to be named. It fires for
// changes made by code too, such as _load_regions adding the first item or _set_current_region
// moving the selection, and _region_changed has to cope with both. With tab_widget as context the
// connection ends with the widget.
void FleetPage::_create_event_handlers() {
    QObject::connect(cloud_region_combo, qOverload<int>(&QComboBox::currentIndexChanged), tab_widget,
                     halvoracore::guard([this](int) { _region_changed(); }));
}

// Both signals end at the region combo: a ready configuration selects the default account's
// region, and a region set elsewhere is selected directly. A real change of index then goes on
// through _region_changed to a refresh.
void FleetPage::_connect_to_global_signals() {
    signals()->connect_to_on_cloud_configuration_ready([this] { _on_cloud_configuration_ready(); }, tab_widget);
    signals()->connect_to_on_cloud_set_current_region(
        [this](const halvoracore::CloudRegionDef& region) { _set_current_region(region); }, tab_widget);
}

// The handlers must be connected before the regions load: selecting the default account's region
// then runs _region_changed, which stores it and starts the refresh. The explicit refresh after
// that returns at once when one is already running, and does the work when the selector stayed on
// "Please select". The warm-up comes last because it takes the region selected by then.
bool FleetPage::open(const QVariantMap&) {
    _create_event_handlers();
    _connect_to_global_signals();
    _load_regions();
    _refresh_nodes_async();
    _start_warmup_thread();
    return true;
}

// Reads the configuration at each call instead of keeping a copy, so a change of the default
// account takes effect with the next request.
halvoracore::CloudAuthPtr FleetPage::default_auth_() const {
    const auto conf = core_conf->get_default_cloud_conf();
    return conf ? conf->cloud_auth() : nullptr;
}

// Handlers usually capture the page itself, which a QPointer cannot watch, so the life of
// tab_widget stands for the life of the page.
void FleetPage::start_dynamic_(HLVThread* job, std::function<void(HLVThread*)> on_finish) {
    const QPointer<QWidget> page = tab_widget;
    // Deletion is requested before the handler runs, so it happens even if the handler throws. It
    // stays deferred until control returns to the event loop that was running here, so the job
    // remains valid even while the handler shows a modal dialog.
    runtime_context->thread_manager->start_dynamic_thread(job, [page, on_finish](QThread* t) {
        // Nobody else holds the job: it goes once its handler has read it.
        t->deleteLater();
        // The cast holds because the thread handed in was an HLVThread. With the tab gone the
        // handler is dropped, since what it captured may no longer exist.
        if (page && on_finish) on_finish(static_cast<HLVThread*>(t));
    });
}

void FleetPage::_on_reload() { _refresh_nodes_async(); }

// The combo is already filled by now, so _load_regions only moves the selection. The explicit
// refresh is needed when the new account has the same region: the index then does not change and
// no signal starts one.
void FleetPage::_on_cloud_configuration_ready() {
    _load_regions();
    _refresh_nodes_async();
}
