// The worksheet manager's side of a worksheet that lives on a node: the load
// makes the worksheet's worker and keeps the studio's copy of a sample, step
// batches go to the worker, which holds the full data.
#include <algorithm>

#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QThread>

#include "halvoracore/cloud/api_manager.h"
#include "halvoracore/cloud/cloud_manager.h"
#include "halvoracore/models/model_conf_parser.h"
#include "halvoracore/pybridge/pyconv.h"
#include "halvoracore/worksheet/wsm.h"

namespace halvoracore {

namespace {

QVariantMap dict_of(const OrderedVariantMap& m) { return m.to_map(); }

// The GIL is taken first and so released last, after the Python bytes object is gone. The result
// is a copy of the bytes, so it can be used without the GIL and outlives the Python side.
QByteArray frame_bytes(const DataFrameHandle& df) {
    Gil gil;
    py::bytes b = py::module_::import("hlv_engine.api").attr("frame_to_wire")(py::handle(df.ptr()));
    const std::string s = b;
    return QByteArray(s.data(), int(s.size()));
}

OPResult no_worker() {
    return OPResult::make_error(QStringLiteral("The worksheet has no worker on a cloud node; load it on a node first"));
}

// A model configuration on this machine travels as its text, which the
// parser must find sound; a path with no file here is a node path (null).
// What is wrong goes to error.
QString local_conf_text(const QString& path, QString* error) {
    // The caller has three outcomes to tell apart: text with an empty error, a null string with an
    // empty error (a path left to the node), and a null string with the error set. Callers
    // therefore look at error before they use the text.
    const QFileInfo fi(path);
    if (path.isEmpty() || !fi.exists()) return QString();
    // The suffix is compared without case, so "churn.CONF" is accepted. This comes after the
    // existence test: a path that is not found here is a node path whatever its ending.
    if (!path.endsWith(QLatin1String(".conf"), Qt::CaseInsensitive)) {
        *error = QStringLiteral("%1 is not a model configuration (a \".conf\" file)").arg(path);
        return QString();
    }
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("Could not read the model configuration %1: %2").arg(path, f.errorString());
        return QString();
    }
    const QString text = QString::fromUtf8(f.readAll());
    const QString wrong = ModelConfParser(path, text).verify_model_conf();
    if (!wrong.isEmpty()) {
        *error = QStringLiteral("The model configuration %1 is not usable: %2").arg(path, wrong);
        return QString();
    }
    return text;
}

}  // namespace

// Everything is fetched from the new worker before the manager is touched: create the worker,
// load, ask for its steps, build the worksheet, and then swap in the worksheet and its client. A
// failure before the swap leaves the previous worksheet and worker in use.
OPResult WorksheetManager::load_on_node_(ConnConfPtr conn_conf, EngConfPtr node_eng_conf) {
    auto [client, worker_id, made] = api_manager->create_worker(node);
    if (!made.success) {
        // A failed creation can still hand back an id; that worker is killed here, since nothing
        // would refer to it afterwards.
        if (!worker_id.isEmpty()) api_manager->kill_worker(node, worker_id);
        return made;
    }
    LoadDataRequest req;
    req.conn_conf = dict_of(conn_conf->to_dict(false));
    // Without an engine configuration the request asks for the pandas engine.
    req.eng_conf = node_eng_conf ? dict_of(node_eng_conf->to_dict()) : QVariantMap{{"eng_conf_type", "PandasEngConf"}};
    auto resp = std::dynamic_pointer_cast<LoadDataResponse>(api_manager->get_response(client, req));
    // From here on the new worker exists, so the failing exits go through this helper, which kills
    // it and hands the given result back unchanged.
    auto fail = [&](const OPResult& r) {
        api_manager->kill_worker(node, worker_id);
        return r;
    };
    if (!resp) return fail(OPResult::make_error(QStringLiteral("The node answered the load with no record")));
    if (!resp->op_result.success) return fail(resp->op_result);
    // The sample comes as the one attachment of the answer; with none there is nothing to show,
    // and with two it would be unclear which is the frame.
    if (resp->attachments.size() != 1) return fail(OPResult::make_error(QStringLiteral("The node sent no data with the load")));
    // The steps are asked of the same client, so they belong to the worker that has just loaded
    // the data.
    auto state = std::dynamic_pointer_cast<GetWSStateResponse>(api_manager->get_response(client, GetWSStateRequest()));
    if (!state || !state->op_result.success)
        return fail(state ? state->op_result : OPResult::make_error(QStringLiteral("The node sent no worksheet state")));
    try {
        DataFrameHandle df = APIManager::frame_from_node(resp->attachments.first());
        // The new worksheet gets its original frame and its steps before it is put in ws, so a
        // reader of ws doesn't meet it half filled. Current and original frame start out as the
        // same handle.
        auto fresh = std::make_shared<Worksheet>(df);
        fresh->set_original_df(df);
        fresh->set_step_list(get_steps_from_dict(state->step_dict_list.to_dicts()));
        WebSocketClientPtr old = webs_client;
        ws = fresh;
        reset_col_view_stat_list();
        webs_client = client;
        // The previous worker goes last, once webs_client points to the new one. The ids are
        // compared because killing by an equal id would end the worker just loaded: with old "w1"
        // and new "w2", "w1" is killed; with "w1" twice, nothing is.
        if (old && old->worker_id != worker_id) api_manager->kill_worker(node, old->worker_id);
    } catch (...) {
        return fail(OPResult::from_current_exception(QStringLiteral("Could not take the node's data")));
    }
    add_log(QStringLiteral("Loaded %1 on %2 (%3 rows on the node)")
                .arg(conn_conf->friendly_desc(), node->short_desc())
                .arg(resp->row_count));
    // A worksheet file saved as a sample: said once, as for a local one.
    if (!resp->reopen_note.isEmpty()) {
        add_log(resp->reopen_note);
        return OPResult::make_success(resp->reopen_note);
    }
    return resp->op_result;
}

// Builds one request from the whole batch: the steps as dicts, the in-memory frames they join, and
// the text of model configurations found on this machine. Nothing is sent until all of it is
// ready, so a step that can't be prepared stops the batch before the node sees any part of it.
OPResult WorksheetManager::run_step_list_on_node(const StepList& step_list, bool reset_steps) {
    // The client is copied once, so the whole call talks to one worker even if a load replaces
    // webs_client meanwhile.
    WebSocketClientPtr client = webs_client;
    if (!client) return no_worker();
    RunStepsRequest req;
    req.reset_steps = reset_steps;
    try {
        QVariantList dicts = steps_to_dict_list(step_list, false);
        // In-memory frames (the right side of a join) travel beside the batch.
        for (const Step& s : step_list) {
            const QVariant c = s.step_params.value(StepParam::CONN_CONF);
            if (!c.canConvert<ConnConfPtr>()) continue;
            auto conf = c.value<ConnConfPtr>();
            if (!conf || conf->conn_type != HLVConn::IN_MEMORY) continue;
            // The cast is unchecked and relies on the conn_type test just above.
            auto* mem = static_cast<InMemoryConnConf*>(conf.get());
            // Each frame is sent once per ws_uuid, and the two lists grow together, so entry i of
            // one names entry i of the other. Joins with u1, u2 and u1 again give the ids [u1, u2]
            // and two attachments.
            if (!mem->df || req.frame_ws_uuid_list.contains(mem->ws_uuid)) continue;
            req.frame_ws_uuid_list << mem->ws_uuid;
            req.attachments << frame_bytes(mem->df);
        }
        for (const Step& s : step_list) {
            const QString path = s.step_params.value(StepParam::NODE_MODEL_CONF_PATH).toString();
            // A configuration used by several prediction steps is read and sent once, with its
            // path as the key.
            if (s.step_type != StepType::NODE_PREDICT || path.isEmpty() || req.model_conf_texts.contains(path)) continue;
            QString error;
            const QString text = local_conf_text(path, &error);
            if (!error.isEmpty()) return OPResult::make_error(error);
            // A null text means the path isn't on this machine; it gets no entry in the map, and
            // the step's own path is what reaches the node.
            if (!text.isNull()) req.model_conf_texts.insert(path, text);
        }
        req.step_dict_list = StepDictList::from_dicts(dicts);
    } catch (...) {
        return OPResult::from_current_exception(QStringLiteral("Could not send the steps to the node"));
    }
    return api_manager->get_op_result(client, req);
}

// Sends the batch and, if wait_for_run is set, polls until the node is free, turning the failures
// reported on the way into one result. Without the wait the result covers the sending alone, and
// failures of the run are not gathered here.
OPResult WorksheetManager::run_node_batch(const StepList& step_list, bool reset_steps, bool wait_for_run,
                                          int recheck_ms, const std::function<bool()>& stopped) {
    const OPResult sent = run_step_list_on_node(step_list, reset_steps);
    if (!sent.success) {
        log_failure_(sent);
        return sent;
    }
    if (!wait_for_run) return sent;
    QVector<OPResult> failed;
    // The callback runs on every answer, so failures reported while the node is still busy are
    // collected along with those of the last answer. The issue list is optional, and an answer
    // without one adds nothing.
    const OPResult asked = poll_node_ws_state(true, recheck_ms, stopped, [&](const GetWSStateResponse& state) {
        if (!state.async_op_issues_json_list) return;
        for (const QString& entry : *state.async_op_issues_json_list) {
            const OPResult issue = OPResult::from_json(entry);
            if (!issue.success) failed << issue;
        }
    });
    if (!asked.success) {
        log_failure_(asked);
        return asked;
    }
    if (failed.isEmpty()) return asked;
    // Failure A with details d, then B and C without any, give the message "A" and the details
    // "B", "C", "d", a line each. Every failure is also logged by itself.
    QStringList below, details;
    for (int i = 0; i < failed.size(); ++i) {
        log_failure_(failed[i]);
        if (i > 0) below << failed[i].msg;
        if (!failed[i].details.isEmpty()) details << failed[i].details;
    }
    // The first failure in the user's words, the rest and the details below it.
    return OPResult::make_error(failed.front().msg, (below + details).join(QLatin1Char('\n')));
}

// Asks the node for its state and passes each good answer to on_answer. With wait_until_free false
// it asks once; otherwise it goes on until the node is free, a request fails, stopped says so or
// the node is no longer ready. stopped may be empty.
OPResult WorksheetManager::poll_node_ws_state(bool wait_until_free, int recheck_ms,
                                              const std::function<bool()>& stopped,
                                              const std::function<void(const GetWSStateResponse&)>& on_answer) {
    constexpr int kHeldMs = 250;
    for (;;) {
        // The time taken tells a held answer from an immediate one. The limit is 250 * 3 / 4 = 187
        // ms in integers: an answer after 200 ms is followed by the next question at once, one
        // after 5 ms by a pause of recheck_ms.
        QElapsedTimer asked;
        asked.start();
        GetWSStateRequest request;
        if (wait_until_free) request.wait_ms = kHeldMs;
        const APIResponsePtr answer = api_manager->get_response(webs_client.get(), request);
        if (!answer->op_result.success) return answer->op_result;
        auto state = std::dynamic_pointer_cast<GetWSStateResponse>(answer);
        if (!state)
            return OPResult::make_error(QStringLiteral("The node answered the state request with %1")
                                            .arg(answer->type_name()));
        // Called before the busy test, so the answer that ends the wait is seen by the caller too.
        on_answer(*state);
        if (!(state->busy && wait_until_free)) return answer->op_result;
        // A node that answered straight away while busy (one that does not
        // hold questions) is asked again after the poll period, not in a loop.
        const int pause = asked.elapsed() >= kHeldMs * 3 / 4 ? 0 : recheck_ms;
        // A killed job, or a node that went away, ends the wait: never busy for ever.
        for (int waited = 0;; waited += 50) {
            // Asked before the pause is compared, so a stop is noticed even when the pause is 0.
            // Sleeping in slices of 50 ms keeps the reaction short during a long pause; a
            // recheck_ms of 120 becomes three slices, 150 ms.
            if (stopped && stopped()) return OPResult::make_error(QStringLiteral("Stopped waiting for the cloud node"));
            if (waited >= pause) break;
            QThread::msleep(50);
        }
        if (!node || !node->ready) return OPResult::make_error(QStringLiteral("The cloud node is no longer ready"));
    }
}

// Makes the node's steps the studio's own and tells whether the two lists differed in length or in
// the type at some position. A change in a step's parameters alone is taken over but returns
// false.
bool WorksheetManager::take_node_steps(const StepList& node_steps) {
    const WorksheetPtr w = ws.get();
    const StepList mine = w ? w->step_list() : StepList();
    bool differed = mine.size() != node_steps.size();
    // Lists of unequal length skip the loop, which keeps the index inside both.
    for (int i = 0; !differed && i < mine.size(); ++i) differed = mine[i].step_type != node_steps[i].step_type;
    update_steps(node_steps);
    return differed;
}

void WorksheetManager::log_node_failures(const QVector<OPResult>& issues) {
    const QVector<ActivityLog::Entry> entries = log_->entries();
    // The mark is where the previous call left the log. It is capped at the present length: a mark
    // of 12 in a log of 5 entries becomes 5, where begin() + 12 would lie past the end.
    const int since = qMin(node_log_mark_.load(), int(entries.size()));
    for (const OPResult& issue : issues) {
        if (issue.success) continue;
        // A failure the studio's own run met too has its line already.
        const bool told = std::any_of(entries.begin() + since, entries.end(), [&](const ActivityLog::Entry& e) {
            // An empty message is a prefix of every line and would count as told, so it is
            // excluded.
            return e.is_error && !issue.msg.isEmpty() && e.text.startsWith(issue.msg);
        });
        if (!told) log_failure_(issue);
    }
    // Counted afresh rather than from the copy above, so the lines just written lie before the
    // mark and the next call doesn't compare with them.
    node_log_mark_ = int(log_->entries().size());
}

OPResult WorksheetManager::create_profile(const WebSocketClientPtr& client, const QString& profile_uuid,
                                          const QString& profile_title, bool compare_to_original) {
    CreateProfileRequest req;
    req.profile_uuid = profile_uuid;
    req.profile_title = profile_title;
    req.compare_to_original = compare_to_original;
    // A null client stands for the worksheet's own worker.
    return api_manager->get_op_result(client ? client : WebSocketClientPtr(webs_client), req);
}

std::tuple<QString, QString, OPResult> WorksheetManager::import_from_xl(const QString& import_file_path) {
    WebSocketClientPtr client = webs_client;
    if (!client) return {QString(), QString(), no_worker()};
    QFile f(import_file_path);
    if (!f.open(QIODevice::ReadOnly))
        return {QString(), QString(), OPResult::make_error(QStringLiteral("Could not read %1: %2").arg(import_file_path, f.errorString()))};
    ImportFromXLRequest req;
    // The node gets the bare name and the bytes, not this machine's path: "/data/plan.xlsx"
    // travels as "plan.xlsx".
    req.import_file_name = QFileInfo(import_file_path).fileName();
    req.attachments << f.readAll();
    auto r = std::dynamic_pointer_cast<ImportFromXLResponse>(api_manager->get_response(client, req));
    if (!r) return {QString(), QString(), OPResult::make_error(QStringLiteral("The node answered no import"))};
    return {r->dp_content, r->dp_err_warning, r->op_result};
}

std::pair<QString, OPResult> WorksheetManager::export_to_xl_model(const QString& model_conf_path, const QString& xl_path,
                                                                 qint64 num_rows) {
    WebSocketClientPtr client = webs_client;
    if (!client) return {QString(), no_worker()};
    ExportXLModelRequest req;
    req.model_conf_path = model_conf_path;
    QString error;
    // For a path not found here the text stays null and the path alone goes with the request; a
    // local file that is unreadable or unsound ends the export before anything is sent.
    req.model_conf_text = local_conf_text(model_conf_path, &error);
    if (!error.isEmpty()) return {QString(), OPResult::make_error(error)};
    req.xl_path = xl_path;
    req.num_rows = num_rows;
    auto r = std::dynamic_pointer_cast<ExportXLModelResponse>(api_manager->get_response(client, req));
    if (!r) return {QString(), OPResult::make_error(QStringLiteral("The node answered no export"))};
    // The path returned is the one the node reports, which the caller should use rather than the
    // xl_path it passed in.
    return {r->node_xl_path, r->op_result};
}

}  // namespace halvoracore
