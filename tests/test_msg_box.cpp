/*
 * Makes message boxes under a MsgBoxRecording, which answers them without a user, then checks the
 * recorded fields and the button that question() returns, with and without a scripted answer.
 */
#include <gtest/gtest.h>

#include <QWidget>

#include "msg_box/msg_box.h"
#include "test_support.h"

TEST(MsgBox, RecordsEveryKindAndAnswersWithTheDefault) {
    halvora_test::MsgBoxRecording rec;
    QWidget parent;
    MsgBox box(&parent);
    box.error("Select a column", QString(), QString(), true);
    box.success("Saved", "3 rows", "Save");
    box.information("Note", "Info title");
    EXPECT_EQ(box.question("Close?", "Close tab", MsgBox::Yes | MsgBox::No, MsgBox::No), MsgBox::No);
    // The same question with the opposite default shows that the reply follows the default and is
    // not a fixed button.
    EXPECT_EQ(box.question("Close?", "Close tab", box.Yes | box.No, box.Yes), MsgBox::Yes);

    const auto boxes = rec.boxes();
    // Stops the test here on a wrong count, since the indexing below needs all five entries.
    ASSERT_EQ(boxes.size(), 5);
    EXPECT_EQ(boxes[0]["kind"].toString(), "error");
    EXPECT_EQ(boxes[0]["msg"].toString(), "Select a column");
    EXPECT_TRUE(boxes[0]["user_error"].toBool());
    EXPECT_EQ(boxes[1]["kind"].toString(), "success");
    EXPECT_EQ(boxes[1]["details"].toString(), "3 rows");
    EXPECT_EQ(boxes[1]["title"].toString(), "Save");
    EXPECT_EQ(boxes[2]["title"].toString(), "Info title");
    EXPECT_EQ(boxes[3]["kind"].toString(), "question");
    EXPECT_FALSE(boxes[3]["user_error"].toBool());
}

TEST(MsgBox, ScriptedAnswerOverridesTheDefault) {
    halvora_test::MsgBoxRecording rec("No");
    // The default is Yes, so a No can only come from the script.
    EXPECT_EQ(MsgBox().question("Delete?", "Delete", MsgBox::Yes | MsgBox::No, MsgBox::Yes), MsgBox::No);
    EXPECT_EQ(rec.boxes().size(), 1);
}
