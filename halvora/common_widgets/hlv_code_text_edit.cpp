/*
 * Handles the keys that matter for indentation itself and leaves the others to the base editor.
 * The key handler reads the line and its leading blanks before the base class changes the text,
 * then adds or removes blanks around the default action.
 */
#include "common_widgets/hlv_code_text_edit.h"

#include <QKeyEvent>
#include <QTextBlock>

#include "common_widgets/editor_font.h"
#include "common_widgets/hlv_python_highlighter.h"

namespace {
const QString kIndent = QStringLiteral("    ");

// Counts tabs and other white space too; on a line of blanks only, the result is the whole length.
int leading_white_space(const QString& s) {
    int n = 0;
    while (n < s.size() && s.at(n).isSpace()) ++n;
    return n;
}
}  // namespace

HLVCodeTextEdit::HLVCodeTextEdit(QWidget* parent, bool highlight_triple_string) : QPlainTextEdit(parent) {
    // Compared as plain prefixes of the stripped line, so the trailing blank in "def " keeps a
    // name like "default" from matching.
    arr_indent_keywords = QStringList{"def ", "if ", "else", "elif ", "for ", "try:", "except:", "finally:"};
    document()->setDefaultFont(editor_font(document()->defaultFont(), 6));
    setWordWrapMode(QTextOption::NoWrap);
    highlighter = new HLVPythonHighlighter(document(), highlight_triple_string);
}

void HLVCodeTextEdit::keyPressEvent(QKeyEvent* event) {
    const int key = event->key();
    QTextCursor cursor = textCursor();
    const QString current_line = cursor.block().text();
    const int spaces_at_left = leading_white_space(current_line);
    const QString l_strip_current_line = current_line.mid(spaces_at_left);

    if (cursor.atBlockEnd() && (key == Qt::Key_Return || key == Qt::Key_Enter)) {
        // The break goes in first, so the blanks below land on the new line. After "    if x:" the
        // keyword adds four and the old indentation four more, giving eight.
        QPlainTextEdit::keyPressEvent(event);
        for (const QString& prefix : arr_indent_keywords) {
            if (l_strip_current_line.startsWith(prefix)) {
                insertPlainText(kIndent);
                break;
            }
        }
        if (current_line.startsWith(QLatin1Char(' '))) insertPlainText(QString(spaces_at_left, QLatin1Char(' ')));
    } else if (key == Qt::Key_Tab) {
        insertPlainText(kIndent);
    } else if (key == Qt::Key_Backspace) {
        // One keystroke removes a level of indentation, but only blanks that
        // stand right before the cursor: never the line break or the line
        // above, and a selection goes on its own.
        int repeat = 1;
        if (!cursor.hasSelection() && l_strip_current_line.isEmpty() && spaces_at_left >= 4) {
            // On a line of six blanks, column 6 removes four and column 2 removes two; column 0
            // gives one ordinary backspace.
            repeat = qMax(1, qMin(4, cursor.positionInBlock()));
        }
        for (int i = 0; i < repeat; ++i) QPlainTextEdit::keyPressEvent(event);
    } else if (key == Qt::Key_Home || key == Qt::Key_End) {
        // MoveAnchor moves anchor and caret together, which drops a selection.
        cursor.movePosition(key == Qt::Key_Home ? QTextCursor::StartOfLine : QTextCursor::EndOfLine,
                            QTextCursor::MoveAnchor);
        setTextCursor(cursor);
    } else {
        QPlainTextEdit::keyPressEvent(event);
    }
}
