#pragma once
// A matplotlib figure drawn with the Agg renderer into images: the chart tab
// shows the images and never lets a widget near matplotlib. One lock orders
// every user of the figure (drawing job, view changes, saving); it is taken
// before the GIL, never while holding it.
#include <QImage>
#include <QRectF>
#include <QSize>
#include <QString>
#include <memory>
#include <mutex>
#include <optional>

struct _object;

// An image of the figure and where its axes sit on it.
struct ChartImage {
    QImage image;
    QRectF axes_rect;  // in image pixels, top-left origin
    double x0 = 0, x1 = 1, y0 = 0, y1 = 1;
    bool is_null() const { return image.isNull(); }
};

// Axis limits to show.
struct ChartView {
    double x0, x1, y0, y1;
};

class ChartFigure {
public:
    // Imports matplotlib, applies the process-wide style and chunk size, and
    // makes a figure of width x height inches with one axes.
    static std::shared_ptr<ChartFigure> create(bool dark_mode, int width_in, int height_in, int chunk_size);
    ~ChartFigure();
    ChartFigure(const ChartFigure&) = delete;
    ChartFigure& operator=(const ChartFigure&) = delete;

    // Held by whoever uses the Python objects below, before the GIL.
    std::mutex mutex;
    // Caller holds mutex and the GIL.
    _object* figure_ptr() const;
    _object* ax_ptr() const;

    // These take mutex and the GIL themselves.
    void set_title(const QString& title);
    // Renders at `size` pixels (the figure's own size when invalid), with
    // `view` applied first when given.
    ChartImage render(QSize size = QSize(), std::optional<ChartView> view = std::nullopt);
    // Remembers the current limits as the view Home returns to.
    void remember_home_view();
    std::optional<ChartView> home_view() const;
    void save(const QString& path, const QString& format);
    // Clears the axes; false when a user still holds the figure.
    bool try_clear();

    // Caller holds mutex and the GIL.
    ChartImage render_locked_(QSize size, std::optional<ChartView> view);
    void remember_home_view_locked_();

private:
    ChartFigure();
    struct Objects;
    std::unique_ptr<Objects> py_;
    std::optional<ChartView> home_view_;
    mutable std::mutex home_mutex_;
};
