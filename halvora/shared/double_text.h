#pragma once
// The shortest text of a double that reads back as the same double. The digits
// are the same for every screen; each caller passes the layout its screen shows.
#include <QString>

class DoubleText {
public:
    DoubleText() = delete;

    enum class Layout {
        PythonRepr,  // plain from 1e-4 up to 1e16, d.ddde+XX outside (Python's repr)
        Shorter,     // plain or d.ddde+XX, whichever is shorter (Qt's %g)
    };
    enum class Whole {
        AsIs,       // 16
        PointZero,  // 16.0: a plain text always has a fractional part
    };

    // "nan", "inf" and "-inf" for the values that are no number.
    static QString shortest(double value, Layout layout, Whole whole);
};
