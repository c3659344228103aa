/*
 * Builds the preparation dialogs one after another with small sample data, brings some of them
 * into a telling state through their widgets, and saves a PNG of each. The single test gives each
 * dialog a block of its own, so one is destroyed before the next is built, while the window and
 * context of the fixture serve them all. Each block ends in the save helper, which checks only
 * that something was rendered; the look is left to a person.
 */
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QDir>
#include <QImage>
#include <QListWidget>
#include <QPixmap>
#include <QPlainTextEdit>
#include <memory>

#include "frame_fixture.h"
#include "halvoracore/pybridge/py.h"
#include "halvoracore/worksheet/steps.h"
#include "prep_forms/about_dialog.h"
#include "prep_forms/activity_log_dialog.h"
#include "prep_forms/code_export_dialog.h"
#include "prep_forms/flex_edit_dialog.h"
#include "prep_forms/graph_dialog.h"
#include "prep_forms/profiling_dialog.h"
#include "prep_forms/sampling_dialog.h"
#include "prep_forms/steps_dialog.h"
#include "prep_forms/welcome_dialog.h"
#include "prep_forms/xl_prep_dialog.h"
#include "ui_codeexportdialog.h"
#include "ui_flexeditdialog.h"
#include "ui_graphdialog.h"
#include "ui_stepsdialog.h"

using namespace halvoracore;
namespace py = pybind11;

// Pictures of every dialog for a person to look at; run on demand with
// --gtest_also_run_disabled_tests (HALVORA_SCREENSHOT_DIR picks the folder).
class DialogScreens : public FrameTest {
protected:
    void save(QWidget* dialog, const QString& name) {
        // Showing the dialog and running the event loop once lets show handlers and pending layout
        // work finish before the picture is taken.
        dialog->show();
        QCoreApplication::processEvents();
        const QImage image = dialog->grab().toImage();
        EXPECT_FALSE(image.isNull()) << name.toStdString();
        QString dir = qEnvironmentVariable("HALVORA_SCREENSHOT_DIR");
        if (dir.isEmpty()) dir = QDir::tempPath() + "/halvora-dialogs";
        // QImage::save does not create folders, so the whole path is made first; mkpath also
        // succeeds when the folder exists already.
        QDir().mkpath(dir);
        image.save(dir + "/" + name + ".png");
        dialog->hide();
    }
};

TEST_F(DialogScreens, DISABLED_SaveOneOfEach) {
    // The step list and the dp text carry this code Base64 encoded, each with
    // CODE_BLOCK_IS_ENCODED set, which keeps its quotes and line breaks out of the one-line step
    // syntax. The edit dialog gets it as plain text.
    const QString code = "def keep_adults(df):\n    return df[df['age'] >= 18]\n";
    const StepList steps{
        Step(StepType::LOAD),
        Step(StepType::SORT, {{StepParam::COLUMN_LIST, QVariantList{"age"}}, {StepParam::ASCENDING_LIST, QVariantList{true}}}),
        Step(StepType::RUN_FILTER, {{StepParam::FILTER_EXPRESSION, "col[age] > 30"}}),
        Step(StepType::RUN_CODE, {{StepParam::CODE_BLOCK, QString::fromLatin1(code.toUtf8().toBase64())},
                                  {StepParam::CODE_BLOCK_IS_ENCODED, true}})};
    {
        // The unique_ptr deletes the dialog at the end of the block. A QObject that dies takes
        // itself off its parent's list, so passing a parent does not lead to a second delete.
        std::unique_ptr<StepsDialog> d(HLVDialog::create<StepsDialog>(win.get(), ctx.get(), steps));
        d->ui->stepsListWidget->setCurrentRow(1, QItemSelectionModel::ClearAndSelect);
        d->ui->removeStep->click();
        save(d.get(), "steps_review");
    }
    {
        // The middle line says SORTT where the line before says SORT, so the picture shows how the
        // dialog presents such a line between two ordinary steps.
        const QString dp = "SORT COLUMN_LIST=[\"age\"]; ASCENDING_LIST=[false]\nSORTT X=1\nRUN_CODE CODE_BLOCK=\"" +
                           QString::fromLatin1(code.toUtf8().toBase64()) + "\"; CODE_BLOCK_IS_ENCODED=true\n";
        std::unique_ptr<StepsDialog> d(
            HLVDialog::create<StepsDialog>(win.get(), ctx.get(), StepList{}, QString("people"), dp, QString()));
        save(d.get(), "steps_from_dp");
    }
    {
        std::unique_ptr<FlexEditDialog> d(HLVDialog::create<FlexEditDialog>(win.get(), ctx.get()));
        d->resize(600, 400);
        d->setWindowTitle("Edit Code Step");
        d->ui->firstPushButton->hide();
        d->ui->secondPushButton->hide();
        d->ui->mainPlainTextEdit->setPlainText(code);
        save(d.get(), "flex_edit");
    }
    {
        DataFrameHandle df;
        {
            // The Python objects below may be created and released only while the interpreter lock
            // is held. gil is declared first and so destroyed last, after f and scope; df sits
            // outside the block because the dialog needs it later.
            Gil gil;
            py::dict scope;
            py::exec("import pandas as pd", scope);
            py::object f = py::eval("pd.DataFrame({'age': [31, 17, 45], 'city': ['Oslo', 'Rome', 'Lima']})", scope);
            df = DataFrameHandle::from_borrowed(f.ptr());
        }
        std::unique_ptr<SamplingDialog> d(
            HLVDialog::create<SamplingDialog>(win.get(), ctx.get(), df, qint64(100) * 1048576, 1000000, 0.02));
        save(d.get(), "sampling");
    }
    {
        std::unique_ptr<ProfilingDialog> d(
            HLVDialog::create<ProfilingDialog>(win.get(), ctx.get(), QString("people"), QStringList{"Load", "Sort"}));
        save(d.get(), "profiling");
    }
    {
        std::unique_ptr<ActivityLogDialog> d(HLVDialog::create<ActivityLogDialog>(
            win.get(), ctx.get(), QString("10:01 Loaded people.csv\n10:02 Sort by age (A to Z)\n")));
        save(d.get(), "activity_log");
    }
    {
        std::unique_ptr<WelcomeDialog> d(HLVDialog::create<WelcomeDialog>(win.get(), ctx.get()));
        save(d.get(), "welcome");
    }
    {
        std::unique_ptr<AboutDialog> d(HLVDialog::create<AboutDialog>(win.get(), ctx.get()));
        save(d.get(), "about");
    }
    {
        std::unique_ptr<CodeExportDialog> d(HLVDialog::create<CodeExportDialog>(win.get(), ctx.get(), QString("people")));
        d->ui->airflowPushButton->click();
        save(d.get(), "code_export");
    }
    {
        std::unique_ptr<GraphDialog> d(HLVDialog::create<GraphDialog>(
            win.get(), ctx.get(), QString("people"), QStringList{"age", "income", "city"},
            QStringList{"int64", "float64", "object"}, QStringList{"age", "income"}));
        d->ui->displayAdvancedOptions->click();
        d->ui->graphTypeComboBox->setCurrentText("Scatter Plot");
        d->ui->additionalFeaturesTextEdit->setPlainText("alpha=0.5\nmarker=o");
        d->add_layer();
        save(d.get(), "graph_advanced");
    }
    {
        std::unique_ptr<XLPrepDialog> d(
            HLVDialog::create<XLPrepDialog>(win.get(), ctx.get(), QString("people"), qint64(120000), true));
        save(d.get(), "xl_prep");
    }
}
