#pragma once
// The mini histogram's bar chart: one bar set in one series, rebuilt for each
// histogram; hovering a bar describes it, pressing one reports its index.
#include <QVector>
#include <QtCharts/QAbstractBarSeries>
#include <QtCharts/QBarSet>
#include <QtCharts/QChart>
#include <QtCharts/QChartView>
#include <functional>

#include "shared/number_format_util.h"

class RuntimeContext;

class MiniHistChartView : public QtCharts::QChartView {
    Q_OBJECT
public:
    MiniHistChartView(QtCharts::QChart* chart, QWidget* parent, std::function<void()> on_hlv_click_handler,
                      RuntimeContext* runtime_context = nullptr);

    void update_chart(const QVector<qint64>& hist_values, const QVector<double>& bin_edges,
                      qint64 hist_val_total_count, double avg_val, double std_val);

    // Bar under a value-space coordinate: the nearest whole number, ties to even.
    static int bar_at(double value);
    // Rich text describing bar p, or "" when p is beside every bar.
    QString bar_tooltip(int p) const;
    // the holding widget sets these
    using QChartView::setViewportMargins;

    QVector<double> bin_edges{-1};
    QVector<qint64> hist_values{-1};
    qint64 hist_val_total_count = -1;
    double avg_val = -1.0;
    double std_val = -1.0;
    std::function<void()> on_hlv_click_handler;
    RuntimeContext* runtime_context = nullptr;
    int current_series_pos = 0;
    QtCharts::QBarSet* bar_set = nullptr;
    QtCharts::QAbstractBarSeries* series = nullptr;
    NumberFormatUtil hlv_number_format_util;

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;

private:
    int bar_under_(const QPoint& pos) const;
};
