/*
 * Sets up the surroundings a test needs and puts them back afterwards. MsgBoxRecording,
 * DialogScript and BrowserLog each choose a unique file path in the temporary folder, publish it
 * in an environment variable while the object lives, and read their log as one JSON object per
 * line. Those variables belong to the whole process, so one object of each class should live at a
 * time. StoredAccounts saves three cloud settings and restores them, and the free functions wait
 * on a condition or write a file.
 */
#include "test_support.h"

#include <gtest/gtest.h>

#include "halvoracore/settings/core_conf.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QThread>
#include <QUuid>

namespace halvora_test {

MsgBoxRecording::MsgBoxRecording(const QString& answer) {
    path_ = QDir::tempPath() + "/halvora-msgbox-" + QUuid::createUuid().toString(QUuid::Id128) + ".jsonl";
    qputenv("HALVORA_MSGBOX_LOG", path_.toUtf8());
    // An empty answer removes the variable, so a value already in the environment does not carry
    // over.
    if (answer.isEmpty())
        qunsetenv("HALVORA_MSGBOX_ANSWER");
    else
        qputenv("HALVORA_MSGBOX_ANSWER", answer.toUtf8());
}

MsgBoxRecording::~MsgBoxRecording() {
    qunsetenv("HALVORA_MSGBOX_LOG");
    qunsetenv("HALVORA_MSGBOX_ANSWER");
    QFile::remove(path_);
}

QList<QJsonObject> MsgBoxRecording::boxes() const {
    QList<QJsonObject> out;
    QFile f(path_);
    if (!f.open(QIODevice::ReadOnly)) return out;
    for (const QByteArray& line : f.readAll().split('\n'))
        if (!line.trimmed().isEmpty()) out << QJsonDocument::fromJson(line).object();
    return out;
}

// Deleting the file is enough, because boxes() reads a missing file as no boxes; the path stays
// published for later ones.
void MsgBoxRecording::clear() { QFile::remove(path_); }

DialogScript::DialogScript() {
    path_ = QDir::tempPath() + "/halvora-dialogs-" + QUuid::createUuid().toString(QUuid::Id128) + ".jsonl";
    QFile f(path_);
    // Created empty before its path is published, so a script without answers is an empty file and
    // not a missing one.
    f.open(QIODevice::WriteOnly);
    qputenv("HALVORA_DIALOG_SCRIPT", path_.toUtf8());
    qputenv("HALVORA_DIALOG_LOG", (path_ + ".log").toUtf8());
}

DialogScript::~DialogScript() {
    qunsetenv("HALVORA_DIALOG_SCRIPT");
    qunsetenv("HALVORA_DIALOG_LOG");
    QFile::remove(path_);
    QFile::remove(path_ + ".log");
}

void DialogScript::answer(const QJsonValue& reply) {
    // Each call appends one line and closes the file on return, so replies stand in the order of
    // the calls.
    QFile f(path_);
    if (f.open(QIODevice::Append))
        f.write(QJsonDocument(QJsonObject{{"answer", reply}}).toJson(QJsonDocument::Compact) + '\n');
}

void DialogScript::answer(const QJsonValue& reply, const QString& selected_filter) {
    QFile f(path_);
    if (f.open(QIODevice::Append))
        f.write(QJsonDocument(QJsonObject{{"answer", reply}, {"selected_filter", selected_filter}})
                    .toJson(QJsonDocument::Compact) +
                '\n');
}

QList<QJsonObject> DialogScript::prompts() const {
    QList<QJsonObject> out;
    QFile f(path_ + ".log");
    if (!f.open(QIODevice::ReadOnly)) return out;
    for (const QByteArray& line : f.readAll().split('\n'))
        if (!line.trimmed().isEmpty()) out << QJsonDocument::fromJson(line).object();
    return out;
}

BrowserLog::BrowserLog() {
    path_ = QDir::tempPath() + "/halvora-browser-" + QUuid::createUuid().toString(QUuid::Id128) + ".jsonl";
    qputenv("HALVORA_BROWSER_LOG", path_.toUtf8());
}

BrowserLog::~BrowserLog() {
    qunsetenv("HALVORA_BROWSER_LOG");
    QFile::remove(path_);
}

QStringList BrowserLog::urls() const {
    QStringList out;
    QFile f(path_);
    if (!f.open(QIODevice::ReadOnly)) return out;
    for (const QByteArray& line : f.readAll().split('\n'))
        if (!line.trimmed().isEmpty()) out << QJsonDocument::fromJson(line).object().value("url").toString();
    return out;
}

void BrowserLog::clear() { QFile::remove(path_); }

bool wait_until(const std::function<bool()>& pred, int timeout_ms) {
    QElapsedTimer t;
    t.start();
    while (!pred()) {
        // The condition gets a last look, since it may have come true after the loop's test.
        if (t.elapsed() > timeout_ms) return pred();
        // What the condition waits for may need this thread's event loop, so events are run here
        // and not just slept through.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(1);
    }
    return true;
}

}  // namespace halvora_test

namespace halvora_test {

namespace {
QString cloud_option(const char* key) {
    auto& c = halvoracore::core_conf_glbl;
    // A missing option comes back as a null text, which put_cloud_option takes as the sign to
    // remove it again.
    return c.config.has_option("cloud", key) ? c.config.get("cloud", key) : QString();
}
void put_cloud_option(const char* key, const QString& value) {
    auto& c = halvoracore::core_conf_glbl;
    if (value.isNull()) c.config.remove_option("cloud", key);
    else c.config.set("cloud", key, value);
}
}  // namespace

StoredAccounts::StoredAccounts() {
    halvoracore::core_conf_glbl.init();
    list_ = cloud_option("config_list");
    index_ = cloud_option("default_config_index");
    region_ = cloud_option("config_region");
}

StoredAccounts::~StoredAccounts() {
    auto& c = halvoracore::core_conf_glbl;
    // A test may have removed the section, and the options below go into it.
    if (!c.config.has_section("cloud")) c.config.add_section("cloud");
    put_cloud_option("config_list", list_);
    put_cloud_option("config_region", region_);
    bool ok = false;
    const int index = index_.toInt(&ok);
    // An index that was missing or is no number leaves ok false and clears the setting. This call
    // comes last so that its save takes in the two options put back above.
    c.set_cloud__default_config_index(ok ? std::optional<int>(index) : std::nullopt);  // saves
}

void write_file(const QString& path, const QByteArray& data) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    // A failed ASSERT_TRUE returns from this function alone: the test is marked as failed, but the
    // caller goes on.
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(data);
}

}  // namespace halvora_test
