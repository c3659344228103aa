/*
 * Draws the histogram bars and turns mouse positions into bar indexes. update_chart keeps a copy
 * of the data and replaces the series; the mouse handlers then map a position to an index through
 * bar_under_, and bar_tooltip describes that index from the stored counts and edges. Three or more
 * bars stand upright, fewer lie on their side, and both the index and the tooltip text follow that
 * split.
 */
#include "common_widgets/mini_hist_chart_view.h"

#include <QGraphicsLayout>
#include <QMouseEvent>
#include <QToolTip>
#include <QtCharts/QBarSeries>
#include <QtCharts/QHorizontalBarSeries>
#include <charconv>
#include <cmath>

#include "halvoracore/base/err.h"
#include "runtime_context/runtime_context.h"
#include "shared/app_def.h"

using namespace QtCharts;

MiniHistChartView::MiniHistChartView(QChart* chart, QWidget* parent, std::function<void()> on_hlv_click_handler_,
                                     RuntimeContext* runtime_context_)
    : QChartView(chart, parent),
      on_hlv_click_handler(std::move(on_hlv_click_handler_)),
      runtime_context(runtime_context_) {
    setToolTipDuration(AppDef::M_HIST_TOOL_TIP_DURATION);
    QSizePolicy policy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    policy.setHorizontalStretch(0);
    policy.setVerticalStretch(0);
    chart->setSizePolicy(policy);
    chart->setMaximumSize(AppDef::M_HIST_MAX_WIDTH, AppDef::M_HIST_MIN_MAX_HEIGHT);
    chart->setMinimumSize(AppDef::M_HIST_MIN_WIDTH, AppDef::M_HIST_MIN_MAX_HEIGHT);
    chart->setAnimationOptions(QChart::AllAnimations);
    chart->legend()->hide();
    if (runtime_context && runtime_context->is_dark_mode) {
        chart->setBackgroundVisible(false);
        chart->setBackgroundBrush(QColor("transparent"));
    } else {
        chart->setBackgroundVisible(true);
        chart->setBackgroundBrush(QColor("White"));
    }
    chart->setMargins(QMargins(0, 0, 0, 0));
    chart->setContentsMargins(0, 0, 0, 0);
    chart->setWindowFrameMargins(0, 0, 0, 0);
    chart->layout()->setContentsMargins(0, 0, 0, 0);
    bar_set = new QBarSet("HLVBarSet");
    series = new QBarSeries();
    series->append(bar_set);
    chart->addSeries(series);
}

void MiniHistChartView::update_chart(const QVector<qint64>& hist_values_, const QVector<double>& bin_edges_,
                                     qint64 hist_val_total_count_, double avg_val_, double std_val_) {
    hist_values = hist_values_;
    bin_edges = bin_edges_;
    hist_val_total_count = hist_val_total_count_;
    avg_val = avg_val_;
    std_val = std_val_;
    // removeSeries gives ownership back to the caller, so the series must be deleted here, after
    // the chart has let go of it.
    chart()->removeSeries(series);
    delete series;  // its bar set with it
    bar_set = new QBarSet("HLVBarSet");
    for (qint64 v : hist_values) bar_set->append(qreal(v));
    // The series class fixes the orientation, so a change of direction needs a new object;
    // bar_under_ later reads the class to pick the axis.
    if (hist_values.size() >= 3)
        series = new QBarSeries();
    else
        series = new QHorizontalBarSeries();
    chart()->setMaximumSize(AppDef::M_HIST_MAX_WIDTH, AppDef::M_HIST_MIN_MAX_HEIGHT);
    series->append(bar_set);
    chart()->addSeries(series);
}

// Bar p is centred on p and reaches half a unit to each side: 1.4 gives 1, both 1.5 and 2.5 give
// 2, and -0.7 gives -1, which bar_tooltip answers with an empty text.
int MiniHistChartView::bar_at(double value) { return int(std::nearbyint(value)); }

int MiniHistChartView::bar_under_(const QPoint& pos) const {
    const QPointF v = chart()->mapToValue(QPointF(pos));
    // QHorizontalBarSeries does not derive from QBarSeries, so the cast yields null for lying bars
    // and their index is read along y.
    return bar_at(qobject_cast<QBarSeries*>(series) ? v.x() : v.y());
}

namespace {

// round(x, 1) then general format, six significant digits: 12.0 -> "12".
QString percent_text(double x) {
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed, 1);
    const double rounded = QByteArray(buf, int(r.ptr - buf)).toDouble();
    return QString::number(rounded, 'g', 6);
}

}  // namespace

QString MiniHistChartView::bar_tooltip(int p) const {
    if (p < 0 || p + 1 > hist_values.size()) return QString();
    auto edge = [&](int i) {
        return i >= 0 && i < bin_edges.size() ? hlv_number_format_util.format_number(bin_edges[i]) : QString();
    };
    // Only the last bin includes its upper edge. With 10 bins and 11 edges that is p = 9, since 9
    // + 2 = 11.
    const QString le = p + 2 == bin_edges.size() ? "&le;" : "&lt;";
    // An empty histogram has no share to give.
    const double pct = hist_val_total_count ? 100.0 * double(hist_values[p]) / double(hist_val_total_count) : 0.0;
    const QString count = hlv_number_format_util.format_number(hist_values[p]);
    if (hist_values.size() > 2)
        return "<b>&ge;" + edge(p) + "</b> to <b>" + le + edge(p + 1) + "</b> <br><b>" + count + "</b> samples, <b>" +
               percent_text(pct) + "%</b> ";
    // One or two bars are named by a single edge each. With the folded edges 0, 1, 4, bar 0 shows
    // edge 0 and bar 1 shows edge 2, thus 0 and 4.
    return "<b>" + edge(p == 0 ? 0 : p + 1) + "</b> has <b>" + count + "</b> samples <b>" + percent_text(pct) + "%</b>";
}

void MiniHistChartView::mousePressEvent(QMouseEvent* event) {
    if (!on_hlv_click_handler) return;
    // Stored before the call so that the handler can read it. The index is not limited to the
    // bars: a press beside them can leave -1 or a number past the last bar.
    current_series_pos = bar_under_(event->pos());
    halvoracore::run_guarded([this] { on_hlv_click_handler(); });
}

void MiniHistChartView::mouseMoveEvent(QMouseEvent* event) {
    const int p = bar_under_(event->pos());
    current_series_pos = p;
    const QString text = bar_tooltip(p);
    if (text.isEmpty()) {
        setToolTip(QString());
        QToolTip::hideText();
        return;
    }
    // QToolTip expects a global position, while the event gives one relative to the view.
    QToolTip::showText(mapToGlobal(event->pos()), text);
    setToolTip(text);
    chart()->setToolTip(text);
}
