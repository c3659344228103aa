#pragma once
// The chart toolbar's two settings windows, as matplotlib's: the subplot
// layout (applied as the values change) and the axes settings (limits,
// texts and scales, applied on OK or Apply). Neither is modal: the chart
// stays usable beside them.
#include <QDialog>
#include <functional>

#include "chart_page/chart_figure.h"

class QComboBox;
class QDoubleSpinBox;
class QLineEdit;

class ChartSubplotsDialog : public QDialog {
public:
    ChartSubplotsDialog(QWidget* parent, const ChartSubplotParams& current,
                        std::function<void(const ChartSubplotParams&)> on_change);
    // The values as set; a layout with its left not before its right (or its
    // bottom not below its top) is never applied.
    ChartSubplotParams params() const;
    QDoubleSpinBox* box(const QString& name) const;
    void reset();

private:
    void changed_();
    ChartSubplotParams initial_;
    std::function<void(const ChartSubplotParams&)> on_change_;
    QList<QDoubleSpinBox*> boxes_;
};

class ChartAxesDialog : public QDialog {
public:
    ChartAxesDialog(QWidget* parent, const ChartImage& current,
                    std::function<void(const ChartView&, const ChartAxesSettings&)> on_apply);
    // A limit that is no number keeps the one shown when the window opened.
    ChartView view() const;
    ChartAxesSettings settings() const;
    void apply();

    QLineEdit* title_edit = nullptr;
    QLineEdit *x_min = nullptr, *x_max = nullptr, *y_min = nullptr, *y_max = nullptr;
    QLineEdit *x_label = nullptr, *y_label = nullptr;
    QComboBox *x_scale = nullptr, *y_scale = nullptr;

private:
    ChartView current_;
    std::function<void(const ChartView&, const ChartAxesSettings&)> on_apply_;
};
