/*
 * Drives the save dialog through its widgets and checks the modes, message boxes and connection
 * configurations that result. A dialog test opens its dialog from a SaveFixture, acts on combos,
 * edits and buttons, then reads the dialog's fields and what the fixture collected, such as
 * started tasks, displayed tabs and OK calls. Message recorders are created before the dialog
 * opens, because opening can itself show boxes, and file prompt answers are scripted before the
 * browse click. Explore tasks are answered by hand, through finish_explore or the task's own
 * handler, so a configuration travels from a started task back into the dialog within one test.
 */
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QToolButton>
#include <memory>

#include "halvoracore/base/err.h"
#include "model_forms/save_mode.h"
#include "save_fixture.h"
#include "test_support.h"
#include "ui_savedialog.h"

using namespace halvoracore;
using halvora_test::DialogScript;
using halvora_test::MsgBoxRecording;

namespace {

// Three tests compare this text whole, so a change of wording in the dialog has to be made here
// too.
const QString kNoNode =
    "Selected destination is not supported for Local Files\nPlease upload data to a cloud node and try again";

// The prompt entry carries no user data and a combo with no current item returns an invalid
// QVariant; both give nullopt, which keeps "nothing chosen" apart from a real kind.
std::optional<HLVConn> kind(QComboBox* c) {
    const QVariant d = c->currentData(Qt::UserRole);
    if (!d.isValid()) return std::nullopt;
    return d.value<HLVConn>();
}

// Selects by stored kind, not by position, so the order of entries may change. Moving the index
// emits the combo's signals, so the dialog reacts as it would to a user. FAIL leaves only this
// helper: the calling test carries on after a missing kind.
void choose_kind(QComboBox* c, HLVConn k) {
    for (int i = 0; i < c->count(); ++i)
        if (c->itemData(i).isValid() && c->itemData(i).value<HLVConn>() == k) return c->setCurrentIndex(i);
    FAIL() << "kind not offered";
}

// Searches without moving the selection, so asking has no effect on the dialog under test.
bool offers(QComboBox* c, HLVConn k) {
    for (int i = 0; i < c->count(); ++i)
        if (c->itemData(i).isValid() && c->itemData(i).value<HLVConn>() == k) return true;
    return false;
}

// click() runs the connected slots before it returns, so a test can check the outcome on its next
// line. It also works on a dialog that has not been shown.
void press_ok(SaveDialog* d) { d->ui->buttonBox->button(QDialogButtonBox::Ok)->click(); }

}  // namespace

TEST(SaveMode, MembersValuesAndFromValue) {
    const QList<SaveMode> want{SaveMode::SAVE, SaveMode::SAVE_AS, SaveMode::EXPORT_DATA, SaveMode::APPLY_STEPS};
    EXPECT_EQ(save_mode_members(), want);
    for (int i = 0; i < want.size(); ++i) {
        // The enum value must equal its position in the member list, because the operation combo
        // is indexed by save_mode_value. APPLY_STEPS, for example, is both value 3 and entry 3.
        EXPECT_TRUE(want[i] == i);
        EXPECT_EQ(save_mode_from_value(i), want[i]);
    }
    // A member passed in place of a number comes back unchanged.
    EXPECT_EQ(save_mode_from_value(SaveMode::SAVE_AS), SaveMode::SAVE_AS);
    // The values 0 to 3 are valid, so 4 and -1 are the nearest misses on either side.
    for (int bad : {4, -1}) {
        try {
            save_mode_from_value(bad);
            // FAIL records the failure and returns from the test; it is reached only when no
            // exception was thrown.
            FAIL() << bad;
        } catch (const ValueError& e) {
            EXPECT_EQ(e.message(), QString::number(bad) + " is not a valid save mode");
        }
    }
}

// Opens a new dialog for each mode, so a row shows what opening alone sets up and not what an
// earlier mode left behind.
TEST(SaveDialog, EachModeShowsItsWidgets) {
    struct Row {
        SaveMode mode;
        const char* title;
        bool save, export_data, apply;
    };
    const Row rows[] = {
        {SaveMode::SAVE, "Save Worksheet", true, false, false},
        {SaveMode::SAVE_AS, "Save Worksheet", true, false, false},
        {SaveMode::EXPORT_DATA, "Export Data", false, true, false},
        {SaveMode::APPLY_STEPS, "Apply Steps", false, false, true},
    };
    for (const Row& r : rows) {
        SaveFixture f;
        MsgBoxRecording rec;
        // Declared after the fixture and the recorder, so it is destroyed first, while both still
        // exist.
        std::unique_ptr<SaveDialog> d(f.open(r.mode, 100, true));
        Ui_SaveDialog& ui = *d->ui;
        const std::string at = r.title;
        EXPECT_EQ(d->windowTitle(), r.title);
        // The combo index and the three flags below must agree: one of save, export and apply is
        // set, and SAVE and SAVE_AS share the save flag.
        EXPECT_EQ(ui.operation_combo->currentIndex(), save_mode_value(r.mode)) << at;
        EXPECT_EQ(ui.operation_combo->count(), 4);
        EXPECT_EQ(ui.operation_combo->itemText(3), "Apply Steps to another Data Source");
        EXPECT_EQ(ui.operation_combo->itemData(2).toInt(), 2);
        EXPECT_EQ(d->save_mode, r.save) << at;
        EXPECT_EQ(d->export_data_mode, r.export_data) << at;
        EXPECT_EQ(d->apply_steps_mode, r.apply) << at;
        // Checks isHidden rather than isVisible because the dialog is never shown here. A child of
        // an unshown window is not visible even when nobody hid it, while isHidden tells whether
        // the widget itself was hidden.
        EXPECT_EQ(!ui.show_advanced_options_check->isHidden(), r.save) << at;
        EXPECT_EQ(!ui.output_conn_edit->isHidden(), r.save) << at;
        EXPECT_EQ(!ui.output_conn_browse_button->isHidden(), r.save) << at;
        EXPECT_EQ(!ui.input_data_combo->isHidden(), r.apply) << at;
        EXPECT_EQ(!ui.input_data_label->isHidden(), r.apply) << at;
        EXPECT_EQ(!ui.cloud_node_label->isHidden(), r.apply) << at;
        EXPECT_EQ(!ui.output_data_combo->isHidden(), r.export_data || r.apply) << at;
        EXPECT_TRUE(ui.include_data_frame->isHidden()) << at;  // box unchecked for small sheets
        // These stay hidden in all four modes until a kind or an option is chosen. The casts give
        // the braced list a single element type to loop over.
        for (QWidget* w : {static_cast<QWidget*>(ui.input_conn_summary_label), static_cast<QWidget*>(ui.input_conn_edit),
                           static_cast<QWidget*>(ui.input_conn_browse_button),
                           static_cast<QWidget*>(ui.output_conn_summary_label),
                           static_cast<QWidget*>(ui.save_secrets_check), static_cast<QWidget*>(ui.warning_label),
                           static_cast<QWidget*>(ui.include_supporting_files_combo)})
            EXPECT_TRUE(w->isHidden()) << at << " " << w->objectName().toStdString();
        EXPECT_EQ(ui.input_data_combo->currentIndex(), 0);
        EXPECT_EQ(ui.input_data_combo->currentText(), "Please select source");
        EXPECT_EQ(ui.output_data_combo->currentText(), "Please select destination");
        // Steps are applied on a cloud node, so local files are left out of the destinations in
        // that mode, while the save and export modes offer them.
        EXPECT_EQ(offers(ui.output_data_combo, HLVConn::LOCAL_FILE), !r.apply) << at;
        EXPECT_FALSE(offers(ui.output_data_combo, HLVConn::IN_MEMORY));
        EXPECT_TRUE(rec.boxes().isEmpty()) << at;
    }
}

TEST(SaveDialog, LargeSheetsOpenOnTopRowsWithTheFrameShown) {
    struct Row {
        qint64 rows;
        const char* rows_text;
        const char* choice;
        bool checked;
    };
    // The limit is 50000 rows and is inclusive: 50000 still opens on all data, and 50001 switches
    // to the top rows with the field held at 50000. A smaller sheet puts its own count in the
    // field, so 120 rows give "120".
    for (const Row& r : {Row{50000, "50000", "Include All Data", false}, Row{50001, "50000", "Include Top", true},
                         Row{120, "120", "Include All Data", false}}) {
        SaveFixture f;
        std::unique_ptr<SaveDialog> d(f.open(SaveMode::SAVE, r.rows));
        EXPECT_EQ(d->ui->include_data_rows_edit->text(), r.rows_text);
        EXPECT_EQ(d->ui->include_data_sampling_combo->currentText(), r.choice);
        EXPECT_EQ(d->ui->show_advanced_options_check->isChecked(), r.checked);
        // The frame follows the advanced options box, so a large sheet shows from the start that
        // it will be cut.
        EXPECT_EQ(!d->ui->include_data_frame->isHidden(), r.checked);
    }
}

TEST(SaveDialog, SwitchingOperationsRefillsAndResets) {
    SaveFixture f;
    MsgBoxRecording rec;
    std::unique_ptr<SaveDialog> d(f.open(SaveMode::EXPORT_DATA, 80000));
    // Checked explicitly because the test later relies on the box staying checked while the apply
    // mode hides the frame.
    d->ui->show_advanced_options_check->setChecked(true);
    choose_kind(d->ui->output_data_combo, HLVConn::LOCAL_FILE);
    d->ui->output_conn_edit->setText("/tmp/a.csv");
    // Changing the index runs the dialog's operation handler, which refills the combos, resets the
    // edit and reports the absent node.
    d->ui->operation_combo->setCurrentIndex(save_mode_value(SaveMode::APPLY_STEPS));
    // no node worker: said once, the mode stays
    ASSERT_EQ(rec.boxes().size(), 1);
    EXPECT_EQ(rec.boxes()[0]["msg"].toString(), kNoNode);
    EXPECT_TRUE(rec.boxes()[0]["user_error"].toBool());
    EXPECT_TRUE(d->apply_steps_mode);
    EXPECT_FALSE(offers(d->ui->output_data_combo, HLVConn::LOCAL_FILE));
    // The frame is hidden although its box is still checked: the mode overrides the box here.
    EXPECT_TRUE(d->ui->include_data_frame->isHidden());
    // back to a save mode: combos not refilled, the checked box shows the frame again
    d->ui->operation_combo->setCurrentIndex(save_mode_value(SaveMode::SAVE));
    EXPECT_FALSE(offers(d->ui->output_data_combo, HLVConn::LOCAL_FILE));
    EXPECT_FALSE(d->ui->include_data_frame->isHidden());
    // The path typed before the two switches must not survive them, or a CSV path meant for an
    // export could end up as the target of a save.
    EXPECT_EQ(d->ui->output_conn_edit->text(), "");
}

TEST(SaveDialog, ApplyStepsWithoutANodeSaysSoWhileOpening) {
    SaveFixture f;
    MsgBoxRecording rec;
    // The recorder already has to exist here, since both boxes appear inside open.
    std::unique_ptr<SaveDialog> d(f.open(SaveMode::APPLY_STEPS));
    // the handler runs twice while opening (signal, then the direct call)
    ASSERT_EQ(rec.boxes().size(), 2);
    EXPECT_EQ(rec.boxes()[1]["msg"].toString(), kNoNode);
    EXPECT_TRUE(d->apply_steps_mode);
}

TEST(SaveDialog, LocalFileDialogChoices) {
    struct Row {
        SaveMode mode;
        // A null answer stands for a cancelled prompt; its row expects the mode, the empty edit
        // and the last used folder to stay as they were.
        QJsonValue answer;
        bool save_after, export_after;
        std::optional<HLVConn> out_kind;
        const char* edit;
        const char* box_title;  // null: no box
        const char* folder;
        const char* file_type = nullptr;  // null: the first, as the dialog opens
    };
    // The suffix decides the operation. From SAVE, "/data/out.csv" switches to export and selects
    // the local kind. Matching is case-sensitive, so "REPORT.WS" is no worksheet and lands in
    // export with no kind selected. "report" has no suffix and takes the one of the chosen type,
    // but "report." gets nothing added and also ends in export. A parquet path from a save mode
    // leaves the edit empty and shows a box.
    const Row rows[] = {
        {SaveMode::SAVE, "/data/report.ws", true, false, std::nullopt, "/data/report.ws", nullptr, "/data"},
        {SaveMode::SAVE_AS, "/data/out.csv", false, true, HLVConn::LOCAL_FILE, "/data/out.csv", nullptr, "/data"},
        {SaveMode::SAVE, "/data/out.xlsx", false, true, HLVConn::LOCAL_FILE, "/data/out.xlsx", nullptr, "/data"},
        {SaveMode::SAVE, "/data/out.parquet", false, true, std::nullopt, "", "Cloud node needed", "/data"},
        {SaveMode::SAVE, "/data/REPORT.WS", false, true, std::nullopt, "/data/REPORT.WS", nullptr, "/data"},
        // a bare name takes the chosen type's suffix, and the operation follows the type
        {SaveMode::SAVE, "/data/report", true, false, std::nullopt, "/data/report.ws", nullptr, "/data"},
        {SaveMode::SAVE, "/data/report", false, true, HLVConn::LOCAL_FILE, "/data/report.csv", nullptr, "/data",
         " Comma Separated (*.csv)"},
        {SaveMode::EXPORT_DATA, "/data/report", false, true, HLVConn::LOCAL_FILE, "/data/report.xlsx", nullptr,
         "/data", " Excel (*.xlsx)"},
        {SaveMode::EXPORT_DATA, "/data/keep.ws", true, false, std::nullopt, "/data/keep.ws", nullptr, "/data"},
        {SaveMode::SAVE, "/data/report.", false, true, std::nullopt, "/data/report.", nullptr, "/data"},
        {SaveMode::SAVE, QJsonValue::Null, true, false, std::nullopt, "", nullptr, "/home/u"},
    };
    for (const Row& r : rows) {
        SaveFixture f;
        MsgBoxRecording rec;
        DialogScript script;
        if (r.file_type)
            script.answer(r.answer, r.file_type);
        else
            script.answer(r.answer);
        std::unique_ptr<SaveDialog> d(f.open(r.mode));
        const std::string at = r.answer.toString().toStdString() + (r.file_type ? r.file_type : "");
        // Export mode opens with the browse button hidden and the combo on its prompt, so the
        // local kind has to be chosen before browsing for a file.
        if (r.mode == SaveMode::EXPORT_DATA) choose_kind(d->ui->output_data_combo, HLVConn::LOCAL_FILE);
        d->ui->output_conn_browse_button->click();
        const auto prompts = script.prompts();
        ASSERT_EQ(prompts.size(), 1) << at;
        EXPECT_EQ(prompts[0]["caption"].toString(), "Save File");
        EXPECT_EQ(prompts[0]["dir"].toString(), "/home/u");
        // The types are separated by ";; " with a blank, so each label after the first begins with
        // a space. That is why the scripted type strings in the rows start with one.
        EXPECT_EQ(prompts[0]["filter"].toString(),
                  "Halvora AI Worksheet (*.ws);; Comma Separated (*.csv);; Excel (*.xlsx);; Parquet (*.parquet)");
        EXPECT_EQ(d->save_mode, r.save_after) << at;
        EXPECT_EQ(d->export_data_mode, r.export_after) << at;
        EXPECT_EQ(kind(d->ui->output_data_combo), r.out_kind) << at;
        EXPECT_EQ(d->ui->output_conn_edit->text(), r.edit) << at;
        // The folder is remembered from the answer even when the parquet path itself is turned
        // down; only the cancelled prompt leaves it at "/home/u".
        EXPECT_EQ(f.ctx->last_used_folder, r.folder) << at;
        if (r.box_title) {
            ASSERT_EQ(rec.boxes().size(), 1) << at;
            EXPECT_EQ(rec.boxes()[0]["title"].toString(), r.box_title);
            EXPECT_EQ(rec.boxes()[0]["msg"].toString(),
                      "Parquet files need to be processed on a cloud node. \nPlease select a cloud file as data "
                      "destination");
        } else {
            EXPECT_TRUE(rec.boxes().isEmpty()) << at;
        }
    }
}

// In export mode browsing puts a parquet path in the edit without complaint and the refusal comes
// at OK, whereas a save mode refuses the same suffix as soon as the prompt is answered.
TEST(SaveDialog, ExportDataTakesAParquetPathIntoTheEditButOkRefusesIt) {
    SaveFixture f;
    MsgBoxRecording rec;
    DialogScript script;
    script.answer("/data/big.parquet");
    std::unique_ptr<SaveDialog> d(f.open(SaveMode::EXPORT_DATA));
    choose_kind(d->ui->output_data_combo, HLVConn::LOCAL_FILE);
    d->ui->output_conn_browse_button->click();
    EXPECT_EQ(d->ui->output_conn_edit->text(), "/data/big.parquet");
    press_ok(d.get());
    EXPECT_EQ(f.ok_calls, 0);
    ASSERT_EQ(rec.boxes().size(), 1);
    EXPECT_EQ(rec.boxes()[0]["msg"].toString(), "Exporting to file type not implemented: /data/big.parquet");
}

TEST(SaveDialog, OkAppliesThePathRulesToATypedPath) {
    struct Row {
        SaveMode mode;
        const char* typed;
        bool accepted;
        bool save_after;
        const char* box;  // text the refusal shows
        const char* saved = nullptr;  // the path the result carries, when not the typed one
    };
    // A relative path is resolved first and completed afterwards: "../u/out" from "/home/u"
    // becomes "/home/u/out", and a save mode then adds ".ws". Export adds no suffix, so "out" is
    // refused, and the message names the resolved path. Suffixes are case-sensitive here too, so
    // "OUT.WS" and "out.CSV" are refused.
    const Row rows[] = {
        // relative paths lie in the folder the file dialog opens in
        {SaveMode::SAVE, "rel/out.ws", true, true, nullptr, "/home/u/rel/out.ws"},
        {SaveMode::SAVE, "../u/out", true, true, nullptr, "/home/u/out.ws"},
        {SaveMode::EXPORT_DATA, "out.csv", true, false, nullptr, "/home/u/out.csv"},
        {SaveMode::EXPORT_DATA, "out", false, false, "Exporting to file type not implemented: /home/u/out"},
        {SaveMode::SAVE, "/d/out.ws", true, true, nullptr},
        {SaveMode::SAVE, "/d/out.csv", true, false, nullptr},
        {SaveMode::SAVE_AS, "/d/out.xlsx", true, false, nullptr},
        {SaveMode::SAVE, "/d/out.parquet", false, false,
         "Parquet files need to be processed on a cloud node. \nPlease select a cloud file as data destination"},
        {SaveMode::SAVE, "/d/OUT.WS", false, false, "Exporting to file type not implemented: /d/OUT.WS"},
        {SaveMode::EXPORT_DATA, "/d/out.CSV", false, false, "Exporting to file type not implemented: /d/out.CSV"},
        {SaveMode::EXPORT_DATA, "/d/out.xls", false, false, "Exporting to file type not implemented: /d/out.xls"},
        {SaveMode::EXPORT_DATA, "/d/out.csv", true, false, nullptr},
    };
    for (const Row& r : rows) {
        SaveFixture f;
        MsgBoxRecording rec;
        std::unique_ptr<SaveDialog> d(f.open(r.mode));
        if (r.mode == SaveMode::EXPORT_DATA) choose_kind(d->ui->output_data_combo, HLVConn::LOCAL_FILE);
        d->ui->output_conn_edit->setText(r.typed);
        ConnConfPtr seen;
        bool save_seen = false;
        // Reads the configuration and the mode inside the callback, which is the moment the
        // dialog's user would read them. When OK is refused, seen stays null.
        d->on_dialog_ok = [&](SaveDialog* dlg) {
            seen = dlg->output_conn_conf();
            save_seen = dlg->save_mode;
        };
        // Shown first so that the visibility check for refused paths means something: a refusal
        // must leave the dialog open for a correction.
        d->show();
        press_ok(d.get());
        const std::string at = r.typed;
        EXPECT_EQ(d->result() == QDialog::Accepted, r.accepted) << at;
        if (r.accepted) {
            auto local = std::dynamic_pointer_cast<LocalFileConnConf>(seen);
            ASSERT_TRUE(local) << at;
            EXPECT_EQ(local->file_path, r.saved ? r.saved : r.typed);
            // OK may switch the mode before it calls back: "/d/out.csv" typed in SAVE arrives as
            // an export.
            EXPECT_EQ(save_seen, r.save_after) << at;
            EXPECT_TRUE(rec.boxes().isEmpty()) << at;
        } else {
            EXPECT_FALSE(seen) << at;
            EXPECT_TRUE(d->isVisible()) << at;
            ASSERT_EQ(rec.boxes().size(), 1) << at;
            EXPECT_EQ(rec.boxes()[0]["msg"].toString(), r.box) << at;
        }
    }
}

TEST(SaveDialog, RowsFieldTakesOnlyWholeNumbersOfAtLeastZero) {
    SaveFixture f;
    MsgBoxRecording rec;
    std::unique_ptr<SaveDialog> d(f.open(SaveMode::SAVE, 300));
    QLineEdit* rows = d->ui->include_data_rows_edit;
    // The field opens with the sheet's 300 rows, so it is emptied before typing.
    rows->clear();
    // Sends single keys so that the field can turn each one down: the minus, the letter and the
    // blank are dropped and "1234" remains. Calling setText would bypass that input checking.
    QTest::keyClicks(rows, "-12a3 4");
    EXPECT_EQ(rows->text(), "1234");
    rows->clear();
    // A valid path leaves the empty rows field as the one reason for OK to refuse.
    d->ui->output_conn_edit->setText("/d/x.ws");
    d->show();
    press_ok(d.get());
    EXPECT_EQ(f.ok_calls, 0);
    ASSERT_EQ(rec.boxes().size(), 1);
    EXPECT_EQ(rec.boxes()[0]["msg"].toString(),
              "Please enter the number of rows to include: a whole number of at least 0");
    // The same dialog is used again after the refusal, which shows that a corrected field is
    // enough for the next OK to go through.
    QTest::keyClicks(rows, "42");
    press_ok(d.get());
    EXPECT_EQ(f.ok_calls, 1);
    auto conf = std::dynamic_pointer_cast<LocalFileConnConf>(d->output_conn_conf());
    ASSERT_TRUE(conf);
    EXPECT_EQ(conf->sample_size, 42);
}

TEST(SaveDialog, DataInclusionChoicesGiveTheOutputSampling) {
    struct Row {
        const char* choice;
        qint64 rows;
        const char* method;
        qint64 size;
        bool rows_shown, warning;
    };
    // Including all data reports the full 80000 rows, while a partial choice takes its size from
    // the rows field, which opens at 50000 for this sheet and at 300 for the small one. Leaving
    // the data out is expressed as method "ALL" with size 0, so a reader must look at the size and
    // not at the method alone.
    const Row rows[] = {
        {"Include All Data", 80000, "ALL", 80000, true, false},
        {"Include Random", 80000, "RANDOM", 50000, true, false},
        {"Include Bottom", 80000, "BOTTOM", 50000, true, false},
        {"Include Top", 300, "TOP", 300, true, false},
        {"Do not include data", 80000, "ALL", 0, false, true},
    };
    for (const Row& r : rows) {
        SaveFixture f;
        std::unique_ptr<SaveDialog> d(f.open(SaveMode::SAVE, r.rows));
        // Large sheets open on the top rows and small ones on all data. Passing through one fixed
        // choice gives the rows the same starting point whatever their size selected.
        d->ui->include_data_sampling_combo->setCurrentText("Include Bottom");
        d->ui->include_data_sampling_combo->setCurrentText(r.choice);
        d->ui->output_conn_edit->setText("/d/w.ws");
        auto conf = std::dynamic_pointer_cast<LocalFileConnConf>(d->output_conn_conf());
        ASSERT_TRUE(conf) << r.choice;
        EXPECT_EQ(conf->file_path, "/d/w.ws");
        EXPECT_EQ(conf->sampling_method, r.method) << r.choice;
        EXPECT_EQ(conf->sample_size, r.size) << r.choice;
        EXPECT_EQ(!d->ui->include_data_rows_edit->isHidden(), r.rows_shown) << r.choice;
        EXPECT_EQ(!d->ui->warning_label->isHidden(), r.warning) << r.choice;
        // two reads are two new configurations
        EXPECT_NE(d->output_conn_conf(), d->output_conn_conf());
    }
}

TEST(SaveDialog, SourceAndDestinationWithoutAnExplore) {
    SaveFixture f;
    std::unique_ptr<SaveDialog> d(f.open(SaveMode::EXPORT_DATA));
    EXPECT_FALSE(d->output_conn_conf());  // prompt, empty edit
    d->ui->output_conn_edit->setText("/d/x.csv");
    EXPECT_TRUE(d->output_conn_conf());   // prompt, typed path: still local
    d->ui->input_conn_edit->setText("/d/in.csv");
    EXPECT_FALSE(d->input_conn_conf());   // the input side needs its kind
    choose_kind(d->ui->input_data_combo, HLVConn::LOCAL_FILE);
    EXPECT_FALSE(d->input_conn_conf());   // choosing a kind empties the edit
    // Blanks count as a path on the input side and are kept as typed, while the emptied edit above
    // gave no configuration.
    d->ui->input_conn_edit->setText("  ");
    auto in = std::dynamic_pointer_cast<LocalFileConnConf>(d->input_conn_conf());
    ASSERT_TRUE(in);
    EXPECT_EQ(in->file_path, "  ");
}

TEST(SaveDialog, ExploreTaskForAnOtherKindAndItsAnswers) {
    SaveFixture f;
    MsgBoxRecording rec;
    std::unique_ptr<SaveDialog> d(f.open(SaveMode::APPLY_STEPS, 100, true));
    d->show();
    // Choosing a kind other than local files starts an Explore task at once and hides the dialog
    // until the task is answered.
    choose_kind(d->ui->output_data_combo, HLVConn::S3);
    ASSERT_EQ(f.started.size(), 1);
    ExploreTaskPtr out_task = f.started[0];
    EXPECT_EQ(out_task->mode, ExploreMode::SAVE);
    EXPECT_EQ(out_task->tab_id, 7);
    EXPECT_EQ(out_task->default_conn_type, HLVConn::S3);
    EXPECT_EQ(out_task->ok_button_text, "Select output");
    EXPECT_EQ(out_task->toolbar_title, "Select output destination");
    EXPECT_EQ(out_task->tag, "output");
    // No list is set, so the task itself does not narrow the kinds the user may pick.
    EXPECT_FALSE(out_task->enabled_conn_type_list);
    EXPECT_FALSE(d->isVisible());

    auto out_conf = std::make_shared<TestS3Conf>("out.csv");
    finish_explore(d.get(), out_task, result_with(out_conf, make_node("n2", "i-2"), make_eng_conf(HLVEng::DASK)),
                   [&] {
                       EXPECT_EQ(d->ui->output_conn_summary_label->text(), "s3://bucket/out.csv");
                       EXPECT_EQ(d->ui->output_conn_edit->text(), "out.csv");
                   });
    EXPECT_EQ(f.displayed, QList<int>{7});
    // Compares shared pointers: the dialog returns the very object the task delivered, unlike a
    // local path, for which each read builds a new configuration.
    EXPECT_EQ(d->output_conn_conf(), out_conf);
    EXPECT_EQ(kind(d->ui->output_data_combo), HLVConn::S3);

    choose_kind(d->ui->input_data_combo, HLVConn::S3);
    ASSERT_EQ(f.started.size(), 2);
    ExploreTaskPtr in_task = f.started[1];
    EXPECT_EQ(in_task->ok_button_text, "Select input");
    EXPECT_EQ(in_task->toolbar_title, "Select input data");
    auto in_conf = std::make_shared<TestS3Conf>("in.csv");
    finish_explore(d.get(), in_task, result_with(in_conf, make_node("n1", "i-1"), make_eng_conf(HLVEng::PANDAS)));
    EXPECT_EQ(d->input_conn_conf(), in_conf);
    EXPECT_EQ(d->ui->input_conn_summary_label->text(), "in.csv");
    // The node and engine named are those of the source. The destination's node n2 and its DASK
    // engine are not used for the steps.
    EXPECT_EQ(d->ui->cloud_node_label->text(),
              "n1 (i-1) Cloud Node and PANDAS engine will be used to apply steps.");
    // both differ: the engine warning is the one left
    EXPECT_EQ(d->ui->warning_label->text(),
              "Warning: Data processing engines are different. \nSource: PANDAS (will be used)\nDestination: DASK "
              "(will be ignored)");
    // The engine that came with the source wins over the one the caller passes in, so SPARK is
    // ignored.
    EXPECT_EQ(d->eng_conf_for_apply_steps(make_eng_conf(HLVEng::SPARK))->eng_type, HLVEng::PANDAS);

    // a cancelled task shows the tab and the dialog again and changes nothing
    choose_kind(d->ui->output_data_combo, HLVConn::SNOWFLAKE);
    ASSERT_EQ(f.started.size(), 3);
    auto cancelled = std::make_shared<ExploreResult>();
    cancelled->cancelled = true;
    finish_explore(d.get(), f.started[2], cancelled);
    // One display for each finished task, the cancelled one included: output, input, then this
    // one.
    EXPECT_EQ(f.displayed.size(), 3);
    EXPECT_EQ(d->output_conn_conf(), out_conf);  // stored answer, whatever the combo shows
    EXPECT_TRUE(rec.boxes().isEmpty());
}

TEST(SaveDialog, NodeWarningOnlyWhenBothSidesHaveDifferentNodes) {
    SaveFixture f;
    std::unique_ptr<SaveDialog> d(f.open(SaveMode::APPLY_STEPS, 100, true));
    // Builds tasks directly, without touching a combo, so f.started stays empty unless the dialog
    // itself starts something in reply to an answer.
    auto task = [&](const char* tag) {
        return ExploreTask::make(ExploreMode::SAVE, 7,
                                 [p = QPointer<SaveDialog>(d.get())](const ExploreTaskPtr& t,
                                                                     const ExploreResultPtr& r) {
                                     p->_explore_task_complete(t, r);
                                 },
                                 std::nullopt, std::nullopt, std::nullopt, HLVConn::S3, "x", "y", tag);
    };
    // With one side known there is nothing to compare, so no warning may appear yet.
    finish_explore(d.get(), task("input"), result_with(std::make_shared<TestS3Conf>("a"), make_node("n1", "i-1")));
    // the combo follows the answer's kind without starting another task
    EXPECT_EQ(kind(d->ui->input_data_combo), HLVConn::S3);
    EXPECT_EQ(d->ui->input_conn_summary_label->text(), "a");
    EXPECT_FALSE(d->ui->input_conn_summary_label->isHidden());
    EXPECT_TRUE(f.started.isEmpty());
    EXPECT_TRUE(d->ui->warning_label->isHidden());
    EXPECT_EQ(d->ui->cloud_node_label->text(), "");  // no engine named
    // Now both nodes are known and differ, n1 against n9. The warning names the source's node as
    // the one that will be used.
    finish_explore(d.get(), task("output"), result_with(std::make_shared<TestS3Conf>("b"), make_node("n9", "i-9")));
    EXPECT_EQ(d->ui->warning_label->text(),
              "Warning: Data source and destination Cloud Nodes are different. \nSource: n1 (i-1) (will be "
              "used)\nDestination: n9 (i-9) (will be ignored)");
    EXPECT_FALSE(d->ui->warning_label->isHidden());
    // no engine on the source: the caller's node engine applies the steps
    EXPECT_EQ(d->eng_conf_for_apply_steps(make_eng_conf(HLVEng::DASK))->eng_type, HLVEng::DASK);

    // The tag alone tells the handler which side an answer belongs to. One that is neither "input"
    // nor "output" must throw and not be stored on either side, and calling the handler directly
    // lets the exception reach this test.
    auto bad = task("elsewhere");
    try {
        bad->task_complete_handler(bad, result_with(std::make_shared<TestS3Conf>("c")));
        FAIL();
    } catch (const ValueError& e) {
        EXPECT_EQ(e.message(), "Unknown explore task tag elsewhere");
    }
}

TEST(SaveDialog, AnExploredLocalFileKeepsItsWholePath) {
    SaveFixture f;
    std::unique_ptr<SaveDialog> d(f.open(SaveMode::EXPORT_DATA, 100, true));
    choose_kind(d->ui->output_data_combo, HLVConn::S3);
    ASSERT_EQ(f.started.size(), 1);
    // the user switched to local files in the Explore tab
    finish_explore(d.get(), f.started[0], result_with(std::make_shared<LocalFileConnConf>("/data/out/x.csv")));
    // The combo moves from S3 to the kind that was really picked. Choosing a kind by hand empties
    // the edit, so this move must not cost the path that came with the answer.
    EXPECT_EQ(kind(d->ui->output_data_combo), HLVConn::LOCAL_FILE);
    EXPECT_FALSE(d->ui->output_conn_edit->isHidden());
    auto conf = std::dynamic_pointer_cast<LocalFileConnConf>(d->output_conn_conf());
    ASSERT_TRUE(conf);
    EXPECT_EQ(conf->file_path, "/data/out/x.csv");
    // Still the first task: moving the combo to match an answer must not start another.
    EXPECT_EQ(f.started.size(), 1);
}

TEST(SaveDialog, WithoutANodeAnOtherKindIsRefusedUntilBrowse) {
    SaveFixture f;
    MsgBoxRecording rec;
    std::unique_ptr<SaveDialog> d(f.open(SaveMode::EXPORT_DATA));
    choose_kind(d->ui->output_data_combo, HLVConn::S3);
    ASSERT_EQ(rec.boxes().size(), 1);
    EXPECT_EQ(rec.boxes()[0]["msg"].toString(), kNoNode);
    EXPECT_TRUE(f.started.isEmpty());
    EXPECT_FALSE(d->ui->output_conn_summary_label->isHidden());
    EXPECT_FALSE(d->ui->output_conn_browse_button->isHidden());
    // Browsing starts the task for the kind still shown in the combo, although the dialog was
    // opened without a node and the choice itself was refused.
    d->ui->output_conn_browse_button->click();
    ASSERT_EQ(f.started.size(), 1);
    EXPECT_EQ(f.started[0]->default_conn_type, HLVConn::S3);
}

TEST(SaveDialog, ApplyStepsWithoutASourceSaysWhatIsMissing) {
    SaveFixture f;
    MsgBoxRecording rec;
    std::unique_ptr<SaveDialog> d(f.open(SaveMode::APPLY_STEPS, 100, true));
    // Fills the output side directly, so the absent source is what OK has to report. The task
    // started by the next choice is never answered.
    d->_output_conn_conf = std::make_shared<TestS3Conf>("o");
    choose_kind(d->ui->output_data_combo, HLVConn::S3);
    f.started.clear();
    d->show();
    press_ok(d.get());
    EXPECT_EQ(f.ok_calls, 0);
    ASSERT_EQ(rec.boxes().size(), 1);
    EXPECT_EQ(rec.boxes()[0]["msg"].toString(), "Please select the data source to apply the steps to");
    EXPECT_TRUE(d->isVisible());
}

TEST(SaveDialog, OkCallsTheCallbackOnceAfterAccepting) {
    SaveFixture f;
    std::unique_ptr<SaveDialog> d(f.open(SaveMode::SAVE));
    int result_in_callback = -1;
    // Takes the place of the callback the fixture installed, so the counter has to be raised here
    // by hand.
    d->on_dialog_ok = [&](SaveDialog* dlg) {
        ++f.ok_calls;
        // Read inside the callback to prove the order: the dialog is already accepted when the
        // callback runs.
        result_in_callback = dlg->result();
    };
    d->show();
    press_ok(d.get());
    EXPECT_EQ(f.ok_calls, 1);
    EXPECT_EQ(result_in_callback, QDialog::Accepted);
    // Shows the accepted dialog again and cancels it; the count staying at 1 proves that a cancel
    // does not call back.
    d->show();
    d->ui->buttonBox->button(QDialogButtonBox::Cancel)->click();
    EXPECT_EQ(f.ok_calls, 1);
    EXPECT_FALSE(d->isVisible());
}

TEST(SaveDialog, AClosedTabEndsItsPendingTaskAsCancelledAndTheDialogGoes) {
    SaveFixture f;
    auto* owner = new QObject;
    // The dialog deletes itself in this test, so a unique_ptr would delete it twice. QPointer
    // turns null when the dialog is gone, which is what the end of the test checks.
    QPointer<SaveDialog> d(f.open(SaveMode::EXPORT_DATA, 100, true, owner));
    // the page deck calls the task's handler when the task ends
    bool reopened = false;
    f.ctx->signals->connect_to_on_explore_task_finished(
        [&](const QVariant& t, const QVariant& r) {
            // Queued before the handler runs, so it would also fire inside an event loop the
            // handler might open. If the dialog came back, this notes it and rejects it, so the
            // test fails on the flag and does not hang.
            QTimer::singleShot(0, [&] {
                if (d && d->isVisible()) {
                    reopened = true;
                    d->reject();
                }
            });
            auto task = t.value<ExploreTaskPtr>();
            task->task_complete_handler(task, r.value<ExploreResultPtr>());
        },
        &f.receiver);
    d->show();
    choose_kind(d->ui->output_data_combo, HLVConn::S3);
    ASSERT_EQ(f.started.size(), 1);
    // Stands for closing the tab. It must finish the pending task as cancelled, and no tab is
    // displayed afterwards because there is none to return to.
    delete owner;
    ASSERT_EQ(f.finished.size(), 1);
    EXPECT_EQ(f.finished[0].first, f.started[0]);
    EXPECT_TRUE(f.finished[0].second->cancelled);
    EXPECT_TRUE(f.displayed.isEmpty());
    QCoreApplication::processEvents();
    // processEvents runs the queued timer but leaves deferred deletions alone, so those are sent
    // explicitly before the pointer is checked.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_FALSE(reopened);
    EXPECT_TRUE(d.isNull());
    // a late answer from the Explore tab reaches nothing
    f.started[0]->task_complete_handler(f.started[0], result_with(std::make_shared<TestS3Conf>("late")));
    EXPECT_EQ(f.ok_calls, 0);
}

TEST(SaveDialog, ItsOwnRunAfterAnExploreTaskDeletesItWhenCancelled) {
    SaveFixture f;
    QPointer<SaveDialog> d(f.open(SaveMode::EXPORT_DATA, 100, true));
    d->show();
    choose_kind(d->ui->output_data_combo, HLVConn::S3);
    ASSERT_EQ(f.started.size(), 1);
    // The first run's caller left it to the explore task: this run is the last.
    QTimer::singleShot(0, d, [&] { d->reject(); });
    // The handler runs the dialog again and returns only when that run ends, so the rejecting
    // timer has to be set beforehand or the call would never come back.
    f.started[0]->task_complete_handler(f.started[0], result_with(std::make_shared<TestS3Conf>("out.csv")));
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    // Nothing in the test deletes the dialog. If it did not schedule its own deletion after the
    // cancelled run, it would be left with no one to free it.
    EXPECT_TRUE(d.isNull());
    EXPECT_EQ(f.ok_calls, 0);
}
