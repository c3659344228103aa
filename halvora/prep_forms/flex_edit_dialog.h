#pragma once
// One large plain-text editor with two optional buttons: the caller sets
// title, size, text, buttons and highlighting, runs it and reads the text.
#include <memory>

#include "common_widgets/hlv_dialog.h"

class QSyntaxHighlighter;
class Ui_FlexEditDialog;

class FlexEditDialog : public HLVDialog {
    Q_OBJECT
public:
    ~FlexEditDialog() override;

    std::unique_ptr<Ui_FlexEditDialog> ui;
    // The highlighter a caller attached to the editor's document; the
    // document owns it, so it lives exactly as long as the editor.
    QSyntaxHighlighter* highlighter = nullptr;

protected:
    friend class HLVDialog;
    FlexEditDialog(QWidget* parent, RuntimeContext* runtime_context);
};
