#pragma once
// The welcome text with "do not show again", which switches the welcome off
// in the settings file (never back on).
#include <QString>
#include <memory>

#include "common_widgets/hlv_dialog.h"

class OptionsStore;
class Ui_WelcomeDialog;

class WelcomeDialog : public HLVDialog {
    Q_OBJECT
public:
    ~WelcomeDialog() override;

    std::unique_ptr<Ui_WelcomeDialog> ui;
    // Its own settings object over the same file as the global one.
    std::unique_ptr<OptionsStore> options_store;

protected:
    friend class HLVDialog;
    WelcomeDialog(QWidget* parent, RuntimeContext* runtime_context, const QString& title = QStringLiteral("Welcome"));

private:
    void on_ok_();
};
