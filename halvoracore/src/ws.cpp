/*
 * Holds a worksheet's frame, column statistics and steps behind one mutex, so threads can share
 * them. Getters return copies and setters replace whole values.
 */
#include "halvoracore/ws.h"

#include <QMutexLocker>

namespace halvoracore {

Worksheet::Worksheet(DataFrameHandle df) : df_(std::move(df)) {}

DataFrameHandle Worksheet::df() const {
    QMutexLocker lock(&mutex_);
    return df_;
}

void Worksheet::set_df(DataFrameHandle df) {
    DataFrameHandle old;
    {
        QMutexLocker lock(&mutex_);
        old = std::move(df_);
        df_ = std::move(df);
    }
    // old frame released here, outside the lock (it may take the GIL)
}

ColViewStatList Worksheet::col_view_stat_list() const {
    QMutexLocker lock(&mutex_);
    return col_view_stat_list_;
}

void Worksheet::set_col_view_stat_list(ColViewStatList list) {
    QMutexLocker lock(&mutex_);
    col_view_stat_list_ = std::move(list);
}

void Worksheet::update_col_view_stat_list(const std::function<void(ColViewStatList&)>& fn) {
    QMutexLocker lock(&mutex_);
    fn(col_view_stat_list_);
}

StepList Worksheet::step_list() const {
    QMutexLocker lock(&mutex_);
    return step_list_;
}

void Worksheet::set_step_list(StepList steps) {
    QMutexLocker lock(&mutex_);
    step_list_ = std::move(steps);
}

// fn works on the list itself under the lock, so no other thread's change can fall between reading
// and writing, as it could with step_list() followed by set_step_list().
void Worksheet::update_step_list(const std::function<void(StepList&)>& fn) {
    QMutexLocker lock(&mutex_);
    fn(step_list_);
}

}  // namespace halvoracore
