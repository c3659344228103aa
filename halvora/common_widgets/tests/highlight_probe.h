#pragma once
// Reads back what a highlighter did to one line: the format of each character.
#include <QTextBlock>
#include <QTextDocument>
#include <QTextLayout>
#include <QVector>

#include "common_widgets/rule_highlighter.h"

struct Probe {
    QTextCharFormat fmt;
    bool set = false;
};

inline QVector<Probe> formats_of_block(const QTextBlock& block) {
    QVector<Probe> out(block.length());
    for (const QTextLayout::FormatRange& r : block.layout()->formats())
        for (int i = r.start; i < r.start + r.length && i < out.size(); ++i) out[i] = {r.format, true};
    return out;
}

// "red", "gray+bold", "darkCyan+italic" … or "" for an uncoloured character.
inline QString describe(const Probe& p) {
    if (!p.set || !p.fmt.hasProperty(QTextFormat::ForegroundBrush)) return QString();
    static const char* names[] = {"red", "magenta", "green", "darkCyan", "gray", "darkGray", "darkGreen"};
    QString out = p.fmt.foreground().color().name();
    for (const char* n : names)
        if (QColor(n) == p.fmt.foreground().color()) out = n;
    if (p.fmt.hasProperty(QTextFormat::FontWeight) && p.fmt.fontWeight() == QFont::Bold) out += "+bold";
    if (p.fmt.hasProperty(QTextFormat::FontItalic) && p.fmt.fontItalic()) out += "+italic";
    return out;
}

// Expected: `length` characters of `text` from the first occurrence of
// `needle` (after `from`) all carry `colour`.
struct Span {
    QString needle;
    QString colour;
    int from = 0;
};
