#pragma once
// Pieces of the worksheet's analysis, export and save operations that need
// no tab: reading step-command files, the folder remembered for the next
// file prompt, the clipboard text, the activity log file and the save job.
#include <QString>
#include <QStringList>
#include <memory>

#include <halvoracore/sources/api_base.h>
#include <halvoracore/pybridge/df_handle.h>

class QWidget;
namespace halvoracore {
class Worksheet;
class WorksheetManager;
}  // namespace halvoracore

namespace sheet_analysis {

// The whole text of a step-command file, read as UTF-8 (a byte-order mark is
// dropped). Raises FileNotFoundError or RuntimeError when it cannot be read
// and ValueError when it is not UTF-8 text.
QString read_dp_file(const QString& path);

// The folder holding file_path, by this system's path rules.
QString folder_of(const QString& file_path);

// The first `rows` rows of the columns (all columns, in frame order, when
// none are given) as tab-separated text with a header row and no index.
// Raises KeyError for an unknown column.
QString clipboard_text(const halvoracore::DataFrameHandle& df, const QStringList& columns, qint64 rows);
// Copies the frame's rows to the clipboard, asking how many when there are
// more than COPY_ROWS_ASK_IF_BIGGER; gives the status text, or a null text
// when the user cancelled.
QString copy_to_clipboard(QWidget* parent, const halvoracore::DataFrameHandle& df, const QStringList& columns);
// "N rows copied to the clipboard", or with " and K columns " when columns were chosen.
QString copied_message(qint64 rows, int chosen_column_count);

// Writes the activity log to path as UTF-8, replacing the file only once
// the new one is complete; Markdown exactly when the name ends ".md".
// Raises RuntimeError when it cannot be written.
void save_activity_log(const halvoracore::Worksheet& ws, const QString& path);

// Airflow's page of a DAG on the node (the id percent-encoded).
QString airflow_graph_url(const QString& dag_id);
// The prefix of exported code files: "*" removed, the tab name when empty.
// Raises ValueError for a prefix with a path separator: it names node files.
QString code_file_prefix(const QString& typed, const QString& tab_name);

}  // namespace sheet_analysis
