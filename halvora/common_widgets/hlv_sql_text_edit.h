#pragma once
// Plain-text editor for SQL queries: fixed-pitch font, no wrapping, SQL colours.
#include <QPlainTextEdit>

class HLVSQLHighlighter;

class HLVSQLTextEdit : public QPlainTextEdit {
    Q_OBJECT
public:
    explicit HLVSQLTextEdit(QWidget* parent = nullptr);

    HLVSQLHighlighter* highlighter;  // owned by the document
};
