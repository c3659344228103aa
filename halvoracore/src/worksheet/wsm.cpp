#include "halvoracore/worksheet/wsm.h"

#include "halvoracore/worksheet/dataprep.h"

#include <QFileInfo>
#include <QMutexLocker>
#include <algorithm>
#include <atomic>

#include "halvoracore/base/log_manager.h"
#include "halvoracore/pybridge/py.h"
#include "halvoracore/pybridge/pyconv.h"

namespace halvoracore {

// The pickle file a LOAD or JOIN step reads, else empty (steps.cpp).
QString step_pickle_source(const Step& step);

namespace {

std::atomic<WorksheetManager::DpParser> dp_parser{nullptr};

py::object engine_api() { return py::module_::import("hlv_engine.api"); }

bool is_cancel(const py::error_already_set& e) {
    py::object cls = py::module_::import("builtins").attr("__dict__").attr("get")("HalvoraJobCancelled");
    return !cls.is_none() && e.matches(cls);
}

// A failure of the engine as a result: its own text is written for users;
// anything else gets the caller's wording and the cause in the details.
OPResult failure(const QString& what) {
    const ErrInfo info = Err::describe_current();
    QString msg = info.text;
    if (info.type_name != QLatin1String("EngineError")) msg = what + ": " + info.text;
    return OPResult::make_error(msg, info.traceback);
}

// A failed step's entry in the activity log: its sentence, and below it what
// its details say went wrong. The frames of a traceback are for developers
// (the studio's own log has them), and a cause the sentence already tells is
// not written twice.
QString log_entry(const OPResult& r) {
    QStringList below;
    bool in_frames = false;
    for (const QString& line : r.details.split('\n')) {
        if (line.startsWith(QLatin1String("Traceback ("))) {
            in_frames = true;
            continue;
        }
        if (line.trimmed().isEmpty() || (in_frames && line.front().isSpace())) continue;
        in_frames = false;
        if (line.startsWith(QLatin1String("The above exception")) ||
            line.startsWith(QLatin1String("During handling of the above exception")))
            continue;
        const int colon = line.indexOf(QLatin1String(": "));
        const QString told = colon > 0 ? line.mid(colon + 2).trimmed() : line.trimmed();
        if (r.msg.contains(told) || below.contains(line)) continue;
        below << line;
    }
    return below.isEmpty() ? r.msg : r.msg + '\n' + below.join('\n');
}

// Python's step dict as a recorded Step; configurations stay in dict form.
Step step_from_py(py::handle d) {
    return Step::from_dict(py_to_variant(d, PyConvOptions{true, true}));
}

StepList steps_from_py(py::handle list) {
    StepList out;
    if (!list || list.is_none()) return out;
    for (py::handle d : list) out << step_from_py(d);
    return out;
}

py::object step_to_py(const Step& s) { return variant_to_py(QVariant::fromValue(s.to_dict(true))); }

// Loaded frames of every open worksheet, for joins with an in-memory right side.
py::dict context_for(const WorksheetPtr& ws, const DataFrameHandle& original) {
    py::dict ctx;
    ctx["original_df"] = original ? py::reinterpret_borrow<py::object>(py::handle(original.ptr())) : py::none();
    py::dict frames;
    for (const WorksheetPtr& other : Worksheet::open_worksheets()) {
        DataFrameHandle f = other->original_df();
        if (!f) f = other->df();
        if (f) frames[to_py(other->ws_uuid())] = py::reinterpret_borrow<py::object>(py::handle(f.ptr()));
    }
    if (ws) {
        const auto stored = ws->stored_frames();
        for (auto it = stored.begin(); it != stored.end(); ++it)
            if (it.value() && !frames.contains(to_py(it.key())))
                frames[to_py(it.key())] = py::reinterpret_borrow<py::object>(py::handle(it.value().ptr()));
    }
    ctx["frames"] = frames;
    ctx["on_node"] = false;
    return ctx;
}

FrameMeta meta_from_py(py::handle m) {
    FrameMeta meta;
    if (!m || m.is_none()) return meta;
    meta.row_count = m["row_count"].cast<qint64>();
    for (py::handle c : m["columns"]) meta.columns << to_qstring(c);
    for (py::handle d : m["dtypes"]) meta.dtypes << to_qstring(d);
    return meta;
}

DataFrameHandle frame_of(py::handle h) {
    if (!h || h.is_none()) return {};
    return DataFrameHandle::from_borrowed(h.ptr());
}

ColViewStatList fresh_view(const QStringList& columns) {
    ColViewStatList list;
    for (int i = 0; i < columns.size(); ++i) {
        ColViewStat s;
        s.col_name = columns[i];
        s.view_index = i;
        list << s;
    }
    return list;
}

// Keeps what the user set for columns that stay (matched by name, in order, so
// duplicate names pair up one to one); new columns go to the right, in frame order.
ColViewStatList refreshed_view(const ColViewStatList& old, const QStringList& columns) {
    QVector<bool> used(old.size(), false);
    ColViewStatList out;
    QVector<int> matched(columns.size(), -1);
    for (int i = 0; i < columns.size(); ++i) {
        for (int j = 0; j < old.size(); ++j)
            if (!used[j] && old[j].col_name == columns[i]) {
                used[j] = true;
                matched[i] = j;
                break;
            }
        ColViewStat s;
        if (matched[i] >= 0) s = old[matched[i]];
        s.col_name = columns[i];
        out << s;
    }
    // View positions: surviving columns keep their relative order, new ones follow.
    QVector<int> order(columns.size());
    for (int i = 0; i < columns.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](int a, int b) {
        const bool ka = matched[a] >= 0, kb = matched[b] >= 0;
        if (ka != kb) return ka;
        if (ka) return out[a].view_index < out[b].view_index;
        return a < b;
    });
    for (int pos = 0; pos < order.size(); ++pos) out[order[pos]].view_index = pos;
    // Selection ranks stay in their order, without gaps.
    QVector<int> sel;
    for (int i = 0; i < out.size(); ++i)
        if (out[i].is_selected) sel << i; else out[i].select_order = -1;
    std::stable_sort(sel.begin(), sel.end(), [&](int a, int b) { return out[a].select_order < out[b].select_order; });
    for (int r = 0; r < sel.size(); ++r) out[sel[r]].select_order = r;
    return out;
}

QString sampling_text(const ConnConfPtr& c) {
    return c && !c->sampling_method.isEmpty() ? c->sampling_method : QStringLiteral("ALL");
}

}  // namespace

// --- slot ------------------------------------------------------------------------------

WorksheetSlot& WorksheetSlot::operator=(WorksheetPtr ws) {
    WorksheetPtr old;
    {
        QMutexLocker lock(&mutex_);
        old = std::move(ws_);
        ws_ = std::move(ws);
    }
    return *this;
}

WorksheetPtr WorksheetSlot::get() const {
    QMutexLocker lock(&mutex_);
    return ws_;
}

// --- manager ------------------------------------------------------------------------------

WorksheetManager::WorksheetManager(CloudNodePtr node_, CloudManager* cm)
    : node(std::move(node_)), cloud_manager(cm), log_(std::make_shared<ActivityLog>()) {
    auto first = std::make_shared<Worksheet>();
    first->set_activity_log(log_);
    ws = first;
}

void WorksheetManager::add_log(const QString& msg) {
    log_->add(msg);
    // A worksheet the tab built itself shares the manager's log from now on.
    if (WorksheetPtr w = ws.get()) w->set_activity_log(log_);
}

void WorksheetManager::log_failure_(const OPResult& result) { add_log_err(log_entry(result)); }

void WorksheetManager::add_log_err(const QString& msg) {
    log_->add(msg, true);
    if (WorksheetPtr w = ws.get()) w->set_activity_log(log_);
}

QStringList WorksheetManager::get_log_list() const { return log_->lines(); }

void WorksheetManager::agree_to_pickle(const QString& path) {
    QMutexLocker lock(&review_mutex_);
    if (!path.isEmpty() && !pickle_consent_.contains(path)) pickle_consent_ << path;
}

std::optional<WorksheetManager::PickleQuestion> WorksheetManager::pickle_question() const {
    QMutexLocker lock(&review_mutex_);
    return pickle_question_;
}

StepList WorksheetManager::take_steps_for_review() {
    QMutexLocker lock(&review_mutex_);
    StepList out;
    out.swap(review_steps_);
    return out;
}

OPResult WorksheetManager::load(ConnConfPtr conn_conf, EngConfPtr node_eng_conf) {
    if (!conn_conf) return OPResult::make_error("Nothing to load: no data source was given");
    const bool local = conn_conf->conn_type == HLVConn::LOCAL_FILE || conn_conf->conn_type == HLVConn::IN_MEMORY;
    if (!local) {
        if (!node)
            return OPResult::make_error(conn_conf->friendly_desc() +
                                        " can only be loaded through a cloud node. Please select a cloud node first.");
        return load_on_node_(conn_conf, node_eng_conf);
    }
    auto fresh = std::make_shared<Worksheet>();
    fresh->set_activity_log(log_);
    StepList review;
    QString done_msg;
    QString reopen_note;
    {
        Gil gil;
        try {
            ConnConfPtr rec = conn_conf->clone();
            // An in-memory frame of no worksheet is recorded as this worksheet's own loaded data.
            if (rec->conn_type == HLVConn::IN_MEMORY && rec->ws_uuid.isEmpty()) rec->ws_uuid = fresh->ws_uuid();
            // Only pickles the user agreed to, each by its own path: whoever
            // asked (the Explore tab, the sheet view) passed the yes on.
            py::list consent;
            {
                QMutexLocker lock(&review_mutex_);
                pickle_question_.reset();
                for (const QString& path : pickle_consent_) consent.append(to_py(path));
            }
            py::dict r = engine_api().attr("load")(variant_to_py(QVariant::fromValue(rec->to_dict(true))),
                                                  py::arg("on_node") = false, py::arg("pickle_consent") = consent);
            DataFrameHandle df = frame_of(r["df"]);
            if (!df) throw ValueError("The source gave no data");
            DataFrameHandle original = r.contains("original_df") ? frame_of(r["original_df"]) : df;
            const FrameMeta meta = r.contains("meta") && !r["meta"].is_none() ? meta_from_py(r["meta"])
                                                                              : read_frame_meta(df.ptr());
            if (r.contains("ws_uuid") && !r["ws_uuid"].is_none()) fresh->set_ws_uuid(to_qstring(r["ws_uuid"]));
            StepList steps = steps_from_py(r.contains("steps") ? py::handle(r["steps"]) : py::handle());
            // The LOAD step keeps the configuration object as recorded (with its drawn seed).
            for (Step& s : steps)
                if (s.step_type == StepType::LOAD && s.step_params.contains(StepParam::CONN_CONF)) {
                    try {
                        ConnConfPtr c = ConnConfFactory::create_or_get(s.step_params.value(StepParam::CONN_CONF));
                        if (c->conn_type == HLVConn::IN_MEMORY) {
                            auto* mem = static_cast<InMemoryConnConf*>(c.get());
                            if (!mem->df) mem->df = original;
                        }
                        s.step_params.insert(StepParam::CONN_CONF, QVariant::fromValue(c));
                    } catch (const HLVException&) {
                        // Kept in its dict form: it is read again when needed.
                    }
                }
            if (r.contains("pending_steps")) review = steps_from_py(r["pending_steps"]);
            QHash<QString, DataFrameHandle> stored;
            if (r.contains("frames") && !r["frames"].is_none())
                for (auto it : py::reinterpret_borrow<py::dict>(r["frames"]))
                    stored.insert(to_qstring(it.first), frame_of(it.second));
            ColViewStatList view;
            if (r.contains("view_state") && !r["view_state"].is_none()) {
                for (py::handle v : r["view_state"]) view << ColViewStat::from_map(py_to_variant(v).toMap());
                view = refreshed_view(view, meta.columns);
            } else {
                view = fresh_view(meta.columns);
            }
            if (r.contains("activity_log") && !r["activity_log"].is_none()) {
                QVector<ActivityLog::Entry> entries;
                for (py::handle line : r["activity_log"]) entries.append({QDateTime(), to_qstring(line), false});
                // Entries of the file first, then what this session logged so far.
                auto current = log_->entries();
                entries += current;
                log_->set_entries(entries);
            }
            fresh->set_df(df, meta);
            fresh->set_original_df(original);
            fresh->set_stored_frames(stored);
            fresh->set_step_list(steps);
            fresh->set_col_view_stat_list(view);
            done_msg = QStringLiteral("Loaded %1 rows and %2 columns from %3")
                           .arg(meta.row_count)
                           .arg(meta.columns.size())
                           .arg(conn_conf->friendly_desc());
            // A worksheet file saved as a sample: undo and redo work on it alone.
            if (r.contains("reopen_note") && !r["reopen_note"].is_none()) reopen_note = to_qstring(r["reopen_note"]);
        } catch (py::error_already_set& e) {
            if (is_cancel(e)) throw;
            if (e.matches(engine_api().attr("PickleConsentNeeded"))) {
                PickleQuestion q;
                q.pickle_path = to_qstring(e.value().attr("pickle_path"));
                const py::object by = e.value().attr("ws_path");
                if (!by.is_none()) q.ws_path = to_qstring(by);
                QMutexLocker lock(&review_mutex_);
                pickle_question_ = q;
                return OPResult::make_error(to_qstring(py::str(e.value())));
            }
            return failure("Could not load " + conn_conf->friendly_desc());
        } catch (const std::exception&) {
            return failure("Could not load " + conn_conf->friendly_desc());
        }
    }
    WorksheetPtr old = ws.get();
    ws = fresh;
    if (old && old != fresh) old->delete_ws();
    {
        QMutexLocker lock(&review_mutex_);
        review_steps_ = review;
    }
    log_->add(done_msg);
    if (!reopen_note.isEmpty()) {
        log_->add(reopen_note);
        done_msg = reopen_note;
    }
    if (!review.isEmpty())
        log_->add(QStringLiteral("%1 step(s) that run code were not replayed on opening; review them before running them")
                      .arg(review.size()));
    return OPResult::make_success(done_msg);
}

namespace {

bool same_step(const Step& a, const Step& b) { return a.step_type == b.step_type && a.step_params == b.step_params; }

}  // namespace

int WorksheetManager::replay_start_(const WorksheetPtr& w, const StepList& step_list, DataFrameHandle& current) {
    const DataFrameHandle kept = w->before_last();
    if (!kept) return 0;
    StepList recorded;
    for (const Step& s : w->step_list())
        if (!is_load_step(s.step_type)) recorded << s;
    // the steps the kept frame stands for: all recorded but the last
    const int n = int(recorded.size()) - 1;
    if (n < 1 || step_list.size() < n) return 0;
    for (int i = 0; i < n; ++i)
        if (!same_step(step_list[i], recorded[i])) return 0;
    current = kept;
    return n;
}

QVector<OPResult> WorksheetManager::run_step_list(const StepList& step_list, bool reset_steps) {
    QMutexLocker run_lock(&run_mutex_);
    QVector<OPResult> results;
    const WorksheetPtr w = ws.get();
    if (!w || w->is_deleted()) {
        for (int i = 0; i < step_list.size(); ++i)
            results << OPResult::make_error("The worksheet was closed: the step was not run");
        return results;
    }
    const DataFrameHandle original = w->original_df();
    DataFrameHandle current = reset_steps ? original : w->df();
    if (!current) {
        const QString msg = reset_steps ? QStringLiteral("The loaded data is not available, so the steps cannot be replayed")
                                        : QStringLiteral("The worksheet holds no data yet");
        for (int i = 0; i < step_list.size(); ++i) results << OPResult::make_error(msg);
        if (!reset_steps || step_list.isEmpty()) return results;
        return results;
    }
    StepList applied;
    FrameMeta meta = w->meta();
    if (reset_steps) meta = FrameMeta();
    bool meta_known = !reset_steps;
    // A replay of the recorded steps but the last starts from the frame that
    // last step ran on, when the worksheet kept it: the same frame a replay
    // from the loaded data gives, without running those steps again.
    int first = 0;
    if (reset_steps) {
        first = replay_start_(w, step_list, current);
        for (int i = 0; i < first; ++i) {
            applied << DataPrepC::recorded_step(step_list[i]);
            results << OPResult::make_success(step_list[i].get_friendly_name() + " done");
        }
    }
    // The frame the last step that succeeded ran on, kept for the next undo;
    // appending steps that all fail leaves the one kept before.
    DataFrameHandle before_last = reset_steps ? DataFrameHandle() : w->before_last();
    // A replay is the user's whole step list: one step that fails leaves the
    // worksheet's steps and frame as they were, so no step is lost.
    bool replay_failed = false;
    for (int at = first; at < step_list.size(); ++at) {
        const Step& step = step_list[at];
        const QString name = step.get_friendly_name();
        if (replay_failed) {
            results << OPResult::make_error(name + QStringLiteral(" was not run: an earlier step of the replay failed"));
            continue;
        }
        // One interpreter lock per step: other threads get it between steps.
        Gil gil;
        try {
            py::dict ctx = context_for(w, original);
            // Steps run here were added or confirmed by the user: a pickle they read is agreed to.
            const QString pickle = step_pickle_source(step);
            if (!pickle.isEmpty()) ctx["pickle_consent"] = py::make_tuple(to_py(pickle));
            py::dict r = engine_api().attr("run_step")(py::handle(current.ptr()), step_to_py(step), ctx);
            DataFrameHandle next = frame_of(r["df"]);
            if (!next) throw ValueError("The step gave no data");
            meta = r.contains("meta") && !r["meta"].is_none() ? meta_from_py(r["meta"]) : read_frame_meta(next.ptr());
            meta_known = true;
            // user code may change what it is given: no frame is kept before it
            before_last = step.carries_code() ? DataFrameHandle() : current;
            current = next;
            // A code step given as plain text is recorded as its Base64 copy.
            applied << DataPrepC::recorded_step(step);
            QString msg = r.contains("msg") ? to_qstring(r["msg"]) : QString();
            if (msg.isEmpty()) msg = name + " done";
            results << OPResult::make_success(msg);
        } catch (py::error_already_set& e) {
            if (is_cancel(e)) throw;
            results << failure(name + " failed");
            replay_failed = reset_steps;
        } catch (const std::exception&) {
            results << failure(name + " failed");
            replay_failed = reset_steps;
        }
    }
    if (replay_failed) {
        for (const OPResult& r : results)
            if (r.error) log_->add(log_entry(r), true);
        return results;
    }
    if (!meta_known) {
        Gil gil;
        meta = read_frame_meta(current.ptr());
    }
    // Swap once: readers see the frame and its steps change together.
    w->set_df(current, meta);
    w->update_step_list([&](StepList& steps) {
        if (reset_steps) {
            StepList kept;
            for (const Step& s : steps)
                if (is_load_step(s.step_type)) kept << s;
            steps = kept;
        }
        steps += applied;
    });
    // None when no step ran here (an undo that took the kept frame): the
    // frame before the step now last is not known.
    w->keep_before_last(before_last);
    // Each step appended leaves its line, done or failed; a replay's own
    // line is its caller's (undo, the step review), which knows what it was.
    for (int i = 0; i < results.size(); ++i) {
        if (results[i].error)
            log_->add(log_entry(results[i]), true);
        else if (!reset_steps)
            log_->add(results[i].msg);
    }
    return results;
}

void WorksheetManager::refresh_col_view_stat() {
    const WorksheetPtr w = ws.get();
    if (!w) return;
    const QStringList columns = w->meta().columns;
    w->update_col_view_stat_list([&](ColViewStatList& list) { list = refreshed_view(list, columns); });
}

void WorksheetManager::reset_col_view_stat_list() {
    const WorksheetPtr w = ws.get();
    if (!w) return;
    const QStringList columns = w->meta().columns;
    w->update_col_view_stat_list([&](ColViewStatList& list) {
        ColViewStatList fresh = fresh_view(columns);
        for (int i = 0; i < fresh.size() && i < list.size(); ++i)
            if (list[i].col_name == fresh[i].col_name) fresh[i].width = list[i].width;
        list = fresh;
    });
}

QVariantList WorksheetManager::get_unique_values(const QString& col_name, int rows_to_return) {
    const WorksheetPtr w = ws.get();
    const DataFrameHandle df = w ? w->df() : DataFrameHandle();
    if (!df) throw ValueError("The worksheet holds no data");
    QVariantList out;
    {
        Gil gil;
        py::object vals = engine_api().attr("unique_values")(py::handle(df.ptr()), to_py(col_name), rows_to_return);
        out = py_to_variant_list(vals, PyConvOptions{false, true});
    }
    // The order is ours to promise, whatever the engine hands back; checking
    // is linear, sorting only when needed.
    if (!std::is_sorted(out.begin(), out.end(), unique_value_less))
        std::stable_sort(out.begin(), out.end(), unique_value_less);
    return out;
}

qint64 WorksheetManager::get_unique_values_count(const QString& col_name) {
    const WorksheetPtr w = ws.get();
    if (!w) throw ValueError("The worksheet holds no data");
    if (auto known = w->known_unique_count(col_name)) return *known;
    const DataFrameHandle df = w->df();
    if (!df) throw ValueError("The worksheet holds no data");
    qint64 n = 0;
    {
        Gil gil;
        n = engine_api().attr("unique_values_count")(py::handle(df.ptr()), to_py(col_name)).cast<qint64>();
    }
    w->remember_unique_count(df, col_name, n);
    return n;
}

std::optional<ColStats> WorksheetManager::get_col_stats(const QString& col_name) {
    const WorksheetPtr w = ws.get();
    const DataFrameHandle df = w ? w->df() : DataFrameHandle();
    if (!df) return std::nullopt;
    Gil gil;
    try {
        py::object r = engine_api().attr("column_stats")(py::handle(df.ptr()), to_py(col_name));
        if (r.is_none()) return std::nullopt;
        ColStats s;
        s.col_name = to_qstring(r["col_name"]);
        for (py::handle v : r["hist_values"]) s.hist_values << v.cast<qint64>();
        for (py::handle v : r["bin_edges"]) s.bin_edges << v.cast<double>();
        s.stats = py_to_variant(r["stats"]).toMap();
        if (s.hist_values.isEmpty()) return std::nullopt;
        return s;
    } catch (py::error_already_set& e) {
        if (is_cancel(e)) throw;
    } catch (const std::exception&) {
    }
    log_manager_glbl.get_logger()->debug("No statistics for column " + col_name, true);
    return std::nullopt;
}

void WorksheetManager::update_steps(const StepList& new_step_list) {
    if (const WorksheetPtr w = ws.get()) w->set_step_list(new_step_list);
}

void WorksheetManager::update_df(DataFrameHandle df) {
    if (!df) return;
    if (const WorksheetPtr w = ws.get()) w->set_df(std::move(df));
}

OPResult WorksheetManager::save_ws(ConnConfPtr conn_conf) {
    auto* local = dynamic_cast<LocalFileConnConf*>(conn_conf.get());
    if (!local || local->file_path.trimmed().isEmpty())
        return OPResult::make_error("Worksheets can only be saved to a local file");
    QString path = local->file_path;
    if (!path.endsWith(QLatin1String(".ws"), Qt::CaseInsensitive)) path += QStringLiteral(".ws");
    const WorksheetPtr w = ws.get();
    const DataFrameHandle df = w ? w->df() : DataFrameHandle();
    if (!df) return OPResult::make_error("The worksheet holds no data to save");
    const StepList steps = w->step_list();
    Gil gil;
    try {
        py::dict state;
        state["df"] = py::handle(df.ptr());
        const DataFrameHandle original = w->original_df();
        state["original_df"] = original ? py::reinterpret_borrow<py::object>(py::handle(original.ptr())) : py::none();
        // Stored form: secrets only by reference, in-memory sources by worksheet id.
        state["steps"] = variant_to_py(steps_to_dict_list(steps, false));
        py::list view;
        for (const ColViewStat& s : w->col_view_stat_list()) view.append(variant_map_to_py(s.to_map()));
        state["view_state"] = view;
        py::list log;
        for (const QString& line : log_->lines()) log.append(to_py(line));
        state["activity_log"] = log;
        state["ws_uuid"] = to_py(w->ws_uuid());
        state["tab_name"] = to_py(tab_name);
        // Right sides of in-memory joins travel inside the file.
        py::dict frames;
        const auto stored = w->stored_frames();
        for (const Step& s : steps) {
            if (s.step_type != StepType::JOIN) continue;
            const QString uuid = s.step_params.value(StepParam::RIGHT_WS_UUID).toString();
            DataFrameHandle right;
            try {
                ConnConfPtr c = ConnConfFactory::create_or_get(s.step_params.value(StepParam::CONN_CONF));
                if (c->conn_type != HLVConn::IN_MEMORY) continue;
                right = static_cast<InMemoryConnConf*>(c.get())->df;
            } catch (const HLVException&) {
                continue;
            }
            if (!right) right = stored.value(uuid);
            if (right && !uuid.isEmpty()) frames[to_py(uuid)] = py::handle(right.ptr());
        }
        state["frames"] = frames;
        py::object size = local->sample_size ? py::object(py::int_(*local->sample_size)) : py::object(py::none());
        engine_api().attr("save_ws")(to_py(path), state, py::arg("sampling_method") = to_py(sampling_text(conn_conf)),
                                     py::arg("sample_size") = size);
    } catch (py::error_already_set& e) {
        if (is_cancel(e)) throw;
        return failure("Could not save the worksheet to " + path);
    } catch (const std::exception&) {
        return failure("Could not save the worksheet to " + path);
    }
    return OPResult::make_success("Worksheet saved to " + path);
}

void WorksheetManager::export_to_csv(const QString& file_path) {
    const WorksheetPtr w = ws.get();
    const DataFrameHandle df = w ? w->df() : DataFrameHandle();
    if (!df) throw RuntimeError("The worksheet holds no data to export");
    Gil gil;
    try {
        engine_api().attr("export_to_csv")(py::handle(df.ptr()), to_py(file_path));
    } catch (py::error_already_set& e) {
        if (is_cancel(e)) throw;
        const ErrInfo info = Err::describe_current();
        throw RuntimeError(info.text);
    }
}

OPResult WorksheetManager::export_to_xl(const QString& path, const QString& sampling_method,
                                        std::optional<qint64> sample_size) {
    const WorksheetPtr w = ws.get();
    const DataFrameHandle df = w ? w->df() : DataFrameHandle();
    if (!df) throw RuntimeError("The worksheet holds no data to export");
    qint64 rows = 0;
    Gil gil;
    try {
        py::object size = sample_size ? py::object(py::int_(*sample_size)) : py::object(py::none());
        // The steps go along so the workbook can be imported back as steps;
        // the load is the worksheet's own and never a step command.
        StepList commands;
        for (const Step& s : w->step_list())
            if (s.step_type != StepType::LOAD && s.step_type != StepType::SAVE) commands.append(s);
        rows = engine_api()
                   .attr("export_to_xl")(py::handle(df.ptr()), to_py(path), py::arg("sampling_method") = to_py(sampling_method),
                                         py::arg("sample_size") = size,
                                         py::arg("step_dicts") = variant_list_to_py(steps_to_dict_list(commands)))
                   .cast<qint64>();
    } catch (py::error_already_set& e) {
        if (is_cancel(e)) throw;
        const ErrInfo info = Err::describe_current();
        throw RuntimeError(info.text);
    }
    return OPResult::make_success(QStringLiteral("Exported %1 rows to %2").arg(rows).arg(path));
}

void WorksheetManager::set_dp_parser(DpParser parser) { dp_parser = parser; }

QPair<StepList, QString> WorksheetManager::process_dp_commands(const QString& text) {
    if (DpParser p = dp_parser.load()) return p(text);
    return {StepList(), QStringLiteral("Data Prep (.dp) commands cannot be read in this build")};
}

}  // namespace halvoracore
