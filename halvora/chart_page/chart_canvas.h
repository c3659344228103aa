#pragma once
// Shows the last rendered image of a chart and turns mouse drags into new
// views (pan or zoom to a rectangle). It never calls into Python: painting
// only copies the image.
#include <QPoint>
#include <QRect>
#include <QWidget>
#include <functional>

#include "chart_page/chart_figure.h"

class ChartCanvas : public QWidget {
    Q_OBJECT
public:
    enum class Mode { None, Pan, Zoom };
    explicit ChartCanvas(QWidget* parent = nullptr);

    void set_image(const ChartImage& image);
    const ChartImage& image() const { return image_; }
    void set_mode(Mode mode) { mode_ = mode; }
    Mode mode() const { return mode_; }

    // The limits a drag from `from` to `to` (widget pixels) asks for, from
    // the image shown.
    std::optional<ChartView> pan_view(QPoint from, QPoint to) const;
    std::optional<ChartView> zoom_view(QPoint from, QPoint to) const;

    // A view to show while the mouse moves, and the view a drag ended on,
    // which the view history keeps.
    std::function<void(const ChartView&)> on_view_requested;
    std::function<void(const ChartView&)> on_view_chosen;
    // The data coordinates under the pointer ("" when outside the axes).
    std::function<void(const QString&)> on_coordinates;
    std::function<void(QSize)> on_resized;

protected:
    void paintEvent(QPaintEvent*) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    // Data coordinates of a widget pixel on the image shown.
    QPointF to_data_(QPointF p) const;
    ChartImage image_;
    Mode mode_ = Mode::None;
    bool dragging_ = false;
    QPoint drag_from_, drag_to_;
    ChartView drag_start_view_{0, 1, 0, 1};
    ChartImage drag_start_image_;
};
