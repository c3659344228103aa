/*
 * Lets the user pick an account or type keys, choose a bucket and walk its keys in a tree. The
 * form is built on first display, and get_conn_conf turns its state into an S3ConnConf whenever
 * one is needed. Choosing "Load Buckets" runs a ListBucketsThread, whose finish handler refills
 * the bucket combo; Browse then asks for the top level of the tree. A click in the tree writes
 * widget->s3_keys, which the next get_conn_conf reads back. Work that can finish after the
 * explorer is gone checks an alive token first.
 */
#include "bucket_source/s3_explorer.h"

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTreeView>
#include <QVBoxLayout>

#include "bucket_source/list_buckets_thread.h"
#include "bucket_source/s3_widget.h"
#include "runtime_context/context_services.h"
#include "fold_box/collapsible_box.h"
#include "halvoracore/base/err.h"
#include "halvoracore/base/log_manager.h"
#include "halvoracore/cloud/cloud_manager.h"
#include "halvoracore/base/cloud_def.h"
#include "halvoracore/node_api/api_def.h"
#include "halvoracore/cloud/api_manager.h"
#include "halvoracore/settings/core_conf.h"
#include "halvoracore/sources/api_base.h"
#include "hierarchy_model/hlv_directory_hierarchy_model.h"
#include "peek_panel/preview_manager.h"
#include "runtime_context/runtime_context.h"
#include "ui_bucket_source_widget.h"

// Accounts travel as item data of the account combo.
Q_DECLARE_METATYPE(halvoracore::CloudConfPtr)

using namespace halvoracore;

namespace {

// Only a null string becomes "None"; an empty one that is not null passes through unchanged.
QString none_text(const QString& s) { return s.isNull() ? QStringLiteral("None") : s; }

// The match is case-sensitive: "a.csv" counts as data, "a.CSV" does not.
bool is_data_key(const QString& key) {
    return key.endsWith(QLatin1String(".csv")) || key.endsWith(QLatin1String(".parquet"));
}

}  // namespace

S3Explorer::S3Explorer(QWidget* parent_widget, QVBoxLayout* parent_v_layout, PreviewManager* preview_manager,
                       APIManager* api_manager, RuntimeContext* runtime_context, ExploreTaskPtr explore_task)
    : CloudNodeExplorer(parent_widget, parent_v_layout, preview_manager, api_manager, runtime_context,
                        std::move(explore_task)),
      context_(std::make_unique<QObject>()) {
    conn_type = HLVConn::S3;
    core_conf = &core_conf_glbl;
    _connect_to_global_signals();
}

S3Explorer::~S3Explorer() = default;

void S3Explorer::_connect_to_global_signals() {
    // The handler keeps a weak token beside this, so a call that comes after the explorer is gone
    // finds the token expired and touches nothing.
    std::weak_ptr<int> alive = alive_token();
    runtime_context->signals->connect_to_on_selected_cloud_node_changed(
        [this, alive] {
            if (!alive.expired()) _on_selected_cloud_node_changed();
        },
        context_.get());
}

void S3Explorer::create_widgets_and_event_handlers() {
    // The sections are built once; a second run would insert another pair into the parent layout.
    if (widget_box) return;
    widget_box = new CollapsibleBox(parent_widget, QStringLiteral("S3 Properties"));
    widget = new S3Widget(parent_widget, explore_task);
    // Qt moves the form's layout, widgets included, into the section; the
    // emptied form keeps its record and is never shown.
    widget_box->setContentLayout(widget->layout());
    widget->hide();
    parent_v_layout->insertWidget(0, widget_box, 0, Qt::AlignTop);

    navigate_widget_box = new CollapsibleBox(parent_widget, QStringLiteral("Navigate"));
    // Expanding a row lists it (the base connects that itself).
    navigate_v_layout = make_navigate_layout_([this](const QModelIndex& i) { _on_tree_view_item_click(i); },
                                              [this](const QModelIndex& i) { _on_tree_view_item_double_click(i); });
    navigate_widget_box->setContentLayout(navigate_v_layout);
    // Index 1, after the properties went in at 0, puts the tree directly below them and above
    // whatever the layout already held.
    parent_v_layout->insertWidget(1, navigate_widget_box, 0, Qt::AlignTop);
    navigate_widget_box->collapse_layout();

    // The combos are filled before the handlers below are connected, so this first fill triggers
    // none of them.
    _setup_ui();

    QObject* ctx = context_.get();
    Ui_S3WidgetBase* ui = widget->ui.get();
    QObject::connect(ui->browse_bucket_button, &QPushButton::clicked, ctx, guard([this](bool) { _on_browse(); }));
    // activated fires only when the user picks a row, not when code refills the combo, which is
    // why _setup_ui calls the handler itself.
    QObject::connect(ui->cloud_config_combo, QOverload<int>::of(&QComboBox::activated), ctx,
                     guard([this](int) { _cloud_config_combo_changed(); }));
    // currentIndexChanged also fires for changes made by code, so a refill that must stay silent
    // has to block the combo's signals.
    QObject::connect(ui->bucket_combo, QOverload<int>::of(&QComboBox::currentIndexChanged), ctx,
                     guard([this](int) { _bucket_combo_changed(); }));
}

void S3Explorer::display() {
    displayed = true;
    if (!widget_box) create_widgets_and_event_handlers();
    widget_box->setVisible(true);
    widget_box->expand_layout();
    navigate_widget_box->expand_layout();
    navigate_widget_box->setVisible(true);
}

// The preview is hidden even if the sections were never built; the rest needs them and is skipped
// in that case.
void S3Explorer::hide() {
    displayed = false;
    preview_manager->hide();
    if (!widget_box) return;
    widget_box->collapse_layout();
    widget_box->setVisible(false);
    navigate_widget_box->collapse_layout();
    navigate_widget_box->setVisible(false);
}

// Reloading repeats Browse with all its checks, so it reports an error when no bucket is chosen.
void S3Explorer::reload() { _on_browse(); }

void S3Explorer::_on_selected_cloud_node_changed() {
    if (!runtime_context->current_ready_node()) {
        hide();
        return;
    }
    // Only the active explorer reloads its buckets for the new node, without error boxes from here
    // because the user did not ask for it. If the form is not built yet, get_conn_conf returns an
    // error text and the load ends there.
    if (runtime_context->active_conn_explorer == this)
        _on_load_buckets(false);
    else
        hide();
}

// ---- accounts, keys and the configuration ----

void S3Explorer::refresh_ui() {
    if (widget) _setup_ui();
}

// Puts the bucket list and the account choice back to their starting state; keys typed into the
// edits are left as they are. The last call is needed because refilling the account combo does not
// itself show or hide the key fields.
void S3Explorer::_setup_ui() {
    _setup_bucket_combo();
    _setup_cloud_config_combo();
    _cloud_config_combo_changed();
}

void S3Explorer::_setup_cloud_config_combo() {
    QComboBox* combo = widget->ui->cloud_config_combo;
    combo->clear();
    const QList<CloudConfPtr> accounts = core_conf->get_cloud_config_list();
    const std::optional<int> default_index = core_conf->cloud__default_config_index();
    // default_index counts places in the whole account list, while added counts rows in the combo,
    // and the two drift apart when an account is skipped. With accounts A (no auth), B and C and a
    // default of 2, C is matched at position 2 but is row 1, so row 1 becomes current.
    int added = 0;
    for (int position = 0; position < accounts.size(); ++position) {
        const CloudConfPtr& account = accounts[position];
        if (!account->cloud_auth()) {
            logger->warning(QStringLiteral("Cloud auth is not found for cloud config -> profile : ") +
                            none_text(account->profile) + QStringLiteral(" , username: ") +
                            none_text(account->user_name) +
                            QStringLiteral(". Discarding to add to cloud config combo..."));
            continue;
        }
        const QString text = none_text(account->user_name) + QStringLiteral(" - ") + none_text(account->account_id);
        if (default_index && *default_index == position) {
            combo->addItem(text + QStringLiteral(" - Default"), QVariant::fromValue(account));
            combo->setCurrentIndex(added);
        } else {
            combo->addItem(text, QVariant::fromValue(account));
        }
        ++added;
    }
    // This row carries no item data, which is how selected_cloud_config tells it from an account.
    combo->addItem(QStringLiteral("I will enter my credentials"));
}

void S3Explorer::_cloud_config_combo_changed() { _change_access_keys_visible_state(!selected_cloud_config()); }

CloudConfPtr S3Explorer::selected_cloud_config() const {
    if (!widget) return nullptr;
    // A row without data converts to a null pointer, so null means typed keys here, just as it
    // does before the form exists.
    return widget->ui->cloud_config_combo->currentData().value<CloudConfPtr>();
}

void S3Explorer::_change_access_keys_visible_state(bool visible) {
    Ui_S3WidgetBase* ui = widget->ui.get();
    ui->aws_access_key_edit->setVisible(visible);
    ui->aws_access_key_label->setVisible(visible);
    ui->aws_secret_key_edit->setVisible(visible);
    ui->aws_secret_key_label->setVisible(visible);
}

// Gives either a configuration with a null text, or a null configuration with the reason;
// _on_load_buckets tells them apart by whether the text is empty.
std::pair<IExploreConnections::ConnConfPtr, QString> S3Explorer::get_conn_conf() {
    if (!widget) return {nullptr, QStringLiteral("Conn Conf is not ready")};
    Ui_S3WidgetBase* ui = widget->ui.get();
    auto conf = std::make_shared<S3ConnConf>();
    if (const CloudConfPtr account = selected_cloud_config()) {
        // This machine's account, and any other that holds no AWS keys,
        // reaches no S3.
        const auto aws = std::dynamic_pointer_cast<AWSCloudAuth>(account->cloud_auth());
        if (!aws)
            return {nullptr, QStringLiteral("The account %1 - %2 has no AWS access keys: choose an account with keys "
                                            "or 'I will enter my credentials'")
                                 .arg(none_text(account->user_name), none_text(account->account_id))};
        conf->aws_access_key_id = aws->aws_access_key_id;
        conf->aws_secret_access_key = aws->aws_secret_access_key;
        // A stored account's keys are in the store already: the same reference.
        conf->persist_credentials = true;
    } else {
        const QString key_id = ui->aws_access_key_edit->text();
        if (key_id.isEmpty()) return {nullptr, QStringLiteral("Please select or enter AWS access key id")};
        const QString secret = ui->aws_secret_key_edit->text();
        if (secret.isEmpty()) return {nullptr, QStringLiteral("Please select or enter AWS secret key id")};
        conf->aws_access_key_id = key_id;
        conf->aws_secret_access_key = secret;
    }
    // Taken as shown, so it can be one of the combo's own rows such as "Load Buckets", as it is
    // while buckets are being listed. _on_browse tests for those rows before it asks for keys.
    conf->s3_bucket = ui->bucket_combo->currentText();
    // One unsuitable key refuses the whole selection: "data/a.csv" and "data/" pass, "data/a.txt"
    // does not. An empty list passes.
    QStringList keys = widget->s3_keys;
    for (const QString& key : keys)
        if (!key.endsWith(QLatin1String(".csv")) && !key.endsWith(QLatin1String(".parquet")) &&
            !key.endsWith(QLatin1Char('/')))
            return {nullptr, QStringLiteral("Please select ['.csv', '.parquet'] files or a directory only")};
    // A target, or a path to pick (a model's ".conf" among them), is the
    // key the Explore tab shows as selected.
    if (explore_task && (explore_task->mode == ExploreMode::SAVE || explore_task->mode == ExploreMode::SELECT_PATH)) {
        // This replaces the tree's keys after the suffix check, so the chosen path may have any
        // ending. With no callback or a null key the list holds one empty string rather than being
        // empty.
        const QString selected =
            runtime_context->get_explorer_selected_key ? runtime_context->get_explorer_selected_key() : QString();
        keys = QStringList{selected.isNull() ? QStringLiteral("") : selected};
    }
    conf->s3_keys = keys;
    return {conf, QString()};
}

// ---- buckets ----

void S3Explorer::_setup_bucket_combo() {
    QComboBox* combo = widget->ui->bucket_combo;
    // Without the block, clearing and refilling would run _bucket_combo_changed, which drops the
    // tree or starts a load depending on the text it finds.
    const QSignalBlocker blocker(combo);
    combo->clear();
    // The placeholder has to be set before the item is added: Qt makes the first item of an empty
    // combo current only when there is no placeholder.
    combo->setPlaceholderText(QStringLiteral("Type or select bucket"));
    if (combo->lineEdit()) combo->lineEdit()->setPlaceholderText(QStringLiteral("Type or select bucket"));
    combo->addItem(QStringLiteral("Load Buckets"));
}

void S3Explorer::_load_buckets() { _on_load_buckets(true); }

// show_error is true when the user picked "Load Buckets" and false after a node change. In the
// false case a refusal returns quietly and leaves the combo untouched.
void S3Explorer::_on_load_buckets(bool show_error) {
    auto [conf, error_text] = get_conn_conf();
    // A refused "Load Buckets" is offered again with none current, so that
    // choosing it once the keys or the node are there changes the index and
    // loads; left current, choosing it again would do nothing.
    if (!error_text.isEmpty()) {
        if (show_error) {
            msg_box.error(error_text);
            _setup_bucket_combo();
        }
        return;
    }
    const WebSocketClientPtr client = get_explore_webs_client(show_error);
    if (!client) {
        if (show_error) _setup_bucket_combo();
        return;
    }
    auto* thread = new ListBucketsThread(parent_widget, runtime_context, api_manager, client, conf);
    // The id is noted now because another node may be the ready one by the time the thread
    // finishes.
    if (const CloudNodePtr node = runtime_context->current_ready_node()) thread->instance_id = node->instance_id;
    std::weak_ptr<int> alive = alive_token();
    // The thread is released whether or not the explorer still exists, and only after the handler
    // has read its result.
    runtime_context->thread_manager->start_dynamic_thread(thread, [this, alive](QThread* t) {
        if (!alive.expired()) _on_load_buckets_finished(static_cast<ListBucketsThread*>(t));
        t->deleteLater();
    });
}

// widget is set whenever this runs, since a thread is started only after get_conn_conf succeeded,
// and that needs the form.
void S3Explorer::_on_load_buckets_finished(ListBucketsThread* thread) {
    const auto& response = thread->list_buckets_response;
    if (response && response->buckets) {
        QComboBox* combo = widget->ui->bucket_combo;
        // Signals are not blocked here, so _bucket_combo_changed runs during the refill. "Please
        // Select" starts no new load, but it differs from the last browsed bucket, so the old tree
        // is dropped.
        combo->clear();
        combo->addItem(QStringLiteral("Please Select"));
        combo->addItems(*response->buckets);
        combo->setCurrentIndex(0);
        return;
    }
    // A response without a bucket list carries its own result; with no response at all, the
    // thread's result is used.
    const OPResult& outcome = response ? response->op_result : thread->op_result;
    // A worker whose connection broke is not asked again.
    if (APIManager::is_webs_error(outcome)) forget_explore_webs_client(thread->instance_id, thread->webs_client);
    logger->warning(QStringLiteral("Could not list the buckets: %1").arg(none_text(outcome.msg)));
    _setup_bucket_combo();
}

void S3Explorer::_bucket_combo_changed() {
    const QString text = widget->ui->bucket_combo->currentText();
    // This row is a command and not a bucket, so choosing it starts a load and leaves the present
    // tree alone.
    if (text.toLower() == QLatin1String("load buckets")) {
        _load_buckets();
        return;
    }
    if (last_browsed_bucket.isNull() || text != last_browsed_bucket) {
        // The view lets go of the model before it is deleted, so it never points at freed memory.
        // If nothing was listed yet, old is null and the delete does nothing.
        QAbstractItemModel* old = navigate_tree_view->model();
        navigate_tree_view->setModel(nullptr);
        delete old;
        preview_manager->hide();
    }
}

void S3Explorer::_on_browse() {
    if (!_verify_cloud_node() || !widget) return;
    preview_manager->hide();
    // Lowering the case lets the combo's own rows, "Please Select" and "Load Buckets", match the
    // literals below, also when typed in another case.
    const QString bucket = widget->ui->bucket_combo->currentText().toLower();
    if (bucket.isEmpty() || bucket == QLatin1String("please select") || bucket == QLatin1String("load buckets")) {
        msg_box.error(QStringLiteral("Please select a bucket to browse"), QString(), QStringLiteral("No bucket selected"),
                      true);
        return;
    }
    // The empty key stands for the top of the bucket. If the call returns false,
    // last_browsed_bucket keeps its earlier value.
    if (!get_tree_view_elements(QStringLiteral(""))) return;
    navigate_widget_box->expand_layout();
    last_browsed_bucket = bucket;
}

// ---- the key tree ----

void S3Explorer::_on_tree_view_item_click(const QModelIndex& index) {
    const HLVDirectoryTreeElementPtr element = tree_element_at_(index);
    if (!element) return;
    // When the click is taken as a request for more entries, the selection and its keys stay as
    // they were.
    if (fetch_more_entries(element)) return;
    selected_tree_element = element;
    runtime_context->signals->on_explore_select_key(element->key);
    // A data file gives its own key, and a file of another type gives none. A folder "data/" whose
    // full level shows a.csv, b.csv and c.parquet gives the two .csv keys; without any .csv entry
    // it gives "data/" itself.
    QStringList keys;
    if (!element->is_folder && is_data_key(element->key)) {
        keys << element->key;
    } else if (element->is_folder) {
        // A level still cut by "More entries" holds part of the folder; its
        // own key, which the node lists whole, stands for all of it.
        bool cut = false;
        QStringList csv_keys;
        for (const HLVDirectoryTreeElementPtr& child : level_elements_(element->uuid, &cut))
            if (!child->is_folder && child->kind == HLVDirectoryTreeElement::Kind::ENTRY &&
                child->key.endsWith(QLatin1String(".csv")))
                csv_keys << child->key;
        keys = !cut && !csv_keys.isEmpty() ? csv_keys : QStringList{element->key};
    }
    // Stored before the preview is requested, because get_conn_conf takes the keys from here.
    widget->s3_keys = keys;
    if (preview_manager) preview_manager->new_selection(element->key);
    // Only load mode previews on a click, and a file that is neither .csv nor .parquet has left
    // keys empty, so it starts none.
    if (explore_task && explore_task->mode == ExploreMode::LOAD && !keys.isEmpty()) get_preview_data();
}

void S3Explorer::_on_tree_view_item_double_click(const QModelIndex& index) {
    if (explore_task && explore_task->mode == ExploreMode::SAVE) return;
    const HLVDirectoryTreeElementPtr element = tree_element_at_(index);
    if (!element) return;
    selected_tree_element = element;
    // Cleared first, so that a double click on a folder or another kind of file does not leave an
    // earlier selection in force.
    widget->s3_keys = QStringList();
    if (element->is_folder || !is_data_key(element->key)) return;
    // Set before the signal goes out, so that a configuration built in response to it has this
    // key.
    widget->s3_keys = QStringList{element->key};
    runtime_context->signals->on_quick_load();
}
