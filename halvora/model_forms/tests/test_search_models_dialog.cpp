// The model search dialog with real widgets: its reset state, the rows a
// search result gives, the versions a chosen row offers, the name filter it
// sends, failures, and the MLflow UI and help buttons.
#include <gtest/gtest.h>

#include <QComboBox>
#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTreeWidget>

#include "frame_fixture.h"
#include "model_forms/search_models_dialog.h"
#include "model_forms/search_models_thread.h"
#include "test_support.h"
#include "ui_searchmodelsdialog.h"

using halvoracore::ModelSearchResult;
using halvoracore::ModelSearchResults;
using halvoracore::OPResult;

namespace {

// Builds one search hit; std::nullopt stands for a model with no version of that kind. The
// timestamp stays at its default, so a test that needs one sets it on the returned value.
ModelSearchResult result(const QString& name, std::optional<qint64> prod, std::optional<qint64> staging,
                         std::optional<qint64> latest) {
    ModelSearchResult r;
    r.model_name = name;
    r.latest_prod_v = prod;
    r.latest_staging_v = staging;
    r.latest_v = latest;
    return r;
}

class SearchModelsDialogTest : public FrameTest {
protected:
    // The dialog goes first, while the win and ctx it was created with are still there.
    void TearDown() override {
        dialog.reset();
        FrameTest::TearDown();
    }
    SearchModelsDialog* open() {
        dialog.reset(HLVDialog::create<SearchModelsDialog>(win.get(), ctx.get(), nullptr, QStringLiteral("sqlite:///x.db")));
        return dialog.get();
    }
    // Hands the dialog a search that ended with this outcome.
    void finish_with(const OPResult& r, std::optional<QList<ModelSearchResult>> found) {
        // The job is never started: its outcome is written in by hand and the handler called
        // directly, so the outcome is known and the checks can follow at once. The dialog must
        // hold the job before the call, or _search_finished would ignore it.
        auto* job = new SearchModelsThread(win.get(), ctx.get(), nullptr);
        job->op_result = r;
        // With std::nullopt the job keeps its initial, unset results, which is a different case
        // from a result set holding an empty list.
        if (found) job->model_search_results = ModelSearchResults{*found};
        dialog->search_models_thread = job;
        dialog->_search_finished(job);
    }
    // Reads top-level rows in display order and keeps the cell padding, so expected texts must
    // include their spaces.
    QStringList column(int c) const {
        QStringList out;
        for (int i = 0; i < dialog->ui->results_tree->topLevelItemCount(); ++i)
            out << dialog->ui->results_tree->topLevelItem(i)->text(c);
        return out;
    }
    QStringList versions() const {
        QStringList out;
        for (int i = 0; i < dialog->ui->v_to_use_combo->count(); ++i) out << dialog->ui->v_to_use_combo->itemText(i);
        return out;
    }
    // isHidden reads the button's own state; isVisible would be false for every child as long as
    // the dialog itself is not on screen.
    bool ok_shown() const { return !dialog->ui->buttonBox->button(QDialogButtonBox::Ok)->isHidden(); }
    void select_row(int i) { dialog->ui->results_tree->setCurrentItem(dialog->ui->results_tree->topLevelItem(i)); }

    // The fixture is built anew for each test, so the box count starts at zero and then adds up
    // over all steps of that test.
    halvora_test::MsgBoxRecording boxes;
    std::unique_ptr<SearchModelsDialog> dialog;
};

}  // namespace

TEST_F(SearchModelsDialogTest, StartsEmptyWithHelpOnTheButton) {
    auto& ui = *open()->ui;
    EXPECT_EQ(ui.results_tree->topLevelItemCount(), 0);
    EXPECT_FALSE(ui.results_tree->rootIsDecorated());
    EXPECT_EQ(ui.results_tree->columnCount(), 4);
    EXPECT_FALSE(ok_shown());
    EXPECT_TRUE(ui.v_to_use_label->isHidden());
    EXPECT_TRUE(ui.v_to_use_combo->isHidden());
    EXPECT_TRUE(dialog->selected_model.isNull());
    ui.mlflow_help_button->click();
    ASSERT_EQ(boxes.boxes().size(), 1);
    EXPECT_EQ(boxes.boxes()[0].value("title").toString(), "MLflow UI");
    EXPECT_EQ(boxes.boxes()[0].value("msg").toString(), SearchModelsDialog::mlflow_help_text());
    EXPECT_TRUE(SearchModelsDialog::mlflow_help_text().contains("\nSuch as  models:/My fav model/3\n"));
    // The MLflow UI needs no search.
    ui.open_mlflow_ui_button->click();
    EXPECT_TRUE(dialog->open_mlflow_ui);
    // The dialog closes as accepted although no model was chosen here, so open_mlflow_ui is what
    // tells this outcome from a chosen model.
    EXPECT_EQ(dialog->result(), QDialog::Accepted);
}

TEST_F(SearchModelsDialogTest, ResultRowsAndTheVersionsAChosenRowOffers) {
    auto& ui = *open()->ui;
    ModelSearchResult dated = result("Churn", std::nullopt, std::nullopt, 3);
    dated.latest_v_timestamp = 1650000000123;  // 15 April 2022
    // The rows cover production and staging on one version, staging equal to latest, production
    // alone, no version at all, a dated latest version, and a repeated name.
    finish_with(OPResult::make_success(),
                QList<ModelSearchResult>{result("Iris.csv Target", 5, 5, 7), result("Staged", std::nullopt, 4, 4),
                                         result("Prod", 2, std::nullopt, std::nullopt),
                                         result("Bare", std::nullopt, std::nullopt, std::nullopt), dated,
                                         result("Iris.csv Target", 1, 1, 1)});
    // Rows keep the order of the results and a repeated name is not merged; names are padded with
    // two trailing spaces.
    EXPECT_EQ(column(0), (QStringList{"Iris.csv Target  ", "Staged  ", "Prod  ", "Bare  ", "Churn  ",
                                      "Iris.csv Target  "}));
    // Column 1 holds the latest version and column 3 the production one. A version gets one space
    // before and two after, while a missing version leaves the cell wholly empty.
    EXPECT_EQ(column(1)[0], " 7  ");
    EXPECT_EQ(column(2)[2], "");
    EXPECT_EQ(column(3)[2], " 2  ");
    EXPECT_TRUE(column(1)[4].startsWith(" 3  ("));
    // The timestamp is in milliseconds. Only the year is checked, and a date in April falls in
    // 2022 in every time zone, so the test does not depend on the machine's zone.
    EXPECT_TRUE(column(1)[4].contains(" 2022 ")) << column(1)[4].toStdString();
    EXPECT_EQ(ui.v_to_use_label->text(), "Please select a model, or");
    EXPECT_FALSE(ui.v_to_use_label->isHidden());
    EXPECT_FALSE(ok_shown());
    EXPECT_TRUE(dialog->search_models_thread.isNull());

    struct Case {
        int row;
        QString model;
        QStringList versions;
        QString current;
    };
    // Equal versions collapse into one entry: production 5, staging 5 and latest 7 offer "5" and
    // "7", with 7 preselected. Row 5 itself holds 1, 1, 1 yet offers the same pair, so versions
    // are looked up by name and not by row.
    const QList<Case> cases = {
        {0, "Iris.csv Target", {"5", "7"}, "7"},
        {1, "Staged", {"4"}, "4"},
        {2, "Prod", {"2"}, "2"},
        {3, "Bare", {}, ""},
        // Two results of one name: the first is used.
        {5, "Iris.csv Target", {"5", "7"}, "7"},
    };
    // All cases run on one dialog, so each selection must also clear the versions of the row
    // before it.
    for (const Case& c : cases) {
        select_row(c.row);
        // The padding is gone again: the cell reads "Staged  " but selected_model is "Staged".
        EXPECT_EQ(dialog->selected_model, c.model);
        EXPECT_EQ(versions(), c.versions) << c.model.toStdString();
        EXPECT_EQ(ui.v_to_use_combo->currentText(), c.current);
        EXPECT_EQ(ui.v_to_use_label->text(), "Version to use:");
        EXPECT_FALSE(ui.v_to_use_combo->isHidden());
        // Holds for "Bare" too: a model without versions shows an empty combo and can still be
        // accepted.
        EXPECT_TRUE(ok_shown());
    }
}

TEST_F(SearchModelsDialogTest, NothingFoundFailuresAndPlaceholderRows) {
    auto& ui = *open()->ui;
    // Before any search has listed models, choosing a row is only logged.
    new QTreeWidgetItem(ui.results_tree, QStringList{"Searching models..", "", "", ""});
    select_row(0);
    // selected_model follows the current row even when that row is no model; the hidden OK button
    // is what marks it as not acceptable.
    EXPECT_EQ(dialog->selected_model, "Searching models..");
    EXPECT_FALSE(ok_shown());

    finish_with(OPResult::make_success(), QList<ModelSearchResult>{});
    // Exactly one row is expected, so finishing a search also removes the earlier "Searching
    // models.." row.
    EXPECT_EQ(column(0), QStringList{"No model found..  "});
    EXPECT_TRUE(ui.v_to_use_label->isHidden());
    select_row(0);
    EXPECT_EQ(dialog->selected_model, "No model found..");
    EXPECT_TRUE(versions().isEmpty());
    EXPECT_FALSE(ok_shown());

    finish_with(OPResult::make_error("postgresql stores are not available on this node", "why"), std::nullopt);
    EXPECT_EQ(ui.results_tree->topLevelItemCount(), 0);
    // One box in total: the empty but successful search before this opened none.
    ASSERT_EQ(boxes.boxes().size(), 1);
    EXPECT_EQ(boxes.boxes()[0].value("msg").toString(),
              "Could not search model..\n\npostgresql stores are not available on this node");
    EXPECT_EQ(boxes.boxes()[0].value("details").toString(), "why");
    EXPECT_TRUE(dialog->search_models_thread.isNull());
    // A success without a result set lists nothing.
    finish_with(OPResult::make_success(), std::nullopt);
    EXPECT_EQ(column(0), QStringList{"No model found..  "});
}

TEST_F(SearchModelsDialogTest, SearchSendsTheNameAsBase64AndAReplacedJobIsIgnored) {
    auto& ui = *open()->ui;
    struct Case {
        QString typed, filter;
    };
    // The filter is the Base64 of the UTF-8 bytes: "Café" has five bytes, as é takes two, and
    // gives "Q2Fmw6k=". Two spaces become "ICA=", so the typed text is not trimmed.
    for (const Case& c : QList<Case>{{"", ""}, {"  ", "ICA="}, {"Iris", "SXJpcw=="}, {"Café", "Q2Fmw6k="}}) {
        ui.model_name_edit->setText(c.typed);
        ui.search_button->click();
        // Each click must leave the dialog holding the job for the text just typed, even if an
        // earlier search has not been handled yet.
        QPointer<SearchModelsThread> job = dialog->search_models_thread;
        ASSERT_FALSE(job.isNull());
        EXPECT_EQ(job->filter_string_b64, c.filter) << c.typed.toStdString();
        // QString treats null and empty as equal, so the comparison above cannot tell them apart;
        // an empty name must give an empty, non-null string.
        EXPECT_FALSE(job->filter_string_b64.isNull());
        EXPECT_EQ(job->max_results, 100);
        EXPECT_EQ(job->mlflow_tracking_uri, "sqlite:///x.db");
        // The job is a child of the window, not of the dialog, so destroying the dialog does not
        // delete a thread that may still be running.
        EXPECT_EQ(job->parent(), win.get());
        EXPECT_EQ(column(0), QStringList{"Searching models.."});
    }
    // A job the dialog no longer holds changes nothing.
    auto* stale = new SearchModelsThread(win.get(), ctx.get(), nullptr);
    stale->op_result = OPResult::make_error("stale");
    dialog->_search_finished(stale);
    EXPECT_EQ(column(0), QStringList{"Searching models.."});
    // This job was never started and the dialog never held it, so the test deletes it itself.
    delete stale;
    // Without a node the search fails, once, as the last search.
    ASSERT_TRUE(halvora_test::wait_until([&] { return dialog->search_models_thread.isNull(); }, 10000));
    // Four searches were started and a stale error was handed in, yet only the last search
    // reports.
    EXPECT_EQ(boxes.boxes().size(), 1);
    EXPECT_TRUE(boxes.boxes()[0].value("msg").toString().startsWith("Could not search model.."));
}
