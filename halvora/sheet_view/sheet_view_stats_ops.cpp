// Column statistics in the mini histogram and the status bar, quick
// statistics and pivots opened as new worksheets, and the chart and
// custom-code tabs of a worksheet.
#include <QAction>
#include <QComboBox>
#include <QMainWindow>
#include <memory>

#include <halvoracore/base/err.h>
#include <halvoracore/base/log_manager.h>
#include <halvoracore/worksheet/ws.h>
#include <halvoracore/worksheet/wsm.h>

#include "runtime_context/context_services.h"
#include "prep_forms/quick_pivot_dialog.h"
#include "runtime_context/runtime_context.h"
#include "runtime_context/thread_manager.h"
#include "sheet_jobs/data_jobs.h"
#include "sheet_layout/sheet_layout.h"
#include "sheet_view/sheet_view.h"
#include "sheet_view/sheet_view_prep_steps.h"
#include "ui_quickpivotdialog.h"

using namespace halvoracore;

namespace {

// A statistic the display needs; a missing or non-numeric one is a failure
// of the display, never a zero.
double stat_number(const ColStats& s, const char* key) {
    // An absent key gives an invalid variant, and text that is no number leaves ok false; both end
    // in the ValueError, which carries the key and the column name.
    const QVariant v = s.stats.value(QLatin1String(key));
    bool ok = false;
    const double d = v.toDouble(&ok);
    if (!v.isValid() || !ok)
        throw ValueError(QStringLiteral("Statistic '%1' of column '%2' is not a number").arg(key, s.col_name));
    return d;
}

// Runs stat_number() only for its check and drops the number, then hands back the variant as
// stored. The histogram thus gets the original value, but never one that is missing or not
// numeric.
QVariant stat_value(const ColStats& s, const char* key) {
    stat_number(s, key);
    return s.stats.value(QLatin1String(key));
}

// The fraction is dropped, as int() does.
qint64 stat_count(const ColStats& s) { return static_cast<qint64>(stat_number(s, "count")); }

// Placeholders of the pivot dialog's lists stand for no choice.
bool is_placeholder(const QString& text) { return text.toLower().startsWith(QLatin1String("select")); }

}  // namespace

// ---- column statistics --------------------------------------------------------

void SheetView::clear_col_stats_cache() { col_stats_cache_list.clear(); }

// last_hist_col_name keeps its value here, so that name alone does not prove that the column's
// statistics are on screen.
void SheetView::_hide_col_stats() {
    ui->hide_mini_hist();
    show_status_bar2(QString());
}

// Statistics are shown for exactly one selected column. They come from the cache if it has them;
// otherwise a job computes them, and its finish handler fills the cache and displays them.
void SheetView::_handle_col_stats_change() {
    const QStringList selected = get_selected_columns(false, true);
    if (selected.size() != 1) {
        _hide_col_stats();
        return;
    }
    const QString& name = selected.first();
    // The same column is already on screen. Visibility has to be tested too: after
    // _hide_col_stats() the name still matches, and selecting the column again must bring the
    // histogram back.
    if (ui->mini_hist_action && ui->mini_hist_action->isVisible() && last_hist_col_name == name) return;
    const QStringList names = column_names();
    const QStringList types = column_types();
    const int i = names.indexOf(name);
    // Nullable Int64/Float64 columns have statistics as well; interval
    // columns, whose type text also begins with "int", have none.
    if (i >= 0 && i < types.size() && prep_steps::is_numeric_dtype(types[i])) {
        // False means that the cache has no entry for the column or that its entry could not be
        // shown. Either way the job computes fresh statistics, which replace such an entry.
        if (!display_col_stats(name)) _start_col_stats_thread(name);
    } else {
        _hide_col_stats();
    }
}

// Shows cached statistics and never computes any. An empty name stands for the single selected
// column. True is returned only once both the histogram and the status bar have been filled.
bool SheetView::display_col_stats(const QString& col_name) {
    try {
        QString name = col_name;
        if (name.isEmpty()) {
            const QStringList selected = get_selected_columns(false, true);
            // With no column or several selected, this leaves the display and last_hist_col_name
            // as they are, unlike a cache miss, which hides the histogram.
            if (selected.size() != 1) return false;
            name = selected.first();
        }
        last_hist_col_name = name;
        for (const ColStats& entry : qAsConst(col_stats_cache_list)) {
            if (entry.col_name != name) continue;
            const qint64 count = stat_count(entry);
            // The arguments are evaluated before the call, so a missing quartile throws while the
            // histogram is still untouched. Mean and std are checked here as well, before the
            // histogram is made visible and the status bar reads them.
            ui->mini_hist->update_stats(entry.hist_values, entry.bin_edges, count, stat_value(entry, "min"),
                                        stat_value(entry, "25%"), stat_value(entry, "50%"), stat_value(entry, "75%"),
                                        stat_value(entry, "max"), stat_value(entry, "mean"),
                                        stat_value(entry, "std"));
            ui->display_mini_hist();
            _display_status_bar_stats(count, stat_number(entry, "mean"), stat_number(entry, "std"));
            return true;
        }
        _hide_col_stats();
        return false;
    } catch (...) {
        // A statistic that fails its check ends here: the user gets a hidden histogram instead of
        // an error box, and the caller sees the same false as for a cache miss.
        logger->debug(QStringLiteral("Cannot show histogram"), true);
        _hide_col_stats();
        return false;
    }
}

void SheetView::_start_col_stats_thread(const QString& selected_column_name) {
    auto* job = new ColStatsThread(main_frame(), runtime_context, wsm, selected_column_name);
    // The registry keeps the job, not the tab: a closed tab gets no call.
    std::function<void(ColStatsThread*)> handler = bind_(&SheetView::_col_stats_thread_finished);
    runtime_context->thread_manager->start_dynamic_thread(job, [handler](QThread* finished) {
        auto* done = qobject_cast<ColStatsThread*>(finished);
        if (!done) return;
        // Nobody else holds the job: it goes once its result is read.
        done->deleteLater();
        handler(done);
    });
}

void SheetView::_col_stats_thread_finished(ColStatsThread* col_stats_thread) {
    if (deleting_ || !col_stats_thread->col_stats) return;
    // Statistics of a frame that a step has replaced meanwhile describe data
    // the grid no longer shows; the cache was emptied for the new frame.
    const WorksheetPtr ws = ws_();
    // The frames are compared by identity, not content: a new frame with equal values still makes
    // the result stale.
    if (!ws || !col_stats_thread->frame || col_stats_thread->frame.ptr() != ws->df().ptr()) return;
    // This refers into the job, which is still alive: deleteLater() only schedules the deletion
    // for the event loop.
    const ColStats& stats = *col_stats_thread->col_stats;
    bool replaced = false;
    // Keeps one entry per column, since display_col_stats() takes the first match. A second job
    // for the same column overwrites the entry instead of adding another behind it.
    for (ColStats& entry : col_stats_cache_list) {
        if (entry.col_name != col_stats_thread->col_name) continue;
        entry = stats;
        replaced = true;
    }
    if (!replaced) col_stats_cache_list.append(stats);
    display_col_stats(col_stats_thread->col_name);
}

void SheetView::_display_status_bar_stats(qint64 total_rows, double mean, double std_var) {
    // The sum is derived, not read from the statistics: a count of 4 and a mean of 2.5 give 10.
    // Floating-point rounding can make it differ slightly from adding up the values.
    const double sum = double(total_rows) * mean;
    show_status_bar2(QStringLiteral(" Count: ") + number_format_util.format_number(total_rows) +
                     QStringLiteral("   |   Sum: ") + number_format_util.format_number(sum) +
                     QStringLiteral("   |   Std Dev: ") + number_format_util.format_number(std_var) +
                     QStringLiteral(" "));
}

// ---- quick statistics and pivots ------------------------------------------------

void SheetView::on_quick_stats() {
    if (!_ws_ready_check()) return;
    // The previous job's result has been shown: only the slot still held it.
    if (quick_stat_thread && quick_stat_thread->isFinished()) quick_stat_thread->deleteLater();
    auto* job = new QuickStatThread(main_frame(), runtime_context, wsm, bind_(&SheetView::_quick_stat_finished),
                                    QStringLiteral("Quick stat generated"),
                                    QStringLiteral("Could not generate quick stat"));
    quick_stat_thread = job;
    // The tab is marked busy before the job starts; _quick_stat_finished() makes it ready again.
    _set_ready(false);
    job->start();
}

void SheetView::_quick_stat_finished(QuickStatThread* job) {
    if (deleting_) return;
    // Ready is restored before the result is looked at, so a failed job does not leave the tab
    // busy.
    _set_ready(true);
    notify_thread_result(job);
    if (!job->op_result.success) return;
    runtime_context->signals->on_display_in_memory_conn(job->quick_stat_df, wsm->tab_name + QStringLiteral(" stats"));
}

void SheetView::on_quick_pivot() {
    if (!_ws_ready_check()) return;
    const QStringList arr_selected_columns = get_selected_columns(false);
    const QStringList arr_all_columns = column_names();
    const QStringList arr_numeric_columns = prep_steps::numeric_columns(arr_all_columns, column_types());
    std::unique_ptr<QuickPivotDialog> dialog(HLVDialog::create<QuickPivotDialog>(
        main_frame(), runtime_context, arr_all_columns, arr_numeric_columns, arr_selected_columns));
    if (dialog->exec() != QDialog::Accepted) return;
    const QString value_column = dialog->ui->summaryColumnComboBox->currentText();
    if (is_placeholder(value_column)) {
        popup_error(QStringLiteral("Please select summary column to calculate the summary for"));
        return;
    }
    const QString label = dialog->ui->columnLabelComboBox->currentText();
    // No label chosen is passed on as nullopt, not as the placeholder's text.
    const std::optional<QString> column_name = is_placeholder(label) ? std::nullopt : std::optional<QString>(label);
    const QString summary_method = dialog->ui->summaryMethodComboBox->currentText();
    const QStringList levels{dialog->ui->groupByL1ComboBox->currentText(), dialog->ui->groupByL2ComboBox->currentText(),
                             dialog->ui->groupByL3ComboBox->currentText(), dialog->ui->groupByL4ComboBox->currentText(),
                             dialog->ui->groupByL5ComboBox->currentText()};
    // The choices above are held as strings of their own, so the dialog can go before the error
    // box or the job comes up.
    dialog.reset();
    // The first level is mandatory, even when a later one is chosen.
    if (is_placeholder(levels.first())) {
        popup_error(QStringLiteral("Please select at least one column to group by"));
        return;
    }
    // Unused levels are skipped and the order is kept: region, placeholder, year gives region,
    // year.
    QStringList arr_index_col_name;
    for (const QString& level : levels)
        if (!is_placeholder(level)) arr_index_col_name << level;
    if (quick_pivot_thread && quick_pivot_thread->isFinished()) quick_pivot_thread->deleteLater();
    auto* job = new QuickPivotThread(main_frame(), runtime_context, wsm, value_column, arr_index_col_name,
                                     column_name, summary_method, bind_(&SheetView::_quick_pivot_finished),
                                     QStringLiteral("Quick pivot generated"),
                                     QStringLiteral("Could not generate quick pivot"));
    quick_pivot_thread = job;
    _set_ready(false);
    job->start();
}

// Ends like quick statistics, but also passes on the job's summary text, or an empty string if it
// has none.
void SheetView::_quick_pivot_finished(QuickPivotThread* job) {
    if (deleting_) return;
    _set_ready(true);
    notify_thread_result(job);
    if (!job->op_result.success) return;
    runtime_context->signals->on_display_in_memory_conn(job->quick_pivot_df, wsm->tab_name + QStringLiteral(" pivot"),
                                                        job->quick_pivot_summary.value_or(QString()));
}

// ---- chart and custom-code tabs -------------------------------------------------

void SheetView::on_graph() {
    if (!_ws_ready_check()) return;
    // The variant carries a pointer to this tab, not a copy of its data.
    runtime_context->signals->on_create_chart_page(QVariant::fromValue(this));
}

void SheetView::on_code() {
    if (!_ws_ready_check()) return;
    runtime_context->signals->on_create_script_page(QVariant::fromValue(this));
}
