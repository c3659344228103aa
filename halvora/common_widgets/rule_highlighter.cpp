#include "common_widgets/rule_highlighter.h"

#include <QColor>
#include <QFont>

RuleHighlighter::RuleHighlighter(QTextDocument* document) : QSyntaxHighlighter(document) {}

QTextCharFormat RuleHighlighter::format_text(const QString& color, const QString& style) {
    QColor c;
    c.setNamedColor(color);
    QTextCharFormat fmt;
    fmt.setForeground(c);
    if (style.contains(QLatin1String("bold"))) fmt.setFontWeight(QFont::Bold);
    if (style.contains(QLatin1String("italic"))) fmt.setFontItalic(true);
    return fmt;
}

void RuleHighlighter::compile_rules(const QVector<RuleSource>& sources) {
    rules.clear();
    rules.reserve(sources.size());
    for (const RuleSource& s : sources) rules.push_back({QRegExp(s.pattern), s.capture, STYLES.value(s.style)});
}

void RuleHighlighter::apply_rules(const QString& text) {
    for (HighlightRule& rule : rules) {
        QRegExp& expr = rule.expression;
        int index = expr.indexIn(text, 0);
        while (index >= 0) {
            index = expr.pos(rule.capture);
            const int length = expr.cap(rule.capture).length();
            if (index < 0) break;  // the capture took no part in this match
            setFormat(index, length, rule.format);
            // A pattern built from a caller's name could match empty text;
            // step past it rather than spin on the same place.
            index = expr.indexIn(text, index + qMax(length, 1));
        }
    }
}

void RuleHighlighter::highlightBlock(const QString& text) {
    apply_rules(text);
    setCurrentBlockState(0);
}
