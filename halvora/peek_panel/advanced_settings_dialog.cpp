/*
 * Keeps three inputs in step: a percentage, the app row count and the node row count. A percentage
 * edit computes rows from the rounded estimate, and a row edit computes the percentage back. Each
 * writes the other's field with its signals blocked, so the two handlers never chase each other.
 * While the auto checkbox is ticked, the node count follows the app count. Row fields are written
 * with the locale's separator and read back through written_separator_, and the caller collects
 * the result with selected_sampling_settings.
 */
#include "peek_panel/advanced_settings_dialog.h"

#include <QSignalBlocker>

#include "glyph_store/glyph_store.h"
#include "halvoracore/base/util.h"
#include "shared/number_util.h"
#include "ui_advanced_sampling_settings_dialog.h"

using halvoracore::HLVEng;
using halvoracore::MathUtil;

// The order matters: the estimate is used by the handlers and the label, the combos need setupUi,
// and the handlers must be connected before the settings are applied, because writing the app row
// count relies on them to update the percentage and the node count.
AdvancedSettingsDialog::AdvancedSettingsDialog(QWidget* parent, RuntimeContext* runtime_context,
                                               std::optional<double> estimated_total_rows,
                                               const SamplingSettings& sampling_settings)
    : HLVDialog(parent, runtime_context), ui(std::make_unique<Ui_AdvancedSamplingSettingsDialogBase>()) {
    _estimated_total_rows =
        qint64(NumberUtil::round_number_to_readable_number(estimated_total_rows.value_or(0.0)));
    ui->setupUi(this);
    _create_ui();
    _create_event_handlers();
    _initialize_ui_with_sampling_settings(sampling_settings);
}

// Defined here because the header only forward-declares the Ui class, and unique_ptr needs the
// complete type to delete it.
AdvancedSettingsDialog::~AdvancedSettingsDialog() = default;

void AdvancedSettingsDialog::_create_ui() {
    sampling_vocabulary::fill_technique_combo(ui->sampling_technique_combobox, *icons);
    sampling_vocabulary::fill_engine_combo(ui->engine_combo_box);
}

void AdvancedSettingsDialog::_create_event_handlers() {
    connect(ui->button_box, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(ui->button_box, &QDialogButtonBox::rejected, this, &QDialog::reject);
    connect(ui->read_percentage_app_spin_box, qOverload<int>(&QSpinBox::valueChanged), this,
            [this] { _read_percentage_value_changed(); });
    connect(ui->read_rows_app_line_edit, &QLineEdit::textChanged, this,
            [this] { _read_rows_app_line_edit_value_changed(); });
    // clicked fires for the user's action but not for setChecked, so code that changes the box has
    // to call the handler itself.
    connect(ui->auto_sampling_size_for_node_checkbox, &QCheckBox::clicked, this,
            [this] { _auto_sampling_size_for_node_changed(); });
}

void AdvancedSettingsDialog::_initialize_ui_with_sampling_settings(const SamplingSettings& s) {
    const int t = ui->sampling_technique_combobox->findText(s.sampling_technique.value_or(QString()),
                                                            Qt::MatchExactly | Qt::MatchCaseSensitive);
    // An unknown technique gives -1 and leaves the form's own entry selected; the engine below is
    // treated the same way.
    if (t > -1) ui->sampling_technique_combobox->setCurrentIndex(t);
    if (s.engine) {
        const int e = ui->engine_combo_box->findData(int(*s.engine));
        if (e > -1) ui->engine_combo_box->setCurrentIndex(e);
    }
    // Written without rounding, so that a count chosen earlier comes back exactly as it was.
    set_read_rows_app_(s.sample_size_app.value_or(0), false);
    // A node count above the app count can only be kept with the auto box off: with 1000 app rows
    // and 5000 node rows the box is unticked and 5000 is written. This must follow the app count,
    // whose handler copies its value to the node field while the box is ticked.
    if (s.sample_size_node && *s.sample_size_node > s.sample_size_app.value_or(0)) {
        ui->auto_sampling_size_for_node_checkbox->setChecked(false);
        _auto_sampling_size_for_node_changed();
        set_read_rows_node_(*s.sample_size_node, false);
    }
    ui->estimated_total_rows_label->setText(
        QStringLiteral("<html><head/><body><p><span style=\" font-weight:600;\">") +
        _number_formatter.format_int(_estimated_total_rows) + QStringLiteral("</span></p></body></html>"));
}

QString AdvancedSettingsDialog::_get_selected_sampling_technique() const {
    return ui->sampling_technique_combobox->currentText();
}

HLVEng AdvancedSettingsDialog::_get_selected_engine() const {
    return HLVEng(ui->engine_combo_box->currentData().toInt());
}

qint64 AdvancedSettingsDialog::_get_selected_sample_size_app() {
    return sampling_vocabulary::read_row_field(ui->read_rows_app_line_edit, written_separator_());
}

qint64 AdvancedSettingsDialog::_get_selected_sample_size_node() {
    return sampling_vocabulary::read_row_field(ui->read_rows_node_line_edit, written_separator_());
}

// The fields are written grouped with the locale's separator; where that is not
// ",", a count the dialog wrote itself must still read back.
QString AdvancedSettingsDialog::written_separator_() const {
    const QString& sep = _number_formatter.thousands_sep();
    return sep == QStringLiteral(",") ? QString() : sep;
}

SamplingSettings AdvancedSettingsDialog::selected_sampling_settings() {
    SamplingSettings s;
    s.sampling_technique = _get_selected_sampling_technique();
    s.sample_size_node = _get_selected_sample_size_node();
    s.sample_size_app = _get_selected_sample_size_app();
    s.engine = _get_selected_engine();
    return s;
}

void AdvancedSettingsDialog::_read_percentage_value_changed() { set_read_rows_size_for_percentage_(); }

void AdvancedSettingsDialog::set_read_rows_size_for_percentage_() {
    const int percentage = ui->read_percentage_app_spin_box->value();
    // With an estimate of 200000 and 25 percent this gives 50000; a fraction of a row is cut off.
    const qint64 rows = qint64(double(_estimated_total_rows) / 100.0 * percentage);
    {
        // Unblocked, the rounded row count would be turned back into a percentage and could move
        // the spin box under the user's hand. The blocked handler would also have updated the node
        // field, so that is done by hand below.
        QSignalBlocker block(ui->read_rows_app_line_edit);
        set_read_rows_app_(rows);
    }
    if (ui->auto_sampling_size_for_node_checkbox->isChecked()) set_read_rows_node_(rows);
}

void AdvancedSettingsDialog::set_read_rows_app_(qint64 rows, bool set_with_rounding) {
    if (set_with_rounding) rows = NumberUtil::round_number_to_readable_number(rows);
    ui->read_rows_app_line_edit->setText(_number_formatter.format_int(rows));
}

void AdvancedSettingsDialog::set_read_rows_node_(qint64 rows, bool set_with_rounding) {
    if (set_with_rounding) rows = NumberUtil::round_number_to_readable_number(rows);
    ui->read_rows_node_line_edit->setText(_number_formatter.format_int(rows));
}

void AdvancedSettingsDialog::_set_read_percentage_app_spin_box(double percentage) {
    QSignalBlocker block(ui->read_percentage_app_spin_box);
    // The fraction is dropped, so 9.9 shows as 9, and the spin box holds the value within its own
    // range. The blocker keeps this coarser figure from overwriting the rows just typed.
    ui->read_percentage_app_spin_box->setValue(int(percentage));
}

void AdvancedSettingsDialog::_read_rows_app_line_edit_value_changed() {
    const std::optional<qint64> count = sampling_vocabulary::take_typed_rows(ui->read_rows_app_line_edit, written_separator_());
    // Text that yields no count leaves the percentage and the node field as they were.
    if (!count) return;
    _set_read_percentage_app_spin_box(MathUtil::to_percentage(double(*count), double(_estimated_total_rows)));
    if (ui->auto_sampling_size_for_node_checkbox->isChecked()) set_read_rows_node_(*count);
}

void AdvancedSettingsDialog::_auto_sampling_size_for_node_changed() {
    const bool enabled = !ui->auto_sampling_size_for_node_checkbox->isChecked();
    ui->read_rows_node_line_edit->setEnabled(enabled);
    ui->read_rows_node_label->setEnabled(enabled);
    // Ticking the box replaces the node count with the app count at once; unticking it keeps the
    // present number as the start for editing.
    if (!enabled) set_read_rows_node_(_get_selected_sample_size_app());
}
