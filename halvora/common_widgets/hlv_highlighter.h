#pragma once
// Colours filter and formula expressions: column references, strings,
// numbers, operators, parentheses and, in formula mode, placeholders and calls.
#include <QStringList>
#include <optional>

#include "common_widgets/rule_highlighter.h"

class HLVHighlighter : public RuleHighlighter {
    Q_OBJECT
public:
    static const QStringList operators;
    static const QStringList braces;

    // arr_function_name: catalogue names in upper case; a null optional means
    // "any upper-case call", an empty list means "no call at all".
    explicit HLVHighlighter(QTextDocument* document, bool hlv_formula_mode = true,
                            const std::optional<QStringList>& arr_function_name = std::nullopt);

    bool hlv_formula_mode;
};
