/*
 * Lays out six caption/value rows around a small bar chart and fills them from a column's
 * statistics. update_stats checks its input, folds histograms with one or two occupied bins into
 * fewer bars, passes the result to the chart view and then builds six label pairs. Their
 * arrangement depends on the number of bars, and update_bucket_labels_ writes them to the rows by
 * position, so the order of the pairs decides where each value appears.
 */
#include "common_widgets/mini_hist.h"

#include <QPainter>
#include <cmath>

#include "halvoracore/base/err.h"
#include "shared/app_def.h"

using namespace halvoracore;

MiniHist::MiniHist(QWidget* parent, std::function<void()> on_hlv_click_handler, RuntimeContext* runtime_context_)
    : QWidget(parent) {
    QFont font;
    font.setPointSize(font.pointSize() - 1);
    runtime_context = runtime_context_;
    horizontalLayout = new QHBoxLayout(this);
    horizontalLayout->setObjectName("horizontalLayout");
    horizontalLayout->setContentsMargins(0, 0, 0, 0);
    gridLayoutLeft = new QGridLayout();
    gridLayoutLeft->setObjectName("gridLayoutLeft");
    gridLayoutLeft->setSizeConstraint(QLayout::SetFixedSize);
    QSizePolicy policy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    policy.setHorizontalStretch(0);
    policy.setVerticalStretch(0);

    // Stores the new label through the field reference. The fixed policy is shared by all twelve
    // labels, with the height-for-width flag taken from each label before it is applied.
    auto make = [&](QLabel*& field, const char* name, QGridLayout* grid, int row, int col) {
        field = new QLabel(this);
        field->setObjectName(name);
        policy.setHeightForWidth(field->sizePolicy().hasHeightForWidth());
        field->setSizePolicy(policy);
        field->setFont(font);
        grid->addWidget(field, row, col, 1, 1);
    };
    make(left1Label, "left1Label", gridLayoutLeft, 0, 0);
    make(left1ValueLabel, "left1ValueLabel", gridLayoutLeft, 0, 1);
    make(left2Label, "left2Label", gridLayoutLeft, 1, 0);
    make(left2ValueLabel, "left2ValueLabel", gridLayoutLeft, 1, 1);
    make(left3Label, "left3Label", gridLayoutLeft, 2, 0);
    make(left3ValueLabel, "left3ValueLabel", gridLayoutLeft, 2, 1);
    horizontalLayout->addLayout(gridLayoutLeft);

    hlv_stats_chart_view =
        new MiniHistChartView(new QtCharts::QChart(), this, std::move(on_hlv_click_handler), runtime_context);
    hlv_stats_chart_view->setMaximumSize(AppDef::M_HIST_MAX_WIDTH, AppDef::M_HIST_MIN_MAX_HEIGHT);
    hlv_stats_chart_view->setMinimumSize(AppDef::M_HIST_MIN_WIDTH, AppDef::M_HIST_MIN_MAX_HEIGHT);
    hlv_stats_chart_view->setSizePolicy(QSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed));
    hlv_stats_chart_view->setRenderHint(QPainter::Antialiasing);
    hlv_stats_chart_view->setViewportMargins(0, 0, 0, 0);
    hlv_stats_chart_view->setContentsMargins(0, 0, 0, 0);
    horizontalLayout->addWidget(hlv_stats_chart_view);

    gridLayoutRight = new QGridLayout();
    gridLayoutRight->setObjectName("gridLayoutRight");
    gridLayoutRight->setSizeConstraint(QLayout::SetFixedSize);
    make(right1Label, "right1Label", gridLayoutRight, 0, 0);
    make(right1ValueLabel, "right1ValueLabel", gridLayoutRight, 0, 1);
    make(right2Label, "right2Label", gridLayoutRight, 1, 0);
    make(right2ValueLabel, "right2ValueLabel", gridLayoutRight, 1, 1);
    make(right3Label, "right3Label", gridLayoutRight, 2, 0);
    make(right3ValueLabel, "right3ValueLabel", gridLayoutRight, 2, 1);
    horizontalLayout->addLayout(gridLayoutRight);
}

namespace {

// Bool counts as a number and becomes 0 or 1. A numeric string does not, nor does an invalid
// variant, which to_float calls None in its error.
bool is_number(const QVariant& v) {
    switch (int(v.userType())) {
    case QMetaType::Double:
    case QMetaType::Float:
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Bool:
        return true;
    default:
        return false;
    }
}

double to_float(const QVariant& v, const char* what) {
    if (!is_number(v))
        throw TypeError(QStringLiteral("%1 must be a number, not %2").arg(what, v.typeName() ? v.typeName() : "None"));
    return v.toDouble();
}

// Narrower than is_number, so that whole numbers reach the labels without formatting.
bool is_real(const QVariant& v) {
    return v.userType() == QMetaType::Double || v.userType() == QMetaType::Float;
}

}  // namespace

// The vectors come by value because folding rewrites them. The length and type checks all run
// before update_chart, so input they reject leaves the old chart and labels in place.
void MiniHist::update_stats(QVector<qint64> hist_values, QVector<double> bin_edges, qint64 hist_val_total_count,
                            const QVariant& min_val, const QVariant& p25_val, const QVariant& p50_val,
                            const QVariant& p75_val, const QVariant& max_val, const QVariant& avg_val,
                            const QVariant& std_val) {
    if (hist_values.isEmpty())
        throw ValueError(QStringLiteral("Wrong len for hist_values: %1").arg(hist_values.size()));
    auto need_edges = [&](int n) {
        if (bin_edges.size() < n) throw ValueError(QStringLiteral("Wrong len for bin_edges: %1").arg(bin_edges.size()));
    };
    // Folding to two bars keeps the two lowest edges and the top one. Counts 3, 0, 0, 7 with total
    // 10 and edges 0, 1, 2, 3, 4 become counts 3, 7 and edges 0, 1, 4. A histogram of zeros with
    // total 0 also lands here.
    if (hist_values.first() + hist_values.last() == hist_val_total_count) {
        need_edges(2);
        hist_values = {hist_values.first(), hist_values.last()};
        bin_edges = {bin_edges[0], bin_edges[1], bin_edges.last()};
    } else if (hist_values.size() > 5 && hist_values[5] == hist_val_total_count) {
        // With ten bins from 4.5 to 5.5, a column holding just the value 5 falls into the bin at
        // index 5, whose lower edge is that value. Edge 6 closes the bin, hence seven edges.
        need_edges(7);
        hist_values = {hist_values[5]};
        bin_edges = {bin_edges[5], bin_edges[6]};
    }
    // The lying bars' labels read their edges: the upper one of two bars, the lower one of one.
    if (hist_values.size() <= 2) need_edges(hist_values.size() == 2 ? 3 : 1);
    const double avg = to_float(avg_val, "avg_val");
    const double sd = to_float(std_val, "std_val");
    hlv_stats_chart_view->update_chart(hist_values, bin_edges, hist_val_total_count, avg, sd);

    const int n = hist_values.size();
    const QString sp = QStringLiteral(" ");
    QVector<LabelAndValue> pairs;
    if (n >= 3) {
        pairs = {{"Min", min_val}, {"25%", p25_val}, {"50%", p50_val}, {"75%", p75_val}, {"Max", max_val}};
        // NaN compares false everywhere and lands before "Max"
        int at = 4;
        if (avg < p25_val.toDouble())
            at = 1;
        else if (avg < p50_val.toDouble())
            at = 2;
        else if (avg < p75_val.toDouble())
            at = 3;
        // A mean equal to a percentile goes after it. With percentiles 2, 4, 9 and a mean of 5 the
        // place is 3, so the left rows read Min, 25%, 50% and the right ones Avg, 75%, Max.
        pairs.insert(at, {"Avg", avg_val});
        // A two-bar column shown earlier may have hidden this row.
        left2Label->setVisible(true);
        left2ValueLabel->setVisible(true);
    } else if (n == 2) {
        // Horizontal bars count upwards, so the upper bar's edge goes to the top left row and the
        // lower bar's to the bottom one, with the row between them hidden.
        pairs = {{sp, bin_edges[2]}, {sp, sp}, {sp, bin_edges[0]}, {sp, QString()}, {"Avg", avg_val}, {sp, sp}};
        left2Label->setVisible(false);
        left2ValueLabel->setVisible(false);
    } else {
        // The single bar's value goes to the middle left row.
        pairs = {{sp, sp}, {QString(), bin_edges[0]}, {sp, sp}, {sp, sp}, {sp, sp}, {sp, sp}};
        left2Label->setVisible(true);
        left2ValueLabel->setVisible(true);
    }
    update_bucket_labels_(pairs);
    if (n >= 3)
        setMaximumSize(AppDef::M_HIST_WITH_LABELS_MAX_WIDTH, AppDef::M_HIST_MIN_MAX_HEIGHT);
    else
        setMaximumSize(int(AppDef::M_HIST_WITH_LABELS_MAX_WIDTH / 1.25), AppDef::M_HIST_MIN_MAX_HEIGHT);
}

void MiniHist::update_bucket_labels_(const QVector<LabelAndValue>& arr_label_and_value) {
    // Same order as the pairs from update_stats: left column from top to bottom, then the right
    // one.
    QLabel* rows[6][2] = {{left1Label, left1ValueLabel},   {left2Label, left2ValueLabel},
                          {left3Label, left3ValueLabel},   {right1Label, right1ValueLabel},
                          {right2Label, right2ValueLabel}, {right3Label, right3ValueLabel}};
    for (int i = 0; i < 6 && i < arr_label_and_value.size(); ++i) {
        const auto& [label, value] = arr_label_and_value[i];
        rows[i][0]->setText(label);
        // Bool and invalid values are tested before toString, which would turn them into "true" or
        // "false" and an empty text.
        QString text;
        if (is_real(value))
            text = hlv_number_format_util.format_number(value.toDouble());
        else if (value.userType() == QMetaType::Bool)
            text = value.toBool() ? "True" : "False";
        else if (!value.isValid())
            text = "None";
        else
            text = value.toString();
        rows[i][1]->setText(text);
    }
}
