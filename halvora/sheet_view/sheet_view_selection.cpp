// Column selection from the grid header, its highlight in the grid, cell
// clicks, row selection and the cell popup. The selection lives in the
// worksheet's per-column view state, not in the grid widget.
#include <QApplication>
#include <QCursor>
#include <QItemSelection>
#include <QItemSelectionModel>
#include <QMenu>
#include <QTableView>
#include <algorithm>

#include <halvoracore/worksheet/wsm.h>

#include "grid_model/hlv_tm.h"
#include "msg_box/msg_box.h"
#include "runtime_context/runtime_context.h"
#include "shared/app_def.h"
#include "sheet_layout/sheet_layout.h"
#include "sheet_view/sheet_view.h"

using namespace halvoracore;

namespace {

// Keeps the column selection as is_selected and select_order in the worksheet's view state and
// copies it to the grid as a highlight. The header handlers store a gesture in column_pressed,
// column_entered, column_clicked or column_right_clicked, with -1 for none, and
// _handle_column_selection turns it into a new list, stores that and then refreshes the statistics
// and the highlight. The order in which columns were picked is kept, because get_selected_columns
// returns names by it. Cell clicks and row presses clear the column selection.
void select_with_new_number(ColViewStat& c, int& last_used) {
    c.is_selected = true;
    // The counter holds the next free number, not the last one given: at 3, the column gets 3 and
    // the counter becomes 4. Selecting a column again gives it a new, later number.
    c.select_order = last_used++;
}

void deselect(ColViewStat& c) {
    c.is_selected = false;
    c.select_order = -1;
}

bool any_selected(const ColViewStatList& list) {
    return std::any_of(list.begin(), list.end(), [](const ColViewStat& c) { return c.is_selected; });
}

}  // namespace

// Returns names in the order they were picked, not in grid order: A with order 2 and C with order
// 0 give C, A. The error box does not stop the caller, who still gets an empty list and must check
// for it.
QStringList SheetView::get_selected_columns(bool err_if_not_selected, bool visible_column_needed) {
    WorksheetPtr ws = ws_();
    ColViewStatList copy = ws ? ws->col_view_stat_list() : ColViewStatList();
    // Sorts a copy, so the worksheet's own column order is untouched.
    std::stable_sort(copy.begin(), copy.end(),
                     [](const ColViewStat& a, const ColViewStat& b) { return a.select_order < b.select_order; });
    QStringList result;
    for (const ColViewStat& c : copy) {
        if (!c.is_selected) continue;
        if (visible_column_needed && c.is_hidden) continue;
        result << c.col_name;
    }
    if (err_if_not_selected && result.isEmpty())
        msg_box->error(QStringLiteral("Please select ") + (visible_column_needed ? "visible " : "") +
                           "column(s) for this step.",
                       QString(), QString(), true);
    return result;
}

// Turns a grid position into an index in the view state list, since the two can differ. Gives -1
// without a worksheet or a match, so check before indexing.
int SheetView::col_index_at_view_(int view_index) const {
    WorksheetPtr ws = ws_();
    if (!ws) return -1;
    const ColViewStatList list = ws->col_view_stat_list();
    for (int i = 0; i < list.size(); ++i)
        if (list[i].view_index == view_index) return i;
    return -1;
}

// Changes the view state only; the grid's own highlight is left as it is.
void SheetView::clear_selection() {
    select_order_last_used = 0;
    if (WorksheetPtr ws = ws_())
        ws->update_col_view_stat_list([](ColViewStatList& list) {
            for (ColViewStat& c : list) deselect(c);
        });
}

void SheetView::save_selected_columns() { arr_prev_selected_columns_ordered = get_selected_columns(false, false); }

// Restores what save_selected_columns stored, once, as the names are cleared at the end. Saved
// names C, A get the orders 0 and 1 and the result is 2; a name that no longer exists is skipped
// and not counted. Columns outside the saved names are not deselected here.
int SheetView::select_previously_selected_columns() {
    select_order_last_used = 0;
    int count = 0;
    if (WorksheetPtr ws = ws_()) {
        ColViewStatList list = ws->col_view_stat_list();
        for (const QString& name : arr_prev_selected_columns_ordered)
            for (ColViewStat& c : list)
                if (c.col_name == name) {
                    select_with_new_number(c, select_order_last_used);
                    ++count;
                }
        ws->set_col_view_stat_list(list);
    }
    arr_prev_selected_columns_ordered.clear();
    return count;
}

void SheetView::_handle_column_selection() {
    RuntimeContext* ctx = runtime_context;
    // With no modifier down, a leftover flag must not turn a plain click into a toggle or a range.
    if (QApplication::keyboardModifiers() == Qt::NoModifier) {
        ctx->ctl_pressed = false;
        ctx->shift_pressed = false;
    }
    WorksheetPtr ws = ws_();
    ColViewStatList list = ws ? ws->col_view_stat_list() : ColViewStatList();
    int& last = select_order_last_used;
    // The branches are tried in a fixed order: right click, Ctrl, Shift, drag, plain click. A
    // right click on a selected column keeps the whole selection, so the menu can act on several
    // columns; on another column it selects that one alone.
    if (column_right_clicked > -1) {
        bool was_selected = false;
        for (const ColViewStat& c : list)
            if (c.view_index == column_right_clicked) {
                was_selected = c.is_selected;
                break;
            }
        if (!was_selected)
            for (ColViewStat& c : list) {
                if (c.view_index == column_right_clicked)
                    select_with_new_number(c, last);
                else
                    deselect(c);
            }
        column_right_clicked = -1;
    } else if (ctx->ctl_pressed && column_clicked > -1) {
        for (ColViewStat& c : list)
            if (c.view_index == column_clicked) {
                if (c.is_selected)
                    deselect(c);
                else
                    select_with_new_number(c, last);
            }
        // The toggled column becomes the Shift anchor even when it was just deselected; the Shift
        // branch therefore tests whether its anchor is selected.
        previous_column_clicked = column_clicked;
        column_clicked = -1;
    } else if (ctx->shift_pressed && column_clicked > -1) {
        const int a = previous_column_clicked;
        const int cc = column_clicked;
        const bool anchor_selected =
            std::any_of(list.begin(), list.end(), [a](const ColViewStat& c) { return c.view_index == a && c.is_selected; });
        if (anchor_selected)
            for (ColViewStat& c : list) {
                const int v = c.view_index;
                // The anchor is left out because it is already selected and keeps its number. With
                // anchor 2, a click on 5 adds 3, 4 and 5, and a click on 0 adds 0 and 1. Numbers
                // follow list order, not the distance from the anchor.
                if ((a < cc && a < v && v <= cc) || (a >= cc && cc <= v && v < a)) select_with_new_number(c, last);
            }
        previous_column_clicked = cc;
        column_clicked = -1;
    } else if (column_pressed > -1 && column_entered > -1) {
        // The span includes both ends in either direction: pressed 4 and entered 2 select 2, 3 and
        // 4. The rest is deselected each time, so dragging back shrinks the selection.
        const int p = column_pressed;
        const int e = column_entered;
        for (ColViewStat& c : list) {
            const int v = c.view_index;
            if ((p < e && p <= v && v <= e) || (p >= e && e <= v && v <= p)) {
                select_with_new_number(c, last);
                drag_selecting = true;
            } else {
                deselect(c);
            }
        }
        // A drag released elsewhere ends without a click: Shift then extends
        // from where the drag began.
        previous_column_clicked = p;
    } else if (column_clicked > -1) {
        // A click that ends a drag must not reduce the dragged span to one column, so it only uses
        // up the flag.
        if (drag_selecting) {
            drag_selecting = false;
        } else {
            for (ColViewStat& c : list) {
                if (c.view_index == column_clicked)
                    select_with_new_number(c, last);
                else
                    deselect(c);
            }
        }
        previous_column_clicked = column_clicked;
        column_clicked = -1;
    }
    // Store the list first: the highlight reads it back from the worksheet.
    if (ws) ws->set_col_view_stat_list(list);
    _handle_col_stats_change();
    _highlight_selected_columns();
}

void SheetView::_highlight_selected_columns() {
    WorksheetPtr ws = ws_();
    if (!ws || !ui->table_view) return;
    const ColViewStatList list = ws->col_view_stat_list();
    // Leaves before clearSelection, so a cell or row selection in the grid survives when no column
    // is selected.
    if (!any_selected(list)) return;
    QTableView* view = ui->table_view;
    const int rows = view->model() ? view->model()->rowCount() : 0;
    // Only a band of rows around the scroll position is selected, however long the frame is;
    // scrolling selects it anew. An empty model gives last = -1, below first, and nothing is
    // selected.
    const int first = std::max(0, last_displayed_row - AppDef::ROWS_TO_DISPLAY_UP_AND_DOWN_ON_COLUMN_CLICK);
    const int last = std::min(rows - 1, last_displayed_row + AppDef::ROWS_TO_DISPLAY_UP_AND_DOWN_ON_COLUMN_CLICK);
    view->clearSelection();
    QItemSelectionModel* selection = view->selectionModel();
    if (!selection || !view->model() || last < first) return;
    QItemSelection band;
    for (const ColViewStat& c : list) {
        if (!c.is_selected) continue;
        const QModelIndex top = view->model()->index(first, c.view_index);
        const QModelIndex bottom = view->model()->index(last, c.view_index);
        if (top.isValid() && bottom.isValid()) band.select(top, bottom);
    }
    // Select adds to what is there, which is why the old band is cleared first.
    selection->select(band, QItemSelectionModel::Select);
}

// ---- header and scroll handlers ----

void SheetView::_on_table_section_pressed(int item) {
    table_cell_click_row_index = table_cell_click_column_index = -1;
    if (item < 0) {
        column_pressed = -1;
        return;
    }
    // A press begins a new gesture. A drag released away from its first
    // section gets no click from the header, so its end is forgotten here,
    // or this press would select from there to the pressed column.
    column_pressed = item;
    column_entered = -1;
    drag_selecting = false;
    _handle_column_selection();
}

void SheetView::_on_table_section_entered(int item) {
    table_cell_click_row_index = table_cell_click_column_index = -1;
    if (item < 0) {
        column_entered = -1;
        return;
    }
    column_entered = item;
    _handle_column_selection();
}

void SheetView::_on_table_section_clicked(int item) {
    table_cell_click_row_index = table_cell_click_column_index = -1;
    if (item < 0) {
        // The click branches reset column_clicked to -1, so a click outside the sections also
        // drops the Shift anchor.
        previous_column_clicked = column_clicked;
        column_clicked = -1;
        return;
    }
    column_clicked = item;
    // Ends the press and drag state; otherwise the drag branch, tested before the plain click,
    // would take this click.
    column_entered = -1;
    column_pressed = -1;
    _handle_column_selection();
}

void SheetView::_on_table_section_right_clicked(const QPoint& event) {
    table_cell_click_row_index = table_cell_click_column_index = -1;
    if (!ui->table_view) return;
    // The header shares the grid's horizontal scrolling: its point names the
    // column under the pointer.
    const int column = ui->table_view->indexAt(event).column();
    if (column < 0) return;
    column_right_clicked = column;
    column_pressed = column_entered = column_clicked = -1;
    // The selection must be settled before the menu opens, so that its actions find the column
    // under the pointer selected.
    _handle_column_selection();
    for (const auto& action : tab_action_list)
        if (action->name == QLatin1String("data_prep") && action->popup_menu) {
            action->popup_menu->popup(QCursor::pos() + QPoint(10, 10));
            return;
        }
}

void SheetView::_on_table_vertical_scrolled(int value) {
    table_cell_click_row_index = table_cell_click_column_index = -1;
    // Stored even with nothing selected, because the next highlight is placed around this row.
    last_displayed_row = value;
    WorksheetPtr ws = ws_();
    if (ws && any_selected(ws->col_view_stat_list())) _highlight_selected_columns();
}

// ---- cells and rows ----

void SheetView::_on_table_row_pressed(int item) {
    table_cell_click_row_index = table_cell_click_column_index = -1;
    if (item < 0 || !ui->table_view) return;
    clear_selection();
    QTableView* view = ui->table_view;
    // selectRow selects nothing in the grid's normal single-cell mode.
    view->setSelectionMode(QAbstractItemView::ContiguousSelection);
    view->setSelectionBehavior(QAbstractItemView::SelectRows);
    view->selectRow(item);
    // Restores single-cell picking for later clicks; the row just selected stays selected.
    view->setSelectionMode(QAbstractItemView::SingleSelection);
    view->setSelectionBehavior(QAbstractItemView::SelectItems);
}

void SheetView::_on_table_cell_clicked(const QModelIndex& item) {
    table_cell_click_row_index = item.row();
    table_cell_click_column_index = item.column();
    WorksheetPtr ws = ws_();
    // Read before clear_selection wipes it. A click made while columns are selected only drops
    // that selection; the popup needs a click with none.
    const bool had_selection = ws && any_selected(ws->col_view_stat_list());
    clear_selection();
    _hide_col_stats();
    if (!had_selection) _popup_cell_popup();
}

void SheetView::_on_table_cell_right_clicked(const QPoint& event) {
    const QModelIndex index = ui->table_view ? ui->table_view->indexAt(event) : QModelIndex();
    // A click beyond the cells stores -1 for both, and the popup still opens. Selected columns
    // stay selected here, unlike on a left click.
    table_cell_click_row_index = index.isValid() ? index.row() : -1;
    table_cell_click_column_index = index.isValid() ? index.column() : -1;
    _popup_cell_popup();
}

void SheetView::_popup_cell_popup() {
    // popup() returns at once, so the stored cell must stay valid after this method ends, until an
    // action is chosen.
    for (const auto& action : tab_action_list)
        if (action->name == QLatin1String("cell_popup") && action->location == QLatin1String("popup") &&
            action->popup_menu)
            action->popup_menu->popup(QCursor::pos() + QPoint(10, 10));
}
