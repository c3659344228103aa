// Copy, paste, upload, download and new folder between the local disk, a
// node's disk and S3. Nothing moves here: each ends in a transfer request
// that the file-transfer tab carries out.
#include <QFileInfo>

#include <exception>
#include <initializer_list>

#include <halvoracore/sources/api_base.h>
#include <halvoracore/base/err.h>
#include <halvoracore/base/util.h>

#include "browse_page/explore_tab.h"
#include "runtime_context/dialog_seam.h"
#include "runtime_context/context_services.h"
#include "runtime_context/runtime_context.h"
#include "source_contracts/cloud_node_explorer.h"
#include "source_contracts/i_explore_connections.h"

using namespace halvoracore;

namespace {

// The three file explorers are known by their kinds, which each class sets.
bool is_kind(IExploreConnections* explorer, std::initializer_list<HLVConn> kinds) {
    // A null explorer or one without a kind matches nothing, so callers may pass
    // active_conn_explorer() unchecked.
    if (!explorer || !explorer->conn_type) return false;
    for (HLVConn kind : kinds)
        if (*explorer->conn_type == kind) return true;
    return false;
}

bool is_tree_explorer(IExploreConnections* explorer) {
    return is_kind(explorer, {HLVConn::LOCAL_FILE, HLVConn::NODE_FILE, HLVConn::S3});
}

// These kinds are reached through a node, so a copy from them records one. They are also the only
// kinds that upload and download accept.
bool is_remote_explorer(IExploreConnections* explorer) { return is_kind(explorer, {HLVConn::NODE_FILE, HLVConn::S3}); }

}  // namespace

void ExploreTab::copy() { _on_copy(); }

void ExploreTab::paste() { _on_paste(); }

// Finds the parent by text alone, without touching the disk. "/home/a/" loses its trailing "/",
// the last separator is then at index 5, and the result is "/home". A backslash separates only
// when is_windows is true; elsewhere it is part of a name.
QString ExploreTab::parent_path_to_cut(const QString& key, bool is_windows) {
    QString path = key;
    if (path.endsWith(QLatin1Char('/'))) path.chop(1);
    auto is_sep = [is_windows](QChar c) { return c == QLatin1Char('/') || (is_windows && c == QLatin1Char('\\')); };
    int last = -1;
    for (int i = path.size() - 1; i >= 0; --i)
        if (is_sep(path.at(i))) {
            last = i;
            break;
        }
    // A key with no separator left has no parent: "data/" becomes "data" and gives an empty
    // string, and so does "/" itself.
    if (last < 0) return QString();
    QString parent = path.left(last);
    // Tells the loop below where to stop, so that stripping repeated separators never eats a root.
    auto is_root = [&](const QString& p) {
        if (p.isEmpty()) return true;
        if (p.size() == 1 && is_sep(p.at(0))) return true;
        // A drive root such as C:/
        return is_windows && p.size() == 3 && p.at(1) == QLatin1Char(':') && is_sep(p.at(2));
    };
    // The separator of a root stays: "/x" has the parent "/", "C:/x" has "C:/".
    if (parent.isEmpty()) return path.left(1);
    // For "C:/x" the last separator is at index 2, so parent is "C:" and left(3) puts the
    // separator back. Without is_windows, "C:" is an ordinary folder name and stays as it is.
    if (is_windows && parent.size() == 2 && parent.at(1) == QLatin1Char(':')) return path.left(3);
    while (!is_root(parent) && is_sep(parent.back())) parent.chop(1);
    // Doubled separators are gone by now: "a//b" gives "a", while "//x" stops at the root "/".
    return parent;
}

// Gate for the file operations: true for the local explorer or when a node is ready. Otherwise it
// offers to launch one and returns false whatever the answer, since a launch is only requested
// here; the user repeats the operation once the node is ready.
bool ExploreTab::_verify_cloud_node() {
    if (is_kind(active_conn_explorer(), {HLVConn::LOCAL_FILE})) return true;
    if (runtime_context->current_ready_node()) return true;
    const auto answer =
        msg_box->question(QStringLiteral("For this operation you need a cloud node.\n\nWould you like to launch a new one?"),
                          QStringLiteral("Cloud node needed"), MsgBox::Yes | MsgBox::No, MsgBox::Yes);
    if (answer == MsgBox::Yes) signals()->on_create_new_node();
    return false;
}

void ExploreTab::_on_copy() {
    IExploreConnections* explorer = active_conn_explorer();
    if (!explorer) return;
    if (!_verify_cloud_node()) return;
    // Comes after the node check, so a kind that cannot be copied may first lead to the question
    // about a node.
    if (!is_tree_explorer(explorer)) {
        popup_error(QStringLiteral("Target explore type to copy is not supported yet"));
        return;
    }
    if (!explorer->selected_tree_element) {
        msg_box->error(QStringLiteral("You must select a directory or file to copy"), QString(), QString(), true);
        return;
    }
    _set_source_with_selection();
}

// Records the active selection as the copy state for a later paste or for the download in
// progress. The caller must have checked that selected_tree_element is set, because it is read
// here without a test; _on_copy and _on_download both do so.
bool ExploreTab::_set_source_with_selection() {
    IExploreConnections* explorer = active_conn_explorer();
    const CloudNodePtr node = runtime_context->current_ready_node();
    // A local source needs no node; a node or S3 source is read through it.
    if (!node && is_remote_explorer(explorer)) {
        logger->error(QStringLiteral("current ready node is None?"));
        return false;
    }
    if (!explorer) return false;
    auto [conn_conf, error] = explorer->get_conn_conf();
    // A failed recording leaves the last copy whole, so it can still be pasted.
    if (!error.isEmpty() || !conn_conf) {
        popup_error(error);
        return false;
    }
    // The fields are written together after the last check that can refuse, so they describe one
    // and the same selection.
    source_conn_conf = conn_conf;
    // A local source records no node even when one is ready.
    source_node = is_remote_explorer(explorer) ? node : nullptr;
    const QString key = explorer->selected_tree_element->key;
    source_path_list = QStringList{key};
    // For the key "data/2020/x.csv" this is "data/2020", the part of the path above the selected
    // item.
    source_path_to_cut = parent_path_to_cut(key, OSHelper::is_windows());
    has_copy_source = true;
    return true;
}

void ExploreTab::send_transfer_(const FileTransferDef& def) {
    signals()->on_file_transfer_request(QVariant::fromValue(def));
}

// Sends the recorded source to the folder selected now. The copy state is only read, so the same
// copy can be pasted several times, also after switching to another kind.
void ExploreTab::_on_paste() {
    IExploreConnections* explorer = active_conn_explorer();
    if (!explorer) return;
    if (!has_copy_source) {
        msg_box->error(QStringLiteral("Nothing to paste: copy a file or folder first"), QString(), QString(), true);
        return;
    }
    if (!_verify_cloud_node()) return;
    auto [conn_conf, error] = explorer->get_conn_conf();
    if (!error.isEmpty() || !conn_conf) {
        popup_error(error);
        return;
    }
    if (!is_tree_explorer(explorer)) {
        popup_error(QStringLiteral("Target explore type to paste is not supported yet"));
        return;
    }
    const auto& element = explorer->selected_tree_element;
    // A file cannot be a target; the selection itself must be the folder that receives the copy.
    if (!element || !element->is_folder) {
        msg_box->error(QStringLiteral("You must select a directory to paste"), QString(), QString(), true);
        return;
    }
    FileTransferDef def;
    def.source_conn_conf = source_conn_conf;
    def.source_node = source_node;
    def.target_conn_conf = conn_conf;
    // This is the node ready at paste time, while source_node is the one from the copy, so the two
    // can differ. For a local target it may be null, as _verify_cloud_node asks for none there.
    def.target_node = runtime_context->current_ready_node();
    def.source_path_list = source_path_list;
    def.target_dir_path = element->key;
    def.source_path_to_cut = source_path_to_cut;
    def.skip_unmodified_files = false;
    send_transfer_(def);
}

// Builds its request from files picked in a dialog and leaves the copy state alone, so an earlier
// copy can still be pasted afterwards.
void ExploreTab::_on_upload() {
    logger->debug(QStringLiteral("Upload beginning"));
    IExploreConnections* explorer = active_conn_explorer();
    if (!explorer) return;
    if (!_verify_cloud_node()) return;
    if (!is_remote_explorer(explorer)) {
        popup_error(QStringLiteral("Target explore type to upload is not supported yet"));
        return;
    }
    const auto element = explorer->selected_tree_element;
    if (!element || !element->is_folder) {
        msg_box->error(QStringLiteral("You must select a directory to upload"), QString(), QString(), true);
        return;
    }
    // Node, source and folder of the target are taken before the dialog opens, so the request goes
    // to the folder the user had selected when starting the upload.
    const CloudNodePtr target_node = runtime_context->current_ready_node();
    const ConnConfPtr target_conn_conf = explorer->get_conn_conf().first;
    const QString target_dir_path = element->key;
    try {
        const QStringList files = DialogSeam::get_open_file_names(tab_widget, QStringLiteral("Open File"),
                                                                  runtime_context->last_used_folder);
        // An empty list means the dialog was cancelled; returning here also keeps files.first()
        // below from running on an empty list.
        if (files.isEmpty()) return;
        for (const QString& file : files) logger->debug("File Path : " + file);
        // One folder holds every file of one choice, so one parent is cut.
        FileTransferDef def;
        def.source_conn_conf = std::make_shared<LocalFileConnConf>();
        def.target_conn_conf = target_conn_conf;
        def.target_node = target_node;
        def.source_path_list = files;
        def.target_dir_path = target_dir_path;
        // For "/home/a/x.csv" and "/home/a/y.csv" this is "/home/a".
        def.source_path_to_cut = parent_path_to_cut(files.first(), OSHelper::is_windows());
        def.skip_unmodified_files = false;
        send_transfer_(def);
    } catch (...) {
        // Whatever is thrown in the block, also while the request is sent, leaves as this
        // RuntimeError with the original nested inside it.
        std::throw_with_nested(RuntimeError(QStringLiteral("Couldn't open file")));
    }
}

// Records the selection in the same fields as a copy, then sends it to a local folder. A download
// therefore replaces the last copy, and a later paste uses the downloaded item.
void ExploreTab::_on_download() {
    logger->debug(QStringLiteral("Download beginning"));
    IExploreConnections* explorer = active_conn_explorer();
    if (!explorer) return;
    if (!_verify_cloud_node()) return;
    if (!is_remote_explorer(explorer)) {
        popup_error(QStringLiteral("Target explore type to download is not supported yet"));
        return;
    }
    if (!explorer->selected_tree_element) {
        msg_box->error(QStringLiteral("You must select a directory or file to download"), QString(), QString(), true);
        return;
    }
    // The explorer said why it has no source; there is nothing to download.
    if (!_set_source_with_selection()) return;
    try {
        const QString folder = DialogSeam::get_existing_directory(
            tab_widget, QStringLiteral("Select Folder to download"), runtime_context->last_used_folder);
        // Cancelling the dialog sends nothing, but the selection recorded above stays as the copy
        // state.
        if (folder.isEmpty()) return;
        FileTransferDef def;
        def.source_conn_conf = source_conn_conf;
        def.source_node = source_node;
        def.target_conn_conf = std::make_shared<LocalFileConnConf>();
        // The target is the local disk, so only the source side carries a node.
        def.target_node = nullptr;
        def.source_path_list = source_path_list;
        def.target_dir_path = folder;
        def.source_path_to_cut = source_path_to_cut;
        def.skip_unmodified_files = false;
        send_transfer_(def);
    } catch (...) {
        std::throw_with_nested(RuntimeError(QStringLiteral("Couldn't open directory")));
    }
}

void ExploreTab::_on_new_folder() {
    IExploreConnections* explorer = active_conn_explorer();
    if (!explorer) return;
    if (!_verify_cloud_node()) return;
    // The class decides here, not the kind. Any explorer that is not a CloudNodeExplorer ends in
    // an exception instead of a message, so a kind for which _change_actions_visibility shows New
    // Folder must have an explorer of that class.
    auto* tree = dynamic_cast<CloudNodeExplorer*>(explorer);
    if (!tree) throw AssertionError(QStringLiteral("New folder needs a file or S3 explorer"));
    tree->on_new_folder();
}
