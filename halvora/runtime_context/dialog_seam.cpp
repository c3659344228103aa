/*
 * Each prompt function either opens the Qt dialog or, in a scripted run, describes itself as a
 * JSON object and hands that to answer_prompt, which takes the next script line, logs the exchange
 * and returns the raw answer. The function then turns that value into its own return type and
 * decides whether it counts as answered. The environment is read again on each call, so the script
 * and log files are the only state that lasts between prompts.
 */
#include "runtime_context/dialog_seam.h"

#include <QFile>
#include <QInputDialog>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMutex>
#include <QSaveFile>

namespace {

// Taking a line means reading and rewriting the whole script, so two threads without this lock
// could get the same answer. The helpers do not lock for themselves; answer_prompt holds it around
// them.
QMutex script_mutex;

QString script_path() { return qEnvironmentVariable("HALVORA_DIALOG_SCRIPT"); }

// A script at /tmp/a.txt logs to /tmp/a.txt.log unless the log variable holds a path.
QString log_path() {
    const QString p = qEnvironmentVariable("HALVORA_DIALOG_LOG");
    return p.isEmpty() ? script_path() + QStringLiteral(".log") : p;
}

// Takes the first non-blank line off the script; an empty object when the
// script is missing, exhausted or the line is not an object.
QJsonObject pop_line() {
    QFile f(script_path());
    if (!f.open(QIODevice::ReadOnly)) return QJsonObject();
    QList<QByteArray> lines = f.readAll().split('\n');
    // Closed before the rewrite, since Windows does not let an open file be replaced.
    f.close();
    while (!lines.isEmpty() && lines.first().trimmed().isEmpty()) lines.removeFirst();
    if (lines.isEmpty()) return QJsonObject();
    // For a script of an empty line, A and B, each ended by a newline, the empty line is already
    // dropped, A is taken here and "B\n" is written back.
    const QByteArray first = lines.takeFirst();
    // The new content replaces the script only at commit(), so a write that breaks off does not
    // leave half a script.
    QSaveFile out(script_path());
    if (out.open(QIODevice::WriteOnly)) {
        out.write(lines.join('\n'));
        out.commit();
    }
    // A line that is not valid JSON is used up all the same and gives an empty object, which the
    // prompt sees as cancelled.
    return QJsonDocument::fromJson(first).object();
}

// "cancelled" covers only a null or missing answer. Whether the type fits is decided later by the
// prompt function, so an unsuitable answer is logged as it was given. With keep_answer false the
// answer is left out, but the entry still tells whether there was one.
void log_prompt(QJsonObject prompt, const QJsonValue& answer, bool keep_answer = true) {
    prompt.insert(QStringLiteral("cancelled"), answer.isUndefined() || answer.isNull());
    if (keep_answer && !answer.isUndefined()) prompt.insert(QStringLiteral("answer"), answer);
    QFile f(log_path());
    if (f.open(QIODevice::Append)) f.write(QJsonDocument(prompt).toJson(QJsonDocument::Compact) + '\n');
}

// One scripted prompt: the answer, already logged. A file prompt's line may
// also name the filter the user picked ("selected_filter").
QJsonValue answer_prompt(const QJsonObject& prompt, bool keep_answer = true, QString* selected_filter = nullptr) {
    // Held over both the pop and the log entry, so log entries follow the order in which script
    // lines were taken.
    QMutexLocker lock(&script_mutex);
    const QJsonObject line = pop_line();
    // A missing key gives an undefined value, so an exhausted script and a line without "answer"
    // look the same from here on.
    const QJsonValue answer = line.value(QStringLiteral("answer"));
    if (selected_filter && line.contains(QStringLiteral("selected_filter")))
        *selected_filter = line.value(QStringLiteral("selected_filter")).toString();
    log_prompt(prompt, answer, keep_answer);
    return answer;
}

// Qt's file dialogs live on the stack with the given parent: a parent that
// goes while one is open (its tab closed meanwhile) would delete it twice.
// Its window outlives the prompt.
QWidget* lasting(QWidget* parent) { return parent ? parent->window() : nullptr; }

QJsonObject file_prompt(const char* kind, const QString& caption, const QString& dir, const QString& filter) {
    return QJsonObject{{"kind", kind}, {"caption", caption}, {"dir", dir}, {"filter", filter}};
}

}  // namespace

namespace DialogSeam {

// Asks only whether the variable exists. If the file it names cannot be read, prompts come back
// cancelled and no dialog opens.
bool scripted() { return qEnvironmentVariableIsSet("HALVORA_DIALOG_SCRIPT"); }

QString get_save_file_name(QWidget* parent, const QString& caption, const QString& dir, const QString& filter,
                           QString* selected_filter, QFileDialog::Options options) {
    if (!scripted())
        return QFileDialog::getSaveFileName(lasting(parent), caption, dir, filter, selected_filter, options);
    // Unless the script picks one, the first filter stays chosen, as in Qt's dialog.
    if (selected_filter && selected_filter->isEmpty()) *selected_filter = filter.section(QStringLiteral(";;"), 0, 0);
    // With the filter "CSV (*.csv);;All (*)" and no choice in the script, an empty selected_filter
    // becomes "CSV (*.csv)". A cancelled prompt returns an empty string, as Qt's dialog does.
    return answer_prompt(file_prompt("save_file", caption, dir, filter), true, selected_filter).toString();
}

QString get_open_file_name(QWidget* parent, const QString& caption, const QString& dir, const QString& filter,
                           QString* selected_filter, QFileDialog::Options options) {
    if (!scripted())
        return QFileDialog::getOpenFileName(lasting(parent), caption, dir, filter, selected_filter, options);
    // The caller's selected_filter stays as it was here, unlike in the save prompt.
    return answer_prompt(file_prompt("open_file", caption, dir, filter)).toString();
}

QStringList get_open_file_names(QWidget* parent, const QString& caption, const QString& dir, const QString& filter,
                                QString* selected_filter, QFileDialog::Options options) {
    if (!scripted())
        return QFileDialog::getOpenFileNames(lasting(parent), caption, dir, filter, selected_filter, options);
    const QJsonValue answer = answer_prompt(file_prompt("open_files", caption, dir, filter));
    QStringList out;
    // A single string makes a list of one. toArray() is empty for anything but an array, so the
    // loop adds nothing to it, and a cancelled prompt gives an empty list.
    if (answer.isString()) out << answer.toString();
    for (const QJsonValue& v : answer.toArray()) out << v.toString();
    return out;
}

QString get_existing_directory(QWidget* parent, const QString& caption, const QString& dir,
                               QFileDialog::Options options) {
    if (!scripted()) return QFileDialog::getExistingDirectory(lasting(parent), caption, dir, options);
    return answer_prompt(file_prompt("directory", caption, dir, QString())).toString();
}

QString get_text(QWidget* parent, const QString& title, const QString& label, QLineEdit::EchoMode mode,
                 const QString& text, bool* ok) {
    if (!scripted()) return QInputDialog::getText(parent, title, label, mode, text, ok);
    // What is typed into a hidden field never reaches the log.
    const bool secret = mode != QLineEdit::Normal;
    // For a hidden field both the preset text and the answer are withheld from the log.
    const QJsonValue answer = answer_prompt(
        QJsonObject{{"kind", "text"}, {"title", title}, {"label", label}, {"text", secret ? QString() : text}},
        !secret);
    // An empty string is still an answer; only ok tells it from a cancelled prompt.
    const bool answered = answer.isString();
    if (ok) *ok = answered;
    return answered ? answer.toString() : QString();
}

QString get_multi_line_text(QWidget* parent, const QString& title, const QString& label, const QString& text,
                            const QSize& size, bool* ok, const QString& cancel_text) {
    if (!scripted()) {
        // This dialog is on the stack too, so it needs the longer-lived window as its parent.
        QInputDialog dialog(lasting(parent));
        dialog.setWindowTitle(title);
        dialog.setInputMode(QInputDialog::TextInput);
        dialog.setLabelText(label);
        dialog.setTextValue(text);
        dialog.resize(size);
        dialog.setOption(QInputDialog::UsePlainTextEditForTextInput);
        if (!cancel_text.isNull()) dialog.setCancelButtonText(cancel_text);
        const bool accepted = dialog.exec() == QDialog::Accepted;
        if (ok) *ok = accepted;
        return accepted ? dialog.textValue() : QString();
    }
    const QJsonValue answer = answer_prompt(
        QJsonObject{{"kind", "multi_line_text"}, {"title", title}, {"label", label}, {"text", text}});
    const bool answered = answer.isString();
    if (ok) *ok = answered;
    return answered ? answer.toString() : QString();
}

int get_int(QWidget* parent, const QString& title, const QString& label, int value, int min, int max, int step,
            bool* ok) {
    if (!scripted()) return QInputDialog::getInt(parent, title, label, value, min, max, step, ok);
    const QJsonValue answer = answer_prompt(QJsonObject{
        {"kind", "int"}, {"title", title}, {"label", label}, {"value", value}, {"min", min}, {"max", max}});
    const bool answered = answer.isDouble();
    if (ok) *ok = answered;
    // Clamped as a double before the conversion, because a value too large for int could not be
    // converted first: 1e12 with a max of 100 gives 100. Fractions are cut off, so 7.9 gives 7. A
    // cancelled prompt returns the starting value.
    return answered ? int(qBound<double>(min, answer.toDouble(), max)) : value;
}

QString get_item(QWidget* parent, const QString& title, const QString& label, const QStringList& items,
                 int current, bool editable, bool* ok) {
    if (!scripted()) return QInputDialog::getItem(parent, title, label, items, current, editable, ok);
    const QJsonValue answer = answer_prompt(QJsonObject{
        {"kind", "item"}, {"title", title}, {"label", label}, {"items", QJsonArray::fromStringList(items)},
        {"current", current}, {"editable", editable}});
    // A non-editable prompt can only give one of its items.
    const bool answered = answer.isString() && (editable || items.contains(answer.toString()));
    if (ok) *ok = answered;
    return answered ? answer.toString() : QString();
}

}  // namespace DialogSeam
