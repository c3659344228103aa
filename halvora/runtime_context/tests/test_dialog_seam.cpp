/*
 * Checks that prompts asked through DialogSeam take their answers from a DialogScript while one is
 * in scope, and that the real Qt dialog runs when none is. The script tests queue their answers
 * first, then make the calls, then read back the log from prompts(), which holds one JSON object
 * per prompt in call order. The last test also drives a real modal dialog, using a timer that
 * fills it in and closes it from inside the blocking call.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QInputDialog>
#include <QJsonArray>
#include <QTimer>

#include "runtime_context/dialog_seam.h"
#include "test_support.h"

TEST(DialogSeam, ScriptAnswersPromptsInOrderAndLogsEach) {
    halvora_test::DialogScript script;
    script.answer("/tmp/out.ws");
    // A null answer stands for a cancelled prompt: the second call returns an empty string and its
    // log entry is marked cancelled.
    script.answer(QJsonValue::Null);
    script.answer(QJsonArray{"/a.csv", "/b.csv"});
    script.answer("typed");
    script.answer("Beta");

    EXPECT_EQ(DialogSeam::get_save_file_name(nullptr, "Save File", "/tmp", "Any (*)"), "/tmp/out.ws");
    EXPECT_EQ(DialogSeam::get_open_file_name(nullptr, "Open"), QString());
    EXPECT_EQ(DialogSeam::get_open_file_names(nullptr, "Open"), QStringList({"/a.csv", "/b.csv"}));
    bool ok = false;
    EXPECT_EQ(DialogSeam::get_text(nullptr, "Name", "New name", QLineEdit::Normal, "old", &ok), "typed");
    EXPECT_TRUE(ok);
    EXPECT_EQ(DialogSeam::get_item(nullptr, "Pick", "One", {"Alpha", "Beta"}, 0, false, &ok), "Beta");
    EXPECT_TRUE(ok);
    // the script is used up: every further prompt is cancelled, never blocks
    EXPECT_EQ(DialogSeam::get_existing_directory(nullptr, "Folder"), QString());
    // ok is still true from get_item, so the check below proves that a cancelled prompt writes
    // false into it.
    EXPECT_EQ(DialogSeam::get_text(nullptr, "T", "L", QLineEdit::Normal, "", &ok), QString());
    EXPECT_FALSE(ok);

    const QList<QJsonObject> p = script.prompts();
    // Five answered prompts plus two asked after the answers ran out. This is an ASSERT because
    // the indexes below would run past a shorter list.
    ASSERT_EQ(p.size(), 7);
    EXPECT_EQ(p[0]["kind"].toString(), "save_file");
    EXPECT_EQ(p[0]["caption"].toString(), "Save File");
    EXPECT_EQ(p[0]["dir"].toString(), "/tmp");
    EXPECT_EQ(p[0]["filter"].toString(), "Any (*)");
    EXPECT_FALSE(p[0]["cancelled"].toBool());
    EXPECT_TRUE(p[1]["cancelled"].toBool());
    EXPECT_EQ(p[4]["items"].toArray().size(), 2);
    EXPECT_EQ(p[5]["kind"].toString(), "directory");
    EXPECT_TRUE(p[5]["cancelled"].toBool());
}

TEST(DialogSeam, ItemPromptRefusesAnAnswerOutsideAFixedList) {
    halvora_test::DialogScript script;
    script.answer("Gamma");
    // Starts as true, so that a false afterwards must have been written by the call.
    bool ok = true;
    EXPECT_EQ(DialogSeam::get_item(nullptr, "Pick", "One", {"Alpha", "Beta"}, 0, false, &ok), QString());
    EXPECT_FALSE(ok);
}

TEST(DialogSeam, HiddenInputIsNeverLogged) {
    halvora_test::DialogScript script;
    script.answer("s3cret");
    bool ok = false;
    EXPECT_EQ(DialogSeam::get_text(nullptr, "Password", "Key", QLineEdit::Password, "prefill", &ok), "s3cret");
    EXPECT_TRUE(ok);
    const QList<QJsonObject> p = script.prompts();
    ASSERT_EQ(p.size(), 1);
    // The caller gets the password, but the log holds neither the answer nor the "prefill" text.
    EXPECT_FALSE(p[0].contains("answer"));
    EXPECT_EQ(p[0]["text"].toString(), "");
}

TEST(DialogSeam, MultiLineTextFromTheScriptOrFromTheRealDialog) {
    {
        // The inner block ends the script's life, so the second call further down reaches the real
        // dialog.
        halvora_test::DialogScript script;
        script.answer("a\nb");
        bool ok = false;
        EXPECT_EQ(DialogSeam::get_multi_line_text(nullptr, "Edit", "Lines:", "x\ny", QSize(600, 500), &ok), "a\nb");
        EXPECT_TRUE(ok);
        const QList<QJsonObject> p = script.prompts();
        ASSERT_EQ(p.size(), 1);
        EXPECT_EQ(p[0]["kind"].toString(), "multi_line_text");
        EXPECT_EQ(p[0]["text"].toString(), "x\ny");
    }
    // Without a script the Qt input dialog runs as set up.
    QString title, label, cancel;
    bool plain = false;
    QSize size;
    // The call under test blocks until its dialog closes, so the timer is set up beforehand and
    // fires from the dialog's own event loop.
    auto* poll = new QTimer();
    QObject::connect(poll, &QTimer::timeout, [&, poll] {
        auto* d = qobject_cast<QInputDialog*>(QApplication::activeModalWidget());
        // The dialog may not be up at the first tick; the next one, 5 ms later, looks again.
        if (!d) return;
        poll->stop();
        // Deleted later, not at once, because this code runs from the timer's own signal.
        poll->deleteLater();
        // Copied while the dialog is open; the expectations after the call compare the copies.
        title = d->windowTitle();
        label = d->labelText();
        cancel = d->cancelButtonText();
        plain = d->testOption(QInputDialog::UsePlainTextEditForTextInput);
        size = d->size();
        d->setTextValue("typed\ntext");
        d->accept();
    });
    poll->start(5);
    bool ok = false;
    EXPECT_EQ(DialogSeam::get_multi_line_text(nullptr, "Errors", "Seen:", "e1", QSize(500, 300), &ok, ""),
              "typed\ntext");
    EXPECT_TRUE(ok);
    EXPECT_EQ(title, "Errors");
    EXPECT_EQ(label, "Seen:");
    EXPECT_EQ(cancel, "");
    EXPECT_TRUE(plain);
    EXPECT_EQ(size, QSize(500, 300));
}
