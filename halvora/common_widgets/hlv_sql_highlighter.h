#pragma once
// Colours SQL queries: keywords (all lower or all upper case), operators,
// parentheses, single-quoted strings, numbers and "--" comments.
#include <QStringList>

#include "common_widgets/rule_highlighter.h"

class HLVSQLHighlighter : public RuleHighlighter {
    Q_OBJECT
public:
    static const QStringList keywords;
    static const QStringList operators;
    static const QStringList braces;

    explicit HLVSQLHighlighter(QTextDocument* document);
};
