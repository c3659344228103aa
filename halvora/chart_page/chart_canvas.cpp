/*
 * Draws a finished chart image and turns left-button drags into axis limits for a pan or a zoom. A
 * press freezes the image on show, the moves and the release are measured against that copy, and
 * the resulting view goes out through the callbacks. The image itself stays as it is until whoever
 * handles a callback renders the view and hands the result to set_image.
 */
#include "chart_page/chart_canvas.h"

#include <QMouseEvent>
#include <QPainter>
#include <cmath>

ChartCanvas::ChartCanvas(QWidget* parent) : QWidget(parent) {
    setMinimumSize(100, 80);
    setAttribute(Qt::WA_OpaquePaintEvent, false);
    setMouseTracking(true);
}

void ChartCanvas::set_image(const ChartImage& image) {
    image_ = image;
    update();
}

QPointF ChartCanvas::to_data_(QPointF p) const {
    const ChartImage& im = dragging_ ? drag_start_image_ : image_;
    const QRectF& r = im.axes_rect;
    const double fx = (p.x() - r.left()) / r.width();
    const double fy = (r.bottom() - p.y()) / r.height();
    return QPointF(im.x0 + fx * (im.x1 - im.x0), im.y0 + fy * (im.y1 - im.y0));
}

std::optional<ChartView> ChartCanvas::pan_view(QPoint from, QPoint to) const {
    const ChartImage& im = dragging_ ? drag_start_image_ : image_;
    if (im.is_null() || im.axes_rect.width() <= 0 || im.axes_rect.height() <= 0) return std::nullopt;
    // The data follows the pointer, so a drag to the right lowers the x limits: with 0 to 10 over
    // 400 pixels, 40 pixels give dx = 1 and the view -1 to 9. Pixel y grows downward, so dy is
    // added instead.
    const double dx = (to.x() - from.x()) * (im.x1 - im.x0) / im.axes_rect.width();
    const double dy = (to.y() - from.y()) * (im.y1 - im.y0) / im.axes_rect.height();
    return ChartView{im.x0 - dx, im.x1 - dx, im.y0 + dy, im.y1 + dy};
}

std::optional<ChartView> ChartCanvas::zoom_view(QPoint from, QPoint to) const {
    const ChartImage& im = dragging_ ? drag_start_image_ : image_;
    if (im.is_null() || im.axes_rect.width() <= 0 || im.axes_rect.height() <= 0) return std::nullopt;
    // a click or a sliver is no zoom
    if (std::abs(to.x() - from.x()) < 5 || std::abs(to.y() - from.y()) < 5) return std::nullopt;
    const QPointF a = to_data_(from), b = to_data_(to);
    // keep the axes' direction (an inverted axis stays inverted)
    auto ordered = [](double p, double q, bool ascending) {
        return ascending ? std::make_pair(std::min(p, q), std::max(p, q)) : std::make_pair(std::max(p, q), std::min(p, q));
    };
    const auto xs = ordered(a.x(), b.x(), im.x1 >= im.x0);
    // On a y axis running from 10 down to 0, corners at 3 and 7 come out as 7, 3.
    const auto ys = ordered(a.y(), b.y(), im.y1 >= im.y0);
    return ChartView{xs.first, xs.second, ys.first, ys.second};
}

void ChartCanvas::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), palette().window());
    if (!image_.is_null()) p.drawImage(QPoint(0, 0), image_.image);
    if (dragging_ && mode_ == Mode::Zoom) {
        p.setPen(QPen(palette().text().color(), 1, Qt::DashLine));
        p.drawRect(QRect(drag_from_, drag_to_).normalized());
    }
}

void ChartCanvas::mousePressEvent(QMouseEvent* event) {
    if (mode_ == Mode::None || event->button() != Qt::LeftButton || image_.is_null()) return;
    dragging_ = true;
    drag_from_ = drag_to_ = event->pos();
    // Renders that arrive during a pan replace image_. Measuring the whole drag against them would
    // count movement already shown a second time.
    drag_start_image_ = image_;
}

void ChartCanvas::mouseMoveEvent(QMouseEvent* event) {
    if (on_coordinates) on_coordinates(image_.coordinates_text(event->localPos()));
    if (!dragging_) return;
    drag_to_ = event->pos();
    if (mode_ == Mode::Pan) {
        if (auto v = pan_view(drag_from_, drag_to_); v && on_view_requested) on_view_requested(*v);
    }
    update();
}

void ChartCanvas::mouseReleaseEvent(QMouseEvent* event) {
    if (!dragging_) return;
    drag_to_ = event->pos();
    // Worked out while dragging_ is still set, because pan_view and zoom_view pick the frozen
    // image by that flag.
    std::optional<ChartView> v =
        mode_ == Mode::Pan ? pan_view(drag_from_, drag_to_) : zoom_view(drag_from_, drag_to_);
    dragging_ = false;
    update();
    if (v && on_view_chosen) on_view_chosen(*v);
}

void ChartCanvas::leaveEvent(QEvent*) {
    if (on_coordinates) on_coordinates(QString());
}

void ChartCanvas::resizeEvent(QResizeEvent*) {
    if (on_resized) on_resized(size());
}
