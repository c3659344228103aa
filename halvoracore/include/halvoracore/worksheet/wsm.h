#pragma once
// The manager of one worksheet tab: its worksheet, its activity log and the
// calls that load data, run steps, compute statistics, save and export. The
// data work is done by the Python package hlv_engine (hlv_engine.api), one
// interpreter lock per step. Calls may come from several threads at once;
// each works on a snapshot of the worksheet and never crashes on one that
// was freed meanwhile.
#include <QMutex>
#include <QPair>
#include <QString>
#include <QStringList>
#include <QVariantList>
#include <QVector>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <tuple>

#include "halvoracore/sources/api_base.h"
#include "halvoracore/cloud/api_manager.h"
#include "halvoracore/base/cloud_def.h"
#include "halvoracore/base/core_def.h"
#include "halvoracore/worksheet/ws.h"

namespace halvoracore {

class CloudManager;

// The manager's current worksheet. Assigned by the tab on the GUI thread and
// read by jobs: each read takes its own reference under a lock.
class WorksheetSlot {
public:
    WorksheetSlot& operator=(WorksheetPtr ws);
    WorksheetPtr get() const;
    operator WorksheetPtr() const { return get(); }
    WorksheetPtr operator->() const { return get(); }
    explicit operator bool() const { return bool(get()); }
    void reset() { *this = nullptr; }

private:
    mutable QMutex mutex_;
    WorksheetPtr ws_;
};

class WorksheetManager {
public:
    explicit WorksheetManager(CloudNodePtr node = nullptr, CloudManager* cloud_manager = nullptr);
    WorksheetManager(const WorksheetManager&) = delete;
    WorksheetManager& operator=(const WorksheetManager&) = delete;

    QString tab_name;
    // Starts as an empty worksheet, so freeing it before the first load works.
    WorksheetSlot ws;
    CloudNodePtr node;
    CloudManager* cloud_manager;
    // The worksheet's worker on the node: none until a load on a node made it.
    WebsClientSlot webs_client;
    std::shared_ptr<APIManager> api_manager = std::make_shared<APIManager>(cloud_manager);

    // Sends one batch to the worker; answered once accepted, the worksheet on
    // the node is busy until it has run. reset_steps: the batch replaces the
    // steps after the load.
    OPResult run_step_list_on_node(const StepList& step_list, bool reset_steps = false);
    // A batch as the node runs it: sent as above and, with wait_for_run,
    // waited for until the node has run it (or stopped() says to give up);
    // its outcome is then the node's, the first failed step's message in
    // front and the others with the details below. Every failure leaves one
    // ERROR line in the activity log, as a step that fails here does.
    OPResult run_node_batch(const StepList& step_list, bool reset_steps, bool wait_for_run, int recheck_ms,
                            const std::function<bool()>& stopped = {});
    // Asks for the node worksheet's state and, while wait_until_free and the
    // node is busy, again: each question is held a moment by the node, or
    // repeated recheck_ms later when it was answered at once. on_answer takes
    // every successful answer. Ends at the first failure, when stopped() says
    // so, or when the node is no longer ready.
    OPResult poll_node_ws_state(bool wait_until_free, int recheck_ms, const std::function<bool()>& stopped,
                                const std::function<void(const GetWSStateResponse&)>& on_answer);
    // The node's steps become the worksheet's; true when they differ from
    // the studio's (kinds in order).
    bool take_node_steps(const StepList& node_steps);
    // The failures among the issues a poll of the node brought, once it has
    // ended on steps that differ from the studio's: they are the node's own,
    // and each leaves its ERROR line, unless a step run here wrote it since
    // the last call.
    void log_node_failures(const QVector<OPResult>& issues);
    // Starts the profile report "<profile_uuid>.html" on the node.
    OPResult create_profile(const WebSocketClientPtr& webs_client, const QString& profile_uuid,
                            const QString& profile_title, bool compare_to_original = false);
    // (step-command text, errors and warnings, outcome), read on the node.
    std::tuple<QString, QString, OPResult> import_from_xl(const QString& import_file_path);
    // (the workbook's node path, outcome).
    std::pair<QString, OPResult> export_to_xl_model(const QString& model_conf_path, const QString& xl_path,
                                                    qint64 num_rows);

    // Loads the source into a new worksheet and records the LOAD step. Local
    // files and in-memory frames load here; a source that needs a cloud node
    // fails clearly without one. A pickle is read only once the user agreed
    // to that very file (agree_to_pickle); otherwise the load fails and
    // pickle_question() says which file it needs a yes for.
    OPResult load(ConnConfPtr conn_conf, EngConfPtr node_eng_conf = nullptr);

    // Reading a pickle runs any code it holds. The paths agreed to hold for
    // this worksheet's later loads.
    void agree_to_pickle(const QString& path);
    struct PickleQuestion {
        QString pickle_path;
        QString ws_path;  // the worksheet file whose LOAD names it; empty when named directly
    };
    // What the last load stopped at for want of a yes; none when it did not.
    std::optional<PickleQuestion> pickle_question() const;

    // One result per step. reset_steps: replay from the loaded data, keep the
    // load steps and record exactly these after them; else apply to the
    // current frame and append. Appending, a failed step is reported and not
    // recorded; the next runs on the frame before it. Replaying, the first
    // failed step ends the run and the frame and steps stay as they were;
    // the steps after it are reported as not run. The frame and step list
    // change once, at the end.
    QVector<OPResult> run_step_list(const StepList& step_list, bool reset_steps = false);
    static bool has_node_only_step(const StepList& step_list) { return halvoracore::has_node_only_step(step_list); }

    // Brings the view state in line with the current frame's columns, keeping
    // width, hidden flag, view order and selection of the columns that stay.
    // Needs no interpreter.
    void refresh_col_view_stat();
    // Views positions in frame order, nothing hidden or selected; widths stay.
    void reset_col_view_stat_list();

    // At most rows_to_return of the most frequent distinct values, each in its
    // type, in unique_value_less order; an invalid QVariant last when the
    // column has missing values. Raises when the column is unknown.
    QVariantList get_unique_values(const QString& col_name, int rows_to_return = 50000);
    // Answered from what is known of the current frame when it can be.
    qint64 get_unique_values_count(const QString& col_name);
    // None when there is nothing to show (no numeric values, no worksheet, any failure).
    std::optional<ColStats> get_col_stats(const QString& col_name);

    // Steps from their dict form (the node's); ValueError naming a bad entry.
    static StepList get_steps_from_dict(const QVariantList& step_dict_list) {
        return steps_from_dict_list(step_dict_list);
    }
    // The recorded step list becomes this one; nothing is run.
    void update_steps(const StepList& new_step_list);
    // The frame becomes df; a null frame (a failed fetch) changes nothing.
    void update_df(DataFrameHandle df);

    // Steps of an opened worksheet file that were not replayed because they
    // run code, for the studio to show for review. Cleared by reading.
    StepList take_steps_for_review();

    void add_log(const QString& msg);
    void add_log_err(const QString& msg);
    QStringList get_log_list() const;

    // Writes the worksheet file named by a LocalFileConnConf, with the rows its
    // sampling asks for (sample_size 0: no data). Atomic: an earlier file stays
    // intact when writing fails.
    OPResult save_ws(ConnConfPtr conn_conf);
    // Raise RuntimeError on failure.
    void export_to_csv(const QString& file_path);
    OPResult export_to_xl(const QString& export_file_path, const QString& sampling_method = QStringLiteral("all"),
                          std::optional<qint64> sample_size = std::nullopt);

    // Parses step-command text into steps (appended to a worksheet's). Problems
    // go to the error text; nothing is raised for bad text.
    static QPair<StepList, QString> process_dp_commands(const QString& text);
    // Set by the step-command parser when it is linked in.
    using DpParser = QPair<StepList, QString> (*)(const QString& text);
    static void set_dp_parser(DpParser parser);

private:
    OPResult load_on_node_(ConnConfPtr conn_conf, EngConfPtr node_eng_conf);
    // A failed result's ERROR line in the activity log.
    void log_failure_(const OPResult& result);
    // How many of a replay's first steps the worksheet's kept frame stands
    // for (current set to it), else 0.
    static int replay_start_(const WorksheetPtr& w, const StepList& step_list, DataFrameHandle& current);

    ActivityLogPtr log_;
    // Log entries before this one were looked at by log_node_failures already.
    std::atomic<int> node_log_mark_{0};
    // Two step runs never work on one worksheet at the same time.
    QMutex run_mutex_;
    mutable QMutex review_mutex_;
    StepList review_steps_;
    QStringList pickle_consent_;
    std::optional<PickleQuestion> pickle_question_;
};

}  // namespace halvoracore
