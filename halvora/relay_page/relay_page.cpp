#include "relay_page/relay_page.h"

#include <QFile>
#include <QFileInfo>
#include <QFontMetrics>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QTreeView>
#include <mutex>

#include <halvoracore/base/util.h>
#include <halvoracore/cloud/api_manager.h>
#include <halvoracore/transfer/file_transfer_mgr.h>

#include "runtime_context/context_services.h"
#include "relay_page/progress_delegate.h"
#include "relay_page/relay_page_ui.h"
#include "relay_page/start_getting_ready_thread.h"
#include "relay_page/start_transfer_thread.h"
#include "runtime_context/runtime_context.h"
#include "runtime_context/thread_manager.h"
#include "shared/text_util.h"

using namespace halvoracore;

namespace {
bool on(const std::optional<bool>& flag) { return flag.value_or(false); }
}  // namespace

// Reports made on the transfer thread wait here for the GUI thread; one
// call, a tenth of a second after the first report that waits, takes all
// that wait: thousands of small files cost the window ten model updates and
// repaints a second, not one each. The receiver is cleared, under the lock,
// before the page goes, so a late report reaches nothing.
struct RelayPage::Reports {
    static constexpr int kApplyEveryMs = 100;
    std::mutex m;
    QVector<QPair<QString, qint64>> items;
    bool posted = false;
    QObject* receiver = nullptr;
    std::function<void()> apply;

    void push(const QString& path, qint64 n, const std::shared_ptr<Reports>& self) {
        std::lock_guard<std::mutex> lock(m);
        if (!receiver) return;
        items.append(qMakePair(path, n));
        if (posted) return;
        posted = true;
        QObject* on = receiver;
        // The timer starts on the GUI thread: this thread has no event loop.
        QMetaObject::invokeMethod(
            on,
            [self, on] {
                QTimer::singleShot(kApplyEveryMs, on, [self] { run_guarded([&] { if (self->apply) self->apply(); }); });
            },
            Qt::QueuedConnection);
    }
    QVector<QPair<QString, qint64>> take() {
        std::lock_guard<std::mutex> lock(m);
        posted = false;
        return std::exchange(items, {});
    }
    void detach() {
        std::lock_guard<std::mutex> lock(m);
        receiver = nullptr;
        items.clear();
    }
};

RelayPage::RelayPage(int tab_id, const QString& tab_name, RuntimeContext* runtime_context,
                     std::shared_ptr<FileTransferDef> def, TabState state)
    : Tab(tab_id, tab_name, runtime_context, QString(), state),
      file_transfer_def(std::move(def)),
      reports_(std::make_shared<Reports>()),
      alive_(std::make_shared<RelayPage*>(this)) {
    api_manager = std::make_shared<APIManager>(runtime_context ? runtime_context->cloud_manager.get() : nullptr);
    add_thread_slot(QStringLiteral("start_getting_ready_thread"), start_getting_ready_thread);
    add_thread_slot(QStringLiteral("start_transfer_thread"), start_transfer_thread);
}

RelayPage::~RelayPage() {
    *alive_ = nullptr;
    reports_->detach();
    if (file_transfer_mgr) file_transfer_mgr->stop();
    for (QThread* t : {static_cast<QThread*>(start_getting_ready_thread.data()),
                       static_cast<QThread*>(start_transfer_thread.data())})
        if (t && t->isRunning() && runtime_context && runtime_context->thread_manager)
            runtime_context->thread_manager->kill_thread(t);
}

void RelayPage::_create_widgets() { ui = new RelayPageUI(tab_widget); }

void RelayPage::_create_actions() {}

void RelayPage::_init_done() {
    _create_event_handlers();
    _initialize_ui_components();
    if (!file_transfer_def) return;
    auto* receiver = new QObject(tab_widget);
    reports_->receiver = receiver;
    reports_->apply = [this] { apply_reports_(); };
    // The manager may outlive the page: it reaches the page only through the queue.
    std::shared_ptr<Reports> reports = reports_;
    file_transfer_mgr = std::make_shared<FileTransferManager>(
        api_manager, *file_transfer_def,
        [reports](const QString& path, qint64 n) { reports->push(path, n, reports); });
}

void RelayPage::_initialize_ui_components() {
    if (file_transfer_def) {
        ui->source_label->setText(file_transfer_def->source_text());
        ui->target_label->setText(file_transfer_def->target_text());
    }
    _set_transfer_button_state(false);
    // One line a file: a row's height never needs each cell laid out, which
    // a list of thousands of rows would pay on every progress change.
    ui->file_transfer_tree_view->setUniformRowHeights(true);
    auto* delegate = new ProgressDelegate(ui->file_transfer_tree_view);
    ui->file_transfer_tree_view->setItemDelegateForColumn(HLVFileTransferHierarchyModel::COLUMN_INDEX_COMPLETED_PERCENTAGE,
                                                          delegate);
    if (file_transfer_def && on(file_transfer_def->auto_start_transfer))
        ui->start_transfer_button->setText(QStringLiteral("Starting Transfer"));
}

void RelayPage::_create_event_handlers() {
    QObject::connect(ui->start_transfer_button, &QPushButton::clicked, ui->start_transfer_button,
                     guard([this](bool) { _on_start_transfer(); }));
}

void RelayPage::_set_transfer_button_state(bool enabled) { ui->start_transfer_button->setEnabled(enabled); }

bool RelayPage::open(const QVariantMap&) {
    if (!file_transfer_def) {
        logger->error("File transfer tab opened without a transfer definition");
        return false;
    }
    _initialize_transfer();
    return true;
}

void RelayPage::_initialize_transfer() {
    std::weak_ptr<RelayPage*> token = alive_;
    start_getting_ready_thread = new StartGettingReadyThread(
        tab_widget, runtime_context, file_transfer_mgr, &RelayPage::_convert_file_status_list_to_tree_elements,
        [token] {
            if (auto page = token.lock(); page && *page) (*page)->_on_transfer_ready();
        },
        QStringLiteral("File Transfer is ready"), QStringLiteral("File Transfer is not ready"));
    start_getting_ready_thread->start();
}

QList<HLVFileTransferTreeElementPtr> RelayPage::_convert_file_status_list_to_tree_elements(
    const QList<FileStatus>& file_status_list) {
    QList<HLVFileTransferTreeElementPtr> out;
    out.reserve(file_status_list.size());
    for (const FileStatus& f : file_status_list)
        out << std::make_shared<HLVFileTransferTreeElement>(f.file_path, f.file_size, f.file_epoch);
    return out;
}

void RelayPage::_on_transfer_ready() {
    StartGettingReadyThread* t = start_getting_ready_thread.data();
    if (closed_ || !t) return;
    const bool ready = t->op_result.success;
    // The box's loop may close the tab.
    const std::weak_ptr<bool> alive = alive_token();
    if (ready) {
        notify_thread_result(t);
    } else {
        // The reason in the box itself, under the thread's introduction.
        notify_op_result(OPResult::make_error(t->failure_text.isEmpty() ? t->op_result.msg : t->failure_text,
                                              t->op_result.details),
                         true, false, t->error_msg);
    }
    if (alive.expired() || closed_ || !start_getting_ready_thread) return;
    const QList<FileStatus>& list = file_transfer_mgr->handler.source_file_status_list;
    // The rows were made on the preparation thread when it succeeded.
    auto* model = new HLVFileTransferHierarchyModel(
        ready && t->tree_elements.size() == list.size() ? t->tree_elements : _convert_file_status_list_to_tree_elements(list));
    // The view's own: it lives as long as the view shows it.
    model->setParent(ui->file_transfer_tree_view);
    QAbstractItemModel* old = ui->file_transfer_tree_view->model();
    ui->file_transfer_tree_view->setModel(model);
    if (old && old != model) old->deleteLater();
    size_columns_(list);
    qint64 total = 0;
    for (const FileStatus& f : list) total += f.file_size;
    ui->total_files_label->setText(QString::number(list.size()));
    ui->total_size_label->setText(TextUtil::bytes_to_text(total));
    // A job that is not ready never starts: the button stays off.
    if (!ready) return;
    _set_transfer_button_state(true);
    _auto_start_transfer();
}

// Sized from the first rows and the longest text of each column, not by
// laying out thousands of rows on the GUI thread.
void RelayPage::size_columns_(const QList<FileStatus>& list) {
    QTreeView* view = ui->file_transfer_tree_view;
    HLVFileTransferHierarchyModel* model = model_();
    if (!model) return;
    view->header()->setResizeContentsPrecision(kSizingRows);
    const QFontMetrics fm(view->font());
    for (int c = 0; c < 3; ++c) {
        view->resizeColumnToContents(c);
        if (list.size() <= kSizingRows || model->rowCount() == 0) continue;
        // The longest text by its characters, measured once with the padding the first row has.
        int longest = 0;
        for (int r = 1; r < model->root_elements.size(); ++r)
            if (cell_text_(*model->root_elements.at(r), c).size() > cell_text_(*model->root_elements.at(longest), c).size())
                longest = r;
        const QModelIndex first = model->index(0, c);
        const int padding = view->sizeHintForIndex(first).width() - fm.horizontalAdvance(first.data().toString());
        const int wide = padding + fm.horizontalAdvance(cell_text_(*model->root_elements.at(longest), c));
        if (wide > view->columnWidth(c)) view->setColumnWidth(c, wide);
    }
}

const QString& RelayPage::cell_text_(const HLVFileTransferTreeElement& e, int column) {
    return column == HLVFileTransferHierarchyModel::COLUMN_INDEX_FILE_PATH   ? e.file_path
           : column == HLVFileTransferHierarchyModel::COLUMN_INDEX_FILE_SIZE ? e.file_size_text
                                                                             : e.date_modified_text;
}

HLVFileTransferHierarchyModel* RelayPage::model_() const {
    return qobject_cast<HLVFileTransferHierarchyModel*>(ui->file_transfer_tree_view->model());
}

void RelayPage::_auto_start_transfer() {
    if (file_transfer_def && on(file_transfer_def->auto_start_transfer)) _on_start_transfer();
}

void RelayPage::_on_start_transfer() {
    if (ui->start_transfer_button->text().toLower().contains(QStringLiteral("close"))) {
        close_self();
        return;
    }
    _set_transfer_button_state(false);
    if (auto* model = model_()) model->reset_file_transfer_rates();
    std::weak_ptr<RelayPage*> token = alive_;
    start_transfer_thread = new StartTransferThread(
        tab_widget, runtime_context, file_transfer_mgr,
        [token] {
            if (auto page = token.lock(); page && *page) (*page)->_on_close_tab_after_upload();
        },
        QStringLiteral("Starting file transfer"), QStringLiteral("Could not start file transfer"));
    start_transfer_thread->start();
}

void RelayPage::_on_file_package_transferred(const QString& file_path, qint64 transferred_length) {
    reports_->push(file_path, transferred_length, reports_);
}

void RelayPage::apply_reports_() {
    const QVector<QPair<QString, qint64>> items = reports_->take();
    HLVFileTransferHierarchyModel* model = model_();
    if (closed_ || !model || items.isEmpty()) return;
    model->increment_completed_sizes(items);
    if (!model->all_completed()) return;
    _set_transfer_button_state(true);
    ui->start_transfer_button->setText(QStringLiteral("File transfer completed - close tab"));
    show_status_bar(QStringLiteral("File transfer completed"));
}

void RelayPage::_on_close_tab_after_upload() {
    // Reports made before the job ended come first.
    apply_reports_();
    StartTransferThread* t = start_transfer_thread.data();
    if (closed_ || !t) return;
    if (!t->op_result.success) {
        // The tab stays, with each failed file and why; nothing opens, and
        // temporary sources wait until the tab is closed.
        notify_op_result(OPResult::make_error(t->failure_text.isEmpty() ? t->op_result.msg : t->failure_text,
                                              t->op_result.details),
                         true, false, t->error_msg);
        return;
    }
    if (!on(file_transfer_def->close_tab_after_upload)) return;
    completed_ = true;
    // The end steps run after this handler, whose thread goes with the tab;
    // they use only what is copied here.
    const FileTransferDef def = *file_transfer_def;
    const std::function<void(int)> close = close_request_handler;
    const int id = tab_id;
    EventHub* hub = runtime_context->signals.get();
    Logger* log = logger;
    QTimer::singleShot(0, hub, [def, close, id, hub, log] {
        run_guarded([&] {
            if (close)
                close(id);
            else
                hub->on_close_current_tab();
            if (on(def.open_new_sheet_view_after_upload) && !def.source_path_list.isEmpty())
                hub->on_open_sheet_view_from_node(
                    def.target_node,
                    FileTransferManager::target_path_of(def, def.source_path_list.first()),
                    QString(""));
            _clean_temp_files(def.source_path_list, log);
        });
    });
}

void RelayPage::close_self() {
    if (close_request_handler)
        close_request_handler(tab_id);
    else
        signals()->on_close_current_tab();
}

void RelayPage::delete_tab() {
    const bool was_closed = closed_;
    closed_ = true;
    reports_->detach();
    if (file_transfer_mgr) file_transfer_mgr->stop();
    Tab::delete_tab();
    if (!was_closed && !completed_ && file_transfer_def && on(file_transfer_def->close_tab_after_upload))
        _clean_temp_files(file_transfer_def->source_path_list, logger);
}

QString RelayPage::_generate_path_for_target(const QString& target_dir_path, const QString& source_path,
                                             const QString& source_path_to_cut) {
    return FileTransferManager::generate_path_for_target(target_dir_path, source_path, source_path_to_cut);
}

void RelayPage::_clean_temp_files(const QStringList& paths, Logger* logger) {
    const QString temp = CoreDef::TEMP_FOLDER();
    for (const QString& path : paths) {
        const QFileInfo fi(path);
        const QString name = fi.fileName();
        // The entry is judged by the folder it stands in, resolved; the entry
        // itself is not followed, so a link leading out goes, not its target.
        if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String("..") ||
            !FilePathUtil::is_inside(fi.absolutePath(), temp))
            continue;
        const bool removable = fi.isSymLink() || fi.isFile();
        if (!removable || !QFile::remove(path)) {
            if (logger) logger->error(QStringLiteral("Error while deleting file : ") + path);
        }
    }
}
