// The plain forms of a few worksheet operations that the tab core and the
// page deck call: the analysis sub-menu and the column-statistics display.
// The full operations replace them here one by one.
#include <QApplication>
#include <QClipboard>
#include <QTableView>

#include <halvoracore/py.h>
#include <halvoracore/wsm.h>

#include "sheet_layout/sheet_layout.h"
#include "sheet_view/sheet_view.h"

using namespace halvoracore;

void SheetView::on_analyze() { show_toolbar_sub_menu(QStringLiteral("analyze")); }

void SheetView::clear_col_stats_cache() { col_stats_cache_list.clear(); }

void SheetView::_hide_col_stats() {
    ui->hide_mini_hist();
    show_status_bar2(QString());
}

void SheetView::_handle_col_stats_change() {
    if (get_selected_columns(false, true).size() != 1) _hide_col_stats();
}

bool SheetView::display_col_stats(const QString&) {
    _hide_col_stats();
    return false;
}

