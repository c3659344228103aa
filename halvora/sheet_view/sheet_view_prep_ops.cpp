// The worksheet's data-prep operations: each turns the selection, the clicked
// cell or a dialog's answers into steps for the step runner (the rules live in
// sheet_view_prep_steps), or edits the column view state alone.
#include <QAbstractButton>
#include <QCheckBox>
#include <QComboBox>
#include <QDateTime>
#include <QLineEdit>
#include <QMainWindow>
#include <QPlainTextEdit>
#include <QTableView>

#include <halvoracore/sources/api_base.h>
#include <halvoracore/pybridge/py.h>
#include <halvoracore/pybridge/pyconv.h>
#include <halvoracore/worksheet/wsm.h>

#include "runtime_context/dialog_seam.h"
#include "model_forms/group_by_dialog.h"
#include "prep_forms/filter_dialog.h"
#include "prep_forms/formula_dialog.h"
#include "prep_forms/join_dialog.h"
#include "prep_forms/sort_dialog.h"
#include "runtime_context/runtime_context.h"
#include "sheet_jobs/load_step_jobs.h"
#include "sheet_layout/sheet_layout.h"
#include "sheet_view/sheet_view.h"
#include "sheet_view/sheet_view_prep_steps.h"
#include "ui_filterdialog.h"
#include "ui_formuladialog.h"
#include "ui_joindialog.h"

using namespace halvoracore;
using namespace prep_steps;

namespace {

// A modal dialog made for one run; gone when the handler returns.
template <class D>
struct OneRun {
    // Owned here: the destructor deletes the dialog on whichever return the handler takes, so
    // handlers can leave early after exec() and still read the dialog's fields up to that point. A
    // copy of this struct would delete the same dialog a second time, so keep it a named local.
    D* d;
    ~OneRun() { delete d; }
    D* operator->() const { return d; }
};

// One-hot encoding and categorical mapping ask first above this many distinct values.
constexpr qint64 kAskIfMoreUniqueValues = 50;

}  // namespace

// ---- menus ----------------------------------------------------------------------

void SheetView::on_data_prep() {
    set_main_frame_toolbar_action_visibility(false);
    show_toolbar_sub_menu(QStringLiteral("data_prep"));
}

// ---- delete and unique values ---------------------------------------------------

void SheetView::on_delete_column() {
    if (!_ws_ready_check()) return;
    const QStringList columns = get_selected_columns();
    // An empty selection ends quietly here, with no message, while sort, convert and split tell
    // the user to select a column.
    if (columns.isEmpty()) return;
    _run_step(delete_columns_step(columns));
}

namespace {

// Counting the values of a million-row text column takes seconds: done off
// the GUI thread, and handed to the pick dialog when they are there.
class UniqueValuesThread : public HLVThread {
public:
    // The base class gets a callback without arguments; the lambda adds this job to it, so the
    // caller's done can read values, op_result and error_msg from the finished object.
    UniqueValuesThread(QObject* parent, RuntimeContext* runtime_context, std::shared_ptr<WorksheetManager> wsm,
                       QString col_name, int rows_to_return, std::function<void(UniqueValuesThread*)> done)
        : HLVThread(parent, runtime_context, [this, done] { done(this); }, QString(),
                    "Could not get the unique values of column " + col_name),
          wsm_(std::move(wsm)),
          col_name_(std::move(col_name)),
          rows_to_return_(rows_to_return) {}

    // Written by _run() on the worker and read in the done callback once the run is over. It stays
    // an empty list when the lookup throws, as the assignment is then never reached.
    QVariantList values;

protected:
    void _run() override {
        values = wsm_->get_unique_values(col_name_, rows_to_return_);
        // Set only after the lookup has returned, so a lookup that throws can't be taken for a
        // success by the callback.
        op_result = OPResult::make_success();
    }

private:
    // Shared ownership keeps the manager alive until the job is gone, even if the sheet lets go of
    // its own pointer while the count is running.
    std::shared_ptr<WorksheetManager> wsm_;
    QString col_name_;
    int rows_to_return_;
};

}  // namespace

// Returns at once; the values reach the receiver later, from the job's done callback. The receiver
// comes in by reference but is copied into the lambda, since the caller's object may be gone by
// the time the job ends.
void SheetView::unique_value_provider(const QString& col_name, int rows_to_return,
                                      const filter_values::UniqueValueReceiver& receiver) {
    // Parented to the page: a closed tab drops the call.
    auto* job = new UniqueValuesThread(tab_widget, runtime_context, wsm, col_name, rows_to_return,
                                       [this, receiver](UniqueValuesThread* done) {
                                           // The three results are copied out before
                                           // deleteLater(), so the popup and the receiver below
                                           // work on locals and don't depend on how long the job
                                           // object still lives.
                                           const QVariantList values = done->values;
                                           const OPResult result = done->op_result;
                                           const QString error_msg = done->error_msg;
                                           done->deleteLater();
                                           // A failure shows its popup and still falls through to
                                           // the receiver, so a dialog waiting for values gets an
                                           // answer, if only an empty list.
                                           if (!result.success) popup_error(error_msg, result.details);
                                           receiver(values);
                                       });
    job->start();
}

// ---- sort -----------------------------------------------------------------------

void SheetView::on_sort_column(bool quick_sort, bool quick_sort_is_ascending) {
    // Quick sort takes the selected columns as they are with one direction for them all; otherwise
    // the sort dialog supplies both lists. Either way the new sort replaces the earlier sorts, and
    // the steps are replayed as one list instead of the sort being appended. The limit of five
    // columns is tested on the selection before the dialog opens, so it holds for both ways in.
    if (!_ws_ready_check()) return;
    const QStringList selected = get_selected_columns(false);
    if (selected.size() > 5) {
        msg_box->error(QStringLiteral("Please select 5 or less columns to sort."), QString(), QString(), true);
        return;
    }
    QStringList columns;
    QList<bool> ascending;
    if (quick_sort) {
        // An empty sort would only drop the worksheet's sort.
        if (selected.isEmpty()) {
            msg_box->error(QStringLiteral("Please select a column to sort by."), QString(), QString(), true);
            return;
        }
        columns = selected;
        // One flag for each column: sort_step() stores the two lists side by side, so they must
        // have the same length and order.
        for (int i = 0; i < selected.size(); ++i) ascending << quick_sort_is_ascending;
    } else {
        OneRun<SortDialog> dialog{
            HLVDialog::create<SortDialog>(main_frame(), runtime_context, column_names(), selected)};
        if (dialog->exec() != QDialog::Accepted) return;
        columns = dialog->arr_selected_col_name;
        ascending = dialog->arr_asc;
    }
    // The earlier sorts go only when the new one has run: the whole list is
    // replayed (here and on the node), and a failed sort brings the old list back.
    const StepList before = wsm->ws->step_list();
    // What a failed sort goes back to: the earlier steps with their sorts, but without the load
    // steps. With a load, a filter and a sort by a recorded, and a new sort by b, kept is filter,
    // sort by a, while replay is filter, sort by b.
    StepList kept;
    for (const Step& s : before)
        if (!is_load_step(s.step_type)) kept << s;
    const Step sort = sort_step(columns, ascending);
    const StepList replay = steps_with_new_sort(before, sort);
    // One step that only the node can run makes the whole replay non-local. The callback then
    // returns at once: it neither runs the kept steps again nor writes a log line.
    const bool local = !WorksheetManager::has_node_only_step(replay);
    // The callback takes kept, local and the sort's name by value, because it may be called after
    // this handler has returned and its locals are gone.
    run_steps_(replay, false, true, [this, kept, local, name = sort.get_friendly_name()](bool accepted) {
        if (!local) return;
        if (!accepted) {
            wsm->add_log(QStringLiteral("The sort failed; the earlier steps are run again"));
            // Runs the list that still holds the earlier sorts, so the sheet returns to the order
            // it had before the attempt.
            _run_step_list(kept, true, true);
            return;
        }
        // A replay leaves its line to its caller: the sort's own, as a step appended would.
        const std::optional<QVector<OPResult>> results =
            step_thread ? step_thread->op_result_list : std::optional<QVector<OPResult>>();
        // steps_with_new_sort() puts the sort last, so the last result is the sort's own. With no
        // step thread, no results or an empty message, the line falls back to the sort's friendly
        // name followed by "done".
        const QString msg = results && !results->isEmpty() ? results->last().msg : QString();
        wsm->add_log(msg.isEmpty() ? name + QStringLiteral(" done") : msg);
    });
}

void SheetView::_on_sort_asc() { on_sort_column(true, true); }
void SheetView::_on_sort_desc() { on_sort_column(true, false); }

// ---- filter ---------------------------------------------------------------------

std::pair<QString, QVariant> SheetView::_get_selected_cell_info() {
    // Translates the clicked view column into the index used for the frame and the name list, then
    // reads that one cell. A null name means there is no usable cell; a name with an invalid
    // QVariant means the cell exists but is missing. Callers must test the name, not the value, to
    // tell the two apart.
    const int i = col_index_at_view_(table_cell_click_column_index);
    if (i < 0 || table_cell_click_column_index == -1 || table_cell_click_row_index < 0) return {QString(), QVariant()};
    const DataFrameHandle df = data_frame();
    if (!df) return {QString(), QVariant()};
    const QStringList names = column_names();
    QVariant value;
    {
        // The lock is declared before the Python objects, so frame and cell are destroyed first,
        // while it is still held. The inner block ends there, and only Qt values are used after
        // it.
        Gil gil;
        py::object frame = py::reinterpret_borrow<py::object>(df.ptr());
        // The click index was stored earlier and the frame may have fewer rows by now. Without
        // this test a click on row 90 followed by a step that leaves 40 rows would make iat raise
        // an error.
        if (table_cell_click_row_index >= py::len(frame)) return {QString(), QVariant()};
        // iat reads by position, so the row index is right even when the frame's index labels are
        // out of order, as after a sort or a filter.
        py::object cell = frame.attr("iat")[py::make_tuple(table_cell_click_row_index, i)];
        if (!py_is_missing(cell)) value = py_to_variant(cell, PyConvOptions{false, true});
    }
    return {i < names.size() ? names[i] : QString(), value};
}

void SheetView::on_filter() {
    if (!_ws_ready_check()) return;
    QString column;
    // Three states: nullopt when no cell was clicked, a set but invalid QVariant when the clicked
    // cell is missing, and a set, valid one otherwise. A plain QVariant couldn't keep the first
    // two apart.
    std::optional<QVariant> value;
    // A cell click clears the column selection, so the clicked cell alone
    // decides: the cell popup's "Filter menu" opens on that cell, as its
    // quick filters do.
    if (table_cell_click_column_index > -1) {
        const auto [name, cell] = _get_selected_cell_info();
        column = name;
        // A missing cell reaches the dialog as a missing value, so it opens on "Is Blank".
        if (!name.isNull()) value = cell;
    } else {
        // With no clicked cell the dialog opens on a selected column. It is the first one in the
        // order of the list, which need not be the leftmost by view_index or the first by
        // select_order. With nothing selected the name stays empty.
        column = QStringLiteral("");
        for (const ColViewStat& c : wsm->ws->col_view_stat_list())
            if (c.is_selected) {
                column = c.col_name;
                break;
            }
    }
    // The dialog lives inside this call; the values come back through a job of the page.
    filter_values::UniqueValueProvider provider = [this](const QString& col, int rows,
                                                         filter_values::UniqueValueReceiver receiver) {
        unique_value_provider(col, rows, receiver);
    };
    OneRun<FilterDialog> dialog{HLVDialog::create<FilterDialog>(main_frame(), runtime_context, provider, column, value,
                                                                 column_names(), column_types())};
    if (dialog->exec() != QDialog::Accepted) return;
    // Accepting the dialog with an empty text gives no step, so nothing runs and an existing
    // filter step is left as it is.
    const std::optional<Step> step = filter_step(dialog->ui->filterTextEdit->toPlainText());
    if (step) _run_step(*step);
}

// Filters by comparing the clicked cell's column with the clicked cell's value. The column's dtype
// is passed along because it decides whether the value is written bare or quoted in the
// expression.
void SheetView::_quick_filter(const QString& op) {
    const int i = col_index_at_view_(table_cell_click_column_index);
    if (i < 0) return;
    const auto [name, value] = _get_selected_cell_info();
    if (name.isNull()) return;
    const QStringList types = column_types();
    const QString expr = quick_filter_expression(name, op, value, i < types.size() ? types[i] : QString());
    // The click is cleared only after the name and value have been read, since
    // _get_selected_cell_info() returns a null name once the indexes are -1. It is cleared before
    // the run because the filter can remove the row it points at.
    table_cell_click_row_index = -1;
    table_cell_click_column_index = -1;
    // The optional always holds a step here: filter_step() returns nullopt for an empty text only,
    // and the expression starts with "col[".
    _run_step(*filter_step(expr));
}

// The histogram's variant: column and bound come from the caller and no cell is read. The clicked
// cell is still forgotten, as its row index may mean another row once the filter has run.
void SheetView::_quick_filter(const QString& op, const QString& col_name_to_use, double value_to_use) {
    const QString expr = bound_filter_expression(col_name_to_use, op, value_to_use);
    table_cell_click_row_index = -1;
    table_cell_click_column_index = -1;
    _run_step(*filter_step(expr));
}

// To remove a value is to keep the rows that differ from it: a click on 5 in an int64 column age
// runs col[age] != 5.
void SheetView::_on_filter_to_remove() { _quick_filter(QStringLiteral("!=")); }
void SheetView::_on_filter_to_show() { _quick_filter(QStringLiteral("==")); }
void SheetView::_on_filter_to_show_l() { _quick_filter(QStringLiteral("<")); }
void SheetView::_on_filter_to_show_le() { _quick_filter(QStringLiteral("<=")); }
void SheetView::_on_filter_to_show_g() { _quick_filter(QStringLiteral(">")); }
void SheetView::_on_filter_to_show_ge() { _quick_filter(QStringLiteral(">=")); }

void SheetView::_on_filter_hist_low() {
    // Operator, column and bound come from three separate fields, so whoever updates the histogram
    // has to set them together; a bound from one column used with the name of another would filter
    // on the wrong data.
    _quick_filter(ui->mini_hist_filter_action_low_op, last_hist_col_name, ui->mini_hist_filter_action_low_val);
}

void SheetView::_on_filter_hist_high() {
    _quick_filter(ui->mini_hist_filter_action_high_op, last_hist_col_name, ui->mini_hist_filter_action_high_val);
}

// ---- type conversion, one-hot, categorical --------------------------------------

void SheetView::on_convert_column_type() {
    if (!_ws_ready_check()) return;
    // The item list is built once, with one timestamp, so each column's prompt shows the same
    // texts. The chosen text is later cut down to the type name by convert_type_value().
    const QStringList data_types = convert_type_items(QDateTime::currentDateTime());
    const QStringList selected = get_selected_columns(false);
    if (selected.isEmpty()) {
        msg_box->error(QStringLiteral("Please select column(s) to change data type."), QString(), QString(), true);
        return;
    }
    const QStringList names = column_names(), types = column_types();
    StepList step_list;
    for (const QString& col : selected) {
        const int at = names.indexOf(col);
        // A column that isn't found passes an empty dtype, for which the preselection falls back
        // to the first item, Text.
        const int current = convert_type_preselection(at >= 0 && at < types.size() ? types[at] : QString());
        bool ok = false;
        const QString item = DialogSeam::get_item(main_frame(), QStringLiteral("Convert Data Type"),
                                                  "[" + col + "] new data type:", data_types, current, false, &ok);
        // Cancelling one prompt leaves out that column only and the next one is still asked. The
        // answers are gathered first and then run as one list, so no step runs between two
        // prompts.
        if (ok) step_list << change_type_step(col, item);
    }
    if (step_list.isEmpty()) return;
    _run_step_list(step_list);
}

// Returns true when the caller may go on. Exactly 50 distinct values pass without a question and
// 51 ask; No is the default button. The count is made right here, not in a job, so the call
// returns only when it is known. The tail follows the number directly and must bring its own
// leading space.
bool SheetView::confirm_many_unique_values_(const QString& column, const QString& tail) {
    const qint64 unique_values = wsm->get_unique_values_count(column);
    if (unique_values <= kAskIfMoreUniqueValues) return true;
    return msg_box->question("Selected column " + column + " has " + QString::number(unique_values) + tail,
                             QStringLiteral("Many Unique Values"), MsgBox::Yes | MsgBox::No,
                             MsgBox::No) == MsgBox::Yes;
}

void SheetView::on_one_hot() {
    if (!_ws_ready_check()) return;
    const QStringList selected = get_selected_columns(false);
    if (selected.isEmpty()) {
        msg_box->error(QStringLiteral("Please select a column to create one hot encoding."), QString(), QString(), true);
        return;
    }
    if (selected.size() > 1) {
        msg_box->error(QStringLiteral("Please select only one column to create one hot encoding."), QString(),
                       QString(), true);
        return;
    }
    const QString column = selected.first();
    // Asked before the prefix prompt, so a user who declines the many new columns hasn't typed a
    // name for nothing.
    if (!confirm_many_unique_values_(
            column,
            QStringLiteral(" unique values.\nA new column will be created for each unique value. \n\nDo you want to continue?")))
        return;
    bool ok = false;
    const QString prefix = DialogSeam::get_text(main_frame(), "One Hot Encoding for " + column,
                                                QStringLiteral("Please enter a prefix for new column names:"),
                                                QLineEdit::Normal, column, &ok);
    // Only Cancel stops here. A prefix the user has emptied is passed on to the step as it is.
    if (!ok) return;
    _run_step(one_hot_step(column, prefix));
}

void SheetView::on_categorical_map() {
    if (!_ws_ready_check()) return;
    const QStringList selected = get_selected_columns(false);
    if (selected.isEmpty()) {
        msg_box->error(QStringLiteral("Please select a column to create categorical mapping."), QString(), QString(),
                       true);
        return;
    }
    if (selected.size() > 1) {
        msg_box->error(QStringLiteral("Please select only one column to create categorical mapping."), QString(),
                       QString(), true);
        return;
    }
    const QString column = selected.first();
    const QStringList names = column_names(), types = column_types();
    const int at = names.indexOf(column);
    // A column whose dtype can't be looked up counts as not being text, so the question is asked
    // rather than skipped.
    if (at < 0 || at >= types.size() || types[at] != QLatin1String("object")) {
        if (msg_box->question(QStringLiteral("Categorical mapping is usually done on Text columns. \n\nDo you want to continue?"),
                              QStringLiteral("Categorical mapping for non-text?"), MsgBox::Yes | MsgBox::No,
                              MsgBox::No) != MsgBox::Yes)
            return;
    }
    // Comes after the dtype question on purpose of order: a No there returns before the distinct
    // values have to be counted.
    if (!confirm_many_unique_values_(column, QStringLiteral(" unique values. \n\nDo you want to continue?"))) return;
    bool ok = false;
    const QString suffix = DialogSeam::get_text(main_frame(), "Categorical Map for " + column,
                                                QStringLiteral("Please enter a suffix for new column name:"),
                                                QLineEdit::Normal, QStringLiteral("category"), &ok);
    if (!ok) return;
    _run_step(categorical_map_step(column, suffix));
}

// ---- group by and join ----------------------------------------------------------

void SheetView::on_group_by() {
    // No selection is required: the selected columns are only handed to the dialog. Its answer is
    // checked after it has closed, so an incomplete choice ends the operation with a message and
    // the user starts again from the menu.
    if (!_ws_ready_check()) return;
    const QStringList selected = get_selected_columns(false);
    const QStringList all = column_names();
    // The dialog gets two lists: all the columns, and those whose dtype is numeric as
    // is_numeric_dtype() sees it, which leaves out booleans and dates.
    OneRun<GroupByDialog> dialog{HLVDialog::create<GroupByDialog>(main_frame(), runtime_context, all,
                                                                   numeric_columns(all, column_types()), selected)};
    if (dialog->exec() != QDialog::Accepted) return;
    const auto [keys, aggregations] = dialog->get_dialog_output();
    if (keys.isEmpty()) {
        msg_box->error(QStringLiteral("Please select one or more columns to group by."), QString(), QString(), true);
        return;
    }
    if (aggregations.items.isEmpty()) {
        msg_box->error(QStringLiteral("Please select one or more columns to summarize (aggregate)."), QString(),
                       QString(), true);
        return;
    }
    _run_step(group_by_step(keys, aggregations));
}

// Reads the dialog's answers into a JoinChoice, checking them one by one: keys, the cross join
// question, the right worksheet, its data source, and where both sides live. Each failed check
// returns before anything runs, so the join step is built only from a complete choice.
void SheetView::on_join() {
    if (!_ws_ready_check()) return;
    const QList<WorksheetManager*> wsm_list = runtime_context->get_active_wsm_list();
    // The list counts this worksheet too, so with fewer than two entries there is nothing to join
    // with.
    if (wsm_list.size() < 2) {
        popup_error(QStringLiteral("Please open another worksheet to join with."), QString(), QString(), QString(),
                    true);
        return;
    }
    const QStringList selected = get_selected_columns(false);
    const std::optional<QString> first =
        selected.isEmpty() ? std::nullopt : std::optional<QString>(selected.first());
    // The dialog finds this worksheet by its whole name, as it lists the others.
    OneRun<JoinDialog> dialog{HLVDialog::create<JoinDialog>(main_frame(), runtime_context, wsm->tab_name, wsm_list, first)};
    if (dialog->exec() != QDialog::Accepted) return;
    JoinChoice choice;
    choice.technique = join_technique(dialog->ui->join_technique_combo->currentText());
    // A cross join pairs the rows without keys, so both key checks below let empty keys through
    // for it; join_step() then stores empty keys even if the combos had a selection.
    const bool cross = choice.technique == QLatin1String("cross");
    choice.left_key = dialog->ui->left_col_combo->currentData().toString();
    if (choice.left_key.isEmpty() && !cross) {
        popup_error(QStringLiteral("Please select left worksheet column to join on"), QString(), QString(), QString(),
                    true);
        return;
    }
    choice.right_key = dialog->ui->right_col_combo->currentData().toString();
    if (choice.right_key.isEmpty() && !cross) {
        popup_error(QStringLiteral("Please select right worksheet column to join on"), QString(), QString(), QString(),
                    true);
        return;
    }
    choice.suffix = dialog->ui->suffix_edit->text();
    choice.summary = dialog->ui->add_summary_check->isChecked();
    // The result's row count is the product of both sides: 10,000 rows on each side already make
    // 100 million. No is the default button for that reason.
    if (cross &&
        msg_box->question(QStringLiteral("Cross (Cartesian) join is rarely used and will result in \nleft worksheet X "
                                         "right worksheet number of rows, and quite often it will be too big to fit "
                                         "in memory\n\nWould you like to continue with cross join operation?"),
                          QStringLiteral("Cross Join?"), MsgBox::Yes | MsgBox::No, MsgBox::No) != MsgBox::Yes)
        return;

    const QVariant right_name = dialog->ui->right_ws_combo->currentData();
    WorksheetPtr right_ws;
    // The worksheet is found by its tab name. The isValid() test matters because an invalid
    // QVariant turns into an empty string, which would match a worksheet with an empty tab name.
    // With no match right_ws stays null and the check below reports it.
    for (WorksheetManager* m : wsm_list)
        if (right_name.isValid() && m->tab_name == right_name.toString()) right_ws = m->ws.get();
    if (!right_ws) {
        popup_error(QStringLiteral("Please select the worksheet to join with."), QString(), QString(), QString(), true);
        return;
    }
    ConnConfPtr right_source;
    // The right side is described by the connection of its first LOAD step. A worksheet without
    // such a step leaves right_source null and is refused just below.
    for (const Step& s : right_ws->step_list())
        if (s.step_type == StepType::LOAD) {
            right_source = ConnConfFactory::create_or_get(s.step_params.value(StepParam::CONN_CONF));
            break;
        }
    if (!right_source) {
        popup_error("The worksheet " + right_name.toString() + " has no data source to join with.", QString(),
                    QString(), QString(), true);
        return;
    }
    const auto is_local = [](HLVConn kind) { return kind == HLVConn::IN_MEMORY || kind == HLVConn::LOCAL_FILE; };
    // Both sides must be on the same side of the line: two local sources or two node sources go
    // on, and a mixture is refused with a message that says which side has to move. After these
    // checks a local right side therefore implies a local left one.
    const bool left_local = is_local(conn_conf->conn_type), right_local = is_local(right_source->conn_type);
    if (!left_local && right_local) {
        popup_error(QStringLiteral("Since Left worksheet is loaded using a Cloud Node, Right worksheet also needs to be "
                                   "read using Cloud Node.\n\nPlease consider temporarily uploading the file to a "
                                   "cloud location. Such as: Node file, S3 etc."),
                    QString(), QString(), QString(), true);
        return;
    }
    if (left_local && !right_local) {
        popup_error(QStringLiteral("Since Right worksheet is loaded using a Cloud Node, left worksheet also needs to be "
                                   "read using Cloud Node.\n\nPlease consider temporarily uploading it to a cloud "
                                   "location. Such as: Node file, S3 etc."),
                    QString(), QString(), QString(), true);
        return;
    }
    // Only a local file is swapped for an in-memory source. A right side that is already in memory
    // keeps its own connection, and a node source is left for the node to read.
    if (right_source->conn_type == HLVConn::LOCAL_FILE) {
        // The right side as loaded, by reference: a step file stores the
        // worksheet's id, never a copy of its data.
        DataFrameHandle data = right_ws->original_df();
        // The loaded frame is preferred; df() steps in only when original_df() gives none.
        if (!data) data = right_ws->df();
        right_source = std::make_shared<InMemoryConnConf>(data, right_ws->ws_uuid());
    }
    choice.right_source = right_source;
    choice.right_ws_uuid = right_ws->ws_uuid();
    // Passed on as it is, null included: join_step() adds the parameter only when it is set.
    choice.node_eng_conf = node_eng_conf;
    _run_step(join_step(choice));
}

// ---- visibility ----------------------------------------------------------------

void SheetView::on_toggle_visible_column() {
    if (!_ws_ready_check()) return;
    ColViewStatList list = wsm->ws->col_view_stat_list();
    // toggle_visibility() changes the list it is given, so it is first tried on a copy. That
    // yields the outcome without touching the worksheet, which must stay unchanged if there is
    // nothing to do or the user answers No.
    ColViewStatList probe = list;
    const ToggleOutcome outcome = toggle_visibility(probe);
    if (outcome == ToggleOutcome::NothingToDo) {
        msg_box->error(QStringLiteral("Please select column(s) to hide."), QString(), QString(), true);
        return;
    }
    if (outcome == ToggleOutcome::AskShowAll) {
        if (msg_box->question(QStringLiteral("No column(s) selected.\nWould you like to make all hidden columns visible?"),
                              QStringLiteral("Make all columns visible?"), MsgBox::Yes | MsgBox::No,
                              MsgBox::Yes) != MsgBox::Yes)
            return;
        wsm->ws->update_col_view_stat_list([](ColViewStatList& l) { show_all_columns(l); });
        restore_column_widths();
        refresh_model_view();
        return;
    }
    // The order matters: widths are stored while the old view state still holds, then the list
    // changes, then they are restored and the view is refreshed.
    store_column_widths();
    // The same function on the same list as the probe, so it does what the outcome above
    // announced, this time on the worksheet's own state.
    wsm->ws->update_col_view_stat_list([](ColViewStatList& l) { toggle_visibility(l); });
    restore_column_widths();
    refresh_model_view();
    // toggle_visibility() has cleared the selection flags of the columns it hid or revealed; the
    // table's own selection is dropped as well so that the two agree.
    if (ui && ui->table_view) ui->table_view->clearSelection();
}

// ---- rename and move -----------------------------------------------------------

RenamePairs SheetView::_get_old_and_new_rename_col_names() {
    // Asks for each selected column in turn. Cancel, an unchanged name or a name already in use
    // skips that column only, and the others go on. The two lists in the result stay parallel:
    // entry i of one belongs to entry i of the other.
    RenamePairs pairs;
    for (const QString& c : get_selected_columns()) {
        bool ok = false;
        const QString t = DialogSeam::get_text(main_frame(), QStringLiteral("Rename Column"),
                                               QStringLiteral("New Column Name:"), QLineEdit::Normal, c, &ok);
        if (!ok || t == c) continue;
        bool exists = false;
        // Compared with all the current names, hidden columns included, and case counts. Names
        // being changed in the same round are still current, so a and b can't be swapped in one
        // go: renaming a to b is refused because b still exists.
        for (const ColViewStat& e : wsm->ws->col_view_stat_list()) exists |= e.col_name == t;
        if (exists) {
            msg_box->error("Column name " + t + " already exists.", QString(), QString(), true);
            continue;
        }
        pairs.old_names << c;
        // An emptied name is stored as an empty text, not a null one, so the step parameter holds
        // a real string.
        pairs.new_names << (t.isNull() ? QString("") : t);
    }
    return pairs;
}

void SheetView::on_rename_column() {
    if (!_ws_ready_check()) return;
    if (get_selected_columns().isEmpty()) return;
    const RenamePairs pairs = _get_old_and_new_rename_col_names();
    if (pairs.old_names.isEmpty()) return;
    // The check in the prompts sees only current names, so two columns given the same new name
    // pass it; they are caught here. The result is tested with isNull() because a doubled empty
    // name comes back as an empty, non-null text.
    const QString twice = duplicate_new_name(pairs.new_names);
    if (!twice.isNull()) {
        popup_error("Some new columns have the same name '" + twice + "'", QString(), QString(), QString(), true);
        return;
    }
    // The view state follows at once; a failed rename is brought back in line
    // by the refresh after the run.
    wsm->ws->update_col_view_stat_list([&](ColViewStatList& list) {
        // The pairs can be applied one after another: no new name equals a current one, so an
        // entry renamed by an earlier pair is never found again as the old name of a later pair.
        for (int i = 0; i < pairs.old_names.size(); ++i)
            for (ColViewStat& e : list)
                if (e.col_name == pairs.old_names[i]) {
                    e.col_name = pairs.new_names[i];
                    break;
                }
    });
    _run_step_list(rename_steps(pairs));
}

void SheetView::on_move_column_left() {
    if (!_ws_ready_check()) return;
    store_column_widths();
    // Only the view indexes change and no step is made, so the move isn't part of the list that a
    // sort replays.
    wsm->ws->update_col_view_stat_list([](ColViewStatList& l) { move_selected_left(l); });
    refresh_model_view();
    restore_column_widths();
    // Run last, once the columns stand in their new places, because the selection has travelled
    // with them.
    _handle_column_selection();
}

void SheetView::on_move_column_right() {
    if (!_ws_ready_check()) return;
    store_column_widths();
    wsm->ws->update_col_view_stat_list([](ColViewStatList& l) { move_selected_right(l); });
    refresh_model_view();
    restore_column_widths();
    _handle_column_selection();
}

// ---- missing values, change value, split ---------------------------------------

void SheetView::on_handle_missing() {
    // Without a selection only deleting rows is offered, as a replacement is chosen for given
    // columns; the step then carries an empty column list. With a selection the user picks a
    // technique, and custom asks for a value as well.
    if (!_ws_ready_check()) return;
    const QStringList columns = get_selected_columns(false);
    QString technique = QStringLiteral("delete");
    QVariant custom_value;
    if (columns.isEmpty()) {
        if (msg_box->question(QStringLiteral("No column selected. \n\nWould you like to handle missing values for all columns?"),
                              QStringLiteral("Handle missing for all columns?"), MsgBox::Yes | MsgBox::No,
                              MsgBox::Yes) != MsgBox::Yes)
            return;
        if (msg_box->question(QStringLiteral("Would you like to delete all rows that has missing values?"),
                              QStringLiteral("Delete missing?"), MsgBox::Yes | MsgBox::No,
                              MsgBox::Yes) != MsgBox::Yes) {
            msg_box->information(QStringLiteral("Since no technique is selected missing values will not be handled.\n"
                                                "Please select individual columns and try again"),
                                 QStringLiteral("No method selected"));
            return;
        }
    } else {
        bool ok = false;
        const QString item =
            DialogSeam::get_item(main_frame(), QStringLiteral("Handle missing values"),
                                 QStringLiteral("Please select technique:"), missing_technique_items(), 0, false, &ok);
        if (ok) technique = missing_technique(item);
        // The second prompt reuses ok, so Cancel in either prompt ends at the single test below
        // and no step is made.
        if (ok && technique == QLatin1String("custom")) {
            // The text as typed: the engine converts it to each column's type.
            const QString text = DialogSeam::get_text(
                main_frame(), QStringLiteral("Handle missing values"),
                QStringLiteral("Please enter a custom value to replace missing values with:"), QLineEdit::Normal,
                QStringLiteral("0"), &ok);
            // Left invalid for the other techniques. An emptied answer becomes an empty text, so
            // it can still be told from no custom value at all.
            custom_value = text.isNull() ? QString("") : text;
        }
        if (!ok) return;
    }
    _run_step(handle_missing_step(technique, columns, custom_value));
}

void SheetView::on_change_value() {
    if (!_ws_ready_check()) return;
    // The cell, its view index and its dtype are all read before the click is cleared below;
    // afterwards the lookup would find no cell. The click is forgotten even when the user then
    // cancels the prompt.
    const auto [column, value] = _get_selected_cell_info();
    if (column.isNull()) return;
    const int i = col_index_at_view_(table_cell_click_column_index);
    const QStringList types = column_types();
    const QString dtype = i >= 0 && i < types.size() ? types[i] : QString();
    table_cell_click_row_index = -1;
    table_cell_click_column_index = -1;
    bool ok = false;
    const QString typed = DialogSeam::get_text(
        main_frame(), "Change value for " + column,
        QStringLiteral("ALL rows with the current value for this column \nwill be replaced with the new one. \n\nPlease "
                       "enter new value:"),
        QLineEdit::Normal, scalar_text(value), &ok);
    if (!ok) return;
    // The old value goes into the step as read from the cell, while the typed text is first
    // converted to fit the column: 7 typed for an int64 column becomes a number, but stays text
    // where the old value was a text.
    _run_step(update_column_step(column, value, change_value_new_value(typed, dtype, value)));
}

void SheetView::on_split_column() {
    if (!_ws_ready_check()) return;
    const QStringList selected = get_selected_columns(false);
    if (selected.isEmpty()) {
        msg_box->error(QStringLiteral("Please select a column to split."), QString(), QString(), true);
        return;
    }
    if (selected.size() > 1) {
        msg_box->error(QStringLiteral("Please select only one column to split."), QString(), QString(), true);
        return;
    }
    const QString column = selected.first();
    bool ok = false;
    const QString delimiter = DialogSeam::get_text(
        main_frame(), "Split " + column,
        QStringLiteral("Please enter a delimiter character, \nor text to use while splitting the column:"),
        QLineEdit::Normal, QStringLiteral(","), &ok);
    if (!ok) return;
    // Only Cancel stops the split. An emptied delimiter is passed on as an empty text rather than
    // a null one.
    _run_step(split_step(column, delimiter.isNull() ? QString("") : delimiter));
}

// ---- formula and custom code ---------------------------------------------------

void SheetView::on_formula() {
    if (!_ws_ready_check()) return;
    OneRun<FormulaDialog> dialog{HLVDialog::create<FormulaDialog>(main_frame(), runtime_context, data_frame())};
    if (dialog->exec() != QDialog::Accepted) return;
    // The code of the user functions in the formula travels inside the step, so a replay has it at
    // hand without the dialog.
    _run_step(formula_step(dialog->ui->newColumnNameLineEdit->text(), dialog->get_formula_text(),
                           dialog->arr_used_udf));
}

void SheetView::apply_custom_code(const QString& custom_code, std::function<void(bool accepted)> on_done) {
    // A run asked for while a step job runs waits behind it (the step
    // runner queues it), so the user's code is never dropped.
    applied_custom_code << custom_code;
    // The code was added to applied_custom_code before the run, so that list also holds code whose
    // run fails later. The outcome is reported through on_done alone.
    run_steps_(StepList{run_code_step(custom_code)}, false, false, std::move(on_done));
}
