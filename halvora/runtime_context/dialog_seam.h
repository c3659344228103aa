#pragma once
// Every file and input prompt of the studio goes through here, so scripted
// runs and tests can answer them.
//
// With HALVORA_DIALOG_SCRIPT=<file> set, no dialog opens: each prompt takes
// the first line of that file (one JSON object, {"answer": ...}), removes the
// line, and appends one JSON line describing the prompt and its answer to
// HALVORA_DIALOG_LOG (default: the script's path followed by ".log").
// An answer of null, a missing "answer" or an exhausted script cancels the
// prompt. Texts answer file, folder and text prompts; a list answers the
// multi-file prompt; {"answer": "x"} picks item "x" in an item prompt. A
// save-file answer may add "selected_filter" for the file type picked.
// Without the variable the Qt dialogs run unchanged.
#include <QFileDialog>
#include <QLineEdit>
#include <QSize>
#include <QString>
#include <QStringList>

class QWidget;

namespace DialogSeam {

QString get_save_file_name(QWidget* parent, const QString& caption = QString(), const QString& dir = QString(),
                           const QString& filter = QString(), QString* selected_filter = nullptr,
                           QFileDialog::Options options = QFileDialog::Options());
QString get_open_file_name(QWidget* parent, const QString& caption = QString(), const QString& dir = QString(),
                           const QString& filter = QString(), QString* selected_filter = nullptr,
                           QFileDialog::Options options = QFileDialog::Options());
QStringList get_open_file_names(QWidget* parent, const QString& caption = QString(),
                                const QString& dir = QString(), const QString& filter = QString(),
                                QString* selected_filter = nullptr,
                                QFileDialog::Options options = QFileDialog::Options());
QString get_existing_directory(QWidget* parent, const QString& caption = QString(), const QString& dir = QString(),
                               QFileDialog::Options options = QFileDialog::ShowDirsOnly);
// ok (when given) is false when the prompt was cancelled.
QString get_text(QWidget* parent, const QString& title, const QString& label,
                 QLineEdit::EchoMode mode = QLineEdit::Normal, const QString& text = QString(), bool* ok = nullptr);
// A multi-line plain-text prompt of the given size; a null cancel_text keeps
// the button's own caption.
QString get_multi_line_text(QWidget* parent, const QString& title, const QString& label, const QString& text,
                            const QSize& size, bool* ok = nullptr, const QString& cancel_text = QString());
// A whole number between min and max; a scripted answer outside them is clamped.
int get_int(QWidget* parent, const QString& title, const QString& label, int value = 0, int min = -2147483647,
            int max = 2147483647, int step = 1, bool* ok = nullptr);
QString get_item(QWidget* parent, const QString& title, const QString& label, const QStringList& items,
                 int current = 0, bool editable = true, bool* ok = nullptr);

// True while HALVORA_DIALOG_SCRIPT is set.
bool scripted();

}  // namespace DialogSeam
