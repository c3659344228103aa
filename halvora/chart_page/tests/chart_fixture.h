#pragma once
// A small frame, a figure and a main window for the chart tests.
#include <gtest/gtest.h>

#include <QImage>
#include <memory>
#include <string>

#include <halvoracore/pybridge/df_handle.h>
#include <halvoracore/pybridge/py.h>

#include "chart_page/chart_figure.h"
#include "frame_fixture.h"
#include "glyph_store/glyph_store.h"
#include "runtime_context/runtime_context.h"
#include "test_support.h"

namespace py = pybind11;

// region/sales/qty/grade; sales out of order so a sorted plot shows.
inline halvoracore::DataFrameHandle small_frame() {
    halvoracore::Gil gil;
    py::dict scope;
    py::exec(R"(
import pandas as pd
df = pd.DataFrame({'region': ['north', 'south', 'east', 'west', 'east'],
                   'sales': [5.0, 1.0, 3.0, 4.0, 2.0],
                   'qty': [10, 20, 30, 40, 50],
                   'grade': [1, 2, 1, 3, 2]})
)", scope);
    return halvoracore::DataFrameHandle::from_borrowed(scope["df"].ptr());
}

// str() of `expr` evaluated with ax bound to the figure's axes.
inline std::string eval_ax_text(ChartFigure& fig, const std::string& expr) {
    halvoracore::Gil gil;
    py::dict scope;
    scope["ax"] = py::reinterpret_borrow<py::object>(fig.ax_ptr());
    return py::str(py::eval(expr, scope)).cast<std::string>();
}

// Pixels inside the axes that differ from the axes' background.
inline int inked_pixels(const ChartImage& im) {
    const QRect r = im.axes_rect.toAlignedRect().adjusted(3, 3, -3, -3);
    const QRgb bg = im.image.pixel(r.center().x(), r.top() + 1);
    int n = 0;
    for (int y = r.top(); y < r.bottom(); y += 2)
        for (int x = r.left(); x < r.right(); x += 2)
            if (im.image.pixel(x, y) != bg) ++n;
    return n;
}

using ChartTest = FrameTest;
