#pragma once
// Helpers shared by the test executables.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QString>
#include <QStringList>
#include <QTemporaryFile>
#include <functional>

namespace halvora_test {

// Records every MsgBox into a file for the life of the object (and answers
// questions with `answer`, "Yes" or "No", or the default button when empty).
class MsgBoxRecording {
public:
    explicit MsgBoxRecording(const QString& answer = QString());
    ~MsgBoxRecording();
    QList<QJsonObject> boxes() const;
    void clear();

private:
    QString path_;
};

// Answers the dialog seam's file and input prompts for the life of the
// object: each answer() queues one reply (a text, a list of texts, or null
// for a cancelled prompt); prompts() gives what was asked, in order.
class DialogScript {
public:
    DialogScript();
    ~DialogScript();
    void answer(const QJsonValue& reply);
    // A save-file reply with the file type the user picked.
    void answer(const QJsonValue& reply, const QString& selected_filter);
    QList<QJsonObject> prompts() const;

private:
    QString path_;
};

// Sets HALVORA_BROWSER_LOG to a fresh file for the life of the object, so
// the system browser opens nothing; urls() gives the addresses, in order.
class BrowserLog {
public:
    BrowserLog();
    ~BrowserLog();
    QStringList urls() const;
    void clear();

private:
    QString path_;
};

// The stored cloud accounts, their default and the current region as they
// were when the object was made, put back when it goes: a test may add
// accounts (there is no way to remove one) without changing later tests.
class StoredAccounts {
public:
    StoredAccounts();
    ~StoredAccounts();
    StoredAccounts(const StoredAccounts&) = delete;
    StoredAccounts& operator=(const StoredAccounts&) = delete;

private:
    QString list_, index_, region_;
};

// Processes events until pred() holds or timeout_ms passes; returns pred().
// Generous: a busy CI machine runs the whole suite at once; only a failure waits it out.
bool wait_until(const std::function<bool()>& pred, int timeout_ms = 30000);

// Writes data to the file at path, its folders made; a file that cannot be
// opened fails the running test.
void write_file(const QString& path, const QByteArray& data);

}  // namespace halvora_test
