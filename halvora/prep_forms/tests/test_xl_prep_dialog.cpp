/*
 * Drives XLPrepDialog through its real widgets, with message boxes recorded and file dialogs
 * answered by a script, so no window waits for a user. Each test builds a dialog with a chosen row
 * count through make(), sets the combo box and row field or clicks a button, then checks the
 * public result fields, the recorded boxes and the scripted prompts. Scripted answers are used up
 * in the order they were queued, one per file dialog.
 */
#include <gtest/gtest.h>

#include <QComboBox>
#include <QFontMetrics>
#include <QJsonArray>
#include <QLineEdit>
#include <QPushButton>
#include <memory>

#include "event_hub/event_hub.h"
#include "frame_fixture.h"
#include "halvoracore/base/core_def.h"
#include "prep_forms/xl_prep_dialog.h"
#include "test_support.h"
#include "ui_xlprepdialog.h"

using halvoracore::CoreDef;

class XLPrepDialogTest : public FrameTest {
protected:
    // The constructor is protected, so creation goes through HLVDialog::create. The unique_ptr
    // deletes the dialog before the fixture's window goes, and a deleted QObject leaves its
    // parent's child list, so it is not deleted twice.
    std::unique_ptr<XLPrepDialog> make(qint64 rows, bool has_webs_client = true) {
        return std::unique_ptr<XLPrepDialog>(
            HLVDialog::create<XLPrepDialog>(win.get(), ctx.get(), QStringLiteral("sales"), rows, has_webs_client));
    }
    static QString choice(XLPrepDialog* d) { return d->ui->samplingTechniqueComboBox->currentText(); }
};

// Pins plain digits: a count of 1000 must read 1000, with no group separator.
TEST_F(XLPrepDialogTest, RowLimitTextHoldsTheLimitInDecimal) {
    EXPECT_EQ(XLPrepDialog::ERR_EXCEL_MAX_ROWS_ERR,
              "Excel doesn't support more than " + QString::number(CoreDef::MAX_EXCEL_ROWS) +
                  " rows in a single sheet. \n\nPlease select a sampling technique and number of rows to export");
}

TEST_F(XLPrepDialogTest, OpeningStateFollowsTheRowCount) {
    struct Case {
        qint64 rows;
        QString choice, technique, field;
        bool enabled;
    };
    // 50000 is the last count that opens as Save All. One row more opens as Random, with the field
    // holding the default sample of 50000 rather than 50001.
    const Case cases[] = {{0, "Save All", "ALL", "0", false},
                          {50000, "Save All", "ALL", "50000", false},
                          {50001, "Random", "RANDOM", "50000", true}};
    for (const Case& c : cases) {
        auto d = make(c.rows);
        EXPECT_EQ(d->windowTitle(), "Prepare Data with Excel");
        EXPECT_EQ(choice(d.get()), c.choice) << c.rows;
        EXPECT_EQ(d->sampling_technique, c.technique);
        EXPECT_EQ(d->ui->numberofRowsLineEdit->text(), c.field);
        EXPECT_EQ(d->ui->numberofRowsLineEdit->isEnabled(), c.enabled);
        EXPECT_TRUE(d->operation.isEmpty());
        const QFontMetrics m(d->ui->numberofRowsLineEdit->font());
        // The field has room for two digits more than the row count: 50001 gives the width of
        // "5000100".
        EXPECT_EQ(d->ui->numberofRowsLineEdit->maximumWidth(), m.horizontalAdvance(QString::number(c.rows) + "00"));
        // The constructor adds three entries after the form's own Save All, so index 1 is Top, the
        // first one with an icon.
        ASSERT_EQ(d->ui->samplingTechniqueComboBox->count(), 4);
        EXPECT_FALSE(d->ui->samplingTechniqueComboBox->itemIcon(1).isNull());
    }
}

TEST_F(XLPrepDialogTest, SaveAllAtTheLimitFallsBackToARandomSample) {
    halvora_test::MsgBoxRecording boxes;
    // With this many rows the dialog opens on Random, so picking Save All is a real change and
    // emits the signal under test.
    auto d = make(CoreDef::MAX_EXCEL_ROWS);
    d->ui->samplingTechniqueComboBox->setCurrentText("Save All");
    ASSERT_EQ(boxes.boxes().size(), 1);
    EXPECT_EQ(boxes.boxes()[0]["msg"].toString(), XLPrepDialog::ERR_EXCEL_MAX_ROWS_ERR);
    // The limit is reported without the user_error flag, unlike the complaints about typed input.
    EXPECT_FALSE(boxes.boxes()[0]["user_error"].toBool());
    EXPECT_EQ(choice(d.get()), "Random");
    EXPECT_EQ(d->ui->numberofRowsLineEdit->text(), "50000");
    // The same count typed under Top passes the limit.
    halvora_test::DialogScript script;
    // The null answer cancels the save dialog. That a prompt appears at all proves the count got
    // past the limit check.
    script.answer(QJsonValue::Null);
    d->ui->samplingTechniqueComboBox->setCurrentText("Top");
    d->ui->numberofRowsLineEdit->setText(QString::number(CoreDef::MAX_EXCEL_ROWS));
    d->ui->exportPushButton->click();
    EXPECT_EQ(boxes.boxes().size(), 1);
    EXPECT_EQ(script.prompts().size(), 1);
}

TEST_F(XLPrepDialogTest, ExportRefusesCountsItCannotUse) {
    halvora_test::MsgBoxRecording boxes;
    halvora_test::DialogScript script;
    // 60000 rows open on Random. Under Save All a count below 1 would not be refused, so the last
    // two cases depend on this.
    auto d = make(60000);
    struct Case {
        QString typed, msg;
    };
    // The first three fail to parse as a whole number; "0" and "-5" parse and are then stopped by
    // the lower bound.
    const Case cases[] = {{"", "Please enter a number for rows."},
                          {"abc", "Please enter a number for rows."},
                          {"12.5", "Please enter a number for rows."},
                          {"0", "Please enter a number of rows greater than 0."},
                          {"-5", "Please enter a number of rows greater than 0."}};
    for (const Case& c : cases) {
        boxes.clear();
        d->ui->numberofRowsLineEdit->setText(c.typed);
        d->ui->exportPushButton->click();
        ASSERT_EQ(boxes.boxes().size(), 1) << c.typed.toStdString();
        EXPECT_EQ(boxes.boxes()[0]["msg"].toString(), c.msg);
        EXPECT_TRUE(boxes.boxes()[0]["user_error"].toBool());
        // A refusal returns before the row field is rewritten, so the user can correct what was
        // typed.
        EXPECT_EQ(d->ui->numberofRowsLineEdit->text(), c.typed);
        EXPECT_TRUE(d->operation.isEmpty());
    }
    EXPECT_TRUE(script.prompts().isEmpty());
}

TEST_F(XLPrepDialogTest, ExportProposesTheTabFileAndKeepsThePathAsChosen) {
    halvora_test::DialogScript script;
    ctx->last_used_folder = "/data/in";
    // 40000 rows open as Save All with the field locked; switching to Top must unlock it before
    // 60000 can be typed.
    auto d = make(40000);
    d->ui->samplingTechniqueComboBox->setCurrentText("Top");
    EXPECT_TRUE(d->ui->numberofRowsLineEdit->isEnabled());
    d->ui->numberofRowsLineEdit->setText("60000");

    script.answer(QJsonValue::Null);  // cancelled: stays open, nothing set
    d->ui->exportPushButton->click();
    EXPECT_TRUE(d->operation.isEmpty());
    // Above the row count: clamped to all rows.
    EXPECT_EQ(choice(d.get()), "Save All");
    // The clamp runs before the save dialog opens, so it stays in place even though that dialog
    // was cancelled.
    EXPECT_EQ(d->ui->numberofRowsLineEdit->text(), "40000");
    EXPECT_FALSE(d->ui->numberofRowsLineEdit->isEnabled());

    script.answer("/out/book");
    d->show();
    d->ui->exportPushButton->click();
    EXPECT_EQ(d->result(), QDialog::Accepted);
    EXPECT_EQ(d->operation, "export");
    // The path is stored as chosen, with no ".xlsx" added.
    EXPECT_EQ(d->file_name, "/out/book");
    EXPECT_EQ(d->sampling_technique, "ALL");
    // Export reads the last used folder for its proposal but does not update it; only import does.
    EXPECT_EQ(ctx->last_used_folder, "/data/in");
    const QList<QJsonObject> p = script.prompts();
    ASSERT_EQ(p.size(), 2);
    // p[0] belongs to the cancelled click, so the accepted one is p[1].
    EXPECT_EQ(p[1]["caption"].toString(), "Excel for Data Prep");
    EXPECT_EQ(p[1]["dir"].toString(), "/data/in/sales.xlsx");
    EXPECT_EQ(p[1]["filter"].toString(), "Excel (*.xlsx)");
}

TEST_F(XLPrepDialogTest, ImportPicksOneFileAndRemembersItsFolder) {
    halvora_test::DialogScript script;
    ctx->last_used_folder = "/start";
    auto d = make(10);
    // Two clicks, two answers: a cancel, then a pair of files. Neither counts as a choice of one
    // file, so operation and the folder must stay as they were.
    script.answer(QJsonValue::Null);
    script.answer(QJsonArray{"/a/x.xlsx", "/a/y.dp"});
    d->ui->importPushButton->click();
    d->ui->importPushButton->click();
    EXPECT_TRUE(d->operation.isEmpty());
    EXPECT_EQ(ctx->last_used_folder, "/start");
    script.answer(QJsonArray{"/other/steps.dp"});
    d->show();
    d->ui->importPushButton->click();
    EXPECT_EQ(d->result(), QDialog::Accepted);
    EXPECT_EQ(d->operation, "import");
    EXPECT_EQ(d->file_name, "/other/steps.dp");
    EXPECT_EQ(ctx->last_used_folder, "/other");
    const QList<QJsonObject> p = script.prompts();
    ASSERT_EQ(p.size(), 3);
    EXPECT_EQ(p[0]["caption"].toString(), "Open Excel or Halvora AI Data Prep File");
    EXPECT_EQ(p[0]["dir"].toString(), "/start");
    EXPECT_EQ(p[0]["filter"].toString(), "Excel or Halvora AI Data Prep files (*.xlsx *.dp)");
}

TEST_F(XLPrepDialogTest, ImportWithoutANodeOffersToLaunchOne) {
    int launches = 0;
    // Connected once, outside the loop, so the count carries over: 0 after "No", 1 after "Yes".
    ctx->signals->connect_to_on_create_new_node([&] { ++launches; }, win.get());
    for (const char* answer : {"No", "Yes"}) {
        halvora_test::MsgBoxRecording boxes(answer);
        auto d = make(10, false);
        d->show();
        // Starts as true so that the check for "Yes" also fails if the listener never runs. It
        // records whether the dialog was still visible when the event fired.
        bool open_at_event = true;
        ctx->signals->connect_to_on_create_new_node([&] { open_at_event = d->isVisible(); }, d.get());
        d->ui->importPushButton->click();
        ASSERT_EQ(boxes.boxes().size(), 1);
        EXPECT_EQ(boxes.boxes()[0]["title"].toString(), "Need a ready cloud node");
        EXPECT_EQ(boxes.boxes()[0]["msg"].toString(),
                  "For this operation you need a ready cloud node.\nWould you like to launch new node?");
        const bool yes = QString(answer) == "Yes";
        EXPECT_EQ(launches, yes ? 1 : 0);
        EXPECT_EQ(d->isVisible(), !yes);
        if (yes) EXPECT_FALSE(open_at_event);
        // Closing to launch a node must not look like a finished import to the caller.
        EXPECT_NE(d->result(), QDialog::Accepted);
        EXPECT_TRUE(d->operation.isEmpty());
    }
}
