#pragma once
// The advanced sampling dialog: technique, engine, rows kept in the studio
// (linked to a percentage of the estimate) and rows read on the node. Works on
// a copy of the settings it is given.
#include <memory>
#include <optional>

#include "common_widgets/hlv_dialog.h"
#include "peek_panel/sampling_settings.h"
#include "shared/number_format_util.h"

class Ui_AdvancedSamplingSettingsDialogBase;

class AdvancedSettingsDialog : public HLVDialog {
    Q_OBJECT
public:
    ~AdvancedSettingsDialog() override;

    // A new record from the widgets, all four fields set.
    SamplingSettings selected_sampling_settings();

    qint64 _estimated_total_rows = 0;
    NumberFormatUtil _number_formatter{false, true};
    std::unique_ptr<Ui_AdvancedSamplingSettingsDialogBase> ui;

    QString _get_selected_sampling_technique() const;
    halvoracore::HLVEng _get_selected_engine() const;
    qint64 _get_selected_sample_size_app();
    qint64 _get_selected_sample_size_node();

protected:
    friend class HLVDialog;
    // A missing estimate (a preview shown without statistics) counts as 0.
    AdvancedSettingsDialog(QWidget* parent, RuntimeContext* runtime_context,
                           std::optional<double> estimated_total_rows, const SamplingSettings& sampling_settings);

    void _create_ui();
    void _create_event_handlers();
    void _initialize_ui_with_sampling_settings(const SamplingSettings& sampling_settings);

    void _read_percentage_value_changed();
    void _read_rows_app_line_edit_value_changed();
    void _auto_sampling_size_for_node_changed();
    void _set_read_percentage_app_spin_box(double percentage);

private:
    QString written_separator_() const;
    void set_read_rows_size_for_percentage_();
    void set_read_rows_app_(qint64 rows, bool set_with_rounding = true);
    void set_read_rows_node_(qint64 rows, bool set_with_rounding = true);
};
