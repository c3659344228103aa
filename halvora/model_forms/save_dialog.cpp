/*
 * Turns the user's choice of operation, source and destination into connection settings, and hands
 * the dialog to the opener's callback once OK passes its checks. The operation combo sets one of
 * three mode flags, and these decide which widgets show and which rules a path meets. A local file
 * is read back from its path edit, while another kind starts an explore task whose answer is
 * stored and shown before the dialog runs again. Changing the operation or a data combo can empty
 * the path edits, so code that does both writes the path last. The mode flags, the pending task
 * and the lost-owner flag are shared by these steps.
 */
#include "model_forms/save_dialog.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QDir>
#include <QFileInfo>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QRegularExpressionValidator>
#include <QSignalBlocker>
#include <QToolButton>

#include "runtime_context/dialog_seam.h"
#include "runtime_context/context_services.h"
#include "model_forms/pending_explore.h"
#include "halvoracore/worksheet/wsm.h"
#include "runtime_context/runtime_context.h"
#include "shared/app_def.h"
#include "ui_savedialog.h"

using namespace halvoracore;

namespace {

// The first two texts label entry 0 of the data combos. That entry carries no item data, so
// kind_of reads it as "nothing chosen" whatever its text says.
const QString kInputPrompt = QStringLiteral("Please select source");
const QString kOutputPrompt = QStringLiteral("Please select destination");
const QString kSummaryPrompt = QStringLiteral("Please click ... to select");
const QString kEditPlaceholder = QStringLiteral("Please type path or click ... to select");
const QString kNoNodeMsg = QStringLiteral(
    "Selected destination is not supported for Local Files\nPlease upload data to a cloud node and try again");
const QString kNoDataWarning = QStringLiteral(
    "Warning: If you do not include any data and loose access to the current data sources, opening the worksheet "
    "later will result in an empty view with steps only. We recommended you to include at least some data.");

// The export job writes only these endings, compared exactly.
bool export_job_writes(const QString& path) {
    // The case counts: "a.csv" passes, "a.CSV" does not, and refuse_ok then keeps the dialog open.
    return path.endsWith(QLatin1String(".csv")) || path.endsWith(QLatin1String(".xlsx"));
}

// A local side is read back from its edit, so an explored local file puts
// its whole path there, not the file name its description gives.
QString edit_text_for(const ConnConfPtr& conf) {
    if (!conf) return QString();
    if (auto local = std::dynamic_pointer_cast<LocalFileConnConf>(conf)) return local->file_path;
    return conf->friendly_desc();
}

// suffix_of_type reads these entries, so each needs its pattern written as "(*.ext)". An entry in
// another form adds no suffix to a bare file name.
const QString kFileTypes = QStringLiteral(
    "Halvora AI Worksheet (*.ws);; Comma Separated (*.csv);; Excel (*.xlsx);; Parquet (*.parquet)");

// ".csv" of an entry "Comma Separated (*.csv)"; empty when it names none.
QString suffix_of_type(const QString& file_type) {
    const int star = file_type.indexOf(QLatin1String("(*."));
    if (star < 0) return QString();
    const int end = file_type.indexOf(QLatin1Char(')'), star);
    // For "Excel (*.xlsx)" star is 6 and end is 13, so mid(8, 5) gives ".xlsx". The + 2 skips "(*"
    // and keeps the dot.
    return end < 0 ? QString() : file_type.mid(star + 2, end - star - 2).trimmed();
}

// A file name without any suffix, as a user types one.
bool bare_name(const QString& path) { return !QFileInfo(path).fileName().contains(QLatin1Char('.')); }

std::optional<qint64> rows_value(const QString& text) {
    // Empty text fails the conversion and gives no value, while "0" is a valid count. The 18
    // digits the field's validator allows fit in a qint64.
    bool ok = false;
    const qint64 v = text.trimmed().toLongLong(&ok);
    if (!ok) return std::nullopt;
    return v;
}

}  // namespace

// The order matters here. The combos are filled before their signals are connected, so filling
// them runs no handler. The fields the handlers read, wsm and row_count among them, are set before
// the sampling and operation combos are changed below.
SaveDialog::SaveDialog(QWidget* parent, RuntimeContext* runtime_context, WorksheetManager* wsm, int parent_tab_id,
                       SaveMode save_mode, DialogOkHandler on_dialog_ok, qint64 row_count, QObject* owner)
    : HLVDialog(parent, runtime_context), ui(std::make_unique<Ui_SaveDialog>()) {
    ui->setupUi(this);
    this->wsm = wsm;
    _populate_combos();

    change_font_size(ui->operation_help_button, 1);
    change_font_size(ui->include_data_help_button, 1);
    change_font_size(ui->include_supporting_files_help_button, 1);
    change_font_size(ui->input_data_label, std::nullopt, std::nullopt, std::nullopt, std::nullopt, 75);
    change_font_size(ui->output_data_label, std::nullopt, std::nullopt, std::nullopt, std::nullopt, 75);
    change_font_size(ui->warning_label, std::nullopt, std::nullopt, std::nullopt, std::nullopt, 75);
    change_font_size(ui->input_conn_summary_label, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                     std::nullopt, true);
    change_font_size(ui->output_conn_summary_label, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                     std::nullopt, true);
    change_font_size(ui->cloud_node_label, std::nullopt, std::nullopt, std::nullopt, std::nullopt, 50, true);

    this->parent_tab_id = parent_tab_id;
    this->on_dialog_ok = std::move(on_dialog_ok);
    this->row_count = row_count;

    // A rows field that cannot become a row count is refused while typing.
    ui->include_data_rows_edit->setValidator(
        new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]{0,18}")), this));

    connect(ui->operation_combo, qOverload<int>(&QComboBox::currentIndexChanged), this,
            guard([this](int) { _operation_changed(); }));
    connect(ui->include_data_sampling_combo, &QComboBox::currentTextChanged, this,
            guard([this](const QString&) { _include_data_sampling_combo_changed(); }));
    // clicked is not emitted by setChecked, so ticking this box further down shows nothing by
    // itself. The visibility pass at the end of _set_operation_combo_with_mode does that.
    connect(ui->show_advanced_options_check, &QCheckBox::clicked, this,
            guard([this](bool) { _handle_widget_visibility(); }));
    connect(ui->input_data_combo, &QComboBox::currentTextChanged, this,
            guard([this](const QString&) { _input_data_combo_changed(); }));
    connect(ui->output_data_combo, &QComboBox::currentTextChanged, this,
            guard([this](const QString&) { _output_data_combo_changed(); }));
    connect(ui->input_conn_browse_button, &QToolButton::clicked, this,
            guard([this](bool) { _input_conn_browse_button_clicked(); }));
    connect(ui->output_conn_browse_button, &QToolButton::clicked, this,
            guard([this](bool) { _output_conn_browse_button_clicked(); }));
    connect(ui->buttonBox, &QDialogButtonBox::accepted, this, guard([this] { _on_ok(); }));

    // The handler ignores the pointer it gets: when destroyed is emitted, the owner is already
    // being torn down and only its QObject part is left.
    if (owner) connect(owner, &QObject::destroyed, this, guard([this](QObject*) { owner_gone(); }));

    ui->include_supporting_files_combo->hide();
    ui->include_supporting_files_help_button->hide();

    // A worksheet above the recommended size starts with a capped number of rows, and the advanced
    // options are opened so that a user who saves sees the cap. The rows are written after the
    // sampling choice, whose handler also writes that field.
    if (row_count > AppDef::MAX_RECOMMENDED_ROWS_TO_SAVE) {
        ui->include_data_sampling_combo->setCurrentText(QStringLiteral("Include Top"));
        ui->include_data_rows_edit->setText(QString::number(AppDef::MAX_RECOMMENDED_ROWS_TO_SAVE));
        ui->show_advanced_options_check->setChecked(true);
    } else {
        ui->include_data_rows_edit->setText(QString::number(row_count));
    }

    // Comes after the sampling setup because it ends in the visibility pass, which reads the
    // advanced check.
    _set_operation_combo_with_mode(save_mode);
    show_relative_folder_();
}

// Defined here, where Ui_SaveDialog is a complete type. The header only declares that class, and
// unique_ptr cannot delete an incomplete type.
SaveDialog::~SaveDialog() = default;

// ---- operations and visibility

void SaveDialog::_populate_combos() {
    _populate_input_output_combos();
    _populate_operation_combo();
}

void SaveDialog::_populate_operation_combo() {
    // _operation_changed takes the combo index as the mode's value, so save_mode_members must list
    // the modes in value order, starting at 0.
    for (SaveMode m : save_mode_members())
        ui->operation_combo->addItem(_get_save_mode_combo_text(m), save_mode_value(m));
}

// These texts also serve as keys: _start_explore and apply_save_path_rules select an operation by
// its text. The "Export Data" written out in apply_save_path_rules must stay equal to the one
// here.
QString SaveDialog::_get_save_mode_combo_text(SaveMode save_mode) {
    switch (save_mode) {
        case SaveMode::SAVE:
            return QStringLiteral("Save Worksheet");
        case SaveMode::SAVE_AS:
            return QStringLiteral("Save Worksheet As");
        case SaveMode::EXPORT_DATA:
            return QStringLiteral("Export Data");
        case SaveMode::APPLY_STEPS:
            return QStringLiteral("Apply Steps to another Data Source");
    }
    throw ValueError(QStringLiteral("%1 is not a valid save mode").arg(save_mode_value(save_mode)));
}

void SaveDialog::_set_operation_combo_with_mode(SaveMode save_mode) {
    ui->operation_combo->setCurrentIndex(save_mode_value(save_mode));
    // setCurrentIndex emits nothing when the index is already current, as for the entry a freshly
    // filled combo starts on. The direct call makes sure the flags and widgets are set in that
    // case too.
    _operation_changed();
}

void SaveDialog::_operation_changed() {
    const SaveMode mode = save_mode_from_value(ui->operation_combo->currentIndex());
    _update_mode(mode);
    if (mode == SaveMode::APPLY_STEPS && !has_node_worker()) msg_box.error(kNoNodeMsg, QString(), QString(), true);
}

void SaveDialog::_update_mode(SaveMode mode) {
    // All three flags are cleared first, so the switch leaves just one set.
    save_mode = export_data_mode = apply_steps_mode = false;
    switch (mode) {
        case SaveMode::SAVE:
        case SaveMode::SAVE_AS:
            save_mode = true;
            setWindowTitle(QStringLiteral("Save Worksheet"));
            break;
        case SaveMode::EXPORT_DATA:
            export_data_mode = true;
            setWindowTitle(QStringLiteral("Export Data"));
            // Refilling drops the earlier choice. Export offers local files and Apply Steps does
            // not, so moving between the two needs a new list.
            _populate_input_output_combos(true);
            break;
        case SaveMode::APPLY_STEPS:
            apply_steps_mode = true;
            setWindowTitle(QStringLiteral("Apply Steps"));
            _populate_input_output_combos(false);
            break;
    }
    // Going back to the prompt runs the combo handlers when a kind was selected, and these empty
    // the path edits and hide the connection widgets.
    ui->input_data_combo->setCurrentIndex(0);
    ui->output_data_combo->setCurrentIndex(0);
    ui->cloud_node_label->setText(QString());
    // Must follow the combo resets: their handlers hide the output edit and browse button, which a
    // save operation needs to show again.
    _handle_widget_visibility();
}

void SaveDialog::_handle_widget_visibility() {
    const bool advanced = ui->show_advanced_options_check->isChecked();
    ui->show_advanced_options_check->setVisible(save_mode);
    ui->include_data_frame->setVisible(save_mode && advanced);
    ui->output_conn_edit->setVisible(save_mode);
    ui->output_conn_browse_button->setVisible(save_mode);
    ui->input_data_label->setVisible(apply_steps_mode);
    ui->input_data_combo->setVisible(apply_steps_mode);
    ui->cloud_node_label->setVisible(apply_steps_mode);
    // Outside a save, the summary, edit and browse widgets stay hidden until a combo handler shows
    // those of the chosen kind. The advanced check, whose click reruns this pass, is visible only
    // for a save, so it cannot hide them again in the other modes.
    ui->input_conn_summary_label->setVisible(false);
    ui->input_conn_edit->setVisible(false);
    ui->input_conn_browse_button->setVisible(false);
    ui->output_data_label->setVisible(export_data_mode || apply_steps_mode);
    ui->output_data_combo->setVisible(export_data_mode || apply_steps_mode);
    ui->output_conn_summary_label->setVisible(false);
    ui->save_secrets_check->setVisible(false);
    ui->warning_label->setVisible(false);
    adjustSize();
}

void SaveDialog::_on_ok() {
    if (refuse_ok()) return;
    accept();
    // Tested after accept, which emits signals and so may run other handlers first.
    if (owner_lost_) return;
    // Must stay the last step: the callback takes over the dialog and deletes it, so no member may
    // be used afterwards.
    if (on_dialog_ok) on_dialog_ok(this);
}

bool SaveDialog::refuse_ok() {
    // No kind counts as local, because a save leaves this combo on its prompt and takes its
    // destination from the path edit alone.
    const auto out_kind = kind_of(ui->output_data_combo);
    const bool local_output = !out_kind || *out_kind == HLVConn::LOCAL_FILE;
    if (local_output) {
        // what is typed is checked, and saved, as the whole path it names
        const QString typed = ui->output_conn_edit->text();
        // With "/home/data" as the last folder, a typed "notes" becomes "/home/data/notes", and in
        // a save "/home/data/notes.ws". A typed "notes.csv" keeps its ending, which turns the save
        // into an export below.
        QString full = full_local_path(typed);
        if (save_mode && !full.trimmed().isEmpty() && bare_name(full)) full += QStringLiteral(".ws");
        if (full != typed) ui->output_conn_edit->setText(full);
    }
    // A typed path meets the same rules as a browsed one.
    if (save_mode && local_output) {
        const QString path = ui->output_conn_edit->text();
        if (!path.isEmpty()) {
            // The rules may switch the operation, which empties the output edit. This is why the
            // path is held in a local copy and written back once they pass.
            if (!apply_save_path_rules(path)) return true;
            ui->output_conn_summary_label->setText(path);
            ui->output_conn_edit->setText(path);
        }
    }
    const QString path = ui->output_conn_edit->text();
    // The mode flags are read afresh from here on: a save of "notes.csv" has become an export by
    // now and must pass the export check.
    if (local_output && !path.isEmpty()) {
        if (export_data_mode && !export_job_writes(path)) {
            // Keep the refused path in view so it can be corrected.
            _update_data_combo(ui->output_data_combo, HLVConn::LOCAL_FILE);
            // Written after the combo is set, since a change of kind empties the edit.
            ui->output_conn_edit->setText(path);
            msg_box.error(QStringLiteral("Exporting to file type not implemented: ") + path, QString(), QString(),
                          true);
            return true;
        }
        // The combos offer no local entry in this mode, but an explore answer can still be a local
        // file. The output combo then has no selection while the edit holds the path, and that
        // ends here.
        if (apply_steps_mode) {
            msg_box.error(QStringLiteral("If output is local file for apply steps, input must be local file too"),
                          QString(), QString(), true);
            return true;
        }
        // output_conn_conf throws on the same text. Refusing it here keeps the dialog open, so the
        // user can correct the number before the callback asks for the destination.
        if (!rows_value(ui->include_data_rows_edit->text())) {
            msg_box.error(
                QStringLiteral("Please enter the number of rows to include: a whole number of at least 0"),
                QString(), QString(), true);
            return true;
        }
    }
    // The source is null while the prompt is selected, and also when a kind is selected but no
    // explore task has delivered a connection for it.
    if (apply_steps_mode && !input_conn_conf()) {
        msg_box.error(QStringLiteral("Please select the data source to apply the steps to"), QString(), QString(),
                      true);
        return true;
    }
    return false;
}

// ---- source and destination

void SaveDialog::_populate_input_output_combos(bool include_local_file) {
    // Once the signals are connected, clearing and refilling runs the change handlers, which see
    // no kind and reset the connection widgets.
    ui->input_data_combo->clear();
    ui->input_data_combo->addItem(QString());
    ui->input_data_combo->setItemText(0, kInputPrompt);
    ui->output_data_combo->clear();
    ui->output_data_combo->addItem(QString());
    ui->output_data_combo->setItemText(0, kOutputPrompt);
    for (HLVConn member : hlv_conn_members()) {
        if (member == HLVConn::IN_MEMORY) continue;
        if (member == HLVConn::LOCAL_FILE && !include_local_file) continue;
        const HLVConn kind = hlv_conn_from_value(hlv_conn_value(member));
        const QString name = HLVConnNames::get_name(kind);
        QIcon icon;
        icon.addFile(HLVConnIcons::get_icon_path(kind));
        // The kind travels as item data, and both kind_of and _update_data_combo go by it, so the
        // shown name can change freely.
        ui->input_data_combo->addItem(icon, name, QVariant::fromValue(kind));
        ui->output_data_combo->addItem(icon, name, QVariant::fromValue(kind));
    }
}

void SaveDialog::_input_data_combo_changed() {
    _handle_conn_widgets(true, ui->input_data_combo, ui->input_conn_summary_label, ui->input_conn_edit,
                         ui->input_conn_browse_button);
}

void SaveDialog::_output_data_combo_changed() {
    _handle_conn_widgets(false, ui->output_data_combo, ui->output_conn_summary_label, ui->output_conn_edit,
                         ui->output_conn_browse_button);
}

void SaveDialog::_handle_conn_widgets(bool is_input, QComboBox* data_combo, QLabel* conn_summary_label,
                                      QLineEdit* conn_edit, QToolButton* conn_browse_button) {
    // Everything is reset and hidden first, so nothing of the previous kind stays in view when the
    // new kind returns early.
    conn_summary_label->setVisible(false);
    conn_summary_label->setText(kSummaryPrompt);
    conn_edit->setVisible(false);
    conn_edit->setPlaceholderText(kEditPlaceholder);
    conn_edit->setText(QString());
    conn_browse_button->setVisible(false);
    const auto kind = kind_of(data_combo);
    if (!kind) return;
    conn_browse_button->setVisible(true);
    // A local file waits for typing or the browse button. The other kinds go on to start an
    // explore task at once.
    if (*kind == HLVConn::LOCAL_FILE) {
        conn_edit->setVisible(true);
        return;
    }
    conn_summary_label->setVisible(true);
    if (!has_node_worker()) {
        msg_box.error(kNoNodeMsg, QString(), QString(), true);
        return;
    }
    _start_explore(is_input, kind);
}

void SaveDialog::_input_conn_browse_button_clicked() { _conn_browse_button_clicked(true, ui->input_data_combo); }

void SaveDialog::_output_conn_browse_button_clicked() { _conn_browse_button_clicked(false, ui->output_data_combo); }

void SaveDialog::_conn_browse_button_clicked(bool is_input, QComboBox* data_combo) {
    // A save passes no kind, which leads straight to the save-file prompt whatever the hidden
    // output combo holds.
    const std::optional<HLVConn> kind = save_mode ? std::nullopt : kind_of(data_combo);
    _start_explore(is_input, kind);
}

void SaveDialog::_start_explore(bool is_input, std::optional<HLVConn> conn_type) {
    if (!conn_type || *conn_type == HLVConn::LOCAL_FILE) {
        const QString path = _show_local_file_dialog();
        // A cancelled prompt leaves the operation and any earlier path as they were.
        if (path.isEmpty()) return;
        if (save_mode && !apply_save_path_rules(path)) return;
        // a worksheet file chosen while exporting is a save
        if (export_data_mode && !is_input && path.endsWith(QLatin1String(".ws")))
            ui->operation_combo->setCurrentText(_get_save_mode_combo_text(SaveMode::SAVE));
        // The texts are filled last because both operation switches above can empty them. Choosing
        // "/data/t.csv" during a save first turns it into an export to a local file, then puts the
        // path in the edit.
        QLabel* label = is_input ? ui->input_conn_summary_label : ui->output_conn_summary_label;
        QLineEdit* edit = is_input ? ui->input_conn_edit : ui->output_conn_edit;
        label->setText(path);
        edit->setText(path);
        return;
    }
    // The last argument is the tag by which _explore_task_complete decides whether the answer is
    // the source or the destination, so the two must use the same words.
    auto task = ExploreTask::make(
        ExploreMode::SAVE, parent_tab_id, answer_while_alive(this, &SaveDialog::_explore_task_complete),
        std::nullopt, std::nullopt, std::nullopt, conn_type,
        is_input ? QStringLiteral("Select input") : QStringLiteral("Select output"),
        is_input ? QStringLiteral("Select input data") : QStringLiteral("Select output destination"),
        is_input ? QStringLiteral("input") : QStringLiteral("output"));
    start_pending_explore_task(runtime_context, this, pending_explore_task, task);
}

QString SaveDialog::_show_local_file_dialog() {
    // No empty last entry; a bare name takes the suffix of the type chosen,
    // so the operation follows that type.
    QString file_type;
    QString path = DialogSeam::get_save_file_name(this, QStringLiteral("Save File"),
                                                  runtime_context->last_used_folder, kFileTypes, &file_type);
    if (path.isEmpty()) return QString();
    // A bare "t" with the Excel type chosen becomes "t.xlsx". A name that already contains a dot
    // is left alone, even if it differs from the chosen type.
    if (bare_name(path)) path += suffix_of_type(file_type);
    // Relative paths are resolved against this folder, so the tooltips that name it are renewed
    // right after.
    runtime_context->last_used_folder = QFileInfo(path).path();
    show_relative_folder_();
    return path;
}

QString SaveDialog::full_local_path(const QString& typed) const {
    // Blank text comes back unchanged so that callers can still test for an empty path. Resolving
    // it would give the folder itself.
    if (typed.trimmed().isEmpty() || QDir::isAbsolutePath(typed)) return typed;
    const QString base = runtime_context && !runtime_context->last_used_folder.isEmpty()
                             ? runtime_context->last_used_folder
                             : QDir::homePath();
    // cleanPath folds the dots away: "../x.csv" typed with "/home/data" as the base becomes
    // "/home/x.csv".
    return QDir::toNativeSeparators(QDir::cleanPath(QDir(base).absoluteFilePath(typed)));
}

void SaveDialog::show_relative_folder_() {
    // Resolving "." gives the base folder itself, so the hint names the same folder the path rules
    // use, home included when no last folder is known.
    const QString hint = QStringLiteral("A path that does not start at the root is taken inside %1")
                             .arg(full_local_path(QStringLiteral(".")));
    ui->output_conn_edit->setToolTip(hint);
    ui->input_conn_edit->setToolTip(hint);
}

void SaveDialog::_update_data_combo(QComboBox* data_combo, HLVConn conn_type) {
    const auto current = kind_of(data_combo);
    // Nothing is emitted when the kind already matches, so the path edits keep their text.
    if (current && *current == conn_type) return;
    int index = -1;
    for (int i = 0; i < data_combo->count(); ++i) {
        const QVariant d = data_combo->itemData(i, Qt::UserRole);
        if (d.isValid() && d.value<HLVConn>() == conn_type) {
            index = i;
            break;
        }
    }
    // If the list has no entry of this kind, the index stays -1 and the combo shows no selection,
    // which kind_of reports as no kind.
    data_combo->setCurrentIndex(index);
}

bool SaveDialog::apply_save_path_rules(const QString& path) {
    // The switch comes before the local kind is selected below, because it refills the combos and
    // would undo that selection. A path such as "a.txt" also becomes an export and passes here;
    // refuse_ok stops it at OK.
    if (!path.endsWith(QLatin1String(".ws"))) ui->operation_combo->setCurrentText(QStringLiteral("Export Data"));
    if (path.endsWith(QLatin1String(".parquet"))) {
        msg_box.error(QStringLiteral("Parquet files need to be processed on a cloud node. \nPlease select a cloud "
                                     "file as data destination"),
                      QString(), QStringLiteral("Cloud node needed"), true);
        // The operation stays on Export Data after this refusal, so the user can choose a cloud
        // destination next.
        return false;
    }
    if (path.endsWith(QLatin1String(".csv")) || path.endsWith(QLatin1String(".xlsx")))
        _update_data_combo(ui->output_data_combo, HLVConn::LOCAL_FILE);
    return true;
}

// The answer may be of another kind than the combo shows (the user can
// switch kinds in the Explore tab). The combo follows without its change
// handling, which would wipe the texts just written and start a new task.
void SaveDialog::follow_answer_kind(bool is_input, HLVConn conn_type) {
    QComboBox* combo = is_input ? ui->input_data_combo : ui->output_data_combo;
    {
        const QSignalBlocker block(combo);
        _update_data_combo(combo, conn_type);
    }
    // With the signals blocked, _handle_conn_widgets did not run, so its visibility rules are
    // applied here by hand. An answer whose kind is not in the list hides all three widgets.
    const auto kind = kind_of(combo);
    const bool local = kind && *kind == HLVConn::LOCAL_FILE;
    (is_input ? static_cast<QWidget*>(ui->input_conn_summary_label) : ui->output_conn_summary_label)
        ->setVisible(kind && !local);
    (is_input ? ui->input_conn_edit : ui->output_conn_edit)->setVisible(local);
    (is_input ? ui->input_conn_browse_button : ui->output_conn_browse_button)->setVisible(kind.has_value());
}

std::optional<HLVConn> SaveDialog::kind_of(const QComboBox* data_combo) {
    const QVariant d = data_combo->currentData(Qt::UserRole);
    if (!d.isValid()) return std::nullopt;
    return d.value<HLVConn>();
}

// Until the worksheet manager carries its node worker client, a worksheet
// whose manager names a node is the one that lives on a node.
bool SaveDialog::has_node_worker() const { return wsm && wsm->node; }

// ---- results, data inclusion and warnings

ConnConfPtr SaveDialog::input_conn_conf() const {
    // A local source is built from the edit on each call, so later typing counts. For another kind
    // the caller gets the stored explore answer itself, or null before one has arrived.
    const auto kind = kind_of(ui->input_data_combo);
    if (!kind) return nullptr;
    if (*kind == HLVConn::LOCAL_FILE) {
        const QString path = full_local_path(ui->input_conn_edit->text());
        if (path.isEmpty()) return nullptr;
        return std::make_shared<LocalFileConnConf>(path);
    }
    return _input_conn_conf;
}

ConnConfPtr SaveDialog::output_conn_conf() const {
    const auto kind = kind_of(ui->output_data_combo);
    if (!kind || *kind == HLVConn::LOCAL_FILE) {
        const QString path = full_local_path(ui->output_conn_edit->text());
        if (path.isEmpty()) return nullptr;
        const QString rows = ui->include_data_rows_edit->text();
        const auto sample_size = rows_value(rows);
        // refuse_ok checks the rows before the callback runs, so this throw concerns callers that
        // read the destination without passing OK.
        if (!sample_size)
            throw ValueError(QStringLiteral("The number of rows to include is not a whole number: '%1'").arg(rows));
        auto conf = std::make_shared<LocalFileConnConf>(path);
        conf->sampling_method = _get_include_data_sampling_combo_value();
        conf->sample_size = *sample_size;
        return conf;
    }
    return _output_conn_conf;
}

EngConfPtr SaveDialog::eng_conf_for_apply_steps(const EngConfPtr& node_eng_conf) const {
    return input_eng_conf ? input_eng_conf : node_eng_conf;
}

void SaveDialog::_include_data_sampling_combo_changed() { _include_data_changed(true); }

void SaveDialog::_include_data_changed(bool) {
    const QString lower = ui->include_data_sampling_combo->currentText().toLower();
    const bool no_data = lower.startsWith(QLatin1String("do not"));
    const qint64 cap = AppDef::MAX_RECOMMENDED_ROWS_TO_SAVE;
    // With 250 rows and a cap of 100, "include all" fills in 250 and the other choices 100; with
    // 80 rows they all give 80. A number the user typed is overwritten when the choice changes.
    if (lower.startsWith(QLatin1String("include all")))
        ui->include_data_rows_edit->setText(QString::number(row_count));
    else
        ui->include_data_rows_edit->setText(QString::number(row_count <= cap ? row_count : cap));
    ui->include_data_rows_edit->setVisible(!no_data);
    ui->include_data_rows_label->setVisible(!no_data);
    if (no_data) {
        _display_warning(kNoDataWarning);
        // Written after the general rule above, so the hidden field holds 0 and a local
        // destination gets a sample size of 0.
        ui->include_data_rows_edit->setText(QStringLiteral("0"));
    } else {
        _hide_warning();
    }
}

QString SaveDialog::_get_include_data_sampling_combo_value() const {
    const QString lower = ui->include_data_sampling_combo->currentText().toLower();
    if (lower.startsWith(QLatin1String("include all"))) return QStringLiteral("ALL");
    if (lower.startsWith(QLatin1String("include top"))) return QStringLiteral("TOP");
    if (lower.startsWith(QLatin1String("include bottom"))) return QStringLiteral("BOTTOM");
    if (lower.startsWith(QLatin1String("include random"))) return QStringLiteral("RANDOM");
    // The "do not" choice also ends here as "ALL". What sets it apart from including everything is
    // the 0 in the rows field.
    return QStringLiteral("ALL");
}

void SaveDialog::_display_warning(const QString& warning) {
    ui->warning_label->setText(warning);
    ui->warning_label->setVisible(true);
    adjustSize();
}

void SaveDialog::_hide_warning() {
    ui->warning_label->setVisible(false);
    adjustSize();
}

void SaveDialog::_explore_task_complete(const ExploreTaskPtr& explore_task, const ExploreResultPtr& explore_result) {
    // When the helper turns the answer down, nothing is stored and the dialog is not run again.
    if (!take_explore_answer(runtime_context, parent_tab_id, explore_task, pending_explore_task, owner_lost_)) return;
    // A cancelled task keeps the earlier source and destination, but the dialog still comes back
    // below.
    if (!explore_result->cancelled) {
        const ConnConfPtr& conf = explore_result->conn_conf;
        if (explore_task->tag == QLatin1String("input")) {
            _input_conn_conf = conf;
            input_node = explore_result->node;
            input_eng_conf = explore_result->eng_conf;
            ui->input_conn_summary_label->setText(conf ? conf->friendly_desc() : QString());
            ui->input_conn_edit->setText(edit_text_for(conf));
            if (conf) follow_answer_kind(true, conf->conn_type);
        } else if (explore_task->tag == QLatin1String("output")) {
            _output_conn_conf = conf;
            output_node = explore_result->node;
            output_eng_conf = explore_result->eng_conf;
            ui->output_conn_summary_label->setText(conf ? conf->friendly_long_desc() : QString());
            ui->output_conn_edit->setText(edit_text_for(conf));
            if (conf) follow_answer_kind(false, conf->conn_type);
        } else {
            throw ValueError(QStringLiteral("Unknown explore task tag ") + explore_task->tag);
        }
        // The source's node and engine are the ones named here, and the label waits until both are
        // known. Both answers reach this point, so the warnings below work in whichever order the
        // two sides are chosen.
        if (input_node && input_eng_conf)
            ui->cloud_node_label->setText(input_node->short_desc() + QStringLiteral(" Cloud Node and ") +
                                          input_eng_conf->eng_type_name() +
                                          QStringLiteral(" engine will be used to apply steps."));
        if (input_node && output_node && input_node->instance_id != output_node->instance_id)
            _display_warning(
                QStringLiteral("Warning: Data source and destination Cloud Nodes are different. \nSource: ") +
                input_node->short_desc() + QStringLiteral(" (will be used)\nDestination: ") +
                output_node->short_desc() + QStringLiteral(" (will be ignored)"));
        // Compares the settings, not the pointers, as each side has its own explore answer. Both
        // warnings share one label, so when nodes and engines both differ the engine text is the
        // one left showing.
        if (input_eng_conf && output_eng_conf && *input_eng_conf != *output_eng_conf)
            _display_warning(QStringLiteral("Warning: Data processing engines are different. \nSource: ") +
                             input_eng_conf->eng_type_name() + QStringLiteral(" (will be used)\nDestination: ") +
                             output_eng_conf->eng_type_name() + QStringLiteral(" (will be ignored)"));
    }
    adjustSize();
    // This run is the dialog's own: nobody else is left to delete it when it
    // ends without OK (an OK hands it to the callback, which does).
    const QPointer<SaveDialog> self(this);
    const int outcome = exec();
    // exec returns only when this run ends, and the OK callback may have deleted the dialog by
    // then, so self is tested before any member. A pending task means the run ended because the
    // dialog was hidden for another exploration, and it must live on to receive that answer.
    if (self && outcome != QDialog::Accepted && !pending_explore_task) deleteLater();
}

void SaveDialog::owner_gone() {
    // The callback and the manager pointer are dropped before closing, so whatever runs while the
    // dialog closes has no callback to call and no manager to follow.
    on_dialog_ok = nullptr;
    wsm = nullptr;
    close_for_lost_owner(runtime_context, this, pending_explore_task, owner_lost_);
}
