// The build-model dialog over real frames: its target list, the proposals
// that follow the target, the number fields and the advanced options.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QFrame>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QValidator>

#include "model_fixture.h"
#include "model_forms/build_model_dialog.h"
#include "test_support.h"
#include "ui_buildmodeldialog.h"

namespace {

class BuildModelDialogTest : public FrameTest {
protected:
    void TearDown() override {
        dialog.reset();
        FrameTest::TearDown();
    }
    BuildModelDialog* open(const char* frame_code, const QString& tab = QStringLiteral("iris.csv")) {
        wsm = wsm_of(frame_code);
        dialog.reset(HLVDialog::create<BuildModelDialog>(win.get(), ctx.get(), wsm, tab));
        return dialog.get();
    }
    QStringList targets() const {
        QStringList out;
        for (int i = 0; i < dialog->ui->target_combo->count(); ++i) out << dialog->ui->target_combo->itemText(i);
        return out;
    }
    std::shared_ptr<halvoracore::WorksheetManager> wsm;
    std::unique_ptr<BuildModelDialog> dialog;
};

bool accepts(QLineEdit* edit, const QString& text) {
    QString t = text;
    int pos = 0;
    return edit->validator()->validate(t, pos) == QValidator::Acceptable;
}

}  // namespace

TEST_F(BuildModelDialogTest, TargetsLeaveOutTimeTypesAndStartOnPleaseSelect) {
    open("pd.DataFrame({'a': [1, 2], 'when': pd.to_datetime(['2020-01-01', '2020-01-02']),"
         " 'utc': pd.to_datetime(['2020-01-01', '2020-01-02'], utc=True),"
         " 'span': pd.to_timedelta([1, 2], unit='s'), 'b': ['x', 'y']})");
    EXPECT_EQ(targets(), (QStringList{"Please select", "a", "b"}));
    EXPECT_EQ(dialog->ui->target_combo->currentIndex(), 0);
    EXPECT_FALSE(dialog->ui->target_combo->currentData(Qt::UserRole).isValid());
    EXPECT_TRUE(dialog->ui->model_name_edit->text().isEmpty());
    EXPECT_TRUE(dialog->ui->advanced_frame->isHidden());
    EXPECT_TRUE(dialog->ui->build_full_check->isChecked());
    EXPECT_TRUE(dialog->ui->build_excel_check->isChecked());
    EXPECT_EQ(dialog->ui->limit_models_edit->placeholderText(),
              "linear, random_forest, gradient_boosting, decision_tree");
    open("pd.DataFrame({'when': pd.to_datetime(['2020-01-01'])})");
    EXPECT_EQ(targets(), QStringList{"Please select"});
}

TEST_F(BuildModelDialogTest, ChoosingATargetProposesNameExperimentAndType) {
    open("pd.DataFrame({'sepal_length': np.arange(150) / 10.0, 'target': np.arange(150) % 3,"
         " 'label': ['a'] * 150, 'ids': np.arange(150)})");
    auto& ui = *dialog->ui;
    EXPECT_EQ(ui.training_samples_edit->text(), "150");
    EXPECT_EQ(ui.excel_rows_edit->text(), "100");
    ui.target_combo->setCurrentText("target");
    EXPECT_EQ(ui.model_name_edit->text(), "Iris.csv Target");
    EXPECT_EQ(ui.log_exp_name_edit->text(), "Iris.csv Target");
    EXPECT_EQ(ui.modeling_type_combo->currentText(), "Classification");
    ui.target_combo->setCurrentText("sepal_length");
    EXPECT_EQ(ui.model_name_edit->text(), "Iris.csv Sepal Length");
    EXPECT_EQ(ui.modeling_type_combo->currentText(), "Regression");
    ui.target_combo->setCurrentText("ids");
    EXPECT_EQ(ui.modeling_type_combo->currentText(), "Regression");
    ui.target_combo->setCurrentText("label");
    EXPECT_EQ(ui.modeling_type_combo->currentText(), "Classification");
    // Back on "Please select": nothing changes.
    ui.target_combo->setCurrentIndex(0);
    EXPECT_EQ(ui.model_name_edit->text(), "Iris.csv Label");
    EXPECT_EQ(ui.modeling_type_combo->currentText(), "Classification");
    // Typing the name copies every edit into the experiment name.
    ui.model_name_edit->clear();
    QTest::keyClicks(ui.model_name_edit, "churn");
    EXPECT_EQ(ui.log_exp_name_edit->text(), "churn");
    ui.model_name_edit->clear();
    EXPECT_TRUE(ui.log_exp_name_edit->text().isEmpty());
}

TEST_F(BuildModelDialogTest, NumberFieldsFollowTheRowCount) {
    open("pd.DataFrame({'a': np.zeros(250000, dtype='int8')})");
    auto& ui = *dialog->ui;
    EXPECT_EQ(ui.training_samples_edit->text(), "100000");
    EXPECT_TRUE(accepts(ui.training_samples_edit, "1"));
    EXPECT_TRUE(accepts(ui.training_samples_edit, "250000"));
    EXPECT_FALSE(accepts(ui.training_samples_edit, "250001"));
    EXPECT_FALSE(accepts(ui.training_samples_edit, "0"));
    EXPECT_FALSE(accepts(ui.training_samples_edit, "1.5"));
    EXPECT_EQ(ui.excel_rows_edit->text(), "100");
    EXPECT_TRUE(accepts(ui.excel_rows_edit, "1048575"));
    EXPECT_FALSE(accepts(ui.excel_rows_edit, "1048576"));
    open("pd.DataFrame({'a': np.zeros(5000)})");
    EXPECT_EQ(dialog->ui->training_samples_edit->text(), "5000");
    EXPECT_FALSE(accepts(dialog->ui->training_samples_edit, "5001"));
}

TEST_F(BuildModelDialogTest, AdvancedFrameFollowsClicksAndHelpShowsToolTips) {
    halvora_test::MsgBoxRecording boxes;
    open("pd.DataFrame({'a': [1, 2]})");
    dialog->show();
    const int closed = dialog->height();
    dialog->ui->advanced_check->click();
    EXPECT_TRUE(dialog->ui->advanced_frame->isVisible());
    EXPECT_GT(dialog->height(), closed);
    dialog->ui->advanced_check->click();
    EXPECT_FALSE(dialog->ui->advanced_frame->isVisible());
    EXPECT_EQ(dialog->height(), closed);
    // A check state set by code moves nothing.
    dialog->ui->advanced_check->setChecked(true);
    EXPECT_FALSE(dialog->ui->advanced_frame->isVisible());

    dialog->ui->target_help_button->click();
    dialog->ui->modeling_type_help_button->setToolTip(QString());
    dialog->ui->modeling_type_help_button->click();
    const auto shown = boxes.boxes();
    ASSERT_EQ(shown.size(), 2);
    EXPECT_EQ(shown[0].value("title").toString(), "Help");
    EXPECT_EQ(shown[0].value("msg").toString(), dialog->ui->target_help_button->toolTip());
    EXPECT_EQ(shown[1].value("msg").toString(), "");
}
