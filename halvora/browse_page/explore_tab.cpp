// The Explore tab itself, its page and the switch between connection kinds.
#include "browse_page/explore_tab.h"

#include <QAction>
#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QPushButton>
#include <QScrollArea>
#include <QToolBar>
#include <QVBoxLayout>

#include <halvoracore/cloud/api_manager.h>
#include <halvoracore/settings/core_conf.h>
#include <halvoracore/base/core_def.h>
#include <halvoracore/base/err.h>

#include "browse_page/explore_list_widget.h"
#include "bucket_source/s3_explorer.h"
#include "disk_source/local_file_explorer.h"
#include "runtime_context/context_services.h"
#include "peek_panel/preview_manager.h"
#include "runtime_context/runtime_context.h"
#include "source_contracts/i_explore_connections.h"
#include "sql_sources/relational_explorers.h"
#include "worker_disk_source/node_file_explorer.h"

using namespace halvoracore;

const QString ExploreTab::ACTION_NAME_UPLOAD = QStringLiteral("upload");
const QString ExploreTab::ACTION_NAME_DOWNLOAD = QStringLiteral("download");
const QString ExploreTab::ACTION_NAME_RUN_SCRIPT = QStringLiteral("run_script");
const QString ExploreTab::ACTION_NAME_NEW_FOLDER = QStringLiteral("new_folder");
const QString ExploreTab::ACTION_NAME_INSTALL_DRIVER = QStringLiteral("install_driver");
const QString ExploreTab::ACTION_NAME_COPY = QStringLiteral("copy");
const QString ExploreTab::ACTION_NAME_PASTE = QStringLiteral("paste");

namespace {

// Pairs a class name with a factory for that class. T must derive from IExploreConnections and
// have a constructor with just these arguments, otherwise the lambda does not compile. The name is
// used in the error for an explorer without a conn_type.
template <class T>
ExploreTab::ExplorerType explorer_type(const char* class_name) {
    return {QString::fromLatin1(class_name),
            [](QWidget* parent_widget, QVBoxLayout* parent_v_layout, PreviewManager* preview_manager,
               APIManager* api_manager, RuntimeContext* runtime_context, ExploreTaskPtr explore_task) {
                return std::unique_ptr<IExploreConnections>(new T(parent_widget, parent_v_layout, preview_manager,
                                                                  api_manager, runtime_context,
                                                                  std::move(explore_task)));
            }};
}

}  // namespace

ExploreTab::ExploreTab(int tab_id, const QString& tab_name, RuntimeContext* runtime_context,
                       ExploreTaskPtr explore_task, TabState state)
    : Tab(tab_id, tab_name, runtime_context, QString(), state), explore_task(std::move(explore_task)) {}

// The rest of the construction, after the base's hooks built the page and
// the actions.
void ExploreTab::_init_done() {
    core_conf = &core_conf_glbl;
    explore_result = nullptr;
    // The order matters from here on. The preview manager needs the page and the layout that
    // _create_widgets() made, and each explorer is handed plain pointers to both managers, so
    // these must exist before _create_connection_explorers() runs.
    api_manager = std::make_unique<APIManager>(runtime_context->cloud_manager.get());
    preview_manager = std::make_unique<PreviewManager>(tab_widget, runtime_context, primary_v_layout,
                                                       [this]() { on_preview_ready(); });
    // The explorers are created and listed in this order, so it is also the order of the rows the
    // user sees.
    connection_explorer_types = {
        explorer_type<LocalFileExplorer>("LocalFileExplorer"),
        explorer_type<NodeFileExplorer>("NodeFileExplorer"),
        explorer_type<S3Explorer>("S3Explorer"),
        explorer_type<RedshiftExplorer>("RedshiftExplorer"),
        explorer_type<AthenaExplorer>("AthenaExplorer"),
        explorer_type<SnowflakeExplorer>("SnowflakeExplorer"),
        explorer_type<HiveHadoopExplorer>("HiveHadoopExplorer"),
        explorer_type<PostgreSQLExplorer>("PostgreSQLExplorer"),
        explorer_type<MYSQLExplorer>("MYSQLExplorer"),
        explorer_type<SqLiteExplorer>("SqLiteExplorer"),
        explorer_type<MSSQLExplorer>("MSSQLExplorer"),
        explorer_type<OracleExplorer>("OracleExplorer"),
        explorer_type<ElasticSearchExplorer>("ElasticSearchExplorer"),
        explorer_type<AWSElasticSearchExplorer>("AWSElasticSearchExplorer"),
        explorer_type<CustomExplorer>("CustomExplorer"),
    };
    _create_connection_explorers();
    create_event_handlers();
    _connect_to_global_signals();
    setup_visibility();
    update_explore_task(explore_task);
    // The shared context now holds a callback that captures this tab; the destructor has to clear
    // it again.
    runtime_context->get_explorer_selected_key = [this]() { return _get_selected_key(); };
}

ExploreTab::~ExploreTab() {
    // The context outlives the tab: leave it nothing that points here.
    for (const auto& explorer : connection_explorers)
        if (runtime_context->active_conn_explorer == explorer.get()) runtime_context->active_conn_explorer = nullptr;
    runtime_context->get_explorer_selected_key = nullptr;
    // Both hub signals were connected with this receiver, so dropping it first keeps a late quick
    // load or key selection from reaching a tab that is half gone.
    hub_receiver_.reset();
    // The explorers were given a pointer to the preview manager, so they go before it.
    connection_explorers.clear();
    preview_manager.reset();
    // The title label was created on main_frame(), not on the page, so it does not go with the
    // page and is deleted here. Deleting a null pointer does nothing, which covers an action that
    // was never set.
    delete toolbar_title_action.data();
    delete toolbar_title.data();
}

// The active explorer is kept in the shared context and not in the tab, so whatever uses the
// context sees the same one.
IExploreConnections* ExploreTab::active_conn_explorer() const { return runtime_context->active_conn_explorer; }

void ExploreTab::set_active_conn_explorer(IExploreConnections* value) { runtime_context->active_conn_explorer = value; }

// There is nothing to load: the arguments are ignored and opening succeeds at once.
bool ExploreTab::open(const QVariantMap&) { return true; }

void ExploreTab::setup_visibility() {}

// Looked up on each call, and usable only after _create_widgets() has made the button box.
QPushButton* ExploreTab::ok_button_() const { return button_box->button(QDialogButtonBox::Ok); }

void ExploreTab::create_event_handlers() {
    // The button box is both sender and context object, so these connections end when it is
    // deleted.
    QObject::connect(button_box.data(), &QDialogButtonBox::accepted, button_box.data(), guard([this]() { _on_ok(); }));
    QObject::connect(button_box.data(), &QDialogButtonBox::rejected, button_box.data(),
                     guard([this]() { _on_cancel(); }));
}

void ExploreTab::_connect_to_global_signals() {
    // A plain object whose lifetime bounds the hub connections; calling this again replaces it.
    hub_receiver_ = std::make_unique<QObject>();
    signals()->connect_to_on_quick_load([this]() { _on_quick_load(); }, hub_receiver_.get());
    signals()->connect_to_on_explore_select_key([this](const QString& key) { _on_explore_select_key(key); },
                                                hub_receiver_.get());
}

// An empty key clears the field, which is how _on_current_conn_type_changed() resets it.
void ExploreTab::_on_explore_select_key(const QString& key) { selected_key_line_edit->setText(key); }

// Reads the field itself, so a key typed by hand counts as much as one picked in the tree.
QString ExploreTab::_get_selected_key() const { return selected_key_line_edit->text(); }

void ExploreTab::on_preview_ready() { ok_button_()->setEnabled(true); }

void ExploreTab::_on_reload() {
    IExploreConnections* explorer = active_conn_explorer();
    if (!explorer) return;  // nothing chosen yet: nothing to list again
    explorer->reload();
    // The selected element belonged to the listing that was just replaced, so it is dropped.
    explorer->selected_tree_element = nullptr;
}

// ---- page and connection kinds ----

void ExploreTab::_create_widgets() {
    primary_h_layout = new QHBoxLayout(tab_widget);
    primary_h_layout->setObjectName(QStringLiteral("primary_h_layout"));
    primary_h_layout->setContentsMargins(0, 0, 0, 0);

    conn_type_list_widget = new ExploreListWidget(tab_widget, runtime_context);
    conn_type_list_widget->setObjectName(QStringLiteral("conn_type_list_widget"));
    conn_type_list_widget->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    conn_type_list_widget->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    // Fixed in width, with a maximum of 175 set below, and free to grow in height.
    QSizePolicy policy(QSizePolicy::Fixed, QSizePolicy::Expanding);
    policy.setHorizontalStretch(0);
    policy.setVerticalStretch(0);
    // A new QSizePolicy starts without height-for-width, so the widget's own setting is carried
    // over before its policy is replaced.
    policy.setHeightForWidth(conn_type_list_widget->sizePolicy().hasHeightForWidth());
    conn_type_list_widget->setSizePolicy(policy);
    conn_type_list_widget->setMaximumSize(175, 50000);
    conn_type_list_widget->setSpacing(5);
    conn_type_list_widget->setFrameShape(QFrame::NoFrame);
    conn_type_list_widget->setIconSize(QSize(35, 35));
    // Whole points: the three quarters round to one more point.
    change_font_size(conn_type_list_widget, 0.75);
    // Connected while the list is still empty. Later refills clear the list with its signals
    // blocked and call the handler themselves.
    QObject::connect(conn_type_list_widget.data(), &QListWidget::currentItemChanged, conn_type_list_widget.data(),
                     guard([this](QListWidgetItem*, QListWidgetItem*) { _on_current_conn_type_changed(); }));
    primary_h_layout->addWidget(conn_type_list_widget);

    container_v_layout = new QVBoxLayout();
    container_v_layout->setObjectName(QStringLiteral("container_v_layout"));
    container_v_layout->setContentsMargins(0, 10, 0, 0);
    // Unaligned, so the sections' scroll area takes the page's room and
    // only what does not fit in it scrolls.

    sections_scroll_area = new QScrollArea(tab_widget);
    sections_scroll_area->setObjectName(QStringLiteral("sections_scroll_area"));
    sections_scroll_area->setWidgetResizable(true);
    sections_scroll_area->setFrameShape(QFrame::NoFrame);
    sections_scroll_area->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    auto* sections = new QWidget(sections_scroll_area);
    sections->setObjectName(QStringLiteral("sections_widget"));
    // This is the layout handed to the preview manager and the explorers. It lies inside the
    // scroll area, so what they add can scroll, while the key field and the buttons below stay in
    // place.
    primary_v_layout = new QVBoxLayout(sections);
    primary_v_layout->setObjectName(QStringLiteral("primary_v_layout"));
    primary_v_layout->setContentsMargins(0, 10, 0, 0);
    primary_v_layout->setAlignment(Qt::AlignTop);
    primary_v_layout->addStretch(100);
    sections_scroll_area->setWidget(sections);
    // The stretch of 1 stands against 0 for the layout added below, so all spare height goes to
    // the scroll area.
    container_v_layout->addWidget(sections_scroll_area, 1);

    secondary_v_layout = new QVBoxLayout();
    secondary_v_layout->setObjectName(QStringLiteral("secondary_v_layout"));
    secondary_v_layout->setContentsMargins(13, 0, 0, 0);
    h_layout_inside_secondary_v_layout = new QHBoxLayout();
    h_layout_inside_secondary_v_layout->setObjectName(QStringLiteral("h_layout_inside_secondary_v_layout"));
    selected_key_line_edit = new QLineEdit(tab_widget);
    selected_key_line_edit->setObjectName(QStringLiteral("selected_key_line_edit"));
    selected_key_line_edit->setPlaceholderText(QStringLiteral("Type or select an item above"));
    h_layout_inside_secondary_v_layout->addWidget(selected_key_line_edit);
    button_box = new QDialogButtonBox(tab_widget);
    button_box->setObjectName(QStringLiteral("buttonBox"));
    button_box->setStandardButtons(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
    button_box->setContentsMargins(10, 10, 10, 10);
    button_box->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    h_layout_inside_secondary_v_layout->addWidget(button_box);
    secondary_v_layout->addLayout(h_layout_inside_secondary_v_layout);
    container_v_layout->addLayout(secondary_v_layout);
    primary_h_layout->addLayout(container_v_layout);

    toolbar_title = new QLabel(main_frame());
    toolbar_title->setObjectName(QStringLiteral("toolbar_title"));
    toolbar_title->setContentsMargins(10, 10, 10, 10);
    change_font_size(toolbar_title, 4);
    // Hidden from the start, as a child of the main frame that is in no layout here would
    // otherwise appear over it.
    toolbar_title->hide();
    toolbar_title_action = nullptr;
}

void ExploreTab::_create_connection_explorers() {
    connection_explorers.clear();
    for (const ExplorerType& type : connection_explorer_types) {
        // Every explorer object is made up front, but its widgets only when its kind is chosen, in
        // _on_current_conn_type_changed().
        connection_explorers.push_back(type.create(tab_widget, primary_v_layout, preview_manager.get(),
                                                   api_manager.get(), runtime_context, explore_task));
        // _populate_connection_explorer_list_items() dereferences conn_type without a test, so an
        // explorer without one has to be stopped here.
        if (!connection_explorers.back()->conn_type)
            throw AssertionError(
                "All non-ABC IExploreConnections child classes need to define conn_type. Not defined for " +
                type.class_name);
    }
    _populate_connection_explorer_list_items();
}

void ExploreTab::_populate_connection_explorer_list_items(const std::optional<QList<HLVConn>>& enabled_conn_type_list,
                                                           const std::optional<QList<HLVConn>>& disabled_conn_type_list) {
    // Has to be asked before clear(), after which there is no current item. On the first filling
    // it is false, and the handler is not called.
    const bool had_current = conn_type_list_widget->currentItem() != nullptr;
    {
        const QSignalBlocker blocker(conn_type_list_widget);
        conn_type_list_widget->clear();
    }
    // The list reports the loss of its current item once.
    if (had_current) _on_current_conn_type_changed();
    for (const auto& explorer : connection_explorers) {
        const HLVConn kind = *explorer->conn_type;
        // A filter without a value lets every kind through, while an enabled list that is present
        // but empty lets none through. A kind in both lists is left out, since the second test
        // still applies to it.
        if (enabled_conn_type_list && !enabled_conn_type_list->contains(kind)) continue;
        if (disabled_conn_type_list && disabled_conn_type_list->contains(kind)) continue;
        // Constructing the item with the list as its parent appends it and gives the list
        // ownership.
        auto* item = new QListWidgetItem(conn_type_list_widget);
        item->setText(explorer->get_name());
        item->setToolTip(explorer->get_name());
        // The handler finds the explorer by this value, not by the text shown.
        item->setData(Qt::UserRole, QVariant::fromValue(kind));
        item->setIcon(explorer->get_icon());
        item->setFlags(Qt::ItemIsSelectable | Qt::ItemIsEnabled);
    }
}

void ExploreTab::_on_current_conn_type_changed() {
    // Goes out through the hub and comes back to _on_explore_select_key(), which empties the
    // field. This happens even when no item is current; in that case nothing else changes, and the
    // explorer that was active stays so.
    signals()->on_explore_select_key(QString());
    QListWidgetItem* item = conn_type_list_widget->currentItem();
    if (!item) return;
    const HLVConn kind = item->data(Qt::UserRole).value<HLVConn>();
    // The panel is hidden with the last kind's explorer: its rows field,
    // no longer seen, must not cut the next load.
    preview_manager->new_source();
    for (const auto& explorer : connection_explorers) {
        // Every explorer is hidden in turn, the chosen one too, which then builds its widgets and
        // is displayed. Choosing a kind thus never depends on knowing which one was shown before.
        explorer->hide();
        if (explorer->conn_type == kind) {
            explorer->create_widgets_and_event_handlers();
            explorer->display();
            set_active_conn_explorer(explorer.get());
        }
    }
    // After the loop, so that both calls find the new explorer already active.
    _change_actions_visibility();
    _push_for_cloud_setup();
}
