#pragma once
// The statistics strip of the worksheet toolbar: three caption/value rows,
// the bar chart of the selected column, three more rows.
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPair>
#include <QVariant>
#include <QVector>
#include <QWidget>
#include <functional>

#include "common_widgets/mini_hist_chart_view.h"
#include "shared/number_format_util.h"

class RuntimeContext;

class MiniHist : public QWidget {
    Q_OBJECT
public:
    explicit MiniHist(QWidget* parent, std::function<void()> on_hlv_click_handler = nullptr,
                      RuntimeContext* runtime_context = nullptr);

    // Shows a column's histogram and statistics; a histogram whose samples
    // all lie in its outer two bins becomes two bars, one whose samples all
    // lie in its sixth bin one bar. Reals among the statistics are formatted,
    // anything else shown as it is. Throws ValueError on an empty histogram
    // and TypeError when the mean or deviation is not a number.
    void update_stats(QVector<qint64> hist_values, QVector<double> bin_edges, qint64 hist_val_total_count,
                      const QVariant& min_val, const QVariant& p25_val, const QVariant& p50_val,
                      const QVariant& p75_val, const QVariant& max_val, const QVariant& avg_val,
                      const QVariant& std_val);

    RuntimeContext* runtime_context = nullptr;
    QHBoxLayout* horizontalLayout = nullptr;
    QGridLayout* gridLayoutLeft = nullptr;
    QLabel* left1Label = nullptr;
    QLabel* left1ValueLabel = nullptr;
    QLabel* left2Label = nullptr;
    QLabel* left2ValueLabel = nullptr;
    QLabel* left3Label = nullptr;
    QLabel* left3ValueLabel = nullptr;
    MiniHistChartView* hlv_stats_chart_view = nullptr;
    QGridLayout* gridLayoutRight = nullptr;
    QLabel* right1Label = nullptr;
    QLabel* right1ValueLabel = nullptr;
    QLabel* right2Label = nullptr;
    QLabel* right2ValueLabel = nullptr;
    QLabel* right3Label = nullptr;
    QLabel* right3ValueLabel = nullptr;
    NumberFormatUtil hlv_number_format_util{true};

private:
    using LabelAndValue = QPair<QString, QVariant>;
    void update_bucket_labels_(const QVector<LabelAndValue>& arr_label_and_value);
};
