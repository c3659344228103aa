#pragma once
// A worksheet's data and its per-column view state. A step job may replace
// the frame, the step list or the view state on its own thread while the GUI
// reads them, so every read hands out a snapshot (implicitly shared, O(1)) and
// every write swaps under the worksheet's lock.
#include <QMutex>
#include <QString>
#include <QVariantMap>
#include <QVector>
#include <functional>
#include <memory>

#include "halvoracore/df_handle.h"
#include "halvoracore/steps.h"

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

class Worksheet {
public:
    Worksheet() = default;
    explicit Worksheet(DataFrameHandle df);
    Worksheet(const Worksheet&) = delete;
    Worksheet& operator=(const Worksheet&) = delete;

    DataFrameHandle df() const;
    void set_df(DataFrameHandle df);

    ColViewStatList col_view_stat_list() const;
    void set_col_view_stat_list(ColViewStatList list);
    // Edits the live list under the lock; fn must not call back into this worksheet.
    void update_col_view_stat_list(const std::function<void(ColViewStatList&)>& fn);

    StepList step_list() const;
    void set_step_list(StepList steps);
    void update_step_list(const std::function<void(StepList&)>& fn);

private:
    mutable QMutex mutex_;
    DataFrameHandle df_;
    ColViewStatList col_view_stat_list_;
    StepList step_list_;
};

using WorksheetPtr = std::shared_ptr<Worksheet>;

}  // namespace halvoracore
