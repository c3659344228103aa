/*
 * Draws a list of chart layers onto a matplotlib axes in a worker thread and renders the result to
 * an image. _run() takes the figure's lock and the GIL, then _draw_graph_layers() makes one
 * plotting call per layer. Each layer is a list of name and value pairs whose first entries are
 * read by position (kind, then columns); the remaining ones become keyword arguments by way of
 * _create_graph_dict(), convert_value() and keywords(). An exception in any layer ends the run
 * before the image is rendered.
 */
#include "chart_page/graph_drawer_thread.h"

#include <QRegularExpression>
#include <cmath>
#include <mutex>

#include <halvoracore/base/err.h>
#include <halvoracore/pybridge/py.h>

#include "shared/app_def.h"

using namespace halvoracore;

// The thread holds its own share of the figure, so the figure outlives a page that lets go of it
// while the job runs.
GraphDrawerThread::GraphDrawerThread(QObject* parent, RuntimeContext* runtime_context, DataFrameHandle df,
                                     std::shared_ptr<ChartFigure> figure, bool display_legend,
                                     const QList<GraphLayer>& layer_struct, FinishHandler on_finished,
                                     const QString& success_msg, const QString& error_msg)
    : HLVThread(parent, runtime_context, std::move(on_finished), success_msg, error_msg),
      df(std::move(df)),
      figure(std::move(figure)),
      display_legend(display_legend),
      layer_struct(layer_struct) {}

// Expects lower-case text, as the comparisons and the exponent in the pattern know only that form.
// "true" gives a Bool, "1_000" the Int 1000, "0.5" a Real, and "red" stays Text.
GraphValue GraphDrawerThread::convert_value(const QString& lowered) {
    GraphValue v;
    if (lowered == QLatin1String("true") || lowered == QLatin1String("false")) {
        v.kind = GraphValue::Bool;
        v.flag = lowered == QLatin1String("true");
        return v;
    }
    v.kind = GraphValue::Text;
    v.text = lowered;
    // A decimal literal, single underscores between digits; inf and nan give no
    // number a plotting call could use, so they stay text.
    static const QRegularExpression number(QStringLiteral(
        R"(^[+-]?(?:\d(?:_?\d)*(?:\.(?:\d(?:_?\d)*)?)?|\.\d(?:_?\d)*)(?:e[+-]?\d(?:_?\d)*)?$)"));
    const QString trimmed = lowered.trimmed();
    if (!number.match(trimmed).hasMatch()) return v;
    QString plain = trimmed;
    plain.remove(QLatin1Char('_'));
    bool ok = false;
    const double d = plain.toDouble(&ok);
    // Tested before ok, so that "1e400" returns as text here instead of going on to the second
    // parse.
    if (!std::isfinite(d)) return v;  // beyond the double range
    if (!ok) {
        // toDouble refuses some forms Python reads ("5." and ".5" read fine)
        const std::string s = plain.toStdString();
        char* end = nullptr;
        const double again = std::strtod(s.c_str(), &end);
        if (end == s.c_str() || *end != '\0' || !std::isfinite(again)) return v;
        return convert_value(QString::number(again, 'g', 17));
    }
    v.text.clear();
    v.number = d;
    // The value decides, not the spelling: "2.0" and "1e3" become Int, 2 and 1000.
    v.kind = std::floor(d) == d ? GraphValue::Int : GraphValue::Real;
    return v;
}

// Entries before dict_start_index are the kind and the columns, which the caller reads by
// position. zorder and alpha are defaults, added only when the layer does not name them.
GraphParamDict GraphDrawerThread::_create_graph_dict(const GraphLayer& arr_params, int dict_start_index, int zorder,
                                                     double alpha) {
    GraphParamDict out;
    // A name given twice keeps its first place but takes the later value, so repeats within a
    // layer never reach keywords() as duplicates.
    auto put = [&out](const QString& name, const GraphValue& value) {
        for (auto& entry : out)
            if (entry.first == name) {
                entry.second = value;
                return;
            }
        out.append({name, value});
    };
    auto has = [&out](const QString& name) {
        for (const auto& entry : out)
            if (entry.first == name) return true;
        return false;
    };
    for (int i = std::max(dict_start_index, 0); i < arr_params.size(); ++i)
        put(arr_params[i].first.toLower(), convert_value(arr_params[i].second.toLower()));
    if (!has(QStringLiteral("zorder"))) {
        GraphValue z;
        z.kind = GraphValue::Int;
        z.number = zorder;
        out.append({QStringLiteral("zorder"), z});
    }
    if (!has(QStringLiteral("alpha"))) {
        GraphValue a;
        a.kind = GraphValue::Real;
        a.number = alpha;
        out.append({QStringLiteral("alpha"), a});
    }
    return out;
}

void GraphDrawerThread::_run() {
    timer.start();
    // The figure's lock is taken before the GIL, so waiting for the figure does not hold up other
    // Python code or block a lock holder that needs the GIL. The two are released in reverse
    // order.
    std::lock_guard<std::mutex> lock(figure->mutex);
    Gil gil;
    _draw_graph_layers();
    image = figure->render_locked_(QSize(), std::nullopt);
    // The home view is recorded once all layers are on the axes, so it covers their data.
    figure->remember_home_view_locked_();
}

namespace {

py::object to_python(const GraphValue& v) {
    switch (v.kind) {
    case GraphValue::Bool: return py::bool_(v.flag);
    // PyLong_FromDouble returns a new reference, hence steal. A real Python int matters for
    // arguments such as the bins of hist, which refuses a float count.
    case GraphValue::Int: return py::reinterpret_steal<py::object>(PyLong_FromDouble(v.number));
    case GraphValue::Real: return py::float_(v.number);
    case GraphValue::Text: break;
    }
    return to_py(v.text);
}

// The fixed keywords first; a feature repeating one is refused, as a keyword
// given twice would be.
py::dict keywords(py::dict fixed, const GraphParamDict& params) {
    // Copying a py::dict shares the Python object, so the entries land in the caller's dict; each
    // layer therefore starts with a new one. A feature named "data" raises the error below.
    for (const auto& entry : params) {
        py::str key = to_py(entry.first);
        if (fixed.contains(key))
            throw ValueError(QStringLiteral("got multiple values for keyword argument '%1'").arg(entry.first));
        fixed[key] = to_python(entry.second);
    }
    return fixed;
}

// Returns the column name in its own case, unlike the features, which are lowered. A plot layer
// with two entries fails at position 2.
const QString& value_at(const GraphLayer& layer, int pos, const QString& kind) {
    if (pos >= layer.size())
        throw ValueError(QStringLiteral("The %1 layer has too few entries").arg(kind));
    return layer[pos].second;
}

}  // namespace

void GraphDrawerThread::_draw_graph_layers() {
    // Borrowing adds a reference of our own, so the axes and the frame stay alive through the
    // Python calls below.
    py::object ax = py::reinterpret_borrow<py::object>(figure->ax_ptr());
    py::object frame = py::reinterpret_borrow<py::object>(df.ptr());
    QString x_axis, y_axis;
    bool has_plot = false, has_hist = false;
    for (int i = 0; i < layer_struct.size(); ++i) {
        const GraphLayer& layer = layer_struct[i];
        // Later layers lie on top: layers 0, 1 and 2 get zorder 0, 5 and 10. Only the first is
        // opaque by default.
        const int zorder = i * 5;
        const double alpha = i == 0 ? 1.0 : AppDef::GRAPH_MULTI_LAYER_ALPHA;
        const QString kind = layer.isEmpty() ? QString() : layer[0].second;
        if (kind == QLatin1String("plot")) {
            const QString& x = value_at(layer, 1, kind);
            const QString& y = value_at(layer, 2, kind);
            GraphParamDict params = _create_graph_dict(layer, 3, zorder, alpha);
            py::dict fixed;
            // A line joins its points in row order, so the rows are sorted by x first. sort_values
            // returns a new frame and leaves the shared one as it was.
            fixed["data"] = frame.attr("sort_values")(py::arg("by") = to_py(x));
            ax.attr("plot")(to_py(x), to_py(y), **keywords(fixed, params));
            x_axis = x;
            y_axis = y;
            has_plot = true;
        } else if (kind == QLatin1String("hist")) {
            const QString& x = value_at(layer, 1, kind);
            GraphParamDict params = _create_graph_dict(layer, 2, zorder, alpha);
            bool has_rwidth = false;
            for (const auto& entry : params) has_rwidth |= entry.first == QLatin1String("rwidth");
            // Added to params rather than to the fixed keywords, where a layer's own rwidth would
            // be refused as a duplicate.
            if (!has_rwidth) {
                GraphValue w;
                w.kind = GraphValue::Real;
                w.number = AppDef::GRAPH_HIST_R_WIDTH;
                params.append({QStringLiteral("rwidth"), w});
            }
            py::dict fixed;
            fixed["data"] = frame;
            ax.attr("hist")(to_py(x), **keywords(fixed, params));
            x_axis = x;
            has_hist = true;
        } else if (kind == QLatin1String("bar") || kind == QLatin1String("barh")) {
            const QString& x = value_at(layer, 1, kind);
            const QString& y = value_at(layer, 2, kind);
            GraphParamDict params = _create_graph_dict(layer, 3, zorder, alpha);
            py::dict fixed;
            fixed["data"] = frame;
            // barh takes the categories first and the bar lengths second, so the columns are
            // swapped to keep x on the horizontal axis.
            if (kind == QLatin1String("bar"))
                ax.attr("bar")(to_py(x), to_py(y), **keywords(fixed, params));
            else
                ax.attr("barh")(to_py(y), to_py(x), **keywords(fixed, params));
            x_axis = x;
            y_axis = y;
        } else if (kind == QLatin1String("scatter")) {
            const QString& x = value_at(layer, 1, kind);
            const QString& y = value_at(layer, 2, kind);
            const QString& s = value_at(layer, 3, kind);
            const QString& c = value_at(layer, 4, kind);
            // An empty size or colour column becomes None, which leaves matplotlib's default; both
            // entries must still be present in the layer.
            py::object size_axis = s.isEmpty() ? py::object(py::none()) : py::object(to_py(s));
            py::object color_axis = c.isEmpty() ? py::object(py::none()) : py::object(to_py(c));
            GraphParamDict params = _create_graph_dict(layer, 5, zorder, alpha);
            py::dict fixed;
            fixed["s"] = size_axis;
            fixed["c"] = color_axis;
            fixed["data"] = frame;
            py::object points = ax.attr("scatter")(to_py(x), to_py(y), **keywords(fixed, params));
            x_axis = x;
            y_axis = y;
            if (display_legend) {
                if (!s.isEmpty()) {
                    py::tuple hl = points.attr("legend_elements")(py::arg("prop") = "sizes", py::arg("alpha") = 0.6);
                    py::object legend_size =
                        ax.attr("legend")(hl[0], hl[1], py::arg("loc") = to_py(AppDef::GRAPH_SCATTER_SIZE_LOC),
                                          py::arg("title") = size_axis);
                    // A further legend() call replaces the axes' current legend. Adding this one
                    // as an artist keeps it visible beside the colour legend.
                    ax.attr("add_artist")(legend_size);
                }
                if (!c.isEmpty()) {
                    py::tuple hl = points.attr("legend_elements")();
                    py::object legend_color =
                        ax.attr("legend")(hl[0], hl[1], py::arg("loc") = to_py(AppDef::GRAPH_SCATTER_COLOR_LOC),
                                          py::arg("title") = color_axis);
                    // Kept as an artist too, since the legend() call at the end would replace it
                    // when a plot or hist layer is also present.
                    ax.attr("add_artist")(legend_color);
                }
            }
        } else {
            throw ValueError(QStringLiteral("Unknown chart type %1").arg(kind));
        }
    }
    // x_axis and y_axis hold the columns of the last layer that set them, so they name the axes
    // only when there is a single layer.
    if (layer_struct.size() == 1) {
        ax.attr("set_xlabel")(to_py(x_axis));
        ax.attr("set_ylabel")(to_py(y_axis));
    }
    if (display_legend && (has_plot || has_hist)) ax.attr("legend")();
}
