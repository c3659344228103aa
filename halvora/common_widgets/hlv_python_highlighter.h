#pragma once
// Colours Python code: the runtime's own keywords, operators, brackets, self,
// one-line strings, def/class names, comments, numbers and, when asked,
// triple-double-quoted strings running over several lines.
#include <QStringList>

#include "common_widgets/rule_highlighter.h"

struct TripleQuote {
    QRegExp delimiter;
    int in_state;
    QTextCharFormat style;
};

class HLVPythonHighlighter : public RuleHighlighter {
    Q_OBJECT
public:
    static const QStringList operators;
    static const QStringList braces;

    explicit HLVPythonHighlighter(QTextDocument* document, bool highlight_triple_string = false);

    // Colours the delimited stretches of text and sets the block state;
    // true when the block ends inside the string.
    bool match_multiline(const QString& text, QRegExp& delimiter, int in_state, const QTextCharFormat& style);

    // keyword.kwlist of the embedded interpreter; empty when it is not running.
    static QStringList python_keywords();

    TripleQuote tri_double;
    bool highlight_triple_string;

protected:
    void highlightBlock(const QString& text) override;
};
