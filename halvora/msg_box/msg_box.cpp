/*
 * Each MsgBox call takes one of two paths, chosen by recording(). When it is on, record() appends
 * the call to the log and no widget is created; otherwise show() builds the box, blocks until it
 * is closed and returns the pressed button. Only question() passes an answer back. Default titles
 * such as "Error" are filled in for shown boxes alone, so the log keeps an empty title as given.
 */
#include "msg_box/msg_box.h"

#include <QApplication>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMutex>

namespace {

QMutex record_mutex;

// Read anew on every call, so a test can switch recording on or off while the program runs.
bool recording() { return qEnvironmentVariableIsSet("HALVORA_MSGBOX_LOG"); }

void record(const char* kind, const QString& title, const QString& msg, const QString& details,
            bool user_error) {
    QJsonObject o{{"kind", kind},
                  {"title", title},
                  {"msg", msg},
                  {"details", details},
                  {"user_error", user_error}};
    // Keeps lines from several threads apart. The file is declared after the lock and so closes,
    // with its data flushed, before the mutex is released.
    QMutexLocker lock(&record_mutex);
    QFile f(qEnvironmentVariable("HALVORA_MSGBOX_LOG"));
    if (f.open(QIODevice::Append))
        f.write(QJsonDocument(o).toJson(QJsonDocument::Compact) + '\n');
}

QMessageBox::StandardButton show(QWidget* parent, QMessageBox::Icon icon, const QString& title,
                                 const QString& msg, const QString& details,
                                 QMessageBox::StandardButtons buttons,
                                 QMessageBox::StandardButton default_button) {
    // On the heap: a parent destroyed while the box is open (its tab closed
    // meanwhile) deletes the box with it, which a box on the stack cannot survive.
    QPointer<QMessageBox> box = new QMessageBox(icon, title, msg, buttons, parent);
    box->setWindowModality(Qt::ApplicationModal);
    box->setDefaultButton(default_button);
    box->setTextInteractionFlags(Qt::TextSelectableByMouse);
    if (!details.isEmpty()) box->setDetailedText(details);
    const int answer = box->exec();
    // exec() runs a nested event loop in which the parent can be destroyed. NoButton is neither
    // Yes nor No, so a caller testing for Yes does not take it as consent.
    if (!box) return QMessageBox::NoButton;
    delete box.data();
    return QMessageBox::StandardButton(answer);
}

}  // namespace

void MsgBox::error(const QString& msg, const QString& details, const QString& title,
                   bool user_error) const {
    if (recording()) return record("error", title, msg, details, user_error);
    // user_error changes only the icon here; the log stores it as a field of its own.
    show(parent_, user_error ? QMessageBox::Warning : QMessageBox::Critical,
         title.isEmpty() ? QStringLiteral("Error") : title, msg, details, QMessageBox::Ok,
         QMessageBox::Ok);
}

void MsgBox::success(const QString& msg, const QString& details, const QString& title) const {
    if (recording()) return record("success", title, msg, details, false);
    show(parent_, QMessageBox::Information, title.isEmpty() ? QStringLiteral("Success") : title, msg,
         details, QMessageBox::Ok, QMessageBox::Ok);
}

void MsgBox::information(const QString& msg, const QString& title) const {
    if (recording()) return record("information", title, msg, QString(), false);
    show(parent_, QMessageBox::Information, title.isEmpty() ? QStringLiteral("Information") : title,
         msg, QString(), QMessageBox::Ok, QMessageBox::Ok);
}

MsgBox::Button MsgBox::question(const QString& msg, const QString& title, Buttons buttons,
                                Button default_button, const QString& details) const {
    if (recording()) {
        record("question", title, msg, details, false);
        const QString answer = qEnvironmentVariable("HALVORA_MSGBOX_ANSWER");
        if (answer.compare("yes", Qt::CaseInsensitive) == 0) return Yes;
        if (answer.compare("no", Qt::CaseInsensitive) == 0) return No;
        // Reached when the variable is unset or holds anything but yes or no in any case: "YES"
        // gives Yes, "maybe" gives the default button.
        return default_button;
    }
    return show(parent_, QMessageBox::Question, title, msg, details, buttons, default_button);
}
