#pragma once
// The views a chart has shown, walked by Back and Forward as matplotlib's
// navigation toolbar does: the first entry is the view as drawn, each pan or
// zoom adds the view it ended on and drops the views ahead of the current
// one, Home goes back to the first entry and keeps the rest.
#include <QList>
#include <optional>

#include "chart_page/chart_figure.h"

class ChartViewHistory {
public:
    // The view a pan or zoom ended on; `home` starts the history when empty.
    void push(const ChartView& home, const ChartView& view);
    std::optional<ChartView> home();
    std::optional<ChartView> back();
    std::optional<ChartView> forward();
    bool can_back() const { return pos_ > 0; }
    bool can_forward() const { return pos_ + 1 < views_.size(); }
    int size() const { return views_.size(); }

private:
    QList<ChartView> views_;
    int pos_ = -1;
};
