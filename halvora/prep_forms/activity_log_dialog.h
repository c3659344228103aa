#pragma once
// A long log in a monospaced area with a Save button. It writes nothing:
// the caller reads save_clicked and saves its own copy of the text.
#include <QString>
#include <memory>

#include "common_widgets/hlv_dialog.h"

class Ui_ActivityLogDialog;

class ActivityLogDialog : public HLVDialog {
    Q_OBJECT
public:
    ~ActivityLogDialog() override;

    std::unique_ptr<Ui_ActivityLogDialog> ui;
    bool save_clicked = false;
    QString activity_log;

protected:
    friend class HLVDialog;
    ActivityLogDialog(QWidget* parent, RuntimeContext* runtime_context, const QString& activity_log,
                      const QString& title = QStringLiteral("Activity Log"));

private:
    void on_save_();
};
