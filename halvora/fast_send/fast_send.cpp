/*
 * Exports the worksheet's current frame through pandas into a newly reserved CSV file and passes
 * the upload on as a signal, without waiting for its result. ask_for_cloud_node drives the
 * sequence: choose the node, check the source kind and the data, reserve a file name, write, then
 * call _file_transfer_request. The checks come before the reservation, so a refused worksheet
 * leaves no file behind. A failed export removes its file again.
 */
#include "fast_send/fast_send.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QVariant>

#include <halvoracore/sources/api_base.h>
#include <halvoracore/base/core_def.h>
#include <halvoracore/base/err.h>
#include <halvoracore/transfer/file_transfer_mgr.h>
#include <halvoracore/pybridge/py.h>
#include <halvoracore/worksheet/ws.h>
#include <halvoracore/worksheet/wsm.h>

#include "runtime_context/context_services.h"
#include "msg_box/msg_box.h"
#include "runtime_context/runtime_context.h"

using namespace halvoracore;

namespace {
// A path on the node, not on this machine.
QString upload_dir() { return CoreDef::NODE_HOME_PATH + QStringLiteral("/uploads"); }
}

// runtime_context and msg_box are plain pointers that this object does not own, so both must
// outlive it.
CloudNodeFastSend::CloudNodeFastSend(RuntimeContext* runtime_context, std::shared_ptr<ConnConf> conn_conf,
                                     std::shared_ptr<WorksheetManager> wsm, const MsgBox* msg_box)
    : runtime_context(runtime_context), conn_conf(std::move(conn_conf)), wsm(std::move(wsm)), msg_box(msg_box) {}

// Each refused character becomes one underscore: "../../etc/passwd" turns into ".._.._etc_passwd"
// and, without its leading dots, "_.._etc_passwd". The length limit counts UTF-8 bytes, not
// characters: 150 times "é" is 300 bytes and is cut to 100 characters.
QString CloudNodeFastSend::sanitised_file_stem(const QString& tab_name) {
    QString stem;
    stem.reserve(tab_name.size());
    for (const QChar c : tab_name) {
        // Separators and what Windows refuses: the file lands on other systems too.
        if (c.unicode() < 0x20 || QStringLiteral("/\\:*?\"<>|").contains(c))
            stem += QLatin1Char('_');
        else
            stem += c;
    }
    stem = stem.trimmed();
    // No hidden files and no "." or ".." components.
    while (stem.startsWith(QLatin1Char('.'))) stem.remove(0, 1);
    while (stem.endsWith(QLatin1Char('.'))) stem.chop(1);
    // Removing dots can expose a space: ". x" is " x" by now.
    stem = stem.trimmed();
    // Blank names and names made of dots alone, such as "..", end up here.
    if (stem.isEmpty()) stem = QStringLiteral("worksheet");
    // Room for the suffixes within the usual 255-byte name limit.
    while (stem.toUtf8().size() > 200) stem.chop(1);
    return stem;
}

// Tries "x.csv", "x (2).csv" and so on up to "x (9999).csv". The returned file already exists and
// is empty, so the caller must fill it or remove it.
QString CloudNodeFastSend::reserve_unique_csv_path(const QString& folder, const QString& stem) {
    const QDir dir(folder);
    for (int n = 1; n < 10000; ++n) {
        const QString name =
            n == 1 ? stem + QStringLiteral(".csv") : QStringLiteral("%1 (%2).csv").arg(stem).arg(n);
        const QString path = dir.filePath(name);
        QFile f(path);
        // NewOnly creates atomically: two sends never get the same file.
        if (f.open(QIODevice::WriteOnly | QIODevice::NewOnly)) return path;
        // A failed open with the file present means the name is taken, and the next number is
        // tried. If the file is absent, the cause lies elsewhere, such as a missing folder, and
        // the loop stops at once.
        if (!f.exists()) throw RuntimeError(QStringLiteral("Could not create %1: %2").arg(path, f.errorString()));
    }
    throw RuntimeError(QStringLiteral("Could not find a free file name for %1 in %2").arg(stem, folder));
}

// Yes in the question only requests a new node; the send is not resumed afterwards.
void CloudNodeFastSend::ask_for_cloud_node() {
    // Read once: a node that stops being ready meanwhile must not leave the
    // request without a target.
    const CloudNodePtr node = runtime_context->current_ready_node();
    if (!node) {
        const MsgBox::Button answer =
            msg_box->question(QStringLiteral("For this operation you need a cloud node\n\nWould you like to launch "
                                             "new cloud node?"),
                              QStringLiteral("Cloud node needed"), MsgBox::Yes | MsgBox::No, MsgBox::Yes);
        if (answer == MsgBox::Yes) runtime_context->signals->on_create_new_node();
        return;
    }

    // Both kinds send the worksheet as it stands, after its steps: the
    // configuration's own frame of an in-memory worksheet lacks them.
    DataFrameHandle table;
    // A null conn_conf gives null in both casts and reaches the TypeError below as "None".
    const bool from_memory = dynamic_cast<InMemoryConnConf*>(conn_conf.get()) != nullptr;
    if (dynamic_cast<LocalFileConnConf*>(conn_conf.get()) || from_memory) {
        const WorksheetPtr w = wsm->ws.get();
        table = w ? w->df() : DataFrameHandle();
    } else {
        throw TypeError(QStringLiteral("Unsupported conn_conf ") +
                        (conn_conf ? conn_conf->class_name() : QStringLiteral("None")));
    }
    if (!table) throw ValueError(QStringLiteral("The worksheet holds no data to send"));

    const QString folder = CoreDef::TEMP_FOLDER();
    QDir().mkpath(folder);
    const QString path = reserve_unique_csv_path(folder, sanitised_file_stem(wsm->tab_name));
    try {
        // Declared before the Python objects, so it is released after they are destroyed; their
        // reference counts may change only under the lock.
        Gil gil;
        py::object df = py::reinterpret_borrow<py::object>(py::handle(table.ptr()));
        if (from_memory) df = py::module_::import("pandas").attr("DataFrame")(py::arg("data") = df);
        // Without index = false the row labels would become an extra first column.
        df.attr("to_csv")(to_py(path), py::arg("index") = false);
    } catch (...) {
        QFile::remove(path);
        throw;
    }

    const QString folder_part = QFileInfo(path).absolutePath();
    // The three flags are, in order, auto start, close the tab and open a new sheet view.
    _file_transfer_request(node, std::make_shared<LocalFileConnConf>(path), std::make_shared<NodeFileConnConf>(upload_dir()),
                           QStringList{path}, upload_dir(), folder_part, true, true, true);
}

void CloudNodeFastSend::_file_transfer_request(const CloudNodePtr& target_node, std::shared_ptr<ConnConf> source_conn_conf,
                                               std::shared_ptr<ConnConf> target_conn_conf,
                                               const QStringList& source_path_list, const QString& target_dir_path,
                                               const std::optional<QString>& source_path_to_cut,
                                               std::optional<bool> auto_start_transfer,
                                               std::optional<bool> close_tab_after_upload,
                                               std::optional<bool> open_new_sheet_view_after_upload) {
    FileTransferDef def;
    def.source_conn_conf = std::move(source_conn_conf);
    def.source_node = nullptr;
    def.target_conn_conf = std::move(target_conn_conf);
    def.target_node = target_node;
    def.source_path_list = source_path_list;
    def.target_dir_path = target_dir_path;
    // An absent path becomes a null string, while the three flags below stay optional, so unset
    // remains distinct from false.
    def.source_path_to_cut = source_path_to_cut.value_or(QString());
    def.skip_unmodified_files = false;
    def.auto_start_transfer = auto_start_transfer;
    def.close_tab_after_upload = close_tab_after_upload;
    def.open_new_sheet_view_after_upload = open_new_sheet_view_after_upload;
    runtime_context->signals->on_file_transfer_request(QVariant::fromValue(def));
}
