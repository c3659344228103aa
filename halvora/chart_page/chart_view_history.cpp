/*
 * Keeps the visited views in a list with an index on the current one; moving only shifts the
 * index, and push() alone changes the list.
 */
#include "chart_page/chart_view_history.h"

namespace {
bool same(const ChartView& a, const ChartView& b) {
    return a.x0 == b.x0 && a.x1 == b.x1 && a.y0 == b.y0 && a.y1 == b.y1;
}
}  // namespace

// With A, B, C stored and B current, pushing D drops C and leaves A, B, D with D current.
void ChartViewHistory::push(const ChartView& home, const ChartView& view) {
    if (views_.isEmpty()) {
        views_ << home;
        pos_ = 0;
    }
    // A click that moved nothing is no new view.
    if (same(views_[pos_], view)) return;
    while (views_.size() > pos_ + 1) views_.removeLast();
    views_ << view;
    pos_ = views_.size() - 1;
}

std::optional<ChartView> ChartViewHistory::home() {
    if (views_.isEmpty()) return std::nullopt;
    pos_ = 0;
    return views_[pos_];
}

std::optional<ChartView> ChartViewHistory::back() {
    if (!can_back()) return std::nullopt;
    return views_[--pos_];
}

std::optional<ChartView> ChartViewHistory::forward() {
    if (!can_forward()) return std::nullopt;
    return views_[++pos_];
}
