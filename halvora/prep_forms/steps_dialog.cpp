/*
 * Shows a worksheet's steps as a list in which they can be edited or marked as removed.
 * arr_original_steps holds one step per list row, arr_removed_step_id the positions marked as
 * removed, and arr_new_steps the resulting steps, rebuilt by update_new_steps_ after an edit or a
 * removal. When command text is passed in, the steps are parsed from that text instead, and the
 * text can be edited and parsed again. In that mode accept() first asks before letting steps with
 * custom code through.
 */
#include "prep_forms/steps_dialog.h"

#include <QApplication>
#include <QBrush>
#include <QColor>
#include <QItemSelectionModel>
#include <QListWidget>
#include <QListWidgetItem>
#include <QPixmap>
#include <QPushButton>
#include <QStyle>
#include <QTextCodec>
#include <QTextOption>

#include "runtime_context/dialog_seam.h"
#include "runtime_context/runtime_context.h"
#include "common_widgets/hlv_highlighter.h"
#include "common_widgets/hlv_python_highlighter.h"
#include "halvoracore/base/err.h"
#include "halvoracore/worksheet/wsm.h"
#include "prep_forms/flex_edit_dialog.h"
#include "ui_flexeditdialog.h"
#include "ui_stepsdialog.h"

using namespace halvoracore;

namespace {

// Qt signals with arguments the handler does not take.
template <class T>
auto slot_of(T* self, void (T::*method)()) {
    // The outer capture is by value because the connection keeps the lambda after slot_of returns.
    // The inner one may use references, as it runs within the call.
    return [self, method] { run_guarded([&] { (self->*method)(); }); };
}

bool code_is_encoded(const Step& step) {
    const QVariant encoded = step.step_params.value(StepParam::CODE_BLOCK_IS_ENCODED);
    // Recorded code steps are Base64 unless they say otherwise.
    return !encoded.isValid() || encoded.toBool();
}

// Fails instead of showing damaged code: Base64 decoding stops at the first bad character, and the
// converter state counts bytes that are not valid UTF-8. Either case throws, with step_no naming
// the step as the user sees it, counted from 1.
QString decode_code(const QString& block, int step_no) {
    const auto decoded = QByteArray::fromBase64Encoding(block.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    QTextCodec::ConverterState state;
    const QString text = decoded ? QTextCodec::codecForName("UTF-8")->toUnicode(decoded.decoded.constData(),
                                                                               decoded.decoded.size(), &state)
                                 : QString();
    if (!decoded || state.invalidChars > 0)
        throw ValueError(QStringLiteral("The custom code of step %1 cannot be read: it is not Base64 text.")
                             .arg(step_no));
    return text;
}

// Tells a missing parameter from an empty one: the first throws, the second returns an empty
// string that can be edited.
QString text_param(const Step& step, StepParam key, int step_no) {
    const QVariant v = step.step_params.value(key);
    if (!v.isValid())
        throw ValueError(QStringLiteral("Step %1 has no %2 to show.").arg(step_no).arg(step_param_name(key)));
    return v.toString();
}

// Changes the look alone. The removal itself is recorded in arr_removed_step_id, which the callers
// must update as well.
void give_removed_look(QListWidgetItem* item) {
    QFont font = item->font();
    font.setStrikeOut(true);
    item->setFont(font);
    item->setForeground(QBrush(QColor(QStringLiteral("red"))));
    item->setSelected(false);
}

}  // namespace

StepsDialog::StepsDialog(QWidget* parent, RuntimeContext* runtime_context, const StepList& arr_original_steps,
                         const QString& tab_name, const QString& dp_content, const QString& dp_error_and_warning)
    : HLVDialog(parent, runtime_context), ui(std::make_unique<Ui_StepsDialog>()) {
    ui->setupUi(this);
    this->arr_original_steps = arr_original_steps;
    arr_new_steps = arr_original_steps;
    this->dp_content = dp_content;
    dp_errors = dp_error_and_warning;
    // Kept apart from dp_errors, which is rebuilt at each parse, so the errors handed in are still
    // listed after the text has been edited.
    import_errors_ = dp_error_and_warning.trimmed();
    selected_step_id = -1;
    change_made = false;
    udf_codes = QString();

    change_font_size(ui->stepsListWidget, 2, std::nullopt, std::nullopt, QStringLiteral("Courier New"));
    connect(ui->removeStep, &QPushButton::clicked, this, slot_of(this, &StepsDialog::on_remove_step_));
    ui->showDPErrorsPushButton->hide();
    // Decided once, on opening. Emptying the command text later does not switch the dialog to the
    // other mode.
    step_file_mode_ = !dp_content.isEmpty();
    if (step_file_mode_) {
        setWindowTitle(QStringLiteral("Detected Data Prep steps for %1").arg(tab_name));
        connect(ui->editDPPushButton, &QPushButton::clicked, this, slot_of(this, &StepsDialog::on_edit_dp_));
        ui->removeAllSteps->hide();
        connect(ui->showDPErrorsPushButton, &QPushButton::clicked, this,
                slot_of(this, &StepsDialog::on_show_dp_errors_));
        // Replaces the steps passed to the constructor with the parsed ones and sets change_made,
        // so this mode counts as changed from the start.
        update_steps_from_dp_();
    } else {
        connect(ui->removeAllSteps, &QPushButton::clicked, this, slot_of(this, &StepsDialog::on_remove_all_steps_));
        ui->editDPPushButton->hide();
        display_steps_();
    }
    connect(ui->viewEditStepPushButton, &QPushButton::clicked, this, slot_of(this, &StepsDialog::on_view_edit_));
    // Connected after the list is first filled, so the handler does not run for rows added during
    // construction.
    connect(ui->stepsListWidget, &QListWidget::currentItemChanged, this,
            [this](QListWidgetItem* current, QListWidgetItem* previous) {
                run_guarded([&] { on_steps_list_current_item_changed_(current, previous); });
            });

    ui->stepsListWidget->clearSelection();
    // The member has to be named through this->, since the parameter of the same name still holds
    // the caller's steps and not those parsed above. The last row is usually current already, in
    // which case setCurrentRow sends no signal; hence the id and the button are set by hand.
    selected_step_id = this->arr_original_steps.size() - 1;
    ui->stepsListWidget->setCurrentRow(selected_step_id, QItemSelectionModel::Select);
    enable_disable_edit_button_();
}

StepsDialog::~StepsDialog() = default;

QString StepsDialog::get_step_text_(int step_id) const {
    const Step& step = arr_original_steps.at(step_id);
    // Two tabs of one source share its description: a join names the tab it
    // was made with while that tab is open.
    QString right_name;
    const QString right_uuid = step.step_params.value(StepParam::RIGHT_WS_UUID).toString();
    if (step.step_type == StepType::JOIN && !right_uuid.isEmpty() && runtime_context) {
        QList<WorksheetManager*> open;
        try {
            open = runtime_context->get_active_wsm_list();
        } catch (const std::exception&) {
            // no tabs to ask (a window without its page deck): the source's description
        }
        // Entries without a manager or a worksheet are passed over. If no open tab has the uuid,
        // right_name stays empty.
        for (WorksheetManager* wsm : open) {
            const WorksheetPtr w = wsm ? wsm->ws.get() : WorksheetPtr();
            if (w && w->ws_uuid() == right_uuid) {
                right_name = wsm->tab_name;
                break;
            }
        }
    }
    // The number and the first ")" are read back by on_steps_list_current_item_changed_ to find
    // the step, so the two must change together.
    return QString::number(step_id + 1) + QStringLiteral(") ") + step.get_friendly_name(right_name);
}

QListWidgetItem* StepsDialog::add_row_(int step_id) {
    // Constructing the item with the list as its parent appends it and gives the list ownership.
    auto* item = new QListWidgetItem(get_step_text_(step_id), ui->stepsListWidget);
    // Imported code must not slip through unseen.
    if (step_file_mode_ && arr_original_steps.at(step_id).carries_code()) {
        item->setIcon(style()->standardIcon(QStyle::SP_MessageBoxWarning));
        item->setToolTip(QStringLiteral("This step runs custom code: look at it with View / Edit before you run it."));
    } else if (step_file_mode_) {
        // Keeps the numbers of unmarked rows in line with the marked ones.
        const int side = style()->pixelMetric(QStyle::PM_ListViewIconSize, nullptr, ui->stepsListWidget);
        // Takes the list's own icon size when one is set, or else the style's, to match the space
        // the warning icon gets.
        QPixmap blank(ui->stepsListWidget->iconSize().isValid() ? ui->stepsListWidget->iconSize() : QSize(side, side));
        blank.fill(Qt::transparent);
        item->setIcon(QIcon(blank));
    }
    return item;
}

// Rebuilds the rows from arr_original_steps, so row i is step i, and makes the last row current.
// Looks given to earlier rows are lost with them.
void StepsDialog::display_steps_() {
    ui->stepsListWidget->clear();
    for (int i = 0; i < arr_original_steps.size(); ++i) add_row_(i);
    if (ui->stepsListWidget->count() > 0) ui->stepsListWidget->setCurrentRow(ui->stepsListWidget->count() - 1);
}

void StepsDialog::on_steps_list_current_item_changed_(QListWidgetItem* current, QListWidgetItem* /*previous*/) {
    if (!current) return;
    const QString text = current->text();
    // Reads the position out of the row text: "12) ..." gives 12 and so position 11.
    selected_step_id = text.left(text.indexOf(QLatin1Char(')'))).toInt() - 1;
    enable_disable_edit_button_();
}

// Filter, formula and code steps are the kinds on_view_edit_ can open. A negative id leaves the
// button as it is, so a caller that ends up with no steps has to disable it itself.
void StepsDialog::enable_disable_edit_button_() {
    if (selected_step_id < 0) return;
    if (selected_step_id >= arr_original_steps.size()) {
        // A re-parse left fewer steps than the remembered row.
        ui->viewEditStepPushButton->setEnabled(false);
        return;
    }
    const StepType t = arr_original_steps.at(selected_step_id).step_type;
    ui->viewEditStepPushButton->setEnabled(t == StepType::RUN_FILTER || t == StepType::RUN_FORMULA ||
                                           t == StepType::RUN_CODE);
}

// Returns the Python code a step carries: the decoded block of a code step, or the function
// definitions of a formula step joined by blank lines. Other kinds give an empty string.
// Unreadable Base64 throws, and accept() catches that.
QString StepsDialog::code_of_step(const Step& step) {
    if (step.step_type == StepType::RUN_CODE) {
        const QString block = step.step_params.value(StepParam::CODE_BLOCK).toString();
        // The step's position is not known here, so 0 is passed; accept() does not show the
        // message.
        return code_is_encoded(step) ? decode_code(block, 0) : block;
    }
    if (step.step_type == StepType::RUN_FORMULA) {
        QString out;
        for (const QVariant& code : step.step_params.value(StepParam::UDF_DEF_CODE_LIST).toList())
            out += code.toString() + QStringLiteral("\n\n");
        return out;
    }
    return QString();
}

void StepsDialog::on_view_edit_() {
    if (selected_step_id < 0 || selected_step_id >= arr_original_steps.size()) return;
    const int row = selected_step_id;
    // A reference into the list, used again after the editor closes. Nothing that replaces or
    // resizes arr_original_steps may run while the editor is open.
    Step& step = arr_original_steps[row];
    const StepType kind = step.step_type;
    if (kind != StepType::RUN_FILTER && kind != StepType::RUN_FORMULA && kind != StepType::RUN_CODE) return;

    QString shown_text;
    // The text is read before an editor exists, so a step that cannot be shown ends with a message
    // and stays unchanged.
    try {
        if (kind == StepType::RUN_FILTER) shown_text = text_param(step, StepParam::FILTER_EXPRESSION, row + 1);
        else if (kind == StepType::RUN_FORMULA) shown_text = text_param(step, StepParam::FORMULA_EXPRESSION, row + 1);
        else if (code_is_encoded(step))
            shown_text = decode_code(text_param(step, StepParam::CODE_BLOCK, row + 1), row + 1);
        else
            shown_text = text_param(step, StepParam::CODE_BLOCK, row + 1);
    } catch (const HLVException& e) {
        msg_box.error(e.message());
        return;
    }

    // The parent is given for the modal window, while the unique_ptr deletes the editor on each
    // return below. Its destruction also takes it off the parent's list of children.
    std::unique_ptr<FlexEditDialog> editor(HLVDialog::create<FlexEditDialog>(this, runtime_context));
    editor->resize(600, 400);
    editor->ui->firstPushButton->hide();
    editor->ui->secondPushButton->hide();
    QTextDocument* document = editor->ui->mainPlainTextEdit->document();
    if (kind == StepType::RUN_FILTER) {
        editor->setWindowTitle(QStringLiteral("Edit Filter Step"));
        editor->highlighter = new HLVHighlighter(document, false);
    } else if (kind == StepType::RUN_FORMULA) {
        editor->setWindowTitle(QStringLiteral("Edit Formula Step"));
        editor->highlighter = new HLVHighlighter(document, true);
    } else {
        editor->setWindowTitle(QStringLiteral("Edit Code Step"));
        editor->highlighter = new HLVPythonHighlighter(document);
        editor->ui->mainPlainTextEdit->setWordWrapMode(QTextOption::NoWrap);
    }
    editor->ui->mainPlainTextEdit->setPlainText(shown_text);
    if (kind == StepType::RUN_FORMULA) {
        // Held in a member because the button's handler takes no arguments. It is refilled for
        // each formula step, so functions of a previously opened step are not shown.
        udf_codes = QString();
        if (step.step_params.contains(StepParam::UDF_DEF_CODE_LIST)) {
            for (const QVariant& code : step.step_params.value(StepParam::UDF_DEF_CODE_LIST).toList())
                udf_codes += code.toString() + QStringLiteral("\n\n");
            editor->ui->firstPushButton->setText(QStringLiteral("View UDF code"));
            editor->ui->firstPushButton->show();
            connect(editor->ui->firstPushButton, &QPushButton::clicked, this,
                    slot_of(this, &StepsDialog::_on_display_udf_code));
        }
    }

    if (editor->exec() != QDialog::Accepted) return;
    const QString new_text = editor->ui->mainPlainTextEdit->toPlainText();
    // Accepting without an edit leaves change_made and the row's colour alone.
    if (new_text == shown_text) return;
    if (kind == StepType::RUN_FILTER) {
        step.step_params.insert(StepParam::FILTER_EXPRESSION, new_text);
    } else if (kind == StepType::RUN_FORMULA) {
        step.step_params.insert(StepParam::FORMULA_EXPRESSION, new_text);
    } else if (code_is_encoded(step)) {
        // Written back in the form it was read in, since the step's encoding flag is not touched:
        // print(1) is stored as cHJpbnQoMSk= and decodes to the same text next time.
        step.step_params.insert(StepParam::CODE_BLOCK, QString::fromLatin1(new_text.toUtf8().toBase64()));
    } else {
        step.step_params.insert(StepParam::CODE_BLOCK, new_text);
    }
    if (QListWidgetItem* item = ui->stepsListWidget->item(row)) {
        item->setText(get_step_text_(row));
        item->setForeground(QBrush(QColor(QStringLiteral("green"))));
        item->setSelected(false);
    }
    change_made = true;
    // The edit went into arr_original_steps, so arr_new_steps has to be rebuilt to contain it.
    update_new_steps_();
}

// Parses dp_content and starts over from the result. Changes made to single steps through View /
// Edit are not in the command text, so they are gone after this.
void StepsDialog::update_steps_from_dp_() {
    const auto parsed = WorksheetManager::process_dp_commands(dp_content);
    arr_original_steps = parsed.first;
    QStringList errors;
    if (!import_errors_.isEmpty()) errors << import_errors_;
    if (!parsed.second.trimmed().isEmpty()) errors << parsed.second.trimmed();
    dp_errors = errors.join(QLatin1Char('\n'));
    arr_new_steps = arr_original_steps;
    // The ids are positions in the old list and would mark unrelated steps in the new one.
    arr_removed_step_id.clear();
    change_made = true;
    display_steps_();
    // The rows are new: the remembered one is the last, as when the dialog opened.
    selected_step_id = arr_original_steps.size() - 1;
    if (arr_original_steps.isEmpty()) ui->viewEditStepPushButton->setEnabled(false);
    enable_disable_edit_button_();
    ui->showDPErrorsPushButton->setVisible(!dp_errors.isEmpty());
}

void StepsDialog::on_remove_step_() {
    QListWidget* list = ui->stepsListWidget;
    const QList<QListWidgetItem*> selected = list->selectedItems();
    if (selected.isEmpty()) {
        msg_box.error(QStringLiteral("Please select a step to remove."), QString(), QString(), true);
        return;
    }
    // A load step in first place stays, because the steps after it work on the data it brings in.
    // update_new_steps_ keeps it too, whatever the removed ids say.
    if (list->currentRow() == 0 && !arr_original_steps.isEmpty() &&
        is_load_step(arr_original_steps.first().step_type)) {
        msg_box.error(QStringLiteral("Cannot remove data loading step."), QString(), QString(), true);
        return;
    }
    const int row = list->currentRow();
    if (row < 0) return;
    // The row is struck through and not deleted, so row numbers keep matching positions in
    // arr_original_steps and in the removed ids.
    give_removed_look(selected.first());
    // Removing the same row twice must not list its id twice.
    if (!arr_removed_step_id.contains(row)) {
        arr_removed_step_id.append(row);
        std::sort(arr_removed_step_id.begin(), arr_removed_step_id.end());
    }
    if (selected_step_id < arr_original_steps.size())
        list->setCurrentRow(selected_step_id + 1, QItemSelectionModel::Select);
    change_made = true;
    update_new_steps_();
}

void StepsDialog::on_remove_all_steps_() {
    // The rows are made anew, so an earlier edit colour does not remain on the load step's row.
    ui->stepsListWidget->clear();
    arr_removed_step_id.clear();
    for (int i = 0; i < arr_original_steps.size(); ++i) {
        QListWidgetItem* item = add_row_(i);
        if (i == 0 && is_load_step(arr_original_steps.at(0).step_type)) continue;
        give_removed_look(item);
        // Ids are added in rising order, so no sort is needed here.
        arr_removed_step_id.append(i);
    }
    change_made = true;
    update_new_steps_();
}

// Derives the result from the original steps and the removed ids, without changing either. With
// load, filter, sort and formula steps and the removed id 2, it gives load, filter and formula.
void StepsDialog::update_new_steps_() {
    arr_new_steps.clear();
    int start = 0;
    if (!arr_original_steps.isEmpty() && is_load_step(arr_original_steps.first().step_type)) {
        arr_new_steps.append(arr_original_steps.first());
        start = 1;
    }
    for (int i = start; i < arr_original_steps.size(); ++i)
        if (!arr_removed_step_id.contains(i)) arr_new_steps.append(arr_original_steps.at(i));
}

// Shows the functions that on_view_edit_ collected in udf_codes. The text is read-only and the one
// button is Close, so nothing is read back.
void StepsDialog::_on_display_udf_code() {
    std::unique_ptr<FlexEditDialog> viewer(HLVDialog::create<FlexEditDialog>(this, runtime_context));
    viewer->resize(600, 400);
    viewer->setWindowTitle(QStringLiteral("User Defined Function (UDF) code"));
    viewer->ui->firstPushButton->hide();
    viewer->ui->secondPushButton->hide();
    viewer->ui->mainPlainTextEdit->setPlainText(udf_codes);
    viewer->highlighter = new HLVPythonHighlighter(viewer->ui->mainPlainTextEdit->document(), true);
    viewer->ui->mainPlainTextEdit->setReadOnly(true);
    viewer->ui->mainPlainTextEdit->setWordWrapMode(QTextOption::NoWrap);
    viewer->ui->buttonBox->setStandardButtons(QDialogButtonBox::Close);
    viewer->exec();
}

void StepsDialog::on_edit_dp_() {
    bool ok = false;
    const QString text = DialogSeam::get_multi_line_text(
        this, QStringLiteral("Excel Data Prep"),
        QStringLiteral("You can manually edit Data Prep (.dp) commands that has been detected:"), dp_content,
        QSize(600, 500), &ok);
    // Cancelling keeps both the text and the steps, including any removals made so far.
    if (!ok) return;
    dp_content = text;
    update_steps_from_dp_();
}

void StepsDialog::on_show_dp_errors_() {
    // The text is for reading, so no flag is passed and the returned text is dropped.
    DialogSeam::get_multi_line_text(this, QStringLiteral("Excel Data Prep Errors"),
                                    QStringLiteral("Following errors happened while processing changes:"), dp_errors,
                                    QSize(500, 300), nullptr, QStringLiteral(""));
}

// In the mode with command text, asks for consent when steps that carry code remain. Removed steps
// are not counted, as they do not reach arr_new_steps.
void StepsDialog::accept() {
    if (step_file_mode_) {
        QStringList details;
        int count = 0;
        for (int i = 0; i < arr_original_steps.size(); ++i) {
            const Step& step = arr_original_steps.at(i);
            if (!step.carries_code() || arr_removed_step_id.contains(i)) continue;
            ++count;
            QString code;
            try {
                code = code_of_step(step);
            } catch (const HLVException&) {
                // Code that cannot be decoded still counts and is listed, so the question is asked
                // for it as well.
                code = QStringLiteral("(the code cannot be read)");
            }
            details << get_step_text_(i) + QStringLiteral(":\n") + code.trimmed();
        }
        if (count > 0) {
            const QString msg =
                QStringLiteral("%1 of the imported steps run custom code (marked in the list). The code runs with "
                               "your rights and can read or change your files.\nRun these steps?")
                    .arg(count);
            // No is the default button. Any answer but Yes returns without calling the base
            // accept, and the dialog stays open with the steps as they are.
            if (msg_box.question(msg, QStringLiteral("Imported steps run custom code"), MsgBox::Yes | MsgBox::No,
                                 MsgBox::No, details.join(QStringLiteral("\n\n"))) != MsgBox::Yes)
                return;
        }
    }
    HLVDialog::accept();
}
