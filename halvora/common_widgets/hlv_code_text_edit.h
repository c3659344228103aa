#pragma once
// Plain-text editor for Python code with its own indentation keys: Return
// keeps (and after a block opener deepens) the indentation, Tab inserts four
// blanks, Backspace removes a level of blank indentation, Home/End stay on
// the line.
#include <QPlainTextEdit>
#include <QStringList>

class HLVPythonHighlighter;

class HLVCodeTextEdit : public QPlainTextEdit {
    Q_OBJECT
public:
    explicit HLVCodeTextEdit(QWidget* parent, bool highlight_triple_string = false);

    QStringList arr_indent_keywords;
    HLVPythonHighlighter* highlighter;  // owned by the document

protected:
    void keyPressEvent(QKeyEvent* event) override;
};
