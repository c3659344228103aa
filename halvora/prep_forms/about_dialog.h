#pragma once
// The about box: the logo and the version line.
#include <memory>

#include "common_widgets/hlv_dialog.h"

class Ui_about_dialog;

class AboutDialog : public HLVDialog {
    Q_OBJECT
public:
    ~AboutDialog() override;

    std::unique_ptr<Ui_about_dialog> ui;

protected:
    friend class HLVDialog;
    AboutDialog(QWidget* parent, RuntimeContext* runtime_context);
};
