/*
 * Provides the worksheet helpers that need no view: reading text files, copying rows to the
 * clipboard, saving the activity log, and building a graph URL and a file prefix. The clipboard
 * path goes from copy_to_clipboard, which settles the row count, through clipboard_text, which has
 * pandas write the text, to copied_message. Failures are thrown as typed errors for the caller to
 * show, while a null string from copy_to_clipboard means that nothing was copied.
 */
#include "sheet_view/sheet_view_analysis_util.h"

#include <QApplication>
#include <QClipboard>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QTextCodec>

#include <limits>

#include <halvoracore/base/err.h>
#include <halvoracore/pybridge/py.h>
#include <halvoracore/worksheet/ws.h>
#include <halvoracore/worksheet/wsm.h>

#include "runtime_context/dialog_seam.h"
#include "sheet_jobs/sheet_job.h"
#include "shared/app_def.h"
#include "runtime_context/service_url.h"
#include "shared/url_util.h"

using namespace halvoracore;

namespace sheet_analysis {

QString read_dp_file(const QString& path) {
    QFile f(path);
    if (!f.exists()) throw FileNotFoundError(QStringLiteral("No such file: ") + path);
    if (!f.open(QIODevice::ReadOnly))
        throw RuntimeError(QStringLiteral("Could not read %1: %2").arg(path, f.errorString()));
    QByteArray bytes = f.readAll();
    // Drops the UTF-8 byte order mark so that it cannot end up as part of the text.
    if (bytes.startsWith("\xEF\xBB\xBF")) bytes.remove(0, 3);
    QTextCodec::ConverterState state;
    const QString text = QTextCodec::codecForName("UTF-8")->toUnicode(bytes.constData(), bytes.size(), &state);
    // The converter replaces bad bytes instead of failing, so the count in state is what reveals a
    // file in another encoding.
    if (state.invalidChars > 0)
        throw ValueError(QStringLiteral("%1 is not UTF-8 text; save it as UTF-8 and try again").arg(path));
    return text;
}

QString folder_of(const QString& file_path) { return QFileInfo(file_path).absolutePath(); }

// Returns the first rows as tab-separated text with a header and no index; an empty column list
// means all columns.
QString clipboard_text(const DataFrameHandle& df, const QStringList& columns, qint64 rows) {
    if (!df) return QString();
    Gil gil;
    try {
        py::object frame = py::reinterpret_borrow<py::object>(py::handle(df.ptr()));
        if (!columns.isEmpty()) {
            py::list cols;
            for (const QString& c : columns) cols.append(to_py(c));
            frame = frame[cols];
        }
        py::object buf = py::module_::import("io").attr("StringIO")();
        frame.attr("head")(rows).attr("to_csv")(buf, py::arg("sep") = "\t", py::arg("index") = false);
        return to_qstring(buf.attr("getvalue")());
    } catch (py::error_already_set& e) {
        // The Python error is sorted and read while the Gil is still held, and then leaves as a
        // C++ error: KeyError for an unknown column, RuntimeError for the rest.
        const bool key = e.matches(PyExc_KeyError);
        const QString msg = to_qstring(py::str(e.value()));
        if (key) throw KeyError(msg);
        throw RuntimeError(msg);
    }
}

QString copy_to_clipboard(QWidget* parent, const DataFrameHandle& df, const QStringList& columns) {
    if (!df) return QString();
    qint64 total = 0;
    {
        // The inner block gives up the Gil before the dialog waits for the user.
        Gil gil;
        total = qint64(py::len(py::handle(df.ptr())));
    }
    qint64 rows = total;
    if (total > AppDef::COPY_ROWS_ASK_IF_BIGGER) {
        bool ok = false;
        // The dialog works with int, so a total of 3000000000 rows is capped at 2147483647.
        const int max = int(qMin<qint64>(total, std::numeric_limits<int>::max()));
        rows = DialogSeam::get_int(parent, QStringLiteral("Copy Worksheet content"),
                                   QStringLiteral("Worksheet has %1 rows.\nHow many would you like to copy?").arg(total),
                                   AppDef::COPY_ROWS_ASK_IF_BIGGER, 1, max, 1000, &ok);
        if (!ok) return QString();
    }
    QApplication::clipboard()->setText(clipboard_text(df, columns, rows));
    return copied_message(rows, int(columns.size()));
}

// With 5 rows and 2 columns this gives "5 rows and 2 columns copied to the clipboard"; a count of
// 0 means no selection and leaves the columns out.
QString copied_message(qint64 rows, int chosen_column_count) {
    return QString::number(rows) + QStringLiteral(" rows") +
           (chosen_column_count > 0 ? QStringLiteral(" and %1 columns ").arg(chosen_column_count)
                                    : QStringLiteral(" ")) +
           QStringLiteral("copied to the clipboard");
}

void save_activity_log(const Worksheet& ws, const QString& path) {
    const QString text = ws.get_activity_text(path.endsWith(QLatin1String(".md")));
    QSaveFile f(path);
    // QSaveFile replaces the target only in commit, so a failed write leaves an existing file as
    // it was.
    if (!f.open(QIODevice::WriteOnly) || f.write(text.toUtf8()) < 0 || !f.commit())
        throw RuntimeError(QStringLiteral("Could not save the activity log to %1: %2").arg(path, f.errorString()));
}

QString airflow_graph_url(const QString& dag_id) {
    return ServiceUrl::page(QStringLiteral("/graph?dag_id=") + UrlUtil::encode_component(dag_id));
}

// Typed "*sales*" gives "sales", and "*" alone falls back to the tab name. The separator check
// comes last so that it covers the tab name too.
QString code_file_prefix(const QString& typed, const QString& tab_name) {
    QString prefix = typed;
    prefix.remove(QLatin1Char('*'));
    if (prefix.isEmpty()) prefix = tab_name;
    if (prefix.contains(QLatin1Char('/')) || prefix.contains(QLatin1Char('\\')))
        throw ValueError(QStringLiteral("The file prefix must not contain \"/\" or \"\\\": ") + prefix);
    return prefix;
}

}  // namespace sheet_analysis
