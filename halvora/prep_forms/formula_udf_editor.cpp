// The formula dialog's editor of the user's own functions (UDFs): writing
// one from a template, running it on a test call, and saving, replacing or
// deleting it. Runs go through the dialog's UDF evaluator, off the GUI thread.
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QTextBlock>
#include <QTextCursor>

#include "common_widgets/hlv_code_text_edit.h"
#include "halvoracore/base/err.h"
#include "halvoracore/worksheet/steps.h"
#include "prep_forms/formula_assembly.h"
#include "prep_forms/formula_dialog.h"
#include "prep_forms/formula_live_eval.h"
#include "prep_forms/udf_namespace.h"
#include "ui_formuladialog.h"

using namespace halvoracore;

namespace {

const QString kUdfHint = QStringLiteral(
    "Although you can code old school Python functions like: \n\ndef udf_my_function(i, j, k):\n\nWe recommended "
    "you to define data types of parameters and the return value\nThese are then used to hint the user for "
    "compatible types.\n\nSample:\n\nudf_xyz(i: int, j: float, k: bool) -> int:\n\nSupported types are:  int  "
    "float  str  bool  datetime\n\nFor the rest of the types, you can leave data type empty (old school / "
    "dynamic)");

// The name is in small letters, as save_checked_udf_ demands of a UDF before it is saved.
const QString kUdfTemplate = QStringLiteral(
    "def udf_my_sine(some_number: float) -> float:\n"
    "    \"\"\"\n"
    "    (Optional) Describe what the UDF does here\n"
    "    :param some_number: The number to calculate Sine of\n"
    "    :return: Sine of given number\n"
    "    \"\"\"\n"
    "    import math\n"
    "\n"
    "    return math.sin(some_number)");

const QString kEmptyTestCall = QStringLiteral(
    "Error: Please enter the name of your udf and the parameters to test with. \nSuch as: udf_abc(123)");

// What a UDF run or the check before a save came to.
enum class UdfStage { Code, Invalid, Result, Stopped };

// A job can return a QVariant only, so stage, text and details travel as a list in this order;
// stage_of reads them back by the same positions.
QVariant stage_result(UdfStage stage, const QString& text, const QString& details = QString()) {
    return QVariantList{int(stage), text, details};
}

// A failure of the user's code in their terms: "Error: ", its kind and its
// message, which names the line; the traceback is the details.
QString code_error_text(const ErrInfo& e) {
    // an error of the user's own code leads its report with that line
    const QString lead = e.traceback.section(QLatin1Char('\n'), 0, 0);
    // When the traceback opens with the error itself instead of Python's usual heading, that first
    // line is shown whole, and highlight_error_ can look for the line number in it.
    if (!e.type_name.isEmpty() && lead.startsWith(e.type_name + QLatin1Char(':'))) return QStringLiteral("Error: ") + lead;
    return QStringLiteral("Error: ") + (e.type_name.isEmpty() ? QString() : e.type_name + QStringLiteral(": ")) +
           e.text.trimmed();
}

bool is_stop(const ErrInfo& e) { return e.type_name == QLatin1String("JobCancelled"); }

// Runs the code in the editor's namespace and validates it: a failure of
// either as the error text; an invalid UDF as its validation text.
QVariant run_and_validate(const QString& code, double limit, QString* udf_err) {
    // Both steps share one capture, so a UDF that fails to run is not validated and either failure
    // is reported in the same form.
    std::optional<ErrInfo> failure = capture_failure([&] {
        udf_namespace::exec_code(code, limit);
        *udf_err = DataPrepC::validate_udf(code);
    });
    // A stop arrives as an error too, so it is told apart before the rest is taken for a fault in
    // the user's code.
    if (failure && is_stop(*failure)) return stage_result(UdfStage::Stopped, QString());
    if (failure) return stage_result(UdfStage::Code, code_error_text(*failure), failure->traceback);
    if (!udf_err->isEmpty()) return stage_result(UdfStage::Invalid, QStringLiteral("Error: ") + *udf_err);
    // An invalid QVariant means that nothing is wrong and the caller may go on.
    return QVariant();
}

// A run or check that failed outside the UDF's code shows its traceback as an
// invalid one's text.
struct StageOf {
    UdfStage stage;
    QString text;
    // Filled only for UdfStage::Code, where it holds the traceback that becomes the result label's
    // tooltip.
    QString details;
};
StageOf stage_of(const LiveOutcome& outcome) {
    // run_and_validate catches failures of the user's code and returns them as values, so an
    // outcome that is not ok was stopped early or failed elsewhere in the job.
    if (!outcome.ok) return {outcome.stopped ? UdfStage::Stopped : UdfStage::Invalid, outcome.error.traceback, {}};
    const QVariantList r = outcome.value.toList();
    return {UdfStage(r.value(0).toInt()), r.value(1).toString(), r.value(2).toString()};
}

// Where the function picked in the catalogue stands among the UDFs; -1 when not there.
int udf_index(const QList<HLVFunction>& udfs, const std::optional<HLVFunction>& picked) {
    if (!picked) return -1;
    // The category is compared as well because on_delete_udf_ keeps a deleted entry in the list
    // and only changes its category.
    for (int i = 0; i < udfs.size(); ++i)
        if (udfs.at(i).category == picked->category && udfs.at(i).name == picked->name) return i;
    return -1;
}

}  // namespace

void FormulaDialog::setup_udf_editor_() {
    udf_code_text_edit = new HLVCodeTextEdit(ui->codePlaceholderFrame, true);
    udf_code_text_edit->setObjectName(QStringLiteral("code_text_edit"));
    code_box_layout = new QHBoxLayout(ui->codePlaceholderFrame);
    code_box_layout->setObjectName(QStringLiteral("code_box_layout"));
    code_box_layout->setContentsMargins(0, 0, 0, 0);
    code_box_layout->addWidget(udf_code_text_edit);

    ui->udfTestResultLabel->setText(kUdfHint);
    // A long result or traceback scrolls in its own area: the editor face
    // stays inside the main window.
    const int line = ui->udfTestResultLabel->fontMetrics().lineSpacing();
    // Between 4 and 10 lines of text: at a line spacing of 16 pixels the area is 64 to 160 pixels
    // high.
    ui->udfTestResultScrollArea->setMinimumHeight(4 * line);
    ui->udfTestResultScrollArea->setMaximumHeight(10 * line);

    ui->udfGroupBox->hide();
    connect(ui->addUDFPushButton, &QPushButton::clicked, this, guard([this](bool) { on_add_udf_(); }));
    connect(ui->editUDFPushButton, &QPushButton::clicked, this, guard([this](bool) { on_edit_udf_(); }));
    connect(ui->deleteUDFPushButton, &QPushButton::clicked, this, guard([this](bool) { on_delete_udf_(); }));
    connect(ui->registerUDFPushButton, &QPushButton::clicked, this,
            guard([this](bool) { on_register_or_update_udf_(); }));
    connect(ui->ignoreUDFPushButton, &QPushButton::clicked, this, guard([this](bool) { on_ignore_udf_(); }));
    connect(ui->runUDFPushButton, &QPushButton::clicked, this, guard([this](bool) { on_run_udf_(); }));
    ui->editUDFPushButton->hide();
    ui->deleteUDFPushButton->hide();
    edit_udf_mode = false;
}

void FormulaDialog::toggle_udf_editing_mode_(bool v) {
    const QSize before = size();
    // the catalogue's side as a whole, so its row of buttons takes no width
    // from the editor
    ui->catalogueFrame->setVisible(!v);
    ui->udfGroupBox->setVisible(v);
    ui->searchFrame->setVisible(!v);
    ui->functionsTreeWidget->setVisible(!v);
    if (v) ui->addFunctionGroupBox->hide();
    ui->finalFormulaGroupBox->setVisible(!v);
    ui->addUDFPushButton->setVisible(!v);
    if (v) {
        ui->editUDFPushButton->hide();
        ui->deleteUDFPushButton->hide();
    }
    ui->okPushButton->setVisible(!v);
    // One face shows before the other hides, and the window grew to hold
    // both for that moment: it keeps the size it had.
    if (layout()) layout()->activate();
    // The larger of both sizes in each direction: 900 by 600 with a minimum of 700 by 640 gives
    // 900 by 640. The layout is activated first so that the minimum no longer counts the hidden
    // face.
    resize(before.expandedTo(minimumSizeHint()));
}

void FormulaDialog::on_add_udf_() {
    udf_code_text_edit->setPlainText(kUdfTemplate);
    edit_udf_mode = false;
    // With no edited name, save_checked_udf_ asks before this code replaces a stored UDF.
    edited_udf_name_.clear();
    toggle_udf_editing_mode_(true);
}

void FormulaDialog::on_edit_udf_() {
    edit_udf_mode = true;
    const int at = udf_index(dpc->arr_udf, current_hlv_function);
    const QString name = at < 0 ? QString() : dpc->arr_udf.at(at).name;
    const QString code = at < 0 ? QString() : DataPrepC::get_udf_code(name);
    if (code.isEmpty()) return;
    // Kept in small letters because save_checked_udf_ compares it with the name in the code, which
    // has to be in small letters too.
    edited_udf_name_ = name.toLower();
    udf_code_text_edit->setPlainText(code);
    toggle_udf_editing_mode_(true);
}

void FormulaDialog::on_ignore_udf_() {
    udf_eval_->cancel();
    // cancel() delivers no outcome, so the callback that would put the buttons back never runs; it
    // is done here.
    set_udf_running_(false, QString());
    toggle_udf_editing_mode_(false);
}

void FormulaDialog::set_udf_running_(bool running, const QString& what) {
    ui->runUDFPushButton->setText(running ? QStringLiteral("Stop") : QStringLiteral("Run"));
    ui->registerUDFPushButton->setEnabled(!running);
    if (running) ui->udfTestResultLabel->setText(what);
}

void FormulaDialog::on_run_udf_() {
    if (udf_eval_->is_running()) {
        // stop() and not cancel(): the outcome must still come, because its callback resets the
        // button and reports the stop.
        udf_eval_->stop();
        return;
    }
    // Read on the GUI thread and copied into the job, which must not touch widgets from its worker
    // thread.
    const QString udf_code = udf_code_text_edit->toPlainText();
    const QString test_code = ui->testUDFLineEdit->text();
    const double limit = DataPrepC::udf_test_time_limit();
    set_udf_running_(true, QStringLiteral("Running…"));
    udf_eval_->run_now(
        [udf_code, test_code, limit]() -> QVariant {
            QString udf_err;
            const QVariant early = run_and_validate(udf_code, limit, &udf_err);
            if (early.isValid()) return early;
            // The code has run and been validated by now, so its errors are reported even without
            // a test call.
            if (test_code.isEmpty()) return stage_result(UdfStage::Result, kEmptyTestCall);
            QString result;
            std::optional<ErrInfo> failure =
                capture_failure([&] { result = udf_namespace::eval_test(test_code, udf_code, udf_err, limit); });
            if (failure && is_stop(*failure)) return stage_result(UdfStage::Stopped, QString());
            // A failed test call counts as a Result, so its traceback is shown as text and no line
            // of the editor is selected.
            if (failure)
                return stage_result(UdfStage::Result, QStringLiteral("Error in your test code: \n") + failure->traceback);
            return stage_result(UdfStage::Result, result);
        },
        [this, udf_code](const LiveOutcome& outcome) {
            set_udf_running_(false, QString());
            const auto [stage, text, details] = stage_of(outcome);
            // Set for each outcome, so an empty text clears the traceback of an earlier run.
            ui->udfTestResultLabel->setToolTip(details);
            if (stage == UdfStage::Code) return highlight_error_(udf_code, text);
            ui->udfTestResultLabel->setText(stage == UdfStage::Stopped ? QStringLiteral("Stopped.") : text);
        });
}

void FormulaDialog::highlight_error_(const QString& udf_code, const QString& err_details) {
    try {
        ui->udfTestResultLabel->setText(err_details);
        const int p = err_details.indexOf(QLatin1String("line "));
        if (p < 0) return;
        const int q = err_details.indexOf(QLatin1Char(')'), p);
        if (q < 0) return;
        qint64 n = 0;
        if (!formula_assembly::read_whole_number(err_details.mid(p + 5, q - p - 5), &n)) return;
        QTextDocument* doc = udf_code_text_edit->document();
        const QTextBlock first = doc->findBlockByLineNumber(int(n - 1));
        const QTextBlock second = doc->findBlockByLineNumber(int(n));
        QTextCursor cursor(doc);
        cursor.setPosition(first.isValid() ? first.position() : 0);
        const int second_pos = second.isValid() ? second.position() : 0;
        // One position before the next line leaves out the line break; the last line has no next
        // one, so it is selected to the end of the code that ran.
        if (second_pos > 0)
            cursor.setPosition(second_pos - 1, QTextCursor::KeepAnchor);
        else
            cursor.setPosition(udf_code.size(), QTextCursor::KeepAnchor);
        udf_code_text_edit->setTextCursor(cursor);
    } catch (...) {
        // the label already says what went wrong; a line not found is no error
    }
}

void FormulaDialog::on_register_or_update_udf_() {
    // A run or check in progress is left alone. The code is copied when a check starts, so what is
    // saved is the text that was checked, whatever has been typed since.
    if (udf_eval_->is_running()) return;
    const QString code = udf_code_text_edit->toPlainText();
    const double limit = DataPrepC::udf_test_time_limit();
    set_udf_running_(true, QStringLiteral("Checking the UDF…"));
    udf_eval_->run_now(
        [code, limit]() -> QVariant {
            QString udf_err;
            const QVariant early = run_and_validate(code, limit, &udf_err);
            return early.isValid() ? early : stage_result(UdfStage::Result, QString());
        },
        [this, code](const LiveOutcome& outcome) {
            set_udf_running_(false, QString());
            const auto [stage, text, details] = stage_of(outcome);
            ui->udfTestResultLabel->setToolTip(details);
            if (stage == UdfStage::Code) return highlight_error_(code, text);
            // Reached only when the code has run and validated without an error. The callback is
            // back on the GUI thread, where save_checked_udf_ may open its message boxes.
            if (stage == UdfStage::Result) return save_checked_udf_(code);
            ui->udfTestResultLabel->setText(stage == UdfStage::Stopped ? QStringLiteral("Stopped.") : text);
        });
}

void FormulaDialog::save_checked_udf_(const QString& code) {
    const QString name = Step::get_method_name_in_code(code);
    if (name.size() < 1) return;
    if (name != name.toLower()) {
        ui->udfTestResultLabel->setText(QStringLiteral("UDF name must bu all small letters. E.g. ") + name.toLower());
        return;
    }
    const QString stored = DataPrepC::get_udf_code(name);
    // A new UDF, or one renamed in the editor, would replace another UDF.
    const bool replaces_other = !edit_udf_mode || name != edited_udf_name_;
    if (replaces_other && !stored.isEmpty()) {
        if (msg_box.question(name.toUpper() + QStringLiteral(" already exists.\nWould you like to overwrite?"),
                             QStringLiteral("Overwrite UDF?"), MsgBox::Yes | MsgBox::No, MsgBox::No) != MsgBox::Yes)
            return;
    }
    DataPrepC::save_udf(name, code);
    msg_box.information(name.toUpper() + QStringLiteral("() has been saved."), QStringLiteral("UDF Saved"));
    populate_function_tree_();
    ui->editUDFPushButton->hide();
    ui->deleteUDFPushButton->hide();
    toggle_udf_editing_mode_(false);
}

void FormulaDialog::on_delete_udf_() {
    if (!current_hlv_function) return;
    const QString name = current_hlv_function->name;
    if (msg_box.question(
            QStringLiteral("Are you sure that you want to delete the below User Defined Function?\n") + name + ".",
            QStringLiteral("Confirm deleting UDF"), MsgBox::Yes | MsgBox::No, MsgBox::No) != MsgBox::Yes)
        return;
    const int found = udf_index(dpc->arr_udf, current_hlv_function);
    if (found < 0) return;
    // The entry stays in the list under another category, so its name can still be read for
    // delete_udf and the places of the other UDFs do not move.
    dpc->arr_udf[found].category = QStringLiteral("DELETED");
    DataPrepC::delete_udf(dpc->arr_udf.at(found).name);
    populate_function_tree_();
    msg_box.information(name + QStringLiteral(" has been deleted."), QStringLiteral("Deleted UDF"));
    ui->editUDFPushButton->hide();
    ui->deleteUDFPushButton->hide();
}
