/*
 * Shows a data sample in a collapsible box inside the host's layout and holds the sampling choice
 * that goes with it. The widgets are built on first need, so methods either create them or check
 * for null. display puts the frame in, stores the size figures and picks a starting percentage,
 * from which the row count follows. Later edits to the percentage or the rows update each other,
 * and the advanced dialog replaces the whole settings record. get_selected_sampling_settings
 * merges the widgets' values into that record, while new_source and new_selection discard the
 * choice made for earlier data.
 */
#include "peek_panel/preview_manager.h"

#include <cmath>

#include <QLabel>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include "fold_box/collapsible_box.h"
#include "halvoracore/base/util.h"
#include "peek_panel/advanced_settings_dialog.h"
#include "peek_panel/preview_widget.h"
#include "shared/number_util.h"
#include "ui_peek_panel_widget.h"

using halvoracore::HLVEng;
using halvoracore::MathUtil;

// No widget is made here. exec_advanced_dialog is a replaceable function whose default runs the
// dialog modally and takes a non-zero result as accepted.
PreviewManager::PreviewManager(QWidget* parent_widget_arg, RuntimeContext* runtime_context_arg,
                               QVBoxLayout* parent_v_layout_arg, std::function<void()> on_preview_ready_arg)
    : parent_widget(parent_widget_arg),
      runtime_context(runtime_context_arg),
      parent_v_layout(parent_v_layout_arg),
      on_preview_ready(std::move(on_preview_ready_arg)),
      _selected_sampling_settings(std::make_shared<SamplingSettings>()),
      exec_advanced_dialog([](AdvancedSettingsDialog* d) { return d->exec() != 0; }) {}

void PreviewManager::create_widgets_and_event_handlers() {
    // Several entry points call this, so a second call must do nothing, or the box would be
    // inserted and the signals connected twice.
    if (widget_box != nullptr) return;
    widget_box = new CollapsibleBox(nullptr, QStringLiteral("Preview"));
    widget = new PreviewWidget(parent_widget);
    widget_box->setContentLayout(widget->ui->widget_vertical_Layout);
    // Before the host's last item (the trailing stretch); -1 appends.
    parent_v_layout->insertWidget(parent_v_layout->count() - 1, widget_box, 0, Qt::AlignTop);
    Ui_PreviewWidgetBase* ui = widget->ui.get();
    // The preview widget is the context object of these connections, so they end when it is
    // destroyed.
    QObject::connect(ui->read_rows_app_line_edit, &QLineEdit::textChanged, widget,
                     [this] { row_count_value_changed_(); });
    QObject::connect(ui->read_percentage_app_spin_box, qOverload<int>(&QSpinBox::valueChanged), widget,
                     [this] { _read_percentage_value_changed(); });
    QObject::connect(ui->advanced_settings_push_button, &QPushButton::clicked, widget,
                     [this] { _advanced_settings_clicked(); });
    ui->read_all_columns_check->hide();
    // An empty rows field reads every row.
    ui->read_rows_app_line_edit->setPlaceholderText(QStringLiteral("All rows"));
    notice_label = new QLabel(widget);
    notice_label->setObjectName(QStringLiteral("preview_notice_label"));
    notice_label->setWordWrap(true);
    notice_label->hide();
    ui->widget_vertical_Layout->insertWidget(0, notice_label);
    // Built for a file already selected: the form's stock row count is
    // nobody's choice for it.
    if (_selected_key) _reset_sampling_choice();
}

void PreviewManager::show_notice(const QString& text) {
    create_widgets_and_event_handlers();
    notice_label->setText(text);
    notice_label->show();
    widget_box->show();
    widget_box->expand_layout();
}

void PreviewManager::show_not_previewed(const QString& file_name) {
    show_notice(QStringLiteral("No preview for '%1'. Load reads the rows set below.").arg(file_name));
}

void PreviewManager::clear_notice() {
    // The label exists only once the widgets have been built.
    if (notice_label != nullptr) notice_label->hide();
}

void PreviewManager::display_simple(halvoracore::DataFrameHandle df) {
    if (widget_box == nullptr) create_widgets_and_event_handlers();
    clear_notice();
    // A null frame leaves the old rows in place and does not call on_preview_ready, yet the box is
    // still shown.
    if (!df.is_null()) {
        update_preview_df(std::move(df));
        if (on_preview_ready) on_preview_ready();
    }
    widget_box->show();
    widget_box->expand_layout();
}

void PreviewManager::display(halvoracore::DataFrameHandle df, std::optional<qint64> total_size,
                             std::optional<qint64> sample_size, std::optional<double> estimated_total_rows,
                             std::optional<double> size_per_row) {
    // Comes first because it builds the widgets that _initialize_sampling_settings uses without a
    // null check. It also means that on_preview_ready runs before the new size figures are stored.
    display_simple(std::move(df));
    _size_per_row = size_per_row;
    _estimated_total_rows = estimated_total_rows;
    _total_size = total_size;
    _sample_size = sample_size;
    _initialize_sampling_settings();
}

void PreviewManager::update_preview_df(halvoracore::DataFrameHandle df) {
    create_widgets_and_event_handlers();
    widget->update_df(std::move(df));
}

// Takes the box off the screen but keeps its rows, whereas hide_data drops the rows and leaves the
// box where it is.
void PreviewManager::hide() {
    if (widget_box == nullptr) return;
    widget_box->collapse_layout();
    widget_box->hide();
}

void PreviewManager::hide_data() {
    clear_notice();
    if (widget != nullptr) widget->clear_rows();
}

void PreviewManager::new_source() {
    hide_data();
    // With the key forgotten, selecting the same key again counts as a new selection and starts
    // from a fresh choice.
    _selected_key.reset();
    _reset_sampling_choice();
}

void PreviewManager::new_selection(const QString& key) {
    hide_data();
    // Selecting the same key again clears the rows but keeps the sampling choice made for it.
    if (_selected_key && *_selected_key == key) return;
    _selected_key = key;
    _reset_sampling_choice();
}

void PreviewManager::_reset_sampling_choice() {
    // A new record instead of a cleared one, so that a caller still holding the previous pointer
    // keeps its values.
    _selected_sampling_settings = std::make_shared<SamplingSettings>();
    _size_per_row.reset();
    _estimated_total_rows.reset();
    _total_size.reset();
    _sample_size.reset();
    // Without widgets only the stored state needs resetting; create_widgets_and_event_handlers
    // repeats the reset if a key is selected by then.
    if (widget == nullptr) return;
    Ui_PreviewWidgetBase* ui = widget->ui.get();
    ui->sampling_technique_combobox->setCurrentIndex(0);
    // Both fields are blocked to the end of the method, otherwise setting 100 would run the
    // percentage handler and fill in a row count.
    const QSignalBlocker block_percentage(ui->read_percentage_app_spin_box);
    const QSignalBlocker block_rows(ui->read_rows_app_line_edit);
    ui->read_percentage_app_spin_box->setValue(100);
    ui->read_rows_app_line_edit->clear();
    ui->selected_advanced_settings_description_label->clear();
}

// Qt also reports false when a parent of the box is hidden.
bool PreviewManager::is_visible() const { return widget_box != nullptr && widget_box->isVisible(); }

void PreviewManager::_initialize_sampling_settings() {
    _selected_sampling_settings = std::make_shared<SamplingSettings>();
    const int percentage = _calculate_initial_row_count_percentage(_estimated_total_rows);
    {
        // The signal is blocked and the handler called directly, so it runs exactly once, even
        // when the spin box already holds this percentage and would emit nothing.
        QSignalBlocker block(widget->ui->read_percentage_app_spin_box);
        widget->ui->read_percentage_app_spin_box->setValue(percentage);
        _read_percentage_value_changed();
    }
    _refresh_ui_with_sampling_settings();
}

void PreviewManager::_refresh_ui_with_sampling_settings() {
    const SamplingSettings& s = *_selected_sampling_settings;
    if (s.sampling_technique) {
        const int i = widget->ui->sampling_technique_combobox->findText(*s.sampling_technique,
                                                                        Qt::MatchExactly | Qt::MatchCaseSensitive);
        if (i > -1) widget->ui->sampling_technique_combobox->setCurrentIndex(i);
    }
    // The row field is not blocked here, so a change to its text also moves the percentage to
    // match.
    if (s.sample_size_app) set_read_rows_count_with_rounding_(*s.sample_size_app);
    widget->ui->selected_advanced_settings_description_label->setText(
        _get_advanced_settings_description_text().value_or(QString()));
}

QString PreviewManager::_get_selected_sampling_technique() const {
    return widget->ui->sampling_technique_combobox->currentText();
}

qint64 PreviewManager::_get_selected_sample_size_app() {
    return sampling_vocabulary::read_row_field(widget->ui->read_rows_app_line_edit);
}

// Returns the live record, not a copy: a later call writes into the same object until a reset or
// an accepted dialog puts a new one in its place.
SamplingSettingsPtr PreviewManager::get_selected_sampling_settings() {
    SamplingSettings& s = *_selected_sampling_settings;
    if (widget != nullptr) {
        s.sampling_technique = _get_selected_sampling_technique();
        s.sample_size_app = _get_selected_sample_size_app();
    }
    // The node never reads fewer rows than the app keeps. With 5000 app rows, a node count of 1000
    // is raised to 5000, while 20000 stays.
    if (s.sample_size_app && (!s.sample_size_node || *s.sample_size_node < *s.sample_size_app))
        s.sample_size_node = s.sample_size_app;
    return _selected_sampling_settings;
}

void PreviewManager::_advanced_settings_clicked() {
    const SamplingSettingsPtr current = get_selected_sampling_settings();
    std::unique_ptr<AdvancedSettingsDialog> dialog(HLVDialog::create<AdvancedSettingsDialog>(
        static_cast<QWidget*>(widget), runtime_context, _estimated_total_rows, *current));
    // Cancelling keeps the current record; the dialog only worked on the values handed to it.
    if (!exec_advanced_dialog(dialog.get())) return;
    _selected_sampling_settings = std::make_shared<SamplingSettings>(dialog->selected_sampling_settings());
    _refresh_ui_with_sampling_settings();
}

// Mentions only what departs from the plain case: 20000 node rows against 5000 app rows with the
// PANDAS engine gives "{ Read Rows in Node: 20000 }". With nothing to mention the result is
// nullopt, and the label is emptied.
std::optional<QString> PreviewManager::_get_advanced_settings_description_text() const {
    const SamplingSettings& s = *_selected_sampling_settings;
    QStringList pieces;
    if (s.sample_size_node && s.sample_size_app && *s.sample_size_node > *s.sample_size_app)
        pieces << QStringLiteral("Read Rows in Node: ") + QString::number(*s.sample_size_node);
    if (s.engine && *s.engine != HLVEng::PANDAS)
        pieces << QStringLiteral("Engine : ") + halvoracore::hlv_eng_name(*s.engine);
    if (pieces.isEmpty()) return std::nullopt;
    return QStringLiteral("{ ") + pieces.join(QStringLiteral(", ")) + QStringLiteral(" }");
}

int PreviewManager::_calculate_initial_row_count_percentage(std::optional<double> estimated_total_rows) {
    // Without an estimate nothing is known about the size: read it all.
    if (!estimated_total_rows) return 100;
    const double e = *estimated_total_rows;
    // From 10000 up to 500000 rows the steps keep the starting sample between 5000 and 12500 rows:
    // 30000 rows at 20 percent gives 6000. The bounds are strict, so exactly 10000 already gets 50
    // percent. From 500000 on, the sample grows with the source.
    if (e < 10000) return 100;
    if (e < 25000) return 50;
    if (e < 50000) return 20;
    if (e < 100000) return 10;
    if (e < 250000) return 5;
    if (e < 500000) return 2;
    return 1;
}

void PreviewManager::_read_percentage_value_changed() {
    const int percentage = widget->ui->read_percentage_app_spin_box->value();
    const qint64 rows = qint64(MathUtil::calculate_with_percentage(_estimated_total_rows.value_or(0), percentage));
    // Keeps the rounded row count from being turned back into a percentage that differs from the
    // one just set.
    QSignalBlocker block(widget->ui->read_rows_app_line_edit);
    if (percentage >= 100) {
        // All of a source of unknown size (a query longer than its sample):
        // the empty field, which reads every row, not the stock count.
        if (!_estimated_total_rows) {
            widget->ui->read_rows_app_line_edit->clear();
            return;
        }
        // All of the file: never fewer rows than it holds, neither through
        // the percentage's arithmetic nor through the readable rounding.
        const qint64 all = qint64(std::ceil(_estimated_total_rows.value_or(0)));
        qint64 shown = NumberUtil::round_number_to_readable_number(all);
        if (shown == 0) shown = 100;
        // If readable rounding would drop below the full count, say 1235 to 1200, the exact number
        // is written instead.
        if (shown < all) {
            widget->ui->read_rows_app_line_edit->setText(sampling_vocabulary::group_with_commas(all));
            return;
        }
        set_read_rows_count_with_rounding_(all);
        return;
    }
    set_read_rows_count_with_rounding_(rows);
}

void PreviewManager::set_read_rows_count_with_rounding_(qint64 rows) {
    qint64 r = NumberUtil::round_number_to_readable_number(rows);
    // Checked after rounding, so a small count that rounds to zero also becomes 100. Signals are
    // left to the caller: the percentage handler blocks them, the refresh does not.
    if (r == 0) r = 100;
    widget->ui->read_rows_app_line_edit->setText(sampling_vocabulary::group_with_commas(r));
}

void PreviewManager::row_count_value_changed_() {
    const std::optional<qint64> count = sampling_vocabulary::take_typed_rows(widget->ui->read_rows_app_line_edit);
    // Without a usable count the percentage stays as it is.
    if (!count) return;
    // Blocked so that the whole-number percentage does not write its own row count over the one
    // being typed.
    QSignalBlocker block(widget->ui->read_percentage_app_spin_box);
    widget->ui->read_percentage_app_spin_box->setValue(
        int(MathUtil::to_percentage(double(*count), _estimated_total_rows.value_or(0))));
}
