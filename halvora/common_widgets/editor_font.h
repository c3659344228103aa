#pragma once
#include <QFont>

// The editors' document font: a copy of the default font in "Courier New"
// medium, grown by `extra` points (a pixel-sized font keeps its size).
inline QFont editor_font(QFont font, int extra) {
    font.setFamily("Courier New");
    font.setWeight(QFont::Medium);
    if (font.pointSizeF() > 0) font.setPointSizeF(font.pointSizeF() + extra);
    return font;
}
