/*
 * Shows the local disk as a tree and turns clicks on it into previews and loads. A level read by
 * local_file_meta_tree is converted to tree elements and handed to the base class's view within
 * the same call. A click stores selected_tree_element, announces its key and, for a previewable
 * file, reads a sample through local_file for the preview manager. get_preview_data takes its path
 * from get_conn_conf, where a key supplied by the context outranks the clicked element. Files
 * recognised as pickles get a notice instead of a preview, and a double-click loads them only
 * after a yes.
 */
#include "disk_source/local_file_explorer.h"

#include <algorithm>

#include <QAbstractScrollArea>
#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QSizePolicy>
#include <QTimer>
#include <QTreeView>
#include <QVBoxLayout>

#include "runtime_context/context_services.h"
#include "fold_box/collapsible_box.h"
#include "halvoracore/sources/api_base.h"
#include "halvoracore/base/err.h"
#include "halvoracore/pybridge/py.h"
#include "halvoracore/base/log_manager.h"
#include "hierarchy_model/hlv_directory_hierarchy_model.h"
#include "peek_panel/preview_manager.h"
#include "runtime_context/runtime_context.h"

using namespace halvoracore;

namespace {
// Case counts: "data.csv" matches ".csv", "data.CSV" does not. Only the very end is compared, so
// "a.pickle.zip" needs its own entry beside ".pickle".
bool ends_with_any(const QString& key, std::initializer_list<const char*> suffixes) {
    for (const char* s : suffixes)
        if (key.endsWith(QLatin1String(s), Qt::CaseSensitive)) return true;
    return false;
}
}  // namespace

LocalFileExplorer::LocalFileExplorer(QWidget* parent_widget, QVBoxLayout* parent_v_layout,
                                     PreviewManager* preview_manager, APIManager* api_manager,
                                     RuntimeContext* runtime_context, ExploreTaskPtr explore_task)
    : CloudNodeExplorer(parent_widget, parent_v_layout, preview_manager, api_manager, runtime_context,
                        std::move(explore_task)) {
    conn_type = HLVConn::LOCAL_FILE;
    // Null means the widgets are not built yet: display() builds them on first use, and hide()
    // leaves them alone until then.
    navigate_widget_box = nullptr;
    local_file = std::make_unique<LocalFile>();
    local_file_meta_tree = std::make_unique<LocalFileMetaTree>(1);
}

// Pickles are listed although their rows are not shown: that way a click reaches get_preview_data,
// which explains why.
bool LocalFileExplorer::is_previewable(const QString& key) {
    return ends_with_any(key, {".csv", ".xlsx", ".hlv", ".pickle", ".pickle.zip"});
}
// Adds ".ws" to the previewable kinds: such a file loads on a double-click, but a single click can
// only say that it is not previewed.
bool LocalFileExplorer::is_loadable(const QString& key) {
    return ends_with_any(key, {".csv", ".xlsx", ".hlv", ".ws", ".pickle", ".pickle.zip"});
}
bool LocalFileExplorer::is_pickle(const QString& key) { return ends_with_any(key, {".pickle", ".pickle.zip"}); }

void LocalFileExplorer::create_widgets_and_event_handlers() { build_navigate_section_(*this); }

void LocalFileExplorer::_show_widget(bool show) { show_navigate_section_(*this, show); }

void LocalFileExplorer::display() {
    displayed = true;
    if (!navigate_widget_box) create_widgets_and_event_handlers();
    _show_widget(true);
}

void LocalFileExplorer::hide() {
    displayed = false;
    if (preview_manager) preview_manager->hide();
    if (navigate_widget_box) _show_widget(false);
}

// The listing has to come first, since the default folders are looked up among the rows it
// delivers.
void LocalFileExplorer::display_default_data() {
    _on_browse();
    _set_default_key();
}

void LocalFileExplorer::_set_default_key() {
    // The listing shows the home folder as a root row: it opens first, or
    // the sample folders open inside a row the user cannot see into.
    if (!_go_to_path(QDir::toNativeSeparators(QDir::homePath()))) return;
    // path keeps Qt's forward slashes for joining, and only the lookup gets native separators. The
    // walk ends at the first folder not found: with "halvora" present but no "samples", home and
    // "halvora" stay open.
    QString path = QDir(QDir::homePath()).filePath(QStringLiteral("halvora"));
    if (!_go_to_path(QDir::toNativeSeparators(path))) return;
    path = QDir(path).filePath(QStringLiteral("samples"));
    if (!_go_to_path(QDir::toNativeSeparators(path))) return;
    path = QDir(path).filePath(QStringLiteral("data"));
    _go_to_path(QDir::toNativeSeparators(path));
}

// False means that there is no model yet or no row with that key, and it ends the walk in
// _set_default_key.
bool LocalFileExplorer::_go_to_path(const QString& path) {
    HLVDirectoryHierarchyModel* model = directory_model_();
    if (!model) return false;
    // local keys are paths: the case of a letter may matter to the disk,
    // but the walk matches the folder the way the user would read it
    const QModelIndex index = model->find_by_key(path, Qt::CaseInsensitive);
    if (!index.isValid()) return false;
    navigate_tree_view->expand(index);
    return true;
}

void LocalFileExplorer::_on_browse() { get_tree_view_elements(); }

// Also makes a hidden explorer visible, because get_tree_view_elements ends with display().
void LocalFileExplorer::reload() { _on_browse(); }

// Works synchronously: the level has been handed on when this returns, and a slow disk blocks the
// caller meanwhile. The result is true for an empty level as well.
bool LocalFileExplorer::get_tree_view_elements(const QString& prefix, const QString& element_uuid) {
    QVector<ObjectStorageMetaPtr> level = local_file_meta_tree->get_tree(prefix);
    on_tree_view_elements_ready(_convert_to_tree_element_list(level), element_uuid);
    display();
    return true;
}

void LocalFileExplorer::_on_tree_view_item_click(const QModelIndex& index) {
    const HLVDirectoryTreeElementPtr element = tree_element_at_(index);
    if (!element) return;
    // Stored before the signal goes out, so that a receiver asking for the selection already gets
    // the new element.
    selected_tree_element = element;
    runtime_context->signals->on_explore_select_key(element->key);
    if (preview_manager) preview_manager->new_selection(element->key);
    // Folders are announced as selected too, but have nothing to preview.
    if (element->is_folder) return;
    // Must precede the preview, which is what takes the room from the tree.
    hold_tree_height_();
    // For other files the notice appears only without a task or in LOAD mode; in other modes the
    // click just selects.
    if (is_previewable(element->key)) {
        get_preview_data();
    } else if (preview_manager && !element->key.isEmpty() &&
               (!explore_task || explore_task->mode == ExploreMode::LOAD)) {
        preview_manager->show_not_previewed(QFileInfo(element->key).fileName());
    }
}

void LocalFileExplorer::hold_tree_height_() {
    QTreeView* view = navigate_tree_view;
    if (!view) return;
    if (!tree_hold_timer_) {
        tree_hold_timer_ = new QTimer(view);
        tree_hold_timer_->setSingleShot(true);
        QObject::connect(tree_hold_timer_, &QTimer::timeout, view, [this] { release_tree_height_(); });
    }
    // Only the first click of a series records the real minimum. With a minimum of 100 and a
    // height of 400, it stores 100 and sets 400; a second click during the hold would otherwise
    // store 400, and the tree could never shrink back.
    if (!tree_hold_timer_->isActive()) tree_minimum_height_ = view->minimumHeight();
    view->setMinimumHeight(std::max(tree_minimum_height_, view->height()));
    // Each click restarts the wait. The extra 100 ms let a second click at the very end of the
    // system's interval still find the row in place.
    tree_hold_timer_->start(QApplication::doubleClickInterval() + 100);
}

void LocalFileExplorer::release_tree_height_() {
    QTreeView* view = navigate_tree_view;
    if (!view) return;
    view->setMinimumHeight(tree_minimum_height_);
    // Once the layout has shrunk the tree, the clicked row is scrolled back into sight.
    QTimer::singleShot(0, view, [view] {
        // Runs on a later pass of the event loop. With view as the context object, the call is
        // dropped if the tree is destroyed before that.
        if (view->currentIndex().isValid()) view->scrollTo(view->currentIndex());
    });
}

void LocalFileExplorer::_on_tree_view_item_double_click(const QModelIndex& index) {
    const HLVDirectoryTreeElementPtr element = tree_element_at_(index);
    if (!element) return;
    selected_tree_element = element;
    if (element->is_folder) return;
    if (!is_loadable(element->key)) return;
    if (is_pickle(element->key)) {
        // loading a pickle runs whatever code it holds: only on the user's word
        const auto answer = msg_box.question(
            QStringLiteral("'%1' is a pickle. Loading it runs any code it holds, so open it only if you trust "
                           "where it came from.\n\nLoad it?")
                .arg(QFileInfo(element->key).fileName()),
            QStringLiteral("Load a pickle?"), MsgBox::Yes | MsgBox::No, MsgBox::No);
        // No is the default button, and every answer other than Yes leaves the file unloaded.
        if (answer != MsgBox::Yes) return;
    }
    // The signal carries no key, so the selection has to be set before this point.
    runtime_context->signals->on_quick_load();
}

// If the context offers a getter, its answer is used even when empty; the clicked element counts
// only without one. A null key becomes an empty string, and the error text is always empty here.
std::pair<IExploreConnections::ConnConfPtr, QString> LocalFileExplorer::get_conn_conf() {
    QString key;
    if (runtime_context->get_explorer_selected_key)
        key = runtime_context->get_explorer_selected_key();
    else if (selected_tree_element)
        key = selected_tree_element->key;
    auto conf = std::make_shared<LocalFileConnConf>(key.isNull() ? QStringLiteral("") : key);
    return {conf, QString()};
}

void LocalFileExplorer::get_preview_data() {
    auto [conf_base, error_text] = get_conn_conf();
    if (!error_text.isEmpty()) {
        msg_box.error(error_text);
        return;
    }
    // A configuration of another kind gives null here, and the preview is quietly skipped.
    auto conf = std::dynamic_pointer_cast<LocalFileConnConf>(conf_base);
    if (!conf || !preview_manager) return;
    const QString path = conf->file_path;
    const QString file_name = QFileInfo(path).fileName();
    if (is_pickle(path)) {
        // reading a pickle's rows would run code it holds
        preview_manager->show_notice(
            QStringLiteral("'%1' is a pickle: it is not previewed, since reading it may run code it holds. "
                           "Load it to open it.")
                .arg(file_name));
        return;
    }
    try {
        const FileReadStats stats = local_file->get_file_read_stats(path);
        qint64 sample_rows = 0;
        if (!stats.preview_df.is_null()) {
            // Counting the rows calls into Python, so the interpreter lock is taken, for this
            // block only.
            Gil gil;
            sample_rows = static_cast<qint64>(py::len(py::handle(stats.preview_df.ptr())));
        }
        // an empty or header-only file has no bytes per row
        const qint64 size_per_row =
            stats.estimated_rows > 0 ? static_cast<qint64>(double(stats.file_size) / double(stats.estimated_rows)) : 0;
        // A file of 1,000,000 bytes with an estimated 20,000 rows gives 50 bytes per row, so a
        // sample of 1,000 rows counts as 50,000 bytes. The quotient is cut to whole bytes, and
        // with no rows both figures are 0.
        const qint64 sample_size_in_bytes = sample_rows * size_per_row;
        preview_manager->display(stats.preview_df, stats.file_size, sample_size_in_bytes,
                                 double(stats.estimated_rows), double(size_per_row));
        // Comes after display(), so the notice is the last thing the panel is given for an empty
        // file.
        if (stats.estimated_rows == 0)
            preview_manager->show_notice(QStringLiteral("'%1' holds no rows.").arg(file_name));
        // Reported for an empty file as well, with 0 rows, but not when reading has thrown.
        on_preview_ready(path, stats.estimated_rows);
    } catch (const std::exception& e) {
        logger->debug(QStringLiteral("Could not preview ") + path, true);
        // HLVException carries its text as a QString; for other exceptions what() is read as
        // UTF-8.
        const auto* hlv = dynamic_cast<const HLVException*>(&e);
        preview_manager->show_notice(QStringLiteral("Could not preview '%1': %2")
                                         .arg(file_name, hlv ? hlv->message() : QString::fromUtf8(e.what())));
    }
}

void LocalFileExplorer::create_folder(const QString& full_path) {
    // A bare name such as "new" would otherwise be created in the process's working directory.
    if (QDir::isRelativePath(full_path)) {
        msg_box.error(QStringLiteral("Please select the folder to create the new folder in."), QString(), QString(),
                      true);
        return;
    }
    // True for a file of that name too, not just for a folder.
    if (QFileInfo::exists(full_path)) {
        msg_box.error(QStringLiteral("'%1' exists already.").arg(QDir::toNativeSeparators(full_path)), QString(),
                      QString(), true);
        return;
    }
    try {
        // The tree is not refreshed here, so the new folder shows up only after another listing.
        local_file->create_folder(full_path);
    } catch (const HLVException& e) {
        msg_box.error(e.message());
    }
}
