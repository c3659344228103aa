/*
 * Combines single-line rules, built once in the constructor, with an optional pass for
 * triple-quoted strings. That pass carries its position from line to line in the block state: 1
 * means the line ends inside a string, 0 that it does not.
 */
#include "common_widgets/hlv_python_highlighter.h"

#include "halvoracore/base/log_manager.h"
#include "halvoracore/pybridge/py.h"

using namespace halvoracore;

const QStringList HLVPythonHighlighter::operators = {
    "=",    "==", "!=",   "<",    "<=",   ">",    ">=",   "\\+",  "-",   "\\*",   "/",   "//", "\\%",
    "\\*\\*", "\\+=", "-=", "\\*=", "/=", "\\%=", "\\^", "\\|", "\\&", "\\~", ">>", "<<"};
const QStringList HLVPythonHighlighter::braces = {"\\{", "\\}", "\\(", "\\)", "\\[", "\\]"};

QStringList HLVPythonHighlighter::python_keywords() {
    QStringList out;
    // Python calls need a live interpreter and the GIL. The keywords are read during construction,
    // so a highlighter made before the interpreter runs gets no keyword rules later either.
    if (!PyRuntime::is_running()) return out;
    Gil gil;
    try {
        py::object kwlist = py::module_::import("keyword").attr("kwlist");
        for (py::handle kw : kwlist) out << to_qstring(kw);
    } catch (const py::error_already_set&) {
        log_manager_glbl.get_logger()->warning("Could not read the Python keyword list", true);
        // Drops a partly filled list, so a failure gives no keywords rather than some.
        out.clear();
    }
    return out;
}

HLVPythonHighlighter::HLVPythonHighlighter(QTextDocument* document, bool highlight_triple_string)
    : RuleHighlighter(document), highlight_triple_string(highlight_triple_string) {
    STYLES = {{"keyword", format_text("green")},   {"operator", format_text("red")},
              {"brace", format_text("darkGray")},  {"defclass", format_text("red")},
              {"string", format_text("darkGreen")}, {"string2", format_text("darkGreen")},
              {"comment", format_text("darkCyan", "italic")}, {"self", format_text("green")},
              {"numbers", format_text("green")}};
    // Takes its style from STYLES, which must be filled first.
    tri_double = {QRegExp("\"\"\""), 1, STYLES.value("string2")};

    QVector<RuleSource> src;
    for (const QString& kw : python_keywords()) src.push_back({QString("\\b%1\\b").arg(kw), 0, "keyword"});
    for (const QString& op : operators) src.push_back({op, 0, "operator"});
    for (const QString& br : braces) src.push_back({br, 0, "brace"});
    src.push_back({"\\bself\\b", 0, "self"});
    src.push_back({"\"[^\"\\\\]*(\\\\.[^\"\\\\]*)*\"", 0, "string"});
    src.push_back({"'[^'\\\\]*(\\\\.[^'\\\\]*)*'", 0, "string"});
    src.push_back({"\\bdef\\b\\s*(\\w+)", 1, "defclass"});
    src.push_back({"\\bclass\\b\\s*(\\w+)", 1, "defclass"});
    src.push_back({"#[^\\n]*", 0, "comment"});
    src.push_back({"\\b[+-]?[0-9]+[lL]?\\b", 0, "numbers"});
    src.push_back({"\\b[+-]?0[xX][0-9A-Fa-f]+[lL]?\\b", 0, "numbers"});
    src.push_back({"\\b[+-]?[0-9]+(?:\\.[0-9]+)?(?:[eE][+-]?[0-9]+)?\\b", 0, "numbers"});
    compile_rules(src);
}

void HLVPythonHighlighter::highlightBlock(const QString& text) {
    apply_rules(text);
    // Clears the state left from an earlier pass, since match_multiline leaves it untouched when
    // the line has no delimiter. The string pass comes after the rules so that its colour replaces
    // theirs inside the string.
    setCurrentBlockState(0);
    if (highlight_triple_string) match_multiline(text, tri_double.delimiter, tri_double.in_state, tri_double.style);
}

bool HLVPythonHighlighter::match_multiline(const QString& text, QRegExp& delimiter, int in_state,
                                           const QTextCharFormat& style) {
    int start = 0;
    int add = 0;
    // A line continuing a string starts at column 0 with nothing to skip. Otherwise the first
    // delimiter opens it, and add steps past those quotes so they are not found as their own end.
    if (previousBlockState() != in_state) {
        start = delimiter.indexIn(text);
        add = delimiter.matchedLength();
    }
    while (start >= 0) {
        const int end = delimiter.indexIn(text, start + add);
        int length;
        if (end >= add) {
            // For the continued line cd""" y, end is 2 and the length is 2 - 0 + 0 + 3 = 5, which
            // includes the closing quotes.
            length = end - start + add + delimiter.matchedLength();
            setCurrentBlockState(0);
        } else {
            // No closing quotes: for x = """ab the colour runs from column 4 to the line's end,
            // and state 1 makes the next line continue the string.
            setCurrentBlockState(in_state);
            length = text.length() - start + add;
        }
        setFormat(start, length, style);
        start = delimiter.indexIn(text, start + length);
    }
    return currentBlockState() == in_state;
}
