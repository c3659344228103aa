/*
 * Checks the small histogram widget in two layers. The chart view tests cover bar orientation,
 * theme, tooltips and mouse handling, feeding update_chart directly. The MiniHist tests cover the
 * label grid and update_stats, which may reduce the bins before they reach the chart and fills the
 * twelve labels to match. Expected label texts come from the widget's own number formatter where
 * formatting is not the point. The last test requires that rejected input leaves labels and chart
 * as they were.
 */
#include <gtest/gtest.h>

#include <QMainWindow>
#include <QMenuBar>
#include <QTabWidget>
#include <QTest>
#include <QToolBar>
#include <QtCharts/QBarSeries>
#include <QtCharts/QHorizontalBarSeries>
#include <cmath>
#include <limits>

#include "common_widgets/mini_hist.h"
#include "halvoracore/base/err.h"
#include "runtime_context/runtime_context.h"

using namespace QtCharts;

namespace {

// Smallest frame a RuntimeContext can be built over here, with the dark mode answer fixed by the
// constructor. It has neither a status bar nor a page deck and returns null for both.
class FakeFrame : public QMainWindow, public IMainFrame {
public:
    explicit FakeFrame(bool dark) : dark_(dark) {
        toolbar_ = addToolBar("main");
        tabs_ = new QTabWidget(this);
    }
    QToolBar* frame_toolbar() const override { return toolbar_; }
    QMenuBar* frame_menubar() const override { return const_cast<FakeFrame*>(this)->menuBar(); }
    IStatusBar* frame_statusbar() const override { return nullptr; }
    QTabWidget* frame_tab_holder() const override { return tabs_; }
    bool frame_is_dark_mode() const override { return dark_; }
    IPageDeck* frame_page_deck() const override { return nullptr; }

private:
    bool dark_;
    QToolBar* toolbar_;
    QTabWidget* tabs_;
};

// Returns n edges at 0, 10, 20 and so on. Since n bars have n + 1 edges, callers pass one more
// than the number of bars.
QVector<double> edges(int n) {
    QVector<double> e;
    for (int i = 0; i < n; ++i) e << 10.0 * i;
    return e;
}

// Lists the labels in reading order, each caption followed by its value: entries 0 to 5 are the
// left column from top to bottom, 6 to 11 the right. The expected rows in the update tests use
// this order.
QStringList texts(const MiniHist& h) {
    QStringList out;
    for (QLabel* l : {h.left1Label, h.left1ValueLabel, h.left2Label, h.left2ValueLabel, h.left3Label,
                      h.left3ValueLabel, h.right1Label, h.right1ValueLabel, h.right2Label, h.right2ValueLabel,
                      h.right3Label, h.right3ValueLabel})
        out << l->text();
    return out;
}

}  // namespace

TEST(MiniHistChartView, BarsStandOrLieByTheirNumber) {
    MiniHist h(nullptr);
    MiniHistChartView* v = h.hlv_stats_chart_view;
    EXPECT_EQ(v->bin_edges, QVector<double>{-1});
    EXPECT_EQ(v->hist_val_total_count, -1);
    EXPECT_EQ(v->bar_set->label(), "HLVBarSet");
    // An arbitrary position, set to show that redrawing does not reset it.
    v->current_series_pos = 4;
    // Goes downwards through one view, so the series has to change type between 3 bars (standing)
    // and 2 (lying), and an empty histogram follows a filled one.
    for (int n : {10, 3, 2, 1, 0}) {
        QVector<qint64> counts;
        for (int i = 0; i < n; ++i) counts << i + 1;
        v->update_chart(counts, edges(n + 1), 99, 1.5, 2.5);
        // A single series shows that each update removes the previous one instead of adding to it,
        // while the same bar set object is carried over.
        ASSERT_EQ(v->chart()->series().size(), 1);
        EXPECT_EQ(v->chart()->series()[0], v->series);
        EXPECT_EQ(v->series->barSets(), QList<QBarSet*>{v->bar_set});
        EXPECT_EQ(qobject_cast<QBarSeries*>(v->series) != nullptr, n >= 3) << n;
        EXPECT_EQ(qobject_cast<QHorizontalBarSeries*>(v->series) != nullptr, n < 3) << n;
        EXPECT_EQ(v->bar_set->count(), n);
        EXPECT_EQ(v->hist_values, counts);
        EXPECT_EQ(v->bin_edges, edges(n + 1));
        EXPECT_EQ(v->hist_val_total_count, 99);
        EXPECT_EQ(v->current_series_pos, 4);
        EXPECT_EQ(v->chart()->maximumSize(), QSizeF(200, 52));
        EXPECT_EQ(v->chart()->minimumSize(), QSizeF(50, 52));
    }
}

TEST(MiniHistChartView, BackgroundFollowsTheThemeAtConstruction) {
    // Without a context there is no theme to ask, and the chart falls back to the light look.
    MiniHist none(nullptr);
    EXPECT_TRUE(none.hlv_stats_chart_view->chart()->isBackgroundVisible());
    EXPECT_EQ(none.hlv_stats_chart_view->chart()->backgroundBrush().color(), QColor("White"));
    for (bool dark : {false, true}) {
        FakeFrame frame(dark);
        RuntimeContext ctx(&frame);
        MiniHist h(nullptr, nullptr, &ctx);
        QChart* c = h.hlv_stats_chart_view->chart();
        EXPECT_EQ(c->isBackgroundVisible(), !dark);
        EXPECT_EQ(c->backgroundBrush().color(), dark ? QColor("transparent") : QColor("White"));
        EXPECT_FALSE(c->legend()->isVisible());
    }
}

TEST(MiniHistChartView, TooltipDescribesTheBarUnderThePointer) {
    // Halves go to the even neighbour, so 3.5 gives 4 but 2.5 gives 2. For the same reason -0.5
    // still counts as bar 0, and -0.6 is the first of these values to fall left of it.
    EXPECT_EQ(MiniHistChartView::bar_at(3.5), 4);
    EXPECT_EQ(MiniHistChartView::bar_at(2.5), 2);
    EXPECT_EQ(MiniHistChartView::bar_at(-0.5), 0);
    EXPECT_EQ(MiniHistChartView::bar_at(-0.6), -1);

    MiniHist h(nullptr);
    MiniHistChartView* v = h.hlv_stats_chart_view;
    struct Case {
        QVector<qint64> counts;
        QVector<double> edges;
        qint64 total;
        int bar;
        QString want;
    };
    const QVector<qint64> ten = {5, 1, 1, 1, 1, 1, 1, 1, 1, 37};
    // With three or more bars the tooltip gives a range, and only the last bar includes its upper
    // edge. With one or two bars it names a single value: the first edge for bar 0 and the last
    // edge, here 9, for the second bar. Shares are taken from the total, as in 37 of 50 = 74%, and
    // a total of 0 yields 0%. A bar number outside the data gives an empty text.
    const std::vector<Case> cases = {
        {ten, edges(11), 50, 1, "<b>&ge;10</b> to <b>&lt;20</b> <br><b>1</b> samples, <b>2%</b> "},
        {ten, edges(11), 50, 0, "<b>&ge;0</b> to <b>&lt;10</b> <br><b>5</b> samples, <b>10%</b> "},
        {ten, edges(11), 50, 9, "<b>&ge;90</b> to <b>&le;100</b> <br><b>37</b> samples, <b>74%</b> "},
        {{1, 1, 1}, {0.5, 1.25, 2.0, 1234.5}, 3, 2, "<b>&ge;2</b> to <b>&le;1,234.5</b> <br><b>1</b> samples, <b>33.3%</b> "},
        {{2000, 1000}, {0, 5, 9}, 3000, 0, "<b>0</b> has <b>2,000</b> samples <b>66.7%</b>"},
        {{2000, 1000}, {0, 5, 9}, 3000, 1, "<b>9</b> has <b>1,000</b> samples <b>33.3%</b>"},
        {{7}, {4.5, 5.5}, 7, 0, "<b>4.5</b> has <b>7</b> samples <b>100%</b>"},
        {{0}, {4.5, 5.5}, 0, 0, "<b>4.5</b> has <b>0</b> samples <b>0%</b>"},
        {{7}, {4.5, 5.5}, 7, 1, ""},
        {ten, edges(11), 50, -1, ""},
    };
    for (const Case& c : cases) {
        v->update_chart(c.counts, c.edges, c.total, 0, 0);
        EXPECT_EQ(v->bar_tooltip(c.bar), c.want) << c.bar;
    }
}

TEST(MiniHistChartView, PressReportsTheBarAndMoveBesideHidesTheTooltip) {
    int calls = 0;
    MiniHist h(nullptr, [&] { ++calls; });
    MiniHistChartView* v = h.hlv_stats_chart_view;
    v->resize(200, 52);
    v->show();
    v->update_chart({1, 2, 3, 4}, edges(5), 10, 0, 0);
    // Lets the shown chart finish its layout, since the points below are computed from the plot
    // area.
    QTest::qWait(10);
    const QRectF plot = v->chart()->plotArea();
    // the third of four bars, and a point left of every bar
    const QPoint third(int(plot.left() + plot.width() * 5 / 8), int(plot.center().y()));
    QTest::mousePress(v->viewport(), Qt::RightButton, {}, third);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(v->current_series_pos, 2);

    // A leftover text, so that the empty tooltip below can only come from the move.
    v->setToolTip("old");
    // 0.3 of the width is more than one bar (0.25), which puts the point clearly to the left of
    // bar 0.
    const QPoint left(int(plot.left() - plot.width() * 0.3), int(plot.center().y()));
    // Sent to the viewport, because that is the widget on which a QGraphicsView receives its mouse
    // events.
    QMouseEvent move(QEvent::MouseMove, left, Qt::NoButton, Qt::NoButton, Qt::NoModifier);
    QCoreApplication::sendEvent(v->viewport(), &move);
    EXPECT_LT(v->current_series_pos, 0);
    EXPECT_EQ(v->toolTip(), "");

    // Without a callback a press is ignored altogether: even the stored position keeps its 7.
    MiniHist quiet(nullptr);
    quiet.hlv_stats_chart_view->current_series_pos = 7;
    QTest::mousePress(quiet.hlv_stats_chart_view->viewport(), Qt::LeftButton, {}, QPoint(5, 5));
    EXPECT_EQ(quiet.hlv_stats_chart_view->current_series_pos, 7);
}

TEST(MiniHist, ConstructionLaysOutTwelveLabelsAroundTheChart) {
    MiniHist h(nullptr);
    QFont small;
    // One point below the application's default font, whatever that is on the platform.
    small.setPointSize(small.pointSize() - 1);
    const QStringList names = {"left1Label", "left1ValueLabel", "left2Label", "left2ValueLabel",
                               "left3Label", "left3ValueLabel", "right1Label", "right1ValueLabel",
                               "right2Label", "right2ValueLabel", "right3Label", "right3ValueLabel"};
    for (int i = 0; i < names.size(); ++i) {
        auto* l = h.findChild<QLabel*>(names[i]);
        ASSERT_NE(l, nullptr) << names[i].toStdString();
        EXPECT_EQ(l->text(), "");
        EXPECT_EQ(l->font().pointSize(), small.pointSize());
        EXPECT_EQ(l->sizePolicy().horizontalPolicy(), QSizePolicy::Fixed);
        EXPECT_EQ(l->sizePolicy().verticalPolicy(), QSizePolicy::Fixed);
        // The first six names belong to the left grid and the rest to the right, in pairs of
        // caption and value. For i = 9, right2ValueLabel, this gives row (9 % 6) / 2 = 1 and
        // column 9 % 2 = 1.
        QGridLayout* grid = i < 6 ? h.gridLayoutLeft : h.gridLayoutRight;
        int row, col, rs, cs;
        grid->getItemPosition(grid->indexOf(l), &row, &col, &rs, &cs);
        EXPECT_EQ(QList<int>({row, col, rs, cs}), QList<int>({(i % 6) / 2, i % 2, 1, 1})) << names[i].toStdString();
    }
    // Index 1 puts the chart between the two label grids.
    EXPECT_EQ(h.horizontalLayout->indexOf(h.hlv_stats_chart_view), 1);
    EXPECT_EQ(h.hlv_stats_chart_view->maximumSize(), QSize(200, 52));
    EXPECT_EQ(h.hlv_stats_chart_view->minimumSize(), QSize(50, 52));
    EXPECT_EQ(h.hlv_stats_chart_view->sizePolicy().horizontalPolicy(), QSizePolicy::Expanding);
    EXPECT_TRUE(h.hlv_stats_chart_view->renderHints() & QPainter::Antialiasing);
    EXPECT_TRUE(h.hlv_number_format_util.use_less_space());
}

TEST(MiniHist, UpdateStatsReducesAndLabels) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        QVector<qint64> counts;
        qint64 total;
        QVariant avg;
        QVector<qint64> bars;
        QVector<double> bar_edges;
        QStringList rows;
        bool middle_left_shown;
        int max_width;
    };
    // A separate widget lends its formatter, so the expected texts follow the same number settings
    // without touching the widget under test.
    MiniHist fmt_owner(nullptr);
    const auto f = [&](double x) { return fmt_owner.hlv_number_format_util.format_number(x); };
    const QVector<double> e = edges(11);
    // Ten bins with counts in just the first and last shrink to two bars with edges 0, 10 and 100,
    // and so do ten empty bins. A single filled bin, index 5, becomes one bar from 50 to 60.
    // Anything else passes unchanged. In the full table the mean is sorted in among the
    // percentiles: 2.5 lands between 25% (1.5) and 50% (3.5), while 5.0 goes behind 75% (4.5).
    // That table gets a maximum width of 300, the reduced forms 240.
    const std::vector<Case> cases = {
        {{5, 0, 0, 0, 0, 0, 0, 0, 0, 3}, 8, 1.25, {5, 3}, {0, 10, 100},
         {" ", f(100), " ", " ", " ", f(0), " ", "", "Avg", f(1.25), " ", " "}, false, 240},
        {{0, 0, 0, 0, 0, 9, 0, 0, 0, 0}, 9, 55.0, {9}, {50, 60},
         {" ", " ", "", f(50), " ", " ", " ", " ", " ", " ", " ", " "}, true, 240},
        {QVector<qint64>(10, 0), 0, 0.0, {0, 0}, {0, 10, 100},
         {" ", f(100), " ", " ", " ", f(0), " ", "", "Avg", f(0), " ", " "}, false, 240},
        {{1, 2, 0, 3}, 6, 2.5, {1, 2, 0, 3}, e,
         {"Min", "1", "25%", f(1.5), "Avg", f(2.5), "50%", f(3.5), "75%", f(4.5), "Max", "6"}, true, 300},
        {{4}, 4, 2.0, {4}, e, {" ", " ", "", f(0), " ", " ", " ", " ", " ", " ", " ", " "}, true, 240},
        // a mean equal to a percentile goes after it; NaN before "Max"
        {{1, 2, 0, 3}, 6, 1.5, {1, 2, 0, 3}, e,
         {"Min", "1", "25%", f(1.5), "Avg", f(1.5), "50%", f(3.5), "75%", f(4.5), "Max", "6"}, true, 300},
        {{1, 2, 0, 3}, 6, nan, {1, 2, 0, 3}, e,
         {"Min", "1", "25%", f(1.5), "50%", f(3.5), "75%", f(4.5), "Avg", "nan", "Max", "6"}, true, 300},
        {{1, 2, 0, 3}, 6, 5.0, {1, 2, 0, 3}, e,
         {"Min", "1", "25%", f(1.5), "50%", f(3.5), "75%", f(4.5), "Avg", f(5), "Max", "6"}, true, 300},
    };
    MiniHist h(nullptr);
    // isVisible() is false for any child of a hidden window, so the checks on the middle left
    // labels need the widget shown.
    h.show();
    for (const Case& c : cases) {
        // min and max as integers: plain digits, no separator
        h.update_stats(c.counts, e, c.total, 1, 1.5, 3.5, 4.5, 6, c.avg, 0.5);
        EXPECT_EQ(h.hlv_stats_chart_view->hist_values, c.bars);
        EXPECT_EQ(h.hlv_stats_chart_view->bin_edges, c.bar_edges);
        EXPECT_EQ(texts(h), c.rows);
        EXPECT_EQ(h.left2Label->isVisible(), c.middle_left_shown);
        EXPECT_EQ(h.left2ValueLabel->isVisible(), c.middle_left_shown);
        EXPECT_EQ(h.maximumSize(), QSize(c.max_width, 52));
    }
    // The same number is passed as an integer minimum and as a floating point maximum: the type
    // decides between plain digits and the formatter.
    h.update_stats({1, 2, 3}, {0, 1, 2, 3}, 6, 1234567, 1.5, 3.5, 4.5, 1234567.0, 2.0, 0.5);
    EXPECT_EQ(h.left1ValueLabel->text(), "1234567");
    EXPECT_EQ(h.right3ValueLabel->text(), f(1234567.0));
}

TEST(MiniHist, UpdateStatsRefusesBadInputBeforeDrawing) {
    MiniHist h(nullptr);
    // A valid update first, so that there are labels and bars which a rejected call could spoil.
    h.update_stats({1, 2, 3}, {0, 1, 2, 3}, 6, 1, 2, 3, 4, 5, 2.5, 1.0);
    const QStringList before = texts(h);
    // Written out by hand because EXPECT_THROW checks the type of an exception but not its
    // message.
    try {
        h.update_stats({}, {0}, 0, 1, 2, 3, 4, 5, 2.5, 1.0);
        FAIL();
    } catch (const halvoracore::ValueError& e) {
        EXPECT_EQ(e.message(), "Wrong len for hist_values: 0");
    }
    // The mean arrives as a variant, so text gets past the compiler and has to be refused at run
    // time.
    EXPECT_THROW(h.update_stats({1, 2, 3}, {0, 1, 2, 3}, 6, 1, 2, 3, 4, 5, "x", 1.0), halvoracore::TypeError);
    // the two-bar form reads three edges
    EXPECT_THROW(h.update_stats({1, 2}, {0}, 3, 1, 2, 3, 4, 5, 2.5, 1.0), halvoracore::ValueError);
    // unreduced, one or two bars still label their edges
    EXPECT_THROW(h.update_stats({1, 2}, {0, 1}, 9, 1, 2, 3, 4, 5, 2.5, 1.0), halvoracore::ValueError);
    EXPECT_THROW(h.update_stats({4}, {}, 9, 1, 2, 3, 4, 5, 2.5, 1.0), halvoracore::ValueError);
    // Compared after all five rejected calls: each must throw before it writes a label or redraws
    // the chart.
    EXPECT_EQ(texts(h), before);
    EXPECT_EQ(h.hlv_stats_chart_view->hist_values, QVector<qint64>({1, 2, 3}));
}
