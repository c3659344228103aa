/*
 * Exercises the dialog that lists the recorded data preparation steps, lets the user remove or
 * edit them and hands back a new list. It is opened in two ways: on a list of steps, or on step
 * text that it parses itself and that can be edited and parsed again. Removed rows stay in the
 * list, struck out, so row numbers remain valid as step ids; the result is gathered in
 * arr_new_steps and arr_removed_step_id. Editors and prompts are modal, so their answers are
 * arranged before the click that opens them.
 */
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QListWidget>
#include <QPushButton>
#include <memory>

#include "common_widgets/hlv_python_highlighter.h"
#include "frame_fixture.h"
#include "halvoracore/sources/api_base.h"
#include "halvoracore/worksheet/ws.h"
#include "halvoracore/worksheet/wsm.h"
#include "halvoracore/worksheet/steps.h"
#include "modal_answer.h"
#include "prep_forms/flex_edit_dialog.h"
#include "prep_forms/steps_dialog.h"
#include "test_support.h"
#include "ui_flexeditdialog.h"
#include "ui_stepsdialog.h"

using namespace halvoracore;

namespace {

Step load_step() { return Step(StepType::LOAD); }
// The two lists run in parallel: one column and its one direction.
Step sort_step(const QString& col) {
    return Step(StepType::SORT, {{StepParam::COLUMN_LIST, QVariantList{col}}, {StepParam::ASCENDING_LIST, QVariantList{true}}});
}
Step filter_step(const QString& expr) { return Step(StepType::RUN_FILTER, {{StepParam::FILTER_EXPRESSION, expr}}); }
// Without udfs the parameter is left out altogether, while an empty list is stored as an empty
// list. The dialog treats the two differently: only the second gets a button for the UDF code.
Step formula_step(const QString& expr, std::optional<QVariantList> udfs = std::nullopt) {
    Step s(StepType::RUN_FORMULA, {{StepParam::NEW_COLUMN_NAME, QStringLiteral("total")},
                                   {StepParam::FORMULA_EXPRESSION, expr}});
    if (udfs) s.step_params.insert(StepParam::UDF_DEF_CODE_LIST, *udfs);
    return s;
}
// The flag travels with the text and says how to read it: base64 of the UTF-8 bytes when encoded,
// the plain source otherwise.
Step code_step(const QString& code, bool encoded = true) {
    return Step(StepType::RUN_CODE,
                {{StepParam::CODE_BLOCK, encoded ? QString::fromLatin1(code.toUtf8().toBase64()) : code},
                 {StepParam::CODE_BLOCK_IS_ENCODED, encoded}});
}

// Load, then sorts by c1, c2, ...
StepList sorted_steps(int count) {
    // The count includes the load step, so 4 gives the load step and sorts by c1 to c3, and the
    // step at index i sorts by c followed by i.
    StepList out{load_step()};
    for (int i = 1; i < count; ++i) out << sort_step(QStringLiteral("c%1").arg(i));
    return out;
}

// Opens the dialog on steps that are already recorded; no step text is passed.
std::unique_ptr<StepsDialog> review(const StepList& steps) {
    return std::unique_ptr<StepsDialog>(HLVDialog::create<StepsDialog>(nullptr, nullptr, steps));
}

// Opens the dialog on step text: the list passed in is empty, since the steps come from the parse,
// and errors met before the parse can be handed along.
std::unique_ptr<StepsDialog> from_dp(const QString& text, const QString& import_errors = QString()) {
    return std::unique_ptr<StepsDialog>(
        HLVDialog::create<StepsDialog>(nullptr, nullptr, StepList{}, QStringLiteral("sales"), text, import_errors));
}

// Edits the current step in the nested editor: sets its text and accepts.
void edit_current(StepsDialog* d, const QString& new_text, QString* shown = nullptr, QString* title = nullptr) {
    // The answer must be registered before the click, because the click returns only after the
    // nested editor has closed. That is also why shown and title may point to locals of the
    // caller.
    answer_next_modal<FlexEditDialog>([new_text, shown, title](FlexEditDialog* e) {
        if (shown) *shown = e->ui->mainPlainTextEdit->toPlainText();
        if (title) *title = e->windowTitle();
        e->ui->mainPlainTextEdit->setPlainText(new_text);
        e->accept();
    });
    d->ui->viewEditStepPushButton->click();
}

// A removed row has to carry both marks, the strike-out and the colour.
bool struck_red(QListWidgetItem* item) {
    return item->font().strikeOut() && item->foreground().color() == QColor("red");
}

// Step lists are compared by their friendly names, so a mismatch prints as readable text.
QStringList texts_of(const StepList& steps) {
    QStringList out;
    for (const Step& s : steps) out << s.get_friendly_name();
    return out;
}

}  // namespace

// Twelve steps reach two-digit numbers. Row texts count from 1 while selected_step_id counts from
// 0, so the last row reads 12 and has the id 11.
TEST(StepsDialog, OpensOnTheLastStepWithNumberedRows) {
    auto d = review(sorted_steps(12));
    QListWidget* list = d->ui->stepsListWidget;
    ASSERT_EQ(list->count(), 12);
    EXPECT_EQ(list->item(11)->text(), "12) " + sort_step("c11").get_friendly_name());
    EXPECT_EQ(list->currentRow(), 11);
    EXPECT_TRUE(list->item(11)->isSelected());
    EXPECT_EQ(d->selected_step_id, 11);
    EXPECT_FALSE(d->change_made);
    EXPECT_TRUE(d->windowTitle() == "Data Prep Steps");
    // The two buttons for step text have no use when the dialog opens on recorded steps.
    EXPECT_TRUE(d->ui->editDPPushButton->isHidden());
    EXPECT_TRUE(d->ui->showDPErrorsPushButton->isHidden());
    EXPECT_FALSE(d->ui->removeAllSteps->isHidden());
    EXPECT_EQ(list->font().family(), "Courier New");
    list->setCurrentRow(0);
    EXPECT_EQ(d->selected_step_id, 0);
}

namespace {

// Stands in for the main window's tabs. It holds plain pointers and owns none of the worksheets.
struct OpenTabs : IPageDeck {
    QList<WorksheetManager*> list;
    QList<WorksheetManager*> get_active_wsm_list() const override { return list; }
};

// Takes the window and the context from FrameTest, which the join test needs in order to have open
// tabs to look up.
class StepsReview : public FrameTest {};

}  // namespace

// Two tabs of one source: a join is named by the open tab it was made with;
// once that tab is closed, by its source as before.
TEST_F(StepsReview, AJoinNamesTheOpenWorksheetItWasMadeWith) {
    // Declared before the sheets and the dialog, and so destroyed after them: the dialog never
    // outlives the tab list it may ask.
    OpenTabs tabs;
    win->page_deck = &tabs;
    std::vector<std::unique_ptr<WorksheetManager>> sheets;
    // The first two names share a beginning, so a join named after its source alone could not be
    // told from one named after the right tab.
    for (const char* name : {"PostgreSQL halvora", "PostgreSQL halvora_2", "orders"}) {
        auto wsm = std::make_unique<WorksheetManager>();
        wsm->tab_name = name;
        wsm->ws = std::make_shared<Worksheet>();
        tabs.list << wsm.get();
        sheets.push_back(std::move(wsm));
    }
    // One connection serves two of the joins, which then differ only in the uuid of the right
    // worksheet.
    auto pg = std::make_shared<PostgreSQLConnConf>(true, QStringLiteral("select 1"),
                                                   QVariantMap{{"database", QStringLiteral("halvora")}});
    auto join = [&](const QVariant& conf, const QString& uuid) {
        return Step(StepType::JOIN, {{StepParam::CONN_CONF, conf},
                                     {StepParam::RIGHT_WS_UUID, uuid},
                                     {StepParam::LEFT_KEY_COLUMN_NAME, QStringLiteral("id")},
                                     {StepParam::RIGHT_KEY_COLUMN_NAME, QStringLiteral("id")},
                                     {StepParam::JOIN_TECHNIQUE, QStringLiteral("left")}});
    };
    const QString second = sheets[1]->ws.get()->ws_uuid();
    const QString memory = sheets[2]->ws.get()->ws_uuid();
    // The second step points at an open tab of the database, the third at an open tab held in
    // memory, and the last at a uuid that no open tab has.
    const StepList steps{load_step(), join(QVariant::fromValue<ConnConfPtr>(pg), second),
                         join(QVariant::fromValue<ConnConfPtr>(std::make_shared<InMemoryConnConf>(DataFrameHandle(), memory)), memory),
                         join(QVariant::fromValue<ConnConfPtr>(pg), QStringLiteral("closed-tab"))};
    // The step's own description is the expected fallback. It is checked first, so that the last
    // comparison below is known to be against a name made from the source.
    const QString described = steps[3].get_friendly_name();
    ASSERT_TRUE(described.startsWith("Join (left) with PostgreSQL")) << described.toStdString();
    std::unique_ptr<StepsDialog> d(HLVDialog::create<StepsDialog>(nullptr, ctx.get(), steps));
    QListWidget* list = d->ui->stepsListWidget;
    EXPECT_EQ(list->item(1)->text(), "2) Join (left) with PostgreSQL halvora_2 on id = id");
    EXPECT_EQ(list->item(2)->text(), "3) Join (left) with orders on id = id");
    EXPECT_EQ(list->item(3)->text(), "4) " + described);
}

// Filter, formula and code steps hold text to edit; the load and sort steps do not, and the button
// is disabled for them. The flags run parallel to the steps.
TEST(StepsDialog, EditButtonFollowsTheKindOfTheCurrentStep) {
    const StepList steps{load_step(), sort_step("a"), filter_step("col[a] > 1"), formula_step("col[a] + 1"),
                         code_step("def f(df):\n    return df\n")};
    const bool editable[] = {false, false, true, true, true};
    auto d = review(steps);
    for (int row = 0; row < steps.size(); ++row) {
        d->ui->stepsListWidget->setCurrentRow(row);
        EXPECT_EQ(d->ui->viewEditStepPushButton->isEnabled(), editable[row]) << "row " << row;
    }
}

TEST(StepsDialog, EmptyListOpensWithNothingToEdit) {
    auto d = review({});
    EXPECT_EQ(d->ui->stepsListWidget->count(), 0);
    // -1 stands for no current step.
    EXPECT_EQ(d->selected_step_id, -1);
    EXPECT_FALSE(d->ui->viewEditStepPushButton->isEnabled());
    // Qt ignores click on a disabled button. An editor opened here would wait for an answer that
    // nobody has arranged.
    d->ui->viewEditStepPushButton->click();  // no editor opens
    EXPECT_FALSE(d->change_made);
    EXPECT_TRUE(d->arr_new_steps.isEmpty());
}

TEST(StepsDialog, RemovingStepsStrikesThemOutAndLeavesThemOutOfTheNewList) {
    halvora_test::MsgBoxRecording boxes;
    auto d = review(sorted_steps(8));
    QListWidget* list = d->ui->stepsListWidget;

    // clearSelection takes away the highlight but leaves the current row where it is, so this
    // shows that removal goes by the selection and not by the current row.
    list->clearSelection();
    d->ui->removeStep->click();
    ASSERT_EQ(boxes.boxes().size(), 1);
    EXPECT_EQ(boxes.boxes()[0]["msg"].toString(), "Please select a step to remove.");
    EXPECT_TRUE(boxes.boxes()[0]["user_error"].toBool());
    EXPECT_FALSE(d->change_made);

    // ClearAndSelect makes the row the current one and the only selected one, which is what a
    // plain mouse click does.
    list->setCurrentRow(0, QItemSelectionModel::ClearAndSelect);
    d->ui->removeStep->click();
    ASSERT_EQ(boxes.boxes().size(), 2);
    EXPECT_EQ(boxes.boxes()[1]["msg"].toString(), "Cannot remove data loading step.");
    EXPECT_FALSE(d->change_made);

    // The rows are removed out of order to show that the ids are kept sorted. Each removal also
    // moves the current row one down, and since no row leaves the list, 5, 6 and 1 still mean the
    // same steps throughout.
    for (int row : {5, 6, 1}) {
        list->setCurrentRow(row, QItemSelectionModel::ClearAndSelect);
        d->ui->removeStep->click();
        EXPECT_TRUE(struck_red(list->item(row)));
        EXPECT_FALSE(list->item(row)->isSelected());
        EXPECT_EQ(list->currentRow(), row + 1);
        EXPECT_EQ(d->selected_step_id, row + 1);
    }
    EXPECT_EQ(d->arr_removed_step_id, (QList<int>{1, 5, 6}));
    EXPECT_TRUE(d->change_made);
    const StepList all = sorted_steps(8);
    // Steps 1, 5 and 6 of the eight are missing, and the others keep their order.
    EXPECT_EQ(texts_of(d->arr_new_steps), texts_of({all[0], all[2], all[3], all[4], all[7]}));

    // The same row again: nothing new, the current row still moves on.
    list->setCurrentRow(5, QItemSelectionModel::ClearAndSelect);
    d->ui->removeStep->click();
    EXPECT_EQ(d->arr_removed_step_id, (QList<int>{1, 5, 6}));
    EXPECT_EQ(list->currentRow(), 6);

    // The last row: no row is current afterwards.
    list->setCurrentRow(7, QItemSelectionModel::ClearAndSelect);
    // There is no row 8 to move to, so the list ends without a current row.
    d->ui->removeStep->click();
    EXPECT_EQ(list->currentRow(), -1);
    EXPECT_EQ(d->arr_removed_step_id, (QList<int>{1, 5, 6, 7}));
}

// What protects the first row is the load step in it and not its position; a sort in row 0 can go.
TEST(StepsDialog, RowZeroWithoutLoadStepIsRemovedLikeAnyOther) {
    auto d = review({sort_step("a"), sort_step("b")});
    d->ui->stepsListWidget->setCurrentRow(0, QItemSelectionModel::ClearAndSelect);
    d->ui->removeStep->click();
    EXPECT_EQ(d->arr_removed_step_id, (QList<int>{0}));
    EXPECT_EQ(texts_of(d->arr_new_steps), texts_of({sort_step("b")}));
}

// With a leading load step, rows 1 to 3 of four are removed and one step is kept. Without one,
// both sorts go and the new list is empty.
TEST(StepsDialog, RemoveAllKeepsOnlyALeadingLoadStep) {
    struct Case {
        StepList steps;
        QList<int> removed;
        int kept;
    };
    const Case cases[] = {{sorted_steps(4), {1, 2, 3}, 1}, {{sort_step("a"), sort_step("b")}, {0, 1}, 0}};
    for (const Case& c : cases) {
        auto d = review(c.steps);
        d->ui->removeAllSteps->click();
        EXPECT_EQ(d->arr_removed_step_id, c.removed);
        EXPECT_EQ(d->arr_new_steps.size(), c.kept);
        EXPECT_EQ(d->ui->stepsListWidget->currentRow(), -1);
        EXPECT_TRUE(d->change_made);
        // Every row is checked in both directions, so a load step struck out by mistake fails as
        // well.
        for (int row = 0; row < c.steps.size(); ++row)
            EXPECT_EQ(struck_red(d->ui->stepsListWidget->item(row)), c.removed.contains(row));
    }
}

// The edit appears in arr_new_steps at once, before the dialog is accepted, while the list passed
// in stays untouched. A caller that sees the dialog cancelled can simply go on with its own steps.
TEST(StepsDialog, EditedFilterReachesTheNewListOnlyThroughTheDialog) {
    const StepList callers{load_step(), filter_step("col[a] > 1")};
    auto d = review(callers);
    QString shown, title;
    edit_current(d.get(), "col[a] > 2", &shown, &title);
    EXPECT_EQ(shown, "col[a] > 1");
    EXPECT_EQ(title, "Edit Filter Step");
    EXPECT_TRUE(d->change_made);
    EXPECT_EQ(d->arr_new_steps[1].step_params.value(StepParam::FILTER_EXPRESSION).toString(), "col[a] > 2");
    QListWidgetItem* row = d->ui->stepsListWidget->item(1);
    // The row text is made anew from the edited step and keeps its number.
    EXPECT_EQ(row->text(), "2) " + filter_step("col[a] > 2").get_friendly_name());
    EXPECT_EQ(row->foreground().color(), QColor("green"));
    EXPECT_FALSE(row->isSelected());
    d->reject();
    // Cancel: the caller's records are as they were.
    EXPECT_EQ(callers[1].step_params.value(StepParam::FILTER_EXPRESSION).toString(), "col[a] > 1");
}

// Accepting the same text counts as no change, and rejecting throws away different text. In both
// cases the flag, the row colour and the step must stay as they were.
TEST(StepsDialog, UnchangedOrCancelledEditChangesNothing) {
    auto d = review({load_step(), filter_step("col[a] > 1")});
    edit_current(d.get(), "col[a] > 1");
    answer_next_modal<FlexEditDialog>([](FlexEditDialog* e) {
        e->ui->mainPlainTextEdit->setPlainText("other");
        e->reject();
    });
    d->ui->viewEditStepPushButton->click();
    EXPECT_FALSE(d->change_made);
    EXPECT_NE(d->ui->stepsListWidget->item(1)->foreground().color(), QColor("green"));
    EXPECT_EQ(d->arr_new_steps[1].step_params.value(StepParam::FILTER_EXPRESSION).toString(), "col[a] > 1");
}

// Both samples hold letters outside ASCII, so a conversion that did not go through UTF-8 would
// change them. The user sees plain source either way, and the edited code is stored in the form
// the step came in, encoded or plain.
TEST(StepsDialog, CodeStepsAreShownAsTextAndStoredInTheirOwnForm) {
    const QString code = QStringLiteral("def f(df):\n    return df  # größe\n");
    const QString changed = QStringLiteral("def f(df):\n    return df.head()  # naïve\n");
    for (bool encoded : {true, false}) {
        auto d = review({load_step(), code_step(code, encoded)});
        QString shown, title;
        edit_current(d.get(), changed, &shown, &title);
        EXPECT_EQ(shown, code) << "encoded " << encoded;
        EXPECT_EQ(title, "Edit Code Step");
        const QString stored = d->arr_new_steps[1].step_params.value(StepParam::CODE_BLOCK).toString();
        EXPECT_EQ(stored, encoded ? QString::fromLatin1(changed.toUtf8().toBase64()) : changed);
        // code_of_step reads the flag itself, so it returns the same source for both forms.
        EXPECT_EQ(StepsDialog::code_of_step(d->arr_new_steps[1]), changed);
    }
}

// A blank and an exclamation mark are not in the base64 alphabet, so decoding has to be strict to
// notice them. The message counts steps from 1, hence step 2 for index 1, and no editor may open,
// as no answer is arranged for one.
TEST(StepsDialog, CodeThatIsNotBase64IsReportedNotShown) {
    halvora_test::MsgBoxRecording boxes;
    Step bad(StepType::RUN_CODE, {{StepParam::CODE_BLOCK, QStringLiteral("not base64!")},
                                  {StepParam::CODE_BLOCK_IS_ENCODED, true}});
    auto d = review({load_step(), bad});
    d->ui->viewEditStepPushButton->click();
    ASSERT_EQ(boxes.boxes().size(), 1);
    EXPECT_TRUE(boxes.boxes()[0]["msg"].toString().contains("step 2"));
    EXPECT_FALSE(d->change_made);
}

TEST(StepsDialog, FormulaStepOffersItsUdfCode) {
    struct Case {
        std::optional<QVariantList> udfs;
        bool button;
        QString codes;
    };
    // A step without the parameter offers no button. An empty list offers one that shows empty
    // text. With two functions, each is followed by a blank line, the last one too.
    const Case cases[] = {{std::nullopt, false, ""},
                          {QVariantList{}, true, ""},
                          {QVariantList{"def a(x):\n    return x", "def b(x):\n    return 2"}, true,
                           "def a(x):\n    return x\n\ndef b(x):\n    return 2\n\n"}};
    for (const Case& c : cases) {
        auto d = review({load_step(), formula_step("a(col[x])", c.udfs)});
        // Text from an earlier edit must be replaced, even when the step has no UDF code of its
        // own.
        d->udf_codes = "left over";
        bool button = false;
        QString viewer_text, viewer_title;
        bool read_only = false;
        // Capturing by reference works here because the click below returns only after the editor
        // has closed, while the locals are still alive.
        answer_next_modal<FlexEditDialog>([&](FlexEditDialog* e) {
            button = !e->ui->firstPushButton->isHidden();
            EXPECT_EQ(e->windowTitle(), "Edit Formula Step");
            if (button) {
                EXPECT_EQ(e->ui->firstPushButton->text(), "View UDF code");
                // The viewer opens on top of the editor, so its answer is registered from inside
                // the editor's answer, just before the button that opens it is clicked.
                answer_next_modal<FlexEditDialog>([&](FlexEditDialog* v) {
                    viewer_text = v->ui->mainPlainTextEdit->toPlainText();
                    viewer_title = v->windowTitle();
                    read_only = v->ui->mainPlainTextEdit->isReadOnly();
                    EXPECT_EQ(v->ui->buttonBox->standardButtons(), QDialogButtonBox::Close);
                    EXPECT_NE(dynamic_cast<HLVPythonHighlighter*>(v->highlighter), nullptr);
                    v->reject();
                });
                e->ui->firstPushButton->click();
            }
            e->reject();
        });
        d->ui->viewEditStepPushButton->click();
        EXPECT_EQ(button, c.button);
        EXPECT_EQ(d->udf_codes, c.codes);
        if (c.button) {
            EXPECT_EQ(viewer_title, "User Defined Function (UDF) code");
            EXPECT_EQ(viewer_text, c.codes);
            EXPECT_TRUE(read_only);
        }
        EXPECT_FALSE(d->change_made);
    }
}

// The second line names an unknown step, so three lines give two steps and one error. The parse
// goes on after the bad line.
TEST(StepsDialog, StepFileModeParsesTheTextAndShowsEveryError) {
    const QString text = "SORT COLUMN_LIST=[\"a\"]; ASCENDING_LIST=[true]\nSORTT X=1\n"
                         "RUN_FILTER FILTER_EXPRESSION=\"col[a] > 1\"\n";
    auto d = from_dp(text, "Sheet 'data' row 4: cell changed in a formula column");
    EXPECT_EQ(d->windowTitle(), "Detected Data Prep steps for sales");
    // The flag is set from the start, before the user has removed or edited anything.
    EXPECT_TRUE(d->change_made);
    EXPECT_EQ(d->ui->stepsListWidget->count(), 2);
    EXPECT_EQ(d->selected_step_id, 1);
    EXPECT_TRUE(d->ui->removeAllSteps->isHidden());
    EXPECT_FALSE(d->ui->editDPPushButton->isHidden());
    EXPECT_FALSE(d->ui->showDPErrorsPushButton->isHidden());
    // The importer's error and the parse's, each with its place.
    EXPECT_TRUE(d->dp_errors.contains("row 4"));
    EXPECT_TRUE(d->dp_errors.contains("Line 2"));

    // A copy is kept because the second parse further down rewrites dp_errors.
    const QString first_errors = d->dp_errors;
    halvora_test::DialogScript script;
    script.answer(QJsonValue::Null);  // the error view, closed
    d->ui->showDPErrorsPushButton->click();
    script.answer(QJsonValue::Null);  // the editor, cancelled
    // A row is removed before the editor is cancelled, to show that cancelling neither parses
    // again nor loses the removal. Row 0 can go, as the text has no load step.
    d->ui->stepsListWidget->setCurrentRow(0, QItemSelectionModel::ClearAndSelect);
    d->ui->removeStep->click();
    d->ui->editDPPushButton->click();
    EXPECT_EQ(d->arr_removed_step_id, (QList<int>{0}));
    EXPECT_EQ(d->dp_content, text);

    // This answer is accepted text, so it replaces the old content and is parsed anew.
    script.answer("RUN_FILTER FILTER_EXPRESSION=\"col[b] > 2\"\n");
    d->ui->editDPPushButton->click();
    const QList<QJsonObject> prompts = script.prompts();
    // The prompts are indexed below, so a wrong number must end the test here.
    ASSERT_EQ(prompts.size(), 3);
    EXPECT_EQ(prompts[0]["title"].toString(), "Excel Data Prep Errors");
    EXPECT_EQ(prompts[0]["label"].toString(), "Following errors happened while processing changes:");
    EXPECT_EQ(prompts[0]["text"].toString(), first_errors);
    EXPECT_EQ(prompts[1]["title"].toString(), "Excel Data Prep");
    EXPECT_EQ(prompts[1]["text"].toString(), text);
    // The new parse: no removed rows, the last row remembered, the importer's
    // error still shown.
    EXPECT_TRUE(d->arr_removed_step_id.isEmpty());
    EXPECT_EQ(d->ui->stepsListWidget->count(), 1);
    EXPECT_EQ(d->selected_step_id, 0);
    EXPECT_EQ(d->arr_new_steps.size(), 1);
    // The old line error went away with the old text, while the importer's error does not depend
    // on the text and stays.
    EXPECT_FALSE(d->dp_errors.contains("Line 2"));
    EXPECT_TRUE(d->dp_errors.contains("row 4"));
    EXPECT_FALSE(d->ui->showDPErrorsPushButton->isHidden());
}

// The text passes through three states: one bad line with no steps, one good step without errors,
// and a comment that yields no steps. The buttons must follow each parse, on as well as off.
TEST(StepsDialog, ParseWithoutErrorsHidesTheErrorButtonAndEmptyParseDisablesEditing) {
    halvora_test::DialogScript script;
    auto d = from_dp("SORTT\n");
    EXPECT_FALSE(d->ui->showDPErrorsPushButton->isHidden());
    EXPECT_EQ(d->ui->stepsListWidget->count(), 0);
    script.answer("RUN_FILTER FILTER_EXPRESSION=\"col[b] > 2\"\n");
    d->ui->editDPPushButton->click();
    EXPECT_TRUE(d->ui->showDPErrorsPushButton->isHidden());
    EXPECT_TRUE(d->ui->viewEditStepPushButton->isEnabled());
    script.answer("# nothing left\n");
    d->ui->editDPPushButton->click();
    EXPECT_EQ(d->ui->stepsListWidget->count(), 0);
    EXPECT_EQ(d->selected_step_id, -1);
    EXPECT_FALSE(d->ui->viewEditStepPushButton->isEnabled());
}

// A code step that arrives in step text carries a tooltip, and Ok asks before accepting it. No
// leaves the dialog open without a result; Yes accepts it.
TEST(StepsDialog, ImportedCodeIsMarkedAndConfirmedBeforeItRuns) {
    const QString code = "def f(df):\n    return df\n";
    const QString text = "SORT COLUMN_LIST=[\"a\"]; ASCENDING_LIST=[true]\nRUN_CODE CODE_BLOCK=\"" +
                         QString::fromLatin1(code.toUtf8().toBase64()) + "\"; CODE_BLOCK_IS_ENCODED=true\n";
    for (const char* answer : {"No", "Yes"}) {
        // A fresh recording in each round starts empty and gives the round's answer to any
        // question.
        halvora_test::MsgBoxRecording boxes(answer);
        auto d = from_dp(text);
        QListWidget* list = d->ui->stepsListWidget;
        EXPECT_TRUE(list->item(0)->toolTip().isEmpty());
        EXPECT_FALSE(list->item(1)->toolTip().isEmpty());
        d->show();
        d->ui->buttonBox->button(QDialogButtonBox::Ok)->click();
        ASSERT_EQ(boxes.boxes().size(), 1);
        EXPECT_EQ(boxes.boxes()[0]["kind"].toString(), "question");
        // The step text holds the code as base64, so finding its source in the details shows that
        // the user is given the decoded code.
        EXPECT_TRUE(boxes.boxes()[0]["details"].toString().contains("return df"));
        const bool yes = QString(answer) == "Yes";
        EXPECT_EQ(d->result() == QDialog::Accepted, yes);
        EXPECT_EQ(d->isVisible(), !yes);
    }
}

TEST(StepsDialog, ImportWithoutCodeOrWithCodeRemovedAsksNothing) {
    // If a question did come up, No would also keep the dialog from being accepted, so the result
    // below would fail along with the box count.
    halvora_test::MsgBoxRecording boxes("No");
    const QString text = "SORT COLUMN_LIST=[\"a\"]; ASCENDING_LIST=[true]\nRUN_CODE CODE_BLOCK=\"eA==\"; "
                         "CODE_BLOCK_IS_ENCODED=true\n";
    auto d = from_dp(text);
    // With the code step removed nothing is left to confirm; the question depends on the steps
    // that remain and not on the original text.
    d->ui->stepsListWidget->setCurrentRow(1, QItemSelectionModel::ClearAndSelect);
    d->ui->removeStep->click();
    d->show();
    d->accept();
    EXPECT_TRUE(boxes.boxes().isEmpty());
    EXPECT_EQ(d->result(), QDialog::Accepted);
    // The user's own recorded code is not asked about again.
    auto r = review({load_step(), code_step("def f(df):\n    return df\n")});
    r->show();
    r->accept();
    EXPECT_TRUE(boxes.boxes().isEmpty());
}

// The size is measured against an untouched text field, so the test holds for any default size.
// Without further arguments there is no highlighter, unlike in the UDF viewer.
TEST(FlexEditDialog, EditorIsFivePointsLargerThanTheForm) {
    std::unique_ptr<FlexEditDialog> d(HLVDialog::create<FlexEditDialog>(nullptr, nullptr));
    QPlainTextEdit plain;
    EXPECT_EQ(d->ui->mainPlainTextEdit->font().pointSize(), plain.font().pointSize() + 5);
    EXPECT_EQ(d->highlighter, nullptr);
    // Only the size changes: the family is the form's.
    EXPECT_EQ(d->ui->mainPlainTextEdit->font().family(), "Monospace");
}
