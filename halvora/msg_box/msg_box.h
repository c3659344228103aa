#pragma once
// Modal message boxes over a parent widget.
//
// With HALVORA_MSGBOX_LOG=<file> every box is appended to that file as one
// JSON line {kind, title, msg, details, user_error} and answered at once with
// its default button, or with HALVORA_MSGBOX_ANSWER ("Yes" or "No"), so tests
// and scripted runs never block.
#include <QMessageBox>
#include <QPointer>
#include <QString>

class MsgBox {
public:
    using Button = QMessageBox::StandardButton;
    using Buttons = QMessageBox::StandardButtons;
    static constexpr Button Yes = QMessageBox::Yes;
    static constexpr Button No = QMessageBox::No;

    explicit MsgBox(QWidget* parent = nullptr) : parent_(parent) {}

    void error(const QString& msg, const QString& details = QString(), const QString& title = QString(),
               bool user_error = false) const;
    void success(const QString& msg, const QString& details = QString(),
                 const QString& title = QString()) const;
    void information(const QString& msg, const QString& title = QString()) const;
    Button question(const QString& msg, const QString& title, Buttons buttons = Yes | No,
                    Button default_button = Yes, const QString& details = QString()) const;

    QWidget* parent() const { return parent_; }

private:
    QPointer<QWidget> parent_;
};
