/*
 * Keeps a matplotlib figure behind C++ calls and turns it into a QImage plus the numbers needed to
 * read it: limits, axes rectangle, axis formats, texts and subplot parameters. Settings from the
 * GUI wait in pending slots under their own small lock; a render takes them, applies the view and
 * size, draws, and then reads back what matplotlib settled on. The remembered home view has a
 * separate lock too, so reading it does not wait for a drawing in progress.
 */
#include "chart_page/chart_figure.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <halvoracore/base/err.h>
#include <halvoracore/pybridge/py.h>

using namespace halvoracore;

// Dropping these references touches Python reference counts, so the destructor resets them with
// the GIL held. axis_format is the function compiled from kAxisFormat.
struct ChartFigure::Objects {
    py::object figure, canvas, ax, axis_format;
};

namespace {

// (kind, epoch, first position, names) of one axis, from public matplotlib
// calls only; category names are read for the positions in view.
const char* kAxisFormat = R"(
def axis_format(axis, low, high):
    import math
    import matplotlib.category as mc
    import matplotlib.dates as md
    fmt = axis.get_major_formatter()
    if isinstance(fmt, mc.StrCategoryFormatter):
        first = max(math.floor(min(low, high)) - 1, -1)
        last = min(math.ceil(max(low, high)) + 1, first + 10000)
        return ('category', '', first, [str(n) for n in fmt.format_ticks(list(range(first, last + 1)))])
    if isinstance(fmt, (md.AutoDateFormatter, md.ConciseDateFormatter, md.DateFormatter)):
        return ('date', md.get_epoch(), 0, [])
    return ('number', '', 0, [])
)";

// Caller holds the GIL. The tuple's order is fixed by kAxisFormat: kind, epoch, first position,
// names. A kind other than category or date leaves the default, Number.
ChartAxisFormat read_axis_format(const py::object& fn, const py::object& axis, double low, double high) {
    ChartAxisFormat out;
    py::tuple t = fn(axis, low, high);
    const QString kind = to_qstring(t[0]);
    if (kind == QLatin1String("category")) {
        out.kind = ChartAxisFormat::Category;
        out.first_position = t[2].cast<int>();
        for (const py::handle& name : py::list(t[3])) out.categories << to_qstring(name);
    } else if (kind == QLatin1String("date")) {
        out.kind = ChartAxisFormat::Date;
        out.epoch = QDateTime::fromString(to_qstring(t[1]), Qt::ISODate);
        // Relabels the parsed clock time as UTC without shifting it, so the local time zone does
        // not move the dates shown.
        out.epoch.setTimeSpec(Qt::UTC);
    }
    return out;
}

// matplotlib's short form of a value on an axis: as many significant digits
// as one pixel of the axes tells apart, with a true minus sign.
QString format_value(const ChartAxisFormat& f, double value, double per_pixel) {
    if (!std::isfinite(value)) return QString();
    if (f.kind == ChartAxisFormat::Category) {
        // Rounds to the nearest category. With first_position 1, a value of 2.8 rounds to 3 and
        // reads categories[2]; positions outside the list give an empty text.
        const long long at = std::llround(value) - f.first_position;
        return at >= 0 && at < f.categories.size() ? f.categories[int(at)] : QString();
    }
    // Dates count in days, so 0.5 becomes 43200000 ms, which is 12:00:00 on the epoch's day. A
    // date axis whose epoch did not parse falls through to the number form.
    if (f.kind == ChartAxisFormat::Date && f.epoch.isValid())
        return f.epoch.addMSecs(qint64(std::llround(value * 86400000.0))).toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
    double delta = std::abs(per_pixel);
    // Equal limits make a pixel worth 0, whose logarithm is not finite; the gap to the next double
    // stands in for it.
    if (delta == 0) delta = std::abs(std::nextafter(value, HUGE_VAL) - value);
    const int before = value != 0 ? int(std::floor(std::log10(std::abs(value)))) + 1 : 1;
    // Digits before the point plus decimals a pixel can resolve: 12.3456 at 0.02 per pixel has
    // before = 2 and floor(log10(0.02)) = -2, so 4 digits and "12.35".
    const int digits = std::max(0, before - int(std::floor(std::log10(delta))));
    return QString::asprintf("%#.*g", digits, value).replace(QLatin1Char('-'), QChar(0x2212));
}

}  // namespace

QString ChartImage::coordinates_text(QPointF p) const {
    const QRectF& r = axes_rect;
    if (is_null() || r.width() <= 0 || r.height() <= 0 || !r.contains(p)) return QString();
    // With the axes starting at pixel 50, 400 wide and showing 0 to 10, pixel 250 gives 5. One
    // pixel is worth 0.025, so it reads "5.00".
    const double x = x0 + (p.x() - r.left()) / r.width() * (x1 - x0);
    const double y = y0 + (r.bottom() - p.y()) / r.height() * (y1 - y0);
    // Both texts go in with one arg call, so a category name that contains "%2" is not itself
    // taken for a placeholder.
    return QStringLiteral("x=%1 y=%2")
        .arg(format_value(x_format, x, (x1 - x0) / r.width()), format_value(y_format, y, (y1 - y0) / r.height()));
}

ChartFigure::ChartFigure() : py_(std::make_unique<Objects>()) {}

ChartFigure::~ChartFigure() {
    if (!PyRuntime::is_running()) {
        // the interpreter is gone: the objects went with it
        (void)py_.release();
        return;
    }
    // The reset has to happen inside this scope: left to the member's own destructor, the
    // references would be dropped after the GIL was given back.
    Gil gil;
    py_.reset();
}

std::shared_ptr<ChartFigure> ChartFigure::create(bool dark_mode, int width_in, int height_in, int chunk_size) {
    // The constructor is private, so make_shared cannot reach it. Declared before the GIL guard,
    // the chart is destroyed after the guard if a call below throws, and its destructor takes the
    // GIL itself.
    std::shared_ptr<ChartFigure> chart(new ChartFigure());
    Gil gil;
    py::module_ mpl = py::module_::import("matplotlib");
    // the style is process-wide and never switched back
    if (dark_mode) py::module_::import("matplotlib.style").attr("use")("dark_background");
    mpl.attr("rcParams")["agg.path.chunksize"] = chunk_size;
    py::object figure_cls = py::module_::import("matplotlib.figure").attr("Figure");
    py::object canvas_cls = py::module_::import("matplotlib.backends.backend_agg").attr("FigureCanvasAgg");
    chart->py_->figure = figure_cls(py::arg("figsize") = py::make_tuple(width_in, height_in));
    // The Agg canvas is attached directly, without pyplot, so no window or global figure list is
    // involved.
    chart->py_->canvas = canvas_cls(chart->py_->figure);
    chart->py_->ax = chart->py_->figure.attr("subplots")();
    py::dict scope;
    py::exec(kAxisFormat, scope);
    chart->py_->axis_format = scope["axis_format"];
    return chart;
}

QString ChartFigure::data_path() {
    // The import runs on the first call and later calls reuse the path. If it throws, the static
    // stays uninitialised and the next call tries again.
    static const QString path = [] {
        Gil gil;
        return to_qstring(py::module_::import("matplotlib").attr("get_data_path")());
    }();
    return path;
}

_object* ChartFigure::ax_ptr() const { return py_->ax.ptr(); }

void ChartFigure::set_title(const QString& title) {
    std::lock_guard<std::mutex> lock(mutex);
    Gil gil;
    py_->ax.attr("set_title")(to_py(title));
}

ChartImage ChartFigure::render(QSize size, std::optional<ChartView> view) {
    // The GIL alone does not keep users apart, as Python may switch threads in the middle of a
    // draw. Taking the mutex second could deadlock: one thread would hold the GIL and wait for the
    // mutex while its holder waits for the GIL.
    std::lock_guard<std::mutex> lock(mutex);
    Gil gil;
    return render_locked_(size, view);
}

void ChartFigure::adjust_subplots(const ChartSubplotParams& params) {
    std::lock_guard<std::mutex> lock(pending_mutex_);
    // Replaces the whole set, so of several calls before a render the last one counts. Nothing is
    // drawn here; the caller has to ask for a render.
    pending_subplots_ = params;
}

void ChartFigure::adjust_axes(const ChartAxesSettings& settings) {
    std::lock_guard<std::mutex> lock(pending_mutex_);
    pending_axes_ = settings;
}

ChartImage ChartFigure::render_locked_(QSize size, std::optional<ChartView> view) {
    py::object& fig = py_->figure;
    py::object& ax = py_->ax;
    std::optional<ChartSubplotParams> subplots;
    std::optional<ChartAxesSettings> axes;
    {
        std::lock_guard<std::mutex> lock(pending_mutex_);
        // Swapping with an empty local takes the settings and clears the slot in one step, so they
        // are applied once. The lock ends before the Python calls, which can be slow.
        subplots.swap(pending_subplots_);
        axes.swap(pending_axes_);
    }
    if (subplots)
        fig.attr("subplots_adjust")(py::arg("left") = subplots->left, py::arg("bottom") = subplots->bottom,
                                    py::arg("right") = subplots->right, py::arg("top") = subplots->top,
                                    py::arg("wspace") = subplots->wspace, py::arg("hspace") = subplots->hspace);
    if (axes) {
        // A scale changes the limits: the view shown stays the one asked for.
        py::tuple xl = ax.attr("get_xlim")();
        py::tuple yl = ax.attr("get_ylim")();
        ax.attr("set_title")(to_py(axes->title));
        ax.attr("set_xlabel")(to_py(axes->x_label));
        ax.attr("set_ylabel")(to_py(axes->y_label));
        ax.attr("set_xscale")(to_py(axes->x_scale));
        ax.attr("set_yscale")(to_py(axes->y_scale));
        // A given view is set further down, after the scales, so restoring the old limits is
        // needed just when there is none.
        if (!view) {
            ax.attr("set_xlim")(xl[0], xl[1]);
            ax.attr("set_ylim")(yl[0], yl[1]);
        }
    }
    if (view) {
        ax.attr("set_xlim")(view->x0, view->x1);
        ax.attr("set_ylim")(view->y0, view->y1);
    }
    if (size.isValid() && size.width() > 0 && size.height() > 0) {
        // The figure is sized in inches: 800 pixels at 100 dpi are 8 inches. The size stays on the
        // figure, so a later render without a valid size uses it again.
        const double dpi = fig.attr("dpi").cast<double>();
        fig.attr("set_size_inches")(size.width() / dpi, size.height() / dpi, py::arg("forward") = false);
    }
    // Has to come before the buffer and the extents are read: drawing fills the pixels and settles
    // the layout they describe.
    py_->canvas.attr("draw")();
    py::buffer buf = py_->canvas.attr("buffer_rgba")();
    py::buffer_info info = buf.request();
    if (info.ndim != 3 || info.shape[2] != 4) throw RuntimeError("Unexpected image layout from the renderer");
    const int h = int(info.shape[0]);
    const int w = int(info.shape[1]);
    ChartImage out;
    QImage img(w, h, QImage::Format_RGBA8888);
    const auto* src = static_cast<const unsigned char*>(info.ptr);
    // Copied row by row because the source rows are strides[0] bytes apart, which need not match
    // QImage's own row length. The copy also keeps the image independent of the canvas, whose next
    // draw changes the buffer.
    for (int row = 0; row < h; ++row)
        std::memcpy(img.scanLine(row), src + row * info.strides[0], size_t(w) * 4);
    out.image = std::move(img);
    py::object bbox = ax.attr("get_window_extent")();
    const double bx0 = bbox.attr("x0").cast<double>(), bx1 = bbox.attr("x1").cast<double>();
    const double by0 = bbox.attr("y0").cast<double>(), by1 = bbox.attr("y1").cast<double>();
    // matplotlib measures from the bottom left, Qt from the top left. In a 600 pixel high image,
    // axes from 66 to 528 get their top at 600 - 528 = 72 and a height of 462.
    out.axes_rect = QRectF(bx0, h - by1, bx1 - bx0, by1 - by0);
    py::tuple xl = ax.attr("get_xlim")();
    py::tuple yl = ax.attr("get_ylim")();
    out.x0 = xl[0].cast<double>();
    out.x1 = xl[1].cast<double>();
    out.y0 = yl[0].cast<double>();
    out.y1 = yl[1].cast<double>();
    // Read for the final limits in each render, since category names are fetched just around the
    // part in view.
    out.x_format = read_axis_format(py_->axis_format, ax.attr("xaxis"), out.x0, out.x1);
    out.y_format = read_axis_format(py_->axis_format, ax.attr("yaxis"), out.y0, out.y1);
    py::object sp = fig.attr("subplotpars");
    out.subplots = ChartSubplotParams{sp.attr("left").cast<double>(),  sp.attr("bottom").cast<double>(),
                                      sp.attr("right").cast<double>(), sp.attr("top").cast<double>(),
                                      sp.attr("wspace").cast<double>(), sp.attr("hspace").cast<double>()};
    out.axes.title = to_qstring(ax.attr("get_title")());
    out.axes.x_label = to_qstring(ax.attr("get_xlabel")());
    out.axes.y_label = to_qstring(ax.attr("get_ylabel")());
    out.axes.x_scale = to_qstring(ax.attr("get_xscale")());
    out.axes.y_scale = to_qstring(ax.attr("get_yscale")());
    return out;
}

void ChartFigure::remember_home_view_locked_() {
    py::tuple xl = py_->ax.attr("get_xlim")();
    py::tuple yl = py_->ax.attr("get_ylim")();
    std::lock_guard<std::mutex> lock(home_mutex_);
    // Guarded by home_mutex_ because home_view reads it without taking the figure's mutex.
    home_view_ = ChartView{xl[0].cast<double>(), xl[1].cast<double>(), yl[0].cast<double>(), yl[1].cast<double>()};
}

std::optional<ChartView> ChartFigure::home_view() const {
    std::lock_guard<std::mutex> lock(home_mutex_);
    return home_view_;
}

void ChartFigure::save(const QString& path, const QString& format) {
    // Held for the whole export, so a render cannot change the limits or the size halfway through
    // the file.
    std::lock_guard<std::mutex> lock(mutex);
    Gil gil;
    py_->figure.attr("savefig")(to_py(path), py::arg("format") = to_py(format));
}

bool ChartFigure::try_clear() {
    // Does not wait for a drawing or a save that holds the figure. On false the axes are left
    // untouched.
    std::unique_lock<std::mutex> lock(mutex, std::try_to_lock);
    if (!lock.owns_lock()) return false;
    Gil gil;
    py_->ax.attr("clear")();
    return true;
}
