/*
 * Sets up an SQL editor with unwrapped lines, a document font enlarged by three points, and syntax
 * colouring.
 */
#include "common_widgets/hlv_sql_text_edit.h"

#include "common_widgets/editor_font.h"
#include "common_widgets/hlv_sql_highlighter.h"

HLVSQLTextEdit::HLVSQLTextEdit(QWidget* parent) : QPlainTextEdit(parent) {
    document()->setDefaultFont(editor_font(document()->defaultFont(), 3));
    setWordWrapMode(QTextOption::NoWrap);
    highlighter = new HLVSQLHighlighter(document());
}
