#pragma once
// A worksheet's data and its per-column view state. A step job may replace
// the frame, the step list or the view state on its own thread while the GUI
// reads them, so every read hands out a snapshot (implicitly shared, O(1)) and
// every write swaps under the worksheet's lock. What the GUI asks without
// data work (row count, column names) is kept beside the frame, so it is
// answered without the interpreter.
#include <QDateTime>
#include <QHash>
#include <QMutex>
#include <QString>
#include <QStringList>
#include <QVariantMap>
#include <QVector>
#include <functional>
#include <memory>
#include <optional>

#include "halvoracore/pybridge/df_handle.h"
#include "halvoracore/worksheet/steps.h"

namespace halvoracore {

// View state of one data-frame column.
struct ColViewStat {
    QString col_name;
    int view_index = 0;     // grid column at which it is shown
    bool is_hidden = false;
    bool is_selected = false;
    int select_order = -1;  // rank in the current selection, -1 when not selected
    int width = -1;         // stored display width in pixels, -1 when never stored

    bool operator==(const ColViewStat& o) const {
        return col_name == o.col_name && view_index == o.view_index && is_hidden == o.is_hidden &&
               is_selected == o.is_selected && select_order == o.select_order && width == o.width;
    }
    QVariantMap to_map() const;
    static ColViewStat from_map(const QVariantMap& m);
};

// Entry i describes data-frame column i.
using ColViewStatList = QVector<ColViewStat>;

// Statistics of one column as the mini histogram shows them.
struct ColStats {
    QString col_name;
    QVector<qint64> hist_values;  // sample count per bin
    QVector<double> bin_edges;    // one more than hist_values, ascending
    // "count", "min", "25%", "50%", "75%", "max", "mean", "std"
    QVariantMap stats;
};

// What is known of a frame without asking Python.
struct FrameMeta {
    qint64 row_count = 0;
    QStringList columns;  // text form of the labels
    QStringList dtypes;   // str(dtype)
};

// The activity log of a worksheet tab. Shared by the manager and each
// worksheet it builds, so an entry made during a load is kept.
class ActivityLog {
public:
    struct Entry {
        QDateTime time;
        QString text;
        bool is_error = false;
    };
    void add(const QString& text, bool is_error = false);
    QVector<Entry> entries() const;
    void set_entries(QVector<Entry> entries);
    // Lines "yyyy-MM-dd HH:mm:ss text" as stored in files.
    QStringList lines() const;

private:
    mutable QMutex mutex_;
    QVector<Entry> entries_;
};
using ActivityLogPtr = std::shared_ptr<ActivityLog>;

class Worksheet;
using WorksheetPtr = std::shared_ptr<Worksheet>;

class Worksheet : public std::enable_shared_from_this<Worksheet> {
public:
    Worksheet();
    // Takes the interpreter briefly to read the frame's shape.
    explicit Worksheet(DataFrameHandle df);
    ~Worksheet();
    Worksheet(const Worksheet&) = delete;
    Worksheet& operator=(const Worksheet&) = delete;

    DataFrameHandle df() const;
    // Takes the interpreter briefly to read the frame's shape.
    void set_df(DataFrameHandle df);
    // With the shape already read (under the same interpreter lock as the step).
    void set_df(DataFrameHandle df, FrameMeta meta);
    // The frame as loaded; undo replays from it. Null when unknown.
    DataFrameHandle original_df() const;
    void set_original_df(DataFrameHandle df);
    // Right-hand frames of in-memory joins that came with a worksheet file, by worksheet id.
    QHash<QString, DataFrameHandle> stored_frames() const;
    void set_stored_frames(QHash<QString, DataFrameHandle> frames);

    // No interpreter needed.
    FrameMeta meta() const;
    qint64 row_count() const;

    QString ws_uuid() const;
    // A worksheet file brings its own id.
    void set_ws_uuid(const QString& uuid);

    ColViewStatList col_view_stat_list() const;
    void set_col_view_stat_list(ColViewStatList list);
    // Edits the live list under the lock; fn must not call back into this worksheet.
    void update_col_view_stat_list(const std::function<void(ColViewStatList&)>& fn);

    StepList step_list() const;
    void set_step_list(StepList steps);
    void update_step_list(const std::function<void(StepList&)>& fn);

    // The frame the last recorded step ran on: a replay of every step but
    // the last (undo) starts from it. A reference, not a copy (steps never
    // change the frame they are given); kept only while the frame and the
    // steps stay as that step left them: any other change drops it.
    DataFrameHandle before_last() const;
    void keep_before_last(DataFrameHandle df);

    ActivityLogPtr activity_log() const;
    void set_activity_log(ActivityLogPtr log);
    // The log as plain lines, or as a Markdown list.
    QString get_activity_text(bool use_markdown = false) const;

    // Distinct-value counts already computed for the current frame.
    std::optional<qint64> known_unique_count(const QString& col_name) const;
    void remember_unique_count(const DataFrameHandle& df, const QString& col_name, qint64 count);

    // Frees the frames; later reads see no data. Safe to call more than once
    // and while jobs still hold the worksheet.
    void delete_ws();
    bool is_deleted() const;

    // An open (not deleted) worksheet by id, or null.
    static WorksheetPtr find_open(const QString& uuid);
    static QVector<WorksheetPtr> open_worksheets();

private:
    void set_df_locked_(DataFrameHandle& df, FrameMeta meta, DataFrameHandle& old);
    mutable QMutex mutex_;
    DataFrameHandle df_;
    DataFrameHandle original_df_;
    QHash<QString, DataFrameHandle> stored_frames_;
    FrameMeta meta_;
    QString ws_uuid_;
    ColViewStatList col_view_stat_list_;
    StepList step_list_;
    DataFrameHandle before_last_;
    ActivityLogPtr log_;
    QHash<QString, qint64> unique_counts_;
    bool deleted_ = false;
};

// The frame's shape. Caller holds the GIL.
FrameMeta read_frame_meta(_object* df);

}  // namespace halvoracore
