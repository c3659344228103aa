/*
 * Checks the code and SQL editors by sending them real key events and comparing text and cursor in
 * one string notation. load() turns a marked string into editor content with a cursor or
 * selection, a key is clicked, and dump() turns the result back into the same notation. The
 * remaining tests cover fonts, wrapping and the highlighter attached to each editor's document.
 */
#include <gtest/gtest.h>

#include <QFontInfo>
#include <QTest>
#include <QTextBlock>

#include "common_widgets/hlv_code_text_edit.h"
#include "common_widgets/hlv_python_highlighter.h"
#include "common_widgets/hlv_sql_highlighter.h"
#include "common_widgets/hlv_sql_text_edit.h"
#include "highlight_probe.h"

namespace {

// "|" in the text marks the cursor; "[" … "]" marks a selection (cursor at "]").
void load(QPlainTextEdit& ed, QString text) {
    // The opening bracket is removed before the closing one is looked up, so both indexes are
    // already positions in the final text. "a[bc]d" gives sel = 1, then "abc]d" gives at = 3, and
    // "abcd" is loaded with 1 to 3 selected. The text has to carry a cursor mark or a bracket
    // pair, because the index found is used as it is.
    const int sel = text.indexOf('[');
    if (sel >= 0) text.remove(sel, 1);
    const int at = text.indexOf(sel >= 0 ? ']' : '|');
    text.remove(at, 1);
    ed.setPlainText(text);
    QTextCursor c = ed.textCursor();
    c.setPosition(sel >= 0 ? sel : at);
    // The first setPosition left the anchor at sel; keeping it there makes the move to at select
    // the range.
    if (sel >= 0) c.setPosition(at, QTextCursor::KeepAnchor);
    ed.setTextCursor(c);
}

// Inverse of load(), except that the direction of a selection is lost: the brackets show its
// bounds, not which end holds the cursor.
QString dump(const QPlainTextEdit& ed) {
    QString t = ed.toPlainText();
    const QTextCursor c = ed.textCursor();
    if (c.hasSelection()) {
        // The end mark goes in first; inserting at the start would shift the end position by one.
        t.insert(c.selectionEnd(), ']');
        t.insert(c.selectionStart(), '[');
    } else {
        t.insert(c.position(), '|');
    }
    return t;
}

struct KeyCase {
    const char* before;
    Qt::Key key;
    Qt::KeyboardModifiers mods;
    const char* after;
};

}  // namespace

// Each row is a full before and after picture, so it pins the cursor as well as the text. "    if
// x:" keeps its four blanks and gains four more, giving eight, whereas "while x:" and "class A:"
// gain none. Backspace in a blank line takes up to four blanks back: 8 becomes 4, 6 becomes 2, but
// 3 becomes 2. With text after the blanks it removes a single character.
TEST(HLVCodeTextEdit, KeyTable) {
    const std::vector<KeyCase> cases = {
        // Return at the end of a line
        {"    if x:|", Qt::Key_Return, Qt::NoModifier, "    if x:\n        |"},
        {"def f(a):|", Qt::Key_Return, Qt::NoModifier, "def f(a):\n    |"},
        {"x = 1|", Qt::Key_Return, Qt::NoModifier, "x = 1\n|"},
        {"    x = 1|", Qt::Key_Return, Qt::NoModifier, "    x = 1\n    |"},
        {"\tx = 1|", Qt::Key_Return, Qt::NoModifier, "\tx = 1\n|"},
        {"\tfor i in a:|", Qt::Key_Return, Qt::NoModifier, "\tfor i in a:\n    |"},
        {" \tx = 1|", Qt::Key_Return, Qt::NoModifier, " \tx = 1\n  |"},
        {"except ValueError:|", Qt::Key_Return, Qt::NoModifier, "except ValueError:\n|"},
        {"while x:|", Qt::Key_Return, Qt::NoModifier, "while x:\n|"},
        {"class A:|", Qt::Key_Return, Qt::NoModifier, "class A:\n|"},
        {"except:|", Qt::Key_Return, Qt::NoModifier, "except:\n    |"},
        {"elsewhere = 1|", Qt::Key_Return, Qt::NoModifier, "elsewhere = 1\n    |"},
        {"define = 1|", Qt::Key_Return, Qt::NoModifier, "define = 1\n|"},
        {"    |", Qt::Key_Return, Qt::NoModifier, "    \n    |"},
        {"|", Qt::Key_Return, Qt::NoModifier, "\n|"},
        {"  |  if x:", Qt::Key_Return, Qt::NoModifier, "  \n|  if x:"},
        {"def f(|):", Qt::Key_Return, Qt::NoModifier, "def f(\n|):"},
        {"if x:|", Qt::Key_Enter, Qt::KeypadModifier, "if x:\n    |"},
        // Tab
        {"a|b", Qt::Key_Tab, Qt::NoModifier, "a    |b"},
        {"a[bc]d", Qt::Key_Tab, Qt::NoModifier, "a    |d"},
        // Backspace
        {"x\n        |", Qt::Key_Backspace, Qt::NoModifier, "x\n    |"},
        {"x\n      |", Qt::Key_Backspace, Qt::NoModifier, "x\n  |"},
        {"x\n   |", Qt::Key_Backspace, Qt::NoModifier, "x\n  |"},
        {"    ab|c", Qt::Key_Backspace, Qt::NoModifier, "    a|c"},
        {"  |  abc", Qt::Key_Backspace, Qt::NoModifier, " |  abc"},
        {"x\n|", Qt::Key_Backspace, Qt::NoModifier, "x|"},
        // Never past the start of an indentation-only line, never with a selection.
        {"above\n  |      ", Qt::Key_Backspace, Qt::NoModifier, "above\n|      "},
        {"above\n|        ", Qt::Key_Backspace, Qt::NoModifier, "above|        "},
        {"abc\n[    ]    ", Qt::Key_Backspace, Qt::NoModifier, "abc\n|    "},
        // Home and End stay on the line and drop a selection
        {"a = 1\n  b|c\nd", Qt::Key_Home, Qt::NoModifier, "a = 1\n|  bc\nd"},
        {"a = 1\n  b|c\nd", Qt::Key_End, Qt::ShiftModifier, "a = 1\n  bc|\nd"},
        {"a = 1\n  [b]c\nd", Qt::Key_Home, Qt::ShiftModifier, "a = 1\n|  bc\nd"},
        {"a = 1\n  b|c\nd", Qt::Key_End, Qt::ControlModifier, "a = 1\n  bc|\nd"},
        {"a = 1\n  b|c\nd", Qt::Key_Home, Qt::ControlModifier, "a = 1\n|  bc\nd"},
        // Anything else is the base editor's
        {"a|", Qt::Key_B, Qt::NoModifier, "ab|"},
    };
    // Declared before the editor so that it is destroyed after it. A Qt parent that went first
    // would delete its child, which here lives on the stack.
    QWidget host;
    HLVCodeTextEdit ed(&host);
    // One editor serves all rows; load() replaces both text and cursor, so no row depends on the
    // one before.
    for (const KeyCase& c : cases) {
        load(ed, c.before);
        QTest::keyClick(&ed, c.key, c.mods);
        EXPECT_EQ(dump(ed).toStdString(), c.after) << "before: \"" << c.before << "\" key " << c.key;
    }
}

TEST(HLVCodeTextEdit, ShiftTabGoesToTheBase) {
    QWidget host;
    HLVCodeTextEdit ed(&host);
    load(ed, "a|b");
    // Qt reports Shift+Tab as its own key, Key_Backtab, so it does not match a test for Key_Tab.
    QTest::keyClick(&ed, Qt::Key_Backtab, Qt::ShiftModifier);
    EXPECT_EQ(dump(ed), "a|b");
}

TEST(HLVCodeTextEdit, FontWrapAndHighlighter) {
    QWidget host;
    HLVCodeTextEdit ed(&host, true);
    // The size is compared with that of a fresh plain editor, since the default font differs
    // between platforms; only the step of 6 points is fixed.
    const QFont base = QPlainTextEdit().document()->defaultFont();
    const QFont f = ed.document()->defaultFont();
    EXPECT_EQ(f.family(), "Courier New");
    EXPECT_EQ(f.weight(), QFont::Medium);
    EXPECT_EQ(f.pointSizeF(), base.pointSizeF() + 6);
    EXPECT_EQ(ed.wordWrapMode(), QTextOption::NoWrap);
    ASSERT_NE(ed.highlighter, nullptr);
    EXPECT_EQ(ed.highlighter->document(), ed.document());
    EXPECT_TRUE(ed.highlighter->highlight_triple_string);
    // Without the second argument the triple string mode stays off.
    EXPECT_FALSE(HLVCodeTextEdit(&host).highlighter->highlight_triple_string);
}

TEST(HLVSQLTextEdit, FontWrapAndColouring) {
    HLVSQLTextEdit ed;
    const QFont f = ed.document()->defaultFont();
    EXPECT_EQ(f.family(), "Courier New");
    EXPECT_EQ(f.weight(), QFont::Medium);
    EXPECT_EQ(f.pointSizeF(), QPlainTextEdit().document()->defaultFont().pointSizeF() + 3);
    EXPECT_EQ(ed.wordWrapMode(), QTextOption::NoWrap);

    ed.setPlainText("select a from t");
    // Runs the rules at once, so the formats can be read on the next line without a pass of the
    // event loop.
    ed.highlighter->rehighlight();
    EXPECT_EQ(describe(formats_of_block(ed.document()->firstBlock())[0]), "green+bold");

    // No keys of its own: Tab is an ordinary tab, Return no indentation.
    load(ed, "    if x:|");
    // The same line as in the code editor's table, with the opposite outcome: Return goes to
    // column 0 although the line starts with four blanks and ends in "if x:", and Tab inserts a
    // real tab character instead of four blanks.
    QTest::keyClick(&ed, Qt::Key_Return);
    QTest::keyClick(&ed, Qt::Key_Tab);
    EXPECT_EQ(dump(ed), "    if x:\n\t|");
}
