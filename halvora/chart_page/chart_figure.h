#pragma once
// A matplotlib figure drawn with the Agg renderer into images: the chart tab
// shows the images and never lets a widget near matplotlib. One lock orders
// every user of the figure (drawing job, view changes, saving); it is taken
// before the GIL, never while holding it.
#include <QDateTime>
#include <QImage>
#include <QRectF>
#include <QSize>
#include <QString>
#include <QStringList>
#include <memory>
#include <mutex>
#include <optional>

struct _object;

// How a position on an axis reads: a number, a date (days since the epoch,
// as matplotlib counts them) or a category (its integer position).
struct ChartAxisFormat {
    enum Kind { Number, Date, Category };
    Kind kind = Number;
    QDateTime epoch;          // Date
    int first_position = 0;   // Category: the position of categories[0]
    QStringList categories;   // Category: names from first_position on, "" where none
};

// Where the axes sit in the figure, as fractions of it (matplotlib's
// subplot parameters).
struct ChartSubplotParams {
    double left = 0.125, bottom = 0.11, right = 0.9, top = 0.88, wspace = 0.2, hspace = 0.2;
    bool operator==(const ChartSubplotParams& o) const {
        return left == o.left && bottom == o.bottom && right == o.right && top == o.top && wspace == o.wspace &&
               hspace == o.hspace;
    }
};

// The axes' texts and scales that the axes settings edit ("linear", "log").
struct ChartAxesSettings {
    QString title, x_label, y_label;
    QString x_scale = QStringLiteral("linear"), y_scale = QStringLiteral("linear");
    bool operator==(const ChartAxesSettings& o) const {
        return title == o.title && x_label == o.x_label && y_label == o.y_label && x_scale == o.x_scale &&
               y_scale == o.y_scale;
    }
};

// An image of the figure and where its axes sit on it.
struct ChartImage {
    QImage image;
    QRectF axes_rect;  // in image pixels, top-left origin
    double x0 = 0, x1 = 1, y0 = 0, y1 = 1;
    ChartAxisFormat x_format, y_format;
    ChartSubplotParams subplots;
    ChartAxesSettings axes;
    bool is_null() const { return image.isNull(); }
    // The pointer's data coordinates as matplotlib's toolbar shows them
    // ("x=... y=..."); empty outside the axes.
    QString coordinates_text(QPointF pixel) const;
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
    // matplotlib's installed data folder (its toolbar images lie in images/).
    static QString data_path();
    ~ChartFigure();
    ChartFigure(const ChartFigure&) = delete;
    ChartFigure& operator=(const ChartFigure&) = delete;

    // Held by whoever uses the Python objects below, before the GIL.
    std::mutex mutex;
    // Caller holds mutex and the GIL.
    _object* ax_ptr() const;

    // These take mutex and the GIL themselves.
    void set_title(const QString& title);
    // Renders at `size` pixels (the figure's own size when invalid), with
    // `view` applied first when given.
    ChartImage render(QSize size = QSize(), std::optional<ChartView> view = std::nullopt);
    // Taken by the next render, before it draws: the GUI thread never waits
    // for the figure.
    void adjust_subplots(const ChartSubplotParams& params);
    void adjust_axes(const ChartAxesSettings& settings);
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
    std::optional<ChartSubplotParams> pending_subplots_;
    std::optional<ChartAxesSettings> pending_axes_;
    std::mutex pending_mutex_;
};
