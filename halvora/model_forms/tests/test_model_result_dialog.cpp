// The model result dialog with real widgets: what it says about a finished
// build, which options it offers, how the options switch one another, the
// help box and the Excel path chooser.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QDir>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "frame_fixture.h"
#include "model_forms/model_result_dialog.h"
#include "test_support.h"
#include "ui_modelresultdialog.h"

using halvoracore::ModelConfig;

namespace {

// Builds the finished-build record the cases vary. A nullopt score stands for a model that has no
// such score. The names are fixed because the tests compare texts made from them: the summary line
// starts with model_name, and short_model_name and version_name go into the default Excel path.
ModelConfig build(const QString& type, std::optional<double> score, std::optional<double> excel_score,
                  bool log_experiments = true) {
    ModelConfig c;
    c.model_name = "Iris.csv Target";
    c.short_model_name = "iris_csv_target";
    c.version_name = "v1";
    c.problem_type = type;
    c.score = score;
    c.excel_score = excel_score;
    c.log_experiments = log_experiments;
    return c;
}

class ModelResultDialogTest : public FrameTest {
protected:
    // The dialog was created with win and ctx, so it is destroyed before the base class tears
    // down.
    void TearDown() override {
        dialog.reset();
        FrameTest::TearDown();
    }
    // Each call replaces the dialog of the call before, so a ui reference taken earlier must not
    // be used after it. The default of 3725 seconds is 3600 + 2 * 60 + 5 and so fills all three
    // parts of the duration line.
    ModelResultDialog* open(const ModelConfig& c, qint64 seconds = 3725) {
        dialog.reset(HLVDialog::create<ModelResultDialog>(win.get(), ctx.get(), c, seconds));
        return dialog.get();
    }
    std::unique_ptr<ModelResultDialog> dialog;
};

}  // namespace

TEST_F(ModelResultDialogTest, SaysWhatWasBuiltAndOffersWhatApplies) {
    struct Case {
        ModelConfig config;
        QString summary;
        QString caption;
        bool xl_offered;
        bool mlflow_offered;
    };
    // Accuracy is a share shown as a percentage with two decimals: 0.97531 becomes 97.53%. MAE is
    // shown as it stands. The Excel option follows excel_score and the MLflow option follows
    // log_experiments, whatever the problem type. A type without a sentence of its own, such as
    // CLUSTERING, leaves the summary empty and the button at "Help".
    const QList<Case> cases = {
        {build("classification", 0.97531, 0.9), "<b>Accuracy</b> of the full fledged model is <b>97.53%</b>, and the "
                                                "accuracy of the Excel model is <b>90%</b>.",
         "What is Accuracy%?", true, true},
        {build("CLASSIFICATION", 0.9, std::nullopt, false), "<b>Accuracy</b> of the model is <b>90%</b>.",
         "What is Accuracy%?", false, false},
        {build("REGRESSION", std::nullopt, 12.5), "Mean Absolute Error (<b>MAE</b>) of the Excel model is <b>12.5</b>.",
         "What is MAE?", true, true},
        {build("REGRESSION", std::nullopt, std::nullopt), "", "What is MAE?", false, true},
        {build("CLUSTERING", 0.5, 0.5), "", "Help", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.summary.toStdString());
        auto& ui = *open(c.config)->ui;
        EXPECT_EQ(ui.modelel_summary_label->text(), "Iris.csv Target model build is completed in 1 hours 2 minutes 5 seconds.");
        EXPECT_EQ(ui.model_summary_label_2->text(), c.summary);
        EXPECT_EQ(ui.help_button->text(), c.caption);
        // The test never calls show(), so isVisible() could not tell an offered box from a
        // withdrawn one. isHidden() reports only what was hidden explicitly.
        EXPECT_EQ(!ui.download_xl_check->isHidden(), c.xl_offered);
        EXPECT_EQ(!ui.mlflow_check->isHidden(), c.mlflow_offered);
        EXPECT_FALSE(ui.jupyter_check->isHidden());
        EXPECT_TRUE(ui.xl_path_frame->isHidden());
        // The default path is there even when the Excel model is not offered.
        EXPECT_EQ(ui.xl_path_edit->text(), QDir::homePath() + "/halvora/models/excel/iris_csv_target_v1_xl_model.xlsx");
    }
    // With 0 seconds every part of the duration is dropped, which leaves the bare "in." at the
    // end.
    EXPECT_EQ(open(build("REGRESSION", 1, 1), 0)->ui->modelel_summary_label->text(),
              "Iris.csv Target model build is completed in.");
    EXPECT_EQ(dialog->ui->delete_all_check->text(), "Nothing more for now");
}

TEST_F(ModelResultDialogTest, OptionsSwitchOneAnotherOnClicks) {
    // Each case: the boxes checked before, the box clicked; the boxes after.
    struct Case {
        const char* name;
        // Pointers to members name a box without needing a dialog. The table can therefore be
        // built once and applied to the fresh ui of each case with ui.*box.
        QList<QCheckBox* Ui_model_result_dialog::*> before;
        QCheckBox* Ui_model_result_dialog::*clicked;
        QList<QCheckBox* Ui_model_result_dialog::*> after;
    };
    using U = Ui_model_result_dialog;
    // The rule behind the cases: checking Excel, MLflow or Jupyter clears delete_all_check, and
    // checking delete_all_check clears those three. mlflow_register_model_check and
    // predict_now_check stay out of it, and unchecking a box switches no other.
    const QList<Case> cases = {
        {"excel clears nothing more", {&U::delete_all_check}, &U::download_xl_check, {&U::download_xl_check}},
        {"nothing more clears the three",
         {&U::download_xl_check, &U::mlflow_check, &U::jupyter_check, &U::mlflow_register_model_check},
         &U::delete_all_check,
         {&U::delete_all_check, &U::mlflow_register_model_check}},
        {"mlflow clears nothing more", {&U::delete_all_check}, &U::mlflow_check, {&U::mlflow_check}},
        {"jupyter clears nothing more", {&U::delete_all_check}, &U::jupyter_check, {&U::jupyter_check}},
        {"unchecking mlflow changes nothing else", {&U::mlflow_check, &U::jupyter_check}, &U::mlflow_check,
         {&U::jupyter_check}},
        {"unchecking excel changes nothing else", {&U::download_xl_check, &U::jupyter_check}, &U::download_xl_check,
         {&U::jupyter_check}},
        {"unchecking nothing more changes nothing else", {&U::delete_all_check, &U::predict_now_check},
         &U::delete_all_check, {&U::predict_now_check}},
    };
    // All six boxes are compared after each click, so a box that changes without being listed in
    // "after" fails the case too.
    const QList<QCheckBox* U::*> all = {&U::download_xl_check, &U::mlflow_check, &U::jupyter_check,
                                        &U::delete_all_check, &U::mlflow_register_model_check,
                                        &U::predict_now_check};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        U& ui = *open(build("CLASSIFICATION", 0.9, 0.9))->ui;
        // setChecked() does not emit clicked(), so the switching rules stay quiet while the
        // starting state is set up.
        for (auto box : c.before) (ui.*box)->setChecked(true);
        // For the same reason the path frame has not appeared yet. It is brought in by hand, or
        // unchecking Excel later would have no frame to remove and no height to give back.
        if (ui.download_xl_check->isChecked()) dialog->_on_xl_check();
        // Taken after the setup, so that only the change made by the click is measured.
        const int before_height = dialog->height();
        (ui.*c.clicked)->click();
        for (auto box : all)
            EXPECT_EQ((ui.*box)->isChecked(), c.after.contains(box)) << (ui.*box)->objectName().toStdString();
        EXPECT_EQ(ui.xl_path_frame->isHidden(), !ui.download_xl_check->isChecked());
        // The height is compared only when the click changed the Excel box. That includes the
        // "nothing more" case, where the Excel box is cleared by another box and the dialog must
        // shrink as well.
        const bool frame_came = !c.before.contains(&U::download_xl_check) && ui.download_xl_check->isChecked();
        const bool frame_went = c.before.contains(&U::download_xl_check) && !ui.download_xl_check->isChecked();
        if (frame_came) EXPECT_GT(dialog->height(), before_height);
        if (frame_went) EXPECT_LT(dialog->height(), before_height);
    }
}

TEST_F(ModelResultDialogTest, HelpExplainsTheScore) {
    // Has to exist before the clicks, because the boxes they raise are read back from it in order:
    // classification first, regression second.
    halvora_test::MsgBoxRecording boxes;
    open(build("CLASSIFICATION", 0.9, 0.9))->ui->help_button->click();
    open(build("REGRESSION", 0.9, 0.9))->ui->help_button->click();
    const auto got = boxes.boxes();
    ASSERT_EQ(got.size(), 2);
    EXPECT_EQ(got[0].value("title").toString(), "Help");
    EXPECT_TRUE(got[0].value("msg").toString().startsWith("Classification Accuracy % in plain English: \n\nLet's say"));
    EXPECT_TRUE(got[1].value("msg").toString().endsWith("Low MAE = better regression model."));
}

TEST_F(ModelResultDialogTest, ExcelPathChooserStartsInTheLastFolder) {
    halvora_test::DialogScript script;
    ctx->last_used_folder = "/tmp/start";
    auto& ui = *open(build("CLASSIFICATION", 0.9, 0.9))->ui;
    const QString before = ui.xl_path_edit->text();
    // Answers are used up in the order queued, one for each click. The null answer must leave both
    // the path and the remembered folder alone.
    script.answer(QJsonValue());  // cancelled
    script.answer("/tmp/out/mine.xlsx");
    script.answer("/tmp/other/next.xlsx");
    ui.xl_path_button->click();
    EXPECT_EQ(ui.xl_path_edit->text(), before);
    EXPECT_EQ(ctx->last_used_folder, "/tmp/start");
    ui.xl_path_button->click();
    EXPECT_EQ(ui.xl_path_edit->text(), "/tmp/out/mine.xlsx");
    // What is remembered is the folder of the chosen file, and it is kept on the context rather
    // than in the dialog.
    EXPECT_EQ(ctx->last_used_folder, "/tmp/out");
    // This click is made for its prompt: it shows which folder the chooser starts in after a
    // successful choice.
    ui.xl_path_button->click();
    const auto prompts = script.prompts();
    ASSERT_EQ(prompts.size(), 3);
    EXPECT_EQ(prompts[0].value("caption").toString(), "Save Excel File");
    EXPECT_EQ(prompts[0].value("filter").toString(), "Excel (*.xlsx)");
    // The start is the remembered folder plus the fixed name model.xlsx.
    EXPECT_EQ(prompts[0].value("dir").toString(), "/tmp/start/model.xlsx");
    // The start does not follow the edit's text.
    EXPECT_EQ(prompts[2].value("dir").toString(), "/tmp/out/model.xlsx");
}
