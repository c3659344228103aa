/*
 * Gives explorers one cached worker per cloud node and the preview of a selected source that runs
 * on it. get_preview_data reads the configuration, obtains the worker and starts a PreviewThread,
 * whose finish handler passes it to _on_api_get_preview_data to decide whether the answer may
 * still be shown. The GUI thread and listing jobs share the worker cache, so it is touched under
 * webs_client_lock_. Two guards deal with late answers: the alive token for an explorer that is
 * gone, and the request tag for a preview that was overtaken.
 */
#include "source_contracts/i_explore_connections.h"

#include <cxxabi.h>

#include <QMutexLocker>
#include <QSize>
#include <QWidget>
#include <cstdlib>
#include <typeinfo>

#include "common_widgets/hlv_dialog.h"
#include "runtime_context/context_services.h"
#include "halvoracore/sources/api_base.h"
#include "halvoracore/node_api/api_def.h"
#include "halvoracore/cloud/api_manager.h"
#include "halvoracore/base/cloud_def.h"
#include "halvoracore/base/log_manager.h"
#include "halvoracore/node_api/webs_client.h"
#include "hierarchy_model/hlv_directory_hierarchy_model.h"
#include "peek_panel/preview_manager.h"
#include "runtime_context/runtime_context.h"
#include "source_contracts/none_text.h"
#include "source_contracts/preview_thread.h"

using namespace halvoracore;

IExploreConnections::IExploreConnections(QWidget* parent_widget, QVBoxLayout* parent_v_layout,
                                         PreviewManager* preview_manager, APIManager* api_manager,
                                         RuntimeContext* runtime_context, ExploreTaskPtr explore_task)
    : logger(log_manager_glbl.get_logger()),
      parent_widget(parent_widget),
      parent_v_layout(parent_v_layout),
      preview_manager(preview_manager),
      api_manager(api_manager),
      runtime_context(runtime_context),
      explore_task(std::move(explore_task)),
      msg_box(parent_widget),
      alive_(std::make_shared<int>(0)) {}

IExploreConnections::~IExploreConnections() = default;

QString IExploreConnections::get_name() {
    // Without a conn_type nothing is stored and name stays null, so a call made after the type has
    // been set can still fill it.
    if (name.isNull() && conn_type) name = HLVConnNames::get_name(*conn_type);
    return name;
}

QIcon IExploreConnections::get_icon() {
    // The icon is stored on the first call even when conn_type is absent, so conn_type has to be
    // set before that call for the kind's own icon to appear.
    if (!icon) {
        QIcon made;
        if (conn_type) made.addFile(HLVConnIcons::get_icon_path(*conn_type), QSize(), QIcon::Normal, QIcon::Off);
        icon = made;
    }
    return *icon;
}

std::pair<IExploreConnections::ConnConfPtr, QString> IExploreConnections::get_conn_conf() {
    return {nullptr, QStringLiteral("This explorer has no selection to read")};
}

bool IExploreConnections::_verify_cloud_node() {
    if (runtime_context->current_ready_node()) return true;
    const auto answer = msg_box.question(
        QStringLiteral("For this operation you need a cloud node.\n\nWould you like to launch a new one?"),
        QStringLiteral("Cloud node needed"), MsgBox::Yes | MsgBox::No, MsgBox::Yes);
    // The launch is only requested here, so the answer is false even after a Yes: no node is ready
    // yet and the caller must not go on.
    if (answer == MsgBox::Yes) runtime_context->signals->on_create_new_node();
    return false;
}

IExploreConnections::WebSocketClientPtr IExploreConnections::get_explore_webs_client(bool show_error, QString* why) {
    const CloudNodePtr node = runtime_context->current_ready_node();
    if (!node) {
        const QString msg = QStringLiteral("You must select a cloud node for this operation");
        if (why) *why = msg;
        if (show_error) msg_box.error(msg, QString(), QString(), true);
        return nullptr;
    }
    const QString instance_id = node->instance_id;
    WebSocketClientPtr client;
    OPResult result;
    {
        // The creation happens under the lock: a first use from the GUI
        // thread and from a listing job at once makes one worker, not two.
        QMutexLocker lock(&webs_client_lock_);
        // value() gives a null pointer for a node without an entry, so a single lookup both tests
        // and fetches.
        client = node_instance_id_webs_client_dict.value(instance_id);
        if (client) {
            logger->debug(QStringLiteral("Using existing worker for node : %1 - worker_id: %2 - explorer : %3")
                              .arg(instance_id, client->worker_id, explorer_class_name()));
            return client;
        }
        auto made = api_manager->create_worker(node);
        result = std::get<2>(made);
        // Only a client that came without an error is stored. After a failure the cache has no
        // entry for the node, so the next call tries again.
        if (!result.error && std::get<0>(made)) {
            client = std::get<0>(made);
            node_instance_id_webs_client_dict.insert(instance_id, client);
            logger->debug(QStringLiteral("New worker for node : %1 - worker_id: %2 - explorer : %3")
                              .arg(instance_id, client->worker_id, explorer_class_name()));
            return client;
        }
    }
    // The lock has been released by now, so an open message box does not block a job that waits
    // for the cache.
    const QString msg = result.msg.isEmpty() ? QStringLiteral("Could not create a worker on the cloud node") : result.msg;
    if (why) *why = msg;
    if (show_error) msg_box.error(msg);
    return nullptr;
}

void IExploreConnections::forget_explore_webs_client(const QString& instance_id, const WebSocketClientPtr& client) {
    QMutexLocker lock(&webs_client_lock_);
    auto it = node_instance_id_webs_client_dict.find(instance_id);
    // The comparison protects a newer worker: if a late failure of worker 1 arrives when worker 2
    // is already stored for the node, the entry stays.
    if (it != node_instance_id_webs_client_dict.end() && it.value() == client) {
        node_instance_id_webs_client_dict.erase(it);
        logger->debug(QStringLiteral("Dropped the worker of node %1 after a connection failure").arg(instance_id));
    }
}

quint64 IExploreConnections::next_preview_tag_() { return ++latest_preview_tag_; }

void IExploreConnections::get_preview_data() {
    try {
        auto [conf, error_text] = get_conn_conf();
        if (!error_text.isEmpty()) {
            if (!shows_own_errors()) msg_box.error(error_text);
            return;
        }
        if (!conf) return;
        // Fills in what the configuration leaves open: TOP sampling and 1000 rows. A sample size
        // of 0 counts as not set.
        if (conf->sampling_method.isEmpty()) conf->sampling_method = QStringLiteral("TOP");
        if (!conf->sample_size || *conf->sample_size == 0) conf->sample_size = 1000;
        WebSocketClientPtr client = get_explore_webs_client();
        if (!client) return;
        const CloudNodePtr node = runtime_context->current_ready_node();
        const QString key = selected_tree_element ? selected_tree_element->key : QString();
        auto* thread = new PreviewThread(parent_widget, runtime_context, api_manager, client, conf, key);
        // Taking a tag makes the previews asked for earlier stale at once. Tag and instance_id are
        // set before the start because the finish handler relies on both.
        thread->request_tag = next_preview_tag_();
        if (node) thread->instance_id = node->instance_id;
        std::weak_ptr<int> alive = alive_token();
        runtime_context->thread_manager->start_dynamic_thread(thread, [this, alive](QThread* t) {
            // The explorer may be destroyed while the worker is busy, so the token is tested
            // before any member is reached through this.
            if (alive.expired()) return;
            _on_api_get_preview_data(static_cast<PreviewThread*>(t));
            t->deleteLater();
        });
    } catch (...) {
        logger->error(QStringLiteral("Exception occurred while getting preview data"), true);
    }
}

void IExploreConnections::show_preview_failure_(const QString& msg) {
    msg_box.error(QStringLiteral("Preview Error:\n%1.").arg(none_text(msg)));
}

// The order of the checks matters: first whether the explorer is still in front, then the worker's
// health, then staleness, and only then failures, an empty sample and the display.
void IExploreConnections::_on_api_get_preview_data(PreviewThread* thread) {
    if (!runtime_context->explore_tab_is_active()) {
        logger->debug(QStringLiteral("Active tab is not Explorer Tab. Preview will not be shown"));
        return;
    }
    if (runtime_context->active_conn_explorer != this) {
        logger->debug(QStringLiteral("Active connection explorer changed. Preview will not be shown"));
        return;
    }
    const auto& response = thread->preview_response;
    const OPResult& outcome = response ? response->op_result : thread->op_result;
    // Done before the stale check, so even an overtaken answer gets a broken worker out of the
    // cache.
    if (APIManager::is_webs_error(outcome)) forget_explore_webs_client(thread->instance_id, thread->webs_client);

    // An answer to an earlier click never replaces the latest one; its
    // estimate still belongs on its own row.
    const bool stale = thread->request_tag != latest_preview_tag_;
    if (stale) {
        logger->debug(QStringLiteral("A newer preview was asked for. This one will not be shown"));
        if (response && response->op_result.success && response->selection_stats &&
            response->selection_stats->total_rows && !thread->selected_key.isNull())
            on_preview_ready(thread->selected_key, *response->selection_stats->total_rows);
        return;
    }
    if (!response) {
        // the request itself failed (the node went away mid-request)
        if (!thread->op_result.success && thread->op_result.status != QLatin1String("unknown"))
            show_preview_failure_(thread->op_result.msg);
        return;
    }
    if (!response->op_result.success) {
        logger->debug(QStringLiteral("Preview error %1\n%2")
                          .arg(none_text(response->op_result.msg), none_text(response->op_result.details)));
        show_preview_failure_(response->op_result.msg);
        return;
    }
    if (!thread->parse_error.isNull()) {
        show_preview_failure_(thread->parse_error);
        return;
    }
    // A successful answer without a frame means that csv_str was null or at most three characters
    // long, for which PreviewThread::_run parses nothing.
    if (thread->preview_df.is_null()) {
        preview_manager->show_notice(QStringLiteral("The source holds no data to preview."));
        return;
    }
    if (response->selection_stats) {
        const SelectionStats& s = *response->selection_stats;
        // An unknown row count stays absent instead of turning into 0, which would read as an
        // empty source.
        std::optional<double> total_rows;
        if (s.total_rows) total_rows = double(*s.total_rows);
        preview_manager->display(thread->preview_df, s.total_size_in_bytes, s.sample_size_in_bytes, total_rows,
                                 s.size_per_row);
        if (s.total_rows && *s.total_rows == 0)
            preview_manager->show_notice(QStringLiteral("The source holds no rows."));
        if (!thread->selected_key.isNull() && s.total_rows) on_preview_ready(thread->selected_key, *s.total_rows);
    } else {
        preview_manager->display_simple(thread->preview_df);
    }
}

void IExploreConnections::update_explore_task(ExploreTaskPtr task) { explore_task = std::move(task); }

void IExploreConnections::change_font_size(QWidget* widget, std::optional<int> increment_size,
                                           std::optional<int> decrement_size, std::optional<bool> is_bold) {
    HLVDialog::change_font_size(widget, increment_size, decrement_size, is_bold);
}

QString IExploreConnections::explorer_class_name() const {
    // typeid on a polymorphic object gives the most derived class, so a subclass is logged under
    // its own name. __cxa_demangle returns a malloc'ed buffer that must go to std::free, which
    // accepts null; if demangling fails, the mangled name is used.
    const char* mangled = typeid(*this).name();
    int status = 0;
    char* plain = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
    QString out = QString::fromLatin1(status == 0 && plain ? plain : mangled);
    std::free(plain);
    return out;
}
