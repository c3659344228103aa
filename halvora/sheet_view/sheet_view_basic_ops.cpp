// The plain forms of a few worksheet operations that the tab core and the
// page deck call: the analysis sub-menu, the column-statistics display,
// clipboard copy and save.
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

void SheetView::copy() {
    const DataFrameHandle df = data_frame();
    if (!df) return;
    const QStringList selected = get_selected_columns(false, true);
    QString text;
    {
        Gil gil;
        py::object frame = py::reinterpret_borrow<py::object>(df.ptr());
        if (!selected.isEmpty()) {
            py::list names;
            for (const QString& c : selected) names.append(to_py(c));
            frame = frame[names];
        }
        text = to_qstring(frame.attr("to_csv")(py::arg("sep") = "\t", py::arg("index") = false));
    }
    QApplication::clipboard()->setText(text);
    show_status_bar(QStringLiteral("%1 rows copied").arg(df.row_count()));
}

void SheetView::save(const QVariant&) { show_status_bar(QStringLiteral("Saving worksheets is not available yet")); }
