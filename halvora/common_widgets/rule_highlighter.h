#pragma once
// The mechanism the three highlighters share: named formats, an ordered list
// of (pattern, capture, format) rules, and a loop in which later rules win.
#include <QHash>
#include <QRegExp>
#include <QSyntaxHighlighter>
#include <QTextCharFormat>
#include <QVector>

struct HighlightRule {
    QRegExp expression;
    int capture = 0;
    QTextCharFormat format;
};

// Pattern text, capture index and style name, before compilation.
struct RuleSource {
    QString pattern;
    int capture;
    QString style;
};

class RuleHighlighter : public QSyntaxHighlighter {
    Q_OBJECT
public:
    // Foreground from an SVG colour name; "bold" / "italic" anywhere in style.
    static QTextCharFormat format_text(const QString& color, const QString& style = QString());

    QHash<QString, QTextCharFormat> STYLES;
    QVector<HighlightRule> rules;

protected:
    explicit RuleHighlighter(QTextDocument* document);
    void compile_rules(const QVector<RuleSource>& sources);
    // Every rule in list order over the block; no state carried over.
    void apply_rules(const QString& text);
    void highlightBlock(const QString& text) override;
};
