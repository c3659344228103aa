/*
 * Checks the expression, SQL and Python highlighters by the colours they leave on single
 * characters. Most tests give check_cases a table of texts with expected spans and a factory for
 * the highlighter; it loads each text into a fresh document, highlights it and compares the first
 * block. Colours are compared as words such as "green+bold", with an empty string for uncoloured
 * text. Tests that span several lines build their own document and also read the block states,
 * which carry an open string from one line to the next.
 */
#include <gtest/gtest.h>

#include <QPlainTextEdit>
#include <QTextBlock>
#include <QTextDocument>

#include "common_widgets/hlv_highlighter.h"
#include "common_widgets/hlv_python_highlighter.h"
#include "common_widgets/hlv_sql_highlighter.h"
#include "halvoracore/pybridge/py.h"
#include "highlight_probe.h"

namespace {

// The spans need not cover the whole text; characters that no span names go unchecked.
struct Case {
    const char* text;
    std::vector<Span> spans;
};

// Checks every span of every case against the colours of the first block.
template <class MakeHl>
void check_cases(const std::vector<Case>& cases, MakeHl make) {
    for (const Case& c : cases) {
        QTextDocument doc;
        QSyntaxHighlighter* hl = make(&doc);
        doc.setPlainText(QString::fromUtf8(c.text));
        hl->rehighlight();
        const QString text = doc.firstBlock().text();
        const QVector<Probe> f = formats_of_block(doc.firstBlock());
        for (const Span& s : c.spans) {
            // The start offset picks a later occurrence. In "'a(1)'" the quote is looked up from
            // 5, which finds the closing one instead of the opening one at 0.
            const int at = text.indexOf(s.needle, s.from);
            // A needle that is not found would give -1 and an index outside the formats. The
            // assertion leaves just this helper, not the test that called it.
            ASSERT_GE(at, 0) << c.text << " lacks " << s.needle.toStdString();
            for (int i = at; i < at + s.needle.size(); ++i)
                EXPECT_EQ(describe(f[i]).toStdString(), s.colour.toStdString())
                    << "in \"" << c.text << "\" at " << i << " ('" << text.mid(i, 1).toStdString() << "')";
        }
        // A block's state is -1 until something sets it, so 0 shows both that the highlighter ran
        // and that it left nothing open.
        EXPECT_EQ(doc.firstBlock().userState(), 0) << c.text;
    }
}

// Collects the state of each block in document order, one number per line of text.
QVector<int> states(const QTextDocument& doc) {
    QVector<int> out;
    for (QTextBlock b = doc.firstBlock(); b.isValid(); b = b.next()) out << b.userState();
    return out;
}

}  // namespace

TEST(HighlightRules, FormatTextReadsColourAndStyleWords) {
    const QTextCharFormat plain = RuleHighlighter::format_text("darkCyan");
    // The name resolves to the SVG colour (0, 139, 139), which differs from the constant
    // Qt::darkCyan at (0, 128, 128).
    EXPECT_EQ(plain.foreground().color(), QColor(0, 139, 139));
    // Asks whether the property is present at all: a format that set a normal weight explicitly
    // would pass a comparison of values but fail here.
    EXPECT_FALSE(plain.hasProperty(QTextFormat::FontWeight));
    EXPECT_FALSE(plain.hasProperty(QTextFormat::FontItalic));
    const QTextCharFormat both = RuleHighlighter::format_text("red", "bold italic");
    EXPECT_EQ(both.fontWeight(), QFont::Bold);
    EXPECT_TRUE(both.fontItalic());
}

TEST(HLVHighlighter, ExpressionsLaterRuleWins) {
    // Overlaps decide most rows. In "'a(1)'" the quoted text is red, yet the brackets inside end
    // up magenta and the digit green, because their rules paint over it. A lone "=" stays
    // uncoloured while "<=" is red. "upper" in small letters is not taken for a function, but
    // "X1.Y_2(" is.
    check_cases(
        {
            {"col['price'] > 100",
             {{"col[", "darkCyan"}, {"]", "darkCyan"}, {"'price'", "red"}, {">", "red"}, {"100", "green"}}},
            // Greedy column rule: the plus inside stays red (operator), the
            // blanks between take the column colour.
            {"col['a'] + col['b']", {{"] ", "darkCyan"}, {"+", "red"}, {" col[", "darkCyan"}, {"'b'", "red"}}},
            {"'a(1)'", {{"'a", "red"}, {"(", "magenta"}, {"1", "green"}, {")", "magenta"}, {"'", "red", 5}}},
            {"band order true false", {{"band order true false", ""}}},
            {"a and b or True", {{"and", "red"}, {"or", "red"}, {"True", "red"}}},
            {"a <= b = c", {{"<=", "red"}, {"= c", ""}}},
            {"UPPER(col['x'])", {{"UPPER(", "magenta"}}},
            {"upper(x) X1.Y_2(y)", {{"upper", ""}, {"X1.Y_2(", "magenta"}}},
            {"CONCAT(___a___, ___b___)", {{"CONCAT(", "magenta"}, {"___a___, ___b___", "red+bold"}}},
        },
        [](QTextDocument* d) -> QSyntaxHighlighter* { return new HLVHighlighter(d); });

    // With the second argument false, neither function names nor the ___a___ placeholders are
    // coloured; the bracket keeps its magenta, as it comes from a separate rule.
    check_cases({{"UPPER(x) ___a___", {{"UPPER", ""}, {"(", "magenta"}, {"___a___", ""}}}},
                [](QTextDocument* d) -> QSyntaxHighlighter* { return new HLVHighlighter(d, false); });
    // A given list replaces the general pattern for names: LOWER would be coloured without the
    // list and is plain with it.
    check_cases({{"UPPER(x) LOWER(y)", {{"UPPER(", "magenta"}, {"LOWER", ""}}}},
                [](QTextDocument* d) -> QSyntaxHighlighter* { return new HLVHighlighter(d, true, QStringList{"UPPER"}); });
    // An empty list differs from an omitted one: it means that no name counts as a function.
    check_cases({{"UPPER(x)", {{"UPPER", ""}}}},
                [](QTextDocument* d) -> QSyntaxHighlighter* { return new HLVHighlighter(d, true, QStringList{}); });
}

// "A[" is an unclosed character class and "(?:)|" matches the empty string. F stands between the
// two, so its colour shows that a broken name before it does not stop the rest of the list.
TEST(HLVHighlighter, BadOrEmptyFunctionNamesDoNotHang) {
    // A name that does not compile colours nothing; one that matches empty
    // text must not stall the loop.
    check_cases({{"ABS(x) F(y)", {{"ABS", ""}, {"F(", "magenta"}}}},
                [](QTextDocument* d) -> QSyntaxHighlighter* { return new HLVHighlighter(d, true, QStringList{"A[", "F", "(?:)|"}); });
}

TEST(HLVSQLHighlighter, Queries) {
    // Keywords count in all small or all capital letters, not as "Select", and only as whole
    // words, so "order_id" and "joint" stay plain. Numbers and keywords are coloured even inside
    // quotes. A "--" inside quotes starts a comment all the same, which then runs to the end of
    // the line. The offset 30 skips the BY at 21 to reach the one at 32.
    check_cases(
        {
            {"select * from t where a = 'x'",
             {{"select", "green+bold"},
              {"*", "gray+bold"},
              {"from", "green+bold"},
              {"where", "green+bold"},
              {"=", "gray+bold"},
              {"'x'", "red"},
              {" t ", ""}}},
            {"SELECT Select", {{"SELECT", "green+bold"}, {"Select", ""}}},
            {"order_id joint GROUP BY x ORDER BY y as on update case",
             {{"order_id joint", ""},
              {"GROUP", "green+bold"},
              {"BY", "green+bold"},
              {"ORDER", "green+bold"},
              {"BY", "green+bold", 30},
              {"as on update case", ""}}},
            {"a <> b != c", {{"<>", "gray+bold"}, {"!", ""}, {"=", "gray+bold"}}},
            {"-- select all", {{"-- select all", "darkCyan+italic"}}},
            {"where 'a--b' and c", {{"where", "green+bold"}, {"'a", "red"}, {"--b' and c", "darkCyan+italic"}}},
            {"\"order\"", {{"\"", ""}, {"order", "green+bold"}}},
            {"/* x */", {{"/*", "gray+bold"}, {" x ", ""}}},
            {"12.5e3 '12'", {{"12.5e3", "gray"}, {"'", "red", 7}, {"12", "gray", 8}}},
        },
        [](QTextDocument* d) -> QSyntaxHighlighter* { return new HLVSQLHighlighter(d); });
}

TEST(HLVSQLHighlighter, CommentEndsWithItsLine) {
    QTextDocument doc;
    auto* hl = new HLVSQLHighlighter(&doc);
    doc.setPlainText("-- note\nselect 1");
    hl->rehighlight();
    // Reads the second line: index 0 is the "s" of select and index 7 the digit. Either would be
    // darkCyan if the comment ran on past its line.
    const QVector<Probe> f = formats_of_block(doc.firstBlock().next());
    EXPECT_EQ(describe(f[0]), "green+bold");
    EXPECT_EQ(describe(f[7]), "gray");
}

TEST(HLVPythonHighlighter, KeywordsComeFromTheRuntime) {
    QStringList kw;
    {
        // Held for the whole block, since the module, the list and its items are Python objects.
        // The words are copied into Qt strings, which stay usable after the lock is released.
        halvoracore::Gil gil;
        for (auto h : halvoracore::py::module_::import("keyword").attr("kwlist")) kw << halvoracore::to_qstring(h);
    }
    ASSERT_FALSE(kw.isEmpty());
    EXPECT_EQ(HLVPythonHighlighter::python_keywords(), kw);
    QTextDocument doc;
    auto* hl = new HLVPythonHighlighter(&doc);
    // K keyword rules first, in list order, then 40 fixed rules.
    ASSERT_EQ(hl->rules.size(), kw.size() + 40);
    EXPECT_EQ(hl->rules.first().expression.pattern(), "\\b" + kw.first() + "\\b");
    EXPECT_EQ(hl->rules.at(kw.size()).expression.pattern(), "=");
}

TEST(HLVPythonHighlighter, SingleLineRules) {
    // Rule order shows in several rows. The "#" inside quotes starts a comment over the string
    // colour, and a digit inside a comment turns green again. The sign belongs to the number in
    // "a-5", right after a word character, but is an operator in "x = -5", after a blank. The
    // offset 17 skips "myself" and "self_x" to reach the self at 19.
    check_cases(
        {
            {"myself = self_x or self", {{"myself", ""}, {"self_x", ""}, {"or", "green"}, {"self", "green", 17}}},
            {"iffy = 1", {{"iffy", ""}}},
            {"def load(path):", {{"def", "green"}, {" ", ""}, {"load", "red"}, {"(", "darkGray"}, {")", "darkGray"}}},
            {"class Frame:", {{"Frame", "red"}}},
            {"s = \"if (x)\"", {{"\"if (x)\"", "darkGreen"}}},
            {"s = 'a # b' + c", {{"'a ", "darkGreen"}, {"# b' + c", "darkCyan+italic"}}},
            {"x = 1  # step 2", {{"# step ", "darkCyan+italic"}, {"2", "green"}}},
            {"x2 = 1.5e-3 + 0x1F", {{"x2", ""}, {"1.5e-3", "green"}, {"0x1F", "green"}}},
            {"a-5", {{"-5", "green"}}},
            {"x = -5", {{"-", "red"}, {"5", "green"}}},
            {"a == b <= c", {{"==", "red"}, {"<=", "red"}}},
            {"'''doc'''", {{"'''doc'''", "darkGreen"}}},
        },
        [](QTextDocument* d) -> QSyntaxHighlighter* { return new HLVPythonHighlighter(d); });
}

TEST(HLVPythonHighlighter, TripleQuotedStringsAcrossBlocks) {
    // Off: every block on its own, state 0.
    {
        QTextDocument doc;
        auto* hl = new HLVPythonHighlighter(&doc, false);
        doc.setPlainText("s = \"\"\"one\ntwo if\nend\"\"\"");
        hl->rehighlight();
        // Three zeros mean that no line tells the next about the open string, so "if" at index 4
        // of the second line is coloured as a keyword.
        EXPECT_EQ(states(doc), QVector<int>({0, 0, 0}));
        EXPECT_EQ(describe(formats_of_block(doc.firstBlock().next())[4]), "green");  // "if"
    }
    // On: the string runs over an empty line up to its closing mark.
    QTextDocument doc;
    auto* hl = new HLVPythonHighlighter(&doc, true);
    doc.setPlainText("s = \"\"\"one\ntwo if\n\nend\"\"\" x = 1");
    hl->rehighlight();
    // State 1 says that the string is still open at the end of the block, so the next one starts
    // inside it. The empty third line has no characters to colour but must still pass the 1 on.
    EXPECT_EQ(states(doc), QVector<int>({1, 1, 1, 0}));
    const QTextBlock b0 = doc.firstBlock();
    const QTextBlock b1 = b0.next();
    const QTextBlock b3 = b1.next().next();
    EXPECT_EQ(describe(formats_of_block(b0)[0]), "");
    EXPECT_EQ(describe(formats_of_block(b0)[4]), "darkGreen");
    // The whole line has to be string coloured, including the "if" that was green with the mode
    // off.
    for (int i = 0; i < b1.text().size(); ++i) EXPECT_EQ(describe(formats_of_block(b1)[i]), "darkGreen") << i;
    // In the last line the closing mark takes indexes 3 to 5, so 7 is the "x" and 11 the digit,
    // both back under the normal rules.
    const QVector<Probe> f3 = formats_of_block(b3);
    EXPECT_EQ(describe(f3[5]), "darkGreen");  // closing mark
    EXPECT_EQ(describe(f3[7]), "");           // "x": no rule colours it
    EXPECT_EQ(describe(f3[11]), "green");     // "1"
}

TEST(HLVPythonHighlighter, TripleQuotedMarksWithinOneBlock) {
    QTextDocument doc;
    auto* hl = new HLVPythonHighlighter(&doc, true);
    // Opens and closes in one block: the three characters after the mark are
    // coloured too, and the search goes on after them.
    doc.setPlainText("a = \"\"\"x\"\"\"abcd = 1\n# \"\"\"\nq\"\"\" b \"\"\" c \"\"\"\nlast");
    hl->rehighlight();
    // The first line closes its string and ends at 0. The mark in the second line's comment leaves
    // 1, so the third line starts inside a string and its first mark closes it.
    EXPECT_EQ(states(doc), QVector<int>({0, 1, 0, 0}));
    // The opening mark is at 4 to 6, "x" at 7 and the closing mark at 8 to 10. That puts "abc" at
    // 11 to 13, still string coloured, and "d" at 14 as the first plain character.
    const QVector<Probe> f0 = formats_of_block(doc.firstBlock());
    EXPECT_EQ(describe(f0[4]), "darkGreen");
    EXPECT_EQ(describe(f0[13]), "darkGreen");  // "c", third after the mark
    EXPECT_EQ(describe(f0[14]), "");           // "d"
    // A mark inside a comment opens a string all the same.
    EXPECT_EQ(describe(formats_of_block(doc.firstBlock().next())[2]), "darkGreen");
    // Begins inside and closes; the further marks are taken one by one, so
    // the block ends with state 0 although its last mark "opens" a string,
    // and the next block is plain again.
    EXPECT_EQ(describe(formats_of_block(doc.lastBlock())[0]), "");
}
