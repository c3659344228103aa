/*
 * Builds the rule list for expression colouring once, in the constructor: fixed patterns first,
 * then operators and parentheses, then the formula-only rules. Each rule names its colour by a key
 * of STYLES, so a key used in a rule must exist there too.
 */
#include "common_widgets/hlv_highlighter.h"

// These are regular expressions, so signs like + and * are escaped, and the word boundaries keep
// "and" from matching inside "brand".
const QStringList HLVHighlighter::operators = {
    "==", "!=", "<", "<=", ">", ">=", "\\+", "-", "\\*", "/", "//", "\\%", "\\*\\*",
    "\\band\\b", "\\bor\\b", "\\bTrue\\b", "\\bFalse\\b"};
const QStringList HLVHighlighter::braces = {"\\(", "\\)"};

HLVHighlighter::HLVHighlighter(QTextDocument* document, bool hlv_formula_mode,
                               const std::optional<QStringList>& arr_function_name)
    : RuleHighlighter(document), hlv_formula_mode(hlv_formula_mode) {
    STYLES = {{"operator", format_text("red")},
              {"brace", format_text("magenta")},
              {"string", format_text("red")},
              {"numbers", format_text("green")},
              {"hlv_column", format_text("darkCyan")},
              {"hlv_formula", format_text("magenta")},
              {"hlv_missing_element", format_text("red", "bold")}};

    QVector<RuleSource> src = {
        {"\\bcol\\[.+\\]", 0, "hlv_column"},
        {"\"[^\"\\\\]*(\\\\.[^\"\\\\]*)*\"", 0, "string"},
        {"'[^'\\\\]*(\\\\.[^'\\\\]*)*'", 0, "string"},
        {"\\b[+-]?[0-9]+[lL]?\\b", 0, "numbers"},
        {"\\b[+-]?0[xX][0-9A-Fa-f]+[lL]?\\b", 0, "numbers"},
        {"\\b[+-]?[0-9]+(?:\\.[0-9]+)?(?:[eE][+-]?[0-9]+)?\\b", 0, "numbers"},
    };
    for (const QString& op : operators) src.push_back({op, 0, "operator"});
    for (const QString& br : braces) src.push_back({br, 0, "brace"});

    // Outside formula mode the function names are ignored. Without a list, "SUM(" matches but
    // "sum(" does not fit the pattern; with one, the name SUM becomes the pattern \bSUM\(.
    if (hlv_formula_mode) {
        src.push_back({"___.+___", 0, "hlv_missing_element"});
        if (!arr_function_name) {
            src.push_back({"\\b[A-Z]+[A-Z0-9\\.\\_]*\\(", 0, "hlv_formula"});
        } else {
            for (const QString& name : *arr_function_name) src.push_back({"\\b" + name + "\\(", 0, "hlv_formula"});
        }
    }
    compile_rules(src);
}
