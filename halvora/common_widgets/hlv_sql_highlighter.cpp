/*
 * Prepares the SQL patterns as static lists and turns them into rules in the constructor, adding
 * strings, numbers and comments there. Each rule refers to its colour by a STYLES key, so renaming
 * a key means changing its rules as well.
 */
#include "common_widgets/hlv_sql_highlighter.h"

namespace {
QStringList make_keywords() {
    const QStringList words = {"select", "insert", "delete", "from",  "where",  "limit",  "and",
                               "order",  "or",     "not",    "between", "in",   "exists", "any",
                               "top",    "asc",    "desc",   "group", "having", "join",   "left",
                               "right",  "like",   "union",  "values", "all",   "some",   "by"};
    QStringList out;
    // Each word yields two patterns, one per spelling, so "Select" fits neither. The boundaries
    // keep "order" from matching in "order_id", where the underscore counts as part of the word.
    for (const QString& w : words) out << "\\b" + w + "\\b";
    for (const QString& w : words) out << "\\b" + w.toUpper() + "\\b";
    return out;
}
}  // namespace

const QStringList HLVSQLHighlighter::keywords = make_keywords();
const QStringList HLVSQLHighlighter::operators = {"=",   "<>", "<", "<=", ">",  ">=",
                                                  "\\+", "-",  "\\*", "/", "//", "\\%"};
const QStringList HLVSQLHighlighter::braces = {"\\(", "\\)"};

HLVSQLHighlighter::HLVSQLHighlighter(QTextDocument* document) : RuleHighlighter(document) {
    STYLES = {{"keyword", format_text("green", "bold")}, {"operator", format_text("gray", "bold")},
              {"brace", format_text("gray", "bold")},    {"string", format_text("red")},
              {"numbers", format_text("gray")},          {"comment", format_text("darkCyan", "italic")}};

    QVector<RuleSource> src;
    for (const QString& kw : keywords) src.push_back({kw, 0, "keyword"});
    for (const QString& op : operators) src.push_back({op, 0, "operator"});
    for (const QString& br : braces) src.push_back({br, 0, "brace"});
    // A backslash takes the next character with it, so an escaped quote does not end the string. A
    // doubled quote gives two adjacent matches: 'it''s' is 'it' and then 's'.
    src.push_back({"'[^'\\\\]*(\\\\.[^'\\\\]*)*'", 0, "string"});
    src.push_back({"\\b[+-]?[0-9]+[lL]?\\b", 0, "numbers"});
    src.push_back({"\\b[+-]?0[xX][0-9A-Fa-f]+[lL]?\\b", 0, "numbers"});
    src.push_back({"\\b[+-]?[0-9]+(?:\\.[0-9]+)?(?:[eE][+-]?[0-9]+)?\\b", 0, "numbers"});
    src.push_back({"--[^\\n]*", 0, "comment"});
    compile_rules(src);
}
