#pragma once
// The one preview panel of the Explore tab: a "Preview" section built on first
// use, the sample of the selected source, and the sampling choice that a
// confirmed load carries into the new worksheet.
#include <QString>
#include <functional>
#include <optional>

#include "halvoracore/pybridge/df_handle.h"
#include "peek_panel/sampling_settings.h"

class CollapsibleBox;
class PreviewWidget;
class QVBoxLayout;
class QWidget;
class RuntimeContext;

class PreviewManager {
public:
    PreviewManager(QWidget* parent_widget, RuntimeContext* runtime_context, QVBoxLayout* parent_v_layout,
                   std::function<void()> on_preview_ready);
    PreviewManager(const PreviewManager&) = delete;
    PreviewManager& operator=(const PreviewManager&) = delete;

    void create_widgets_and_event_handlers();
    // A sample with its statistics; resets the sampling choice from the estimate.
    void display(halvoracore::DataFrameHandle df = {}, std::optional<qint64> total_size = std::nullopt,
                 std::optional<qint64> sample_size = std::nullopt,
                 std::optional<double> estimated_total_rows = std::nullopt,
                 std::optional<double> size_per_row = std::nullopt);
    // A sample without statistics; the sampling choice stays.
    void display_simple(halvoracore::DataFrameHandle df = {});
    void update_preview_df(halvoracore::DataFrameHandle df);
    void hide();
    // Empties the grid: no rows, greyed; the section stays as it was.
    void hide_data();
    // A click in an explorer's tree: the grid forgets its frame and, when
    // the key is another source's, the sampling starts again from the first
    // technique and all rows, so no choice made for one file loads another.
    void new_selection(const QString& key);
    // Another kind of source chosen: nothing shown or chosen for the last
    // one is left to cut a load of this one, whose fields the user has not
    // seen yet.
    void new_source();
    // A line above the sample: why there is nothing to show, or that the
    // source is empty. Cleared by the next sample and by hide_data.
    void show_notice(const QString& text);
    void clear_notice();
    // A file the explorer does not preview: the section still shows what a
    // load of it will read.
    void show_not_previewed(const QString& file_name);
    // False before the section exists.
    bool is_visible() const;
    // The choice in force, completed from the widgets; the panel's own record.
    SamplingSettingsPtr get_selected_sampling_settings();

    static int _calculate_initial_row_count_percentage(std::optional<double> estimated_total_rows);

    QWidget* parent_widget;
    RuntimeContext* runtime_context;
    QVBoxLayout* parent_v_layout;
    CollapsibleBox* widget_box = nullptr;
    PreviewWidget* widget = nullptr;
    class QLabel* notice_label = nullptr;
    std::function<void()> on_preview_ready;
    std::optional<double> _size_per_row;
    std::optional<double> _estimated_total_rows;
    SamplingSettingsPtr _selected_sampling_settings;
    std::optional<qint64> _total_size;
    std::optional<qint64> _sample_size;
    std::optional<QString> _selected_key;

    // Runs the advanced dialog modally; replaced by tests.
    std::function<bool(class AdvancedSettingsDialog*)> exec_advanced_dialog;

protected:
    QString _get_selected_sampling_technique() const;
    qint64 _get_selected_sample_size_app();
    void _advanced_settings_clicked();
    void _refresh_ui_with_sampling_settings();
    std::optional<QString> _get_advanced_settings_description_text() const;
    void _initialize_sampling_settings();
    void _reset_sampling_choice();
    void _read_percentage_value_changed();

private:
    void row_count_value_changed_();
    void set_read_rows_count_with_rounding_(qint64 rows);
};
