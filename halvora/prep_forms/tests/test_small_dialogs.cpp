/*
 * Exercises four small dialogs through their own widgets: the activity log, the welcome, the
 * advanced profile and the code export. A test builds a dialog, clicks or fills it as a user
 * would, and then reads the public result fields, the widgets or what was written to the options
 * file. The welcome tests share that file on disk, so their fixture clears it around each test.
 * Refusals are read from recorded message boxes.
 */
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <memory>

#include "options_store/options_store.h"
#include "prep_forms/activity_log_dialog.h"
#include "prep_forms/code_export_dialog.h"
#include "prep_forms/profiling_dialog.h"
#include "prep_forms/welcome_dialog.h"
#include "test_support.h"
#include "ui_activitylogdialog.h"
#include "ui_codeexportdialog.h"
#include "ui_profilingdialog.h"
#include "ui_welcomedialog.h"

// D cannot be deduced and is named by the caller, while the remaining arguments are forwarded to
// create as they come. The returned pointer owns the dialog, so it is gone at the end of the
// caller's scope.
template <class D, class... Args>
std::unique_ptr<D> make(Args&&... args) {
    return std::unique_ptr<D>(HLVDialog::create<D>(nullptr, nullptr, std::forward<Args>(args)...));
}

TEST(ActivityLogDialog, ShowsThePlainTextAndRecordsSave) {
    // The heading sign and the tags would vanish if the text were taken as Markdown or HTML;
    // reading back the same string shows that they stay literal.
    const QString log = "# Heading\n<b>not bold</b>\nline 3";
    auto d = make<ActivityLogDialog>(log);
    EXPECT_EQ(d->windowTitle(), "Activity Log");
    EXPECT_EQ(d->ui->activityLogsTextEdit->toPlainText(), log);
    EXPECT_EQ(d->ui->activityLogsTextEdit->font().family(), "Courier New");
    EXPECT_FALSE(d->save_clicked);
    // Typing into the view must not reach activity_log, which keeps the text the dialog was opened
    // with.
    d->ui->activityLogsTextEdit->setPlainText("typed over");
    d->ui->buttonBox->button(QDialogButtonBox::Save)->click();
    // The second click shows that the flag is set and not toggled.
    d->ui->buttonBox->button(QDialogButtonBox::Save)->click();
    EXPECT_TRUE(d->save_clicked);
    EXPECT_EQ(d->activity_log, log);
    EXPECT_EQ(make<ActivityLogDialog>("", "Node Log")->windowTitle(), "Node Log");
}

// Removes the options file before and after each test, so a test starts without a stored choice
// and the mere existence of the file shows that something was written. QFile::remove just returns
// false when there is nothing to remove. The path lies under the home directory of the account
// that runs the tests.
class WelcomeDialogTest : public ::testing::Test {
protected:
    void SetUp() override { QFile::remove(conf_path()); }
    void TearDown() override { QFile::remove(conf_path()); }
    static QString conf_path() { return QDir::homePath() + "/.halvora/app.conf"; }
};

TEST_F(WelcomeDialogTest, OkWithTheBoxTickedSwitchesTheWelcomeOff) {
    auto d = make<WelcomeDialog>();
    EXPECT_EQ(d->windowTitle(), "Welcome");
    QLabel plain;
    // The size is compared with that of an untouched label, so the test does not depend on the
    // default font of the platform.
    EXPECT_EQ(d->ui->welcome_label->font().pointSize(), plain.font().pointSize() + 4);
    d->ui->do_not_show_again_checkbox->setChecked(true);
    d->ui->buttonBox->button(QDialogButtonBox::Ok)->click();
    // The optional tells a stored false from no stored choice at all, so an empty result would
    // fail here too.
    EXPECT_EQ(OptionsStore().display_welcome_dialog(), std::optional<bool>(false));
    // The file is also read directly, so the check does not rest on the store reading back its own
    // writing.
    QFile f(conf_path());
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(f.readAll());
    EXPECT_TRUE(text.contains("[general]"));
    EXPECT_TRUE(text.contains("display_welcome_dialog"));
}

// Each block destroys its dialog before the next begins, so the one check at the end covers Ok
// without the tick, a tick without Ok, and the destruction of both dialogs.
TEST_F(WelcomeDialogTest, OtherWaysOutWriteNothing) {
    {
        auto d = make<WelcomeDialog>("Hello");
        EXPECT_EQ(d->windowTitle(), "Hello");
        d->ui->buttonBox->button(QDialogButtonBox::Ok)->click();  // box not ticked
    }
    {
        auto d = make<WelcomeDialog>();
        d->ui->do_not_show_again_checkbox->setChecked(true);
        d->reject();  // Escape or the window's close button
    }
    EXPECT_FALSE(QFile::exists(conf_path()));
}

TEST(ProfilingDialog, ComparisonChoiceTable) {
    auto d = make<ProfilingDialog>("sales", QStringList{"Load", "Sort", "Filter"});
    EXPECT_EQ(d->ui->operation_label->text(), "Create an advanced profile for sales");
    EXPECT_EQ(d->ui->title_edit->text(), "sales");
    EXPECT_FALSE(d->compare_with_step_no.has_value());
    EXPECT_FALSE(d->ui->comparison_title_edit->isEnabled());
    QComboBox* combo = d->ui->compare_to_combo;
    // Three steps and a leading entry for no comparison make four. An entry at index i therefore
    // stands for step i - 1, counted from zero, while its text counts from one.
    ASSERT_EQ(combo->count(), 4);
    EXPECT_EQ(combo->itemText(2), "Step 2) Sort");

    struct Row {
        int index;
        std::optional<int> step;
        QString title;
        bool enabled;
    };
    // The first row is not index 0, because the box already stands there and setCurrentIndex
    // reports nothing when the index stays the same. For the same reason no row repeats the index
    // before it.
    const Row rows[] = {{1, 0, "Original data", true}, {3, 2, "Step 3", true}, {0, std::nullopt, "", false},
                        {2, 1, "Step 2", true}};
    for (const Row& r : rows) {
        // The typed text must give way to the default title, or to an empty field when the
        // comparison is switched off.
        d->ui->comparison_title_edit->setText("typed");
        combo->setCurrentIndex(r.index);
        EXPECT_EQ(d->compare_with_step_no, r.step) << r.index;
        EXPECT_EQ(d->ui->comparison_title_edit->text(), r.title);
        EXPECT_EQ(d->ui->comparison_title_edit->isEnabled(), r.enabled);
        EXPECT_EQ(d->ui->comparison_title_label->isEnabled(), r.enabled);
    }
}

// The second entry is only a notice. It can be chosen, but it must yield no step number and leave
// the title field disabled.
TEST(ProfilingDialog, NoStepsOffersNoComparison) {
    auto d = make<ProfilingDialog>("t", QStringList{});
    QComboBox* combo = d->ui->compare_to_combo;
    ASSERT_EQ(combo->count(), 2);
    EXPECT_EQ(combo->itemText(1), "No steps to compare with..");
    combo->setCurrentIndex(1);
    EXPECT_FALSE(d->compare_with_step_no.has_value());
    EXPECT_FALSE(d->ui->comparison_title_edit->isEnabled());
}

TEST(CodeExportDialog, OpensWithTheTabNameAndTheDagIdHidden) {
    auto d = make<CodeExportDialog>("sales *1");
    EXPECT_EQ(d->windowTitle(), "Export Data Prep code for sales *1");
    EXPECT_EQ(d->ui->filePrefixLineEdit->text(), "sales *1");
    // the DAG id starts as the tab name made valid for the node
    EXPECT_EQ(d->ui->airflow_dag_id_line_edit->text(), "sales__1");
    EXPECT_FALSE(d->ui->airflowCheckBox->isChecked());
    EXPECT_TRUE(d->ui->airflow_dag_id_label->isHidden());
    EXPECT_TRUE(d->ui->airflow_dag_id_line_edit->isHidden());
    EXPECT_EQ(d->ui->label_10->font().weight(), 50);
}

// Ok checks the DAG id only while Airflow is ticked. A refusal shows one message and keeps the
// dialog open. Offending characters are named once each in order of appearance, so a/b#c/d reports
// the slash a single time, and a blank is named by word. The limit is inclusive: 250 characters
// pass and 251 do not.
TEST(CodeExportDialog, OkTakesOnlyADagIdTheNodeTakes) {
    halvora_test::MsgBoxRecording boxes;
    const QString chars = "The DAG id may hold only letters, digits, \"_\", \".\" and \"-\"; it holds ";
    struct Case {
        QString dag_id;
        bool airflow;
        QString refusal;  // empty: accepted
    } cases[] = {
        {"sales.prep-1_B", true, ""},
        {"sales prep", true, chars + "blank."},
        {"a/b#c/d", true, chars + "'/', '#'."},
        {"caf\u00e9", true, chars + "'\u00e9'."},
        {"", true, "Please enter a DAG id for the Airflow job."},
        {QString(251, 'x'), true, "The DAG id may be at most 250 characters long; it has 251."},
        {QString(250, 'x'), true, ""},
        // without Airflow the DAG id is not the node's business
        {"sales prep", false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dag_id.left(20).toStdString());
        // The recording outlives the loop, and the check below expects exactly one box for the
        // current case.
        boxes.clear();
        auto d = make<CodeExportDialog>("t");
        // The dialog has to be on screen, since the refused cases use isVisible to tell that it
        // stayed open.
        d->show();
        if (c.airflow) d->ui->airflowPushButton->click();
        d->ui->airflow_dag_id_line_edit->setText(c.dag_id);
        d->ui->buttonBox->button(QDialogButtonBox::Ok)->click();
        if (c.refusal.isEmpty()) {
            EXPECT_EQ(d->result(), QDialog::Accepted);
            EXPECT_TRUE(boxes.boxes().isEmpty());
            continue;
        }
        // refused: said why, and the dialog stays as the user left it
        EXPECT_TRUE(d->isVisible());
        // An assertion that ends the test is needed here, because front must not be called on an
        // empty list.
        ASSERT_EQ(boxes.boxes().size(), 1);
        EXPECT_EQ(boxes.boxes().front().value("msg").toString(), c.refusal);
        EXPECT_TRUE(boxes.boxes().front().value("user_error").toBool());
        EXPECT_EQ(d->ui->airflow_dag_id_line_edit->text(), c.dag_id);
        EXPECT_TRUE(d->ui->airflowCheckBox->isChecked());
    }
    // The derived id keeps to the rules that Ok applies: a blank and parentheses become
    // underscores, an empty name gets a fixed word, and 300 characters are cut to 250.
    for (const auto& [name, id] : std::vector<std::pair<QString, QString>>{
             {"sales", "sales"}, {"my sheet (2)", "my_sheet__2_"}, {"", "worksheet"}, {QString(300, 'a'), QString(250, 'a')}})
        EXPECT_EQ(CodeExportDialog::dag_id_for(name), id) << name.toStdString();
}

// The Airflow pair is left out because its button also ticks the library box, so it does not fit a
// rule of one button and one box.
TEST(CodeExportDialog, EachButtonTogglesOnlyItsBox) {
    auto d = make<CodeExportDialog>("t");
    const std::pair<QPushButton*, QCheckBox*> pairs[] = {
        {d->ui->pandasPushButton, d->ui->pandasCheckBox},   {d->ui->daskPushButton, d->ui->daskCheckBox},
        {d->ui->rapidsPushButton, d->ui->rapidsCheckBox},   {d->ui->sparkPushButton, d->ui->sparkCheckBox},
        {d->ui->jupyterPushButton, d->ui->jupyterCheckBox}, {d->ui->pythonLibPushButton, d->ui->pythonLibCheckBox}};
    const QList<QCheckBox*> boxes = d->findChildren<QCheckBox*>();
    for (const auto& [button, box] : pairs) {
        // The state of all boxes is taken before the click, so the check does not depend on which
        // ones start ticked and also catches a button that moves a neighbour.
        QMap<QCheckBox*, bool> before;
        for (QCheckBox* b : boxes) before[b] = b->isChecked();
        button->click();
        for (QCheckBox* b : boxes) EXPECT_EQ(b->isChecked(), b == box ? !before[b] : before[b]) << b->objectName().toStdString();
        button->click();
        EXPECT_EQ(box->isChecked(), before[box]);
    }
}

TEST(CodeExportDialog, AirflowTicksThePythonLibraryAndShowsTheDagId) {
    auto d = make<CodeExportDialog>("t");
    // The library is unticked first so that the tick made by Airflow can be seen.
    d->ui->pythonLibCheckBox->setChecked(false);
    d->ui->airflowPushButton->click();
    EXPECT_TRUE(d->ui->airflowCheckBox->isChecked());
    EXPECT_TRUE(d->ui->pythonLibCheckBox->isChecked());
    EXPECT_FALSE(d->ui->airflow_dag_id_line_edit->isHidden());
    d->ui->airflow_dag_id_line_edit->setText("my_dag");
    // The library can still be unticked on its own.
    d->ui->pythonLibPushButton->click();
    EXPECT_FALSE(d->ui->pythonLibCheckBox->isChecked());
    EXPECT_TRUE(d->ui->airflowCheckBox->isChecked());
    // The library is ticked again before Airflow is switched off; only then can the test show that
    // switching off leaves it alone. The rule works in one direction.
    d->ui->pythonLibPushButton->click();
    d->ui->airflowPushButton->click();
    EXPECT_FALSE(d->ui->airflowCheckBox->isChecked());
    EXPECT_TRUE(d->ui->pythonLibCheckBox->isChecked());
    EXPECT_TRUE(d->ui->airflow_dag_id_line_edit->isHidden());
    // Clicking the box itself runs the same rule; the typed id survives.
    d->ui->pythonLibCheckBox->setChecked(false);
    // click is used and not setChecked, so that the box goes through the same path as a user's
    // click.
    d->ui->airflowCheckBox->click();
    EXPECT_TRUE(d->ui->pythonLibCheckBox->isChecked());
    EXPECT_FALSE(d->ui->airflow_dag_id_line_edit->isHidden());
    EXPECT_EQ(d->ui->airflow_dag_id_line_edit->text(), "my_dag");
}
