#include "sheet_view/sheet_view.h"

#include <QApplication>
#include <QClipboard>
#include <QLabel>
#include <QThread>
#include <QVBoxLayout>

#include <halvoracore/api_base.h>
#include <halvoracore/err.h>
#include <halvoracore/log_manager.h>
#include <halvoracore/py.h>
#include <halvoracore/ws.h>
#include <halvoracore/wsm.h>

#include "runtime_context/runtime_context.h"

using namespace halvoracore;

namespace {

// Reads the source into a data frame off the GUI thread.
class SheetLoadThread : public QThread {
public:
    explicit SheetLoadThread(std::shared_ptr<ConnConf> conn_conf) : conn_conf_(std::move(conn_conf)) {}

    DataFrameHandle df;
    QString error;

protected:
    void run() override {
        try {
            if (auto* mem = dynamic_cast<InMemoryConnConf*>(conn_conf_.get())) {
                df = mem->df;
                return;
            }
            auto* local = dynamic_cast<LocalFileConnConf*>(conn_conf_.get());
            if (!local) throw RuntimeError("Loading from this source is not available yet");
            // A Python error must die while the GIL is held.
            Gil gil;
            try {
                py::module_ pd = py::module_::import("pandas");
                const QString path = local->file_path;
                py::object frame =
                    path.endsWith(".xlsx", Qt::CaseInsensitive) || path.endsWith(".xls", Qt::CaseInsensitive)
                        ? pd.attr("read_excel")(to_py(path))
                        : pd.attr("read_csv")(to_py(path));
                df = DataFrameHandle::from_borrowed(frame.ptr());
            } catch (...) {
                error = Err::describe_current().text;
            }
        } catch (...) {
            error = Err::describe_current().text;
        }
    }

private:
    std::shared_ptr<ConnConf> conn_conf_;
};

}  // namespace

SheetView::SheetView(int tab_id, const QString& tab_name, RuntimeContext* runtime_context,
                     std::shared_ptr<ConnConf> conn_conf, std::shared_ptr<CloudNode> node,
                     std::shared_ptr<EngConf> node_eng_conf, TabState state)
    : Tab(tab_id, tab_name, runtime_context, QString(), state),
      conn_conf(std::move(conn_conf)),
      node(std::move(node)),
      node_eng_conf(std::move(node_eng_conf)) {
    if (!this->conn_conf) throw ValueError("ConnConf is mandatory while creating a SheetView");
    const bool local_kind = dynamic_cast<LocalFileConnConf*>(this->conn_conf.get()) ||
                            dynamic_cast<InMemoryConnConf*>(this->conn_conf.get());
    if (!this->node && !local_kind)
        throw ValueError(
            "Node is mandatory while creating a SheetView if ConnConf is not LocalFileConnConf or InMemoryConnConf");
    wsm = std::make_shared<WorksheetManager>(this->node, runtime_context->cloud_manager.get());
    wsm->tab_name = tab_name;
    add_thread_slot(QStringLiteral("load_thread"), load_thread);
}

SheetView::~SheetView() {
    if (!load_thread) return;
    // Its result is no longer wanted. A read inside pandas cannot be
    // interrupted, so the thread ends on its own and then deletes itself;
    // deleteLater is safe to ask twice.
    QThread* job = load_thread;
    load_thread = nullptr;
    job->disconnect();
    job->setParent(nullptr);
    QObject::connect(job, &QThread::finished, job, &QObject::deleteLater);
    if (job->isFinished()) job->deleteLater();
}

void SheetView::_create_widgets() {
    auto* layout = new QVBoxLayout(tab_widget);
    layout->setContentsMargins(0, 0, 0, 0);
    label_ = new QLabel(tab_widget);
    label_->setAlignment(Qt::AlignCenter);
    layout->addWidget(label_);
    update_label_();
}

void SheetView::_create_actions() {}

void SheetView::update_label_() {
    if (!label_) return;
    QString text = tab_name();
    if (state == TabState::LOADING) text += "\nLoading...";
    if (df_) text += QStringLiteral("\n%1 rows, %2 columns").arg(df_.row_count()).arg(df_.column_count());
    label_->setText(text);
}

bool SheetView::open(const QVariantMap&) {
    state = TabState::LOADING;
    auto* job = new SheetLoadThread(conn_conf);
    load_thread = job;
    // No parameters: QThread::finished's private-signal tag must not be bound.
    QObject::connect(job, &QThread::finished, label_.data(), [this, job] {
        run_guarded([&] {
            const DataFrameHandle df = job->df;
            const QString error = job->error;
            job->deleteLater();
            load_thread = nullptr;
            on_load_done_(error.isEmpty(), df, error);
        });
    });
    update_label_();
    job->start();
    return true;
}

void SheetView::on_load_done_(bool success, const DataFrameHandle& df, const QString& error) {
    load_finished_ = true;
    if (success) {
        df_ = df;
        wsm->ws = std::make_shared<Worksheet>(df);
        state = TabState::READY;
    } else {
        state = TabState::ERROR;
        logger->error("Could not load worksheet " + tab_name() + ": " + error);
        show_status_bar_warning("Could not load data. " + error);
    }
    update_label_();
    // Handlers run once; a handler may add another.
    auto handlers = std::move(load_finished_handlers_);
    load_finished_handlers_.clear();
    for (auto& h : handlers) h(success);
}

void SheetView::add_load_finished_handler(LoadFinishedHandler handler) {
    if (load_finished_)
        handler(state == TabState::READY);
    else
        load_finished_handlers_.push_back(std::move(handler));
}

void SheetView::set_tab_name(const QString& value) {
    wsm->tab_name = value;
    Tab::set_tab_name(value);
    update_label_();
}

QStringList SheetView::column_names() const { return df_ ? df_.columns() : QStringList(); }

QStringList SheetView::column_types() const {
    QStringList types;
    if (!df_) return types;
    Gil gil;
    py::handle frame(df_.ptr());
    for (py::handle dtype : frame.attr("dtypes")) types << to_qstring(py::str(dtype));
    return types;
}

QStringList SheetView::get_selected_columns(bool err_if_not_selected, bool visible_column_needed) {
    if (selected_columns.isEmpty() && err_if_not_selected)
        popup_error(QStringLiteral("Please select ") + (visible_column_needed ? "visible " : "") +
                        "column(s) for this step.",
                    QString(), QString(), QString(), true);
    return selected_columns;
}

void SheetView::apply_custom_code(const QString& custom_code) {
    applied_custom_code << custom_code;
    changed = true;
}

void SheetView::on_delete_column() {
    if (state != TabState::READY) return;
    const QStringList columns = get_selected_columns(false);
    if (columns.isEmpty()) return;
    Gil gil;
    py::object frame = py::reinterpret_borrow<py::object>(df_.ptr());
    py::list names;
    for (const QString& c : columns) names.append(to_py(c));
    py::object dropped = frame.attr("drop")(py::arg("columns") = names);
    df_ = DataFrameHandle::from_borrowed(dropped.ptr());
    if (wsm->ws) wsm->ws->set_df(df_);
    selected_columns.clear();
    changed = true;
    update_label_();
}

void SheetView::copy() {
    if (!df_) return;
    QString text;
    {
        Gil gil;
        py::object frame = py::reinterpret_borrow<py::object>(df_.ptr());
        if (!selected_columns.isEmpty()) {
            py::list names;
            for (const QString& c : selected_columns) names.append(to_py(c));
            frame = frame[names];
        }
        text = to_qstring(frame.attr("to_csv")(py::arg("sep") = "\t", py::arg("index") = false));
    }
    QApplication::clipboard()->setText(text);
    show_status_bar(QStringLiteral("%1 rows copied").arg(df_.row_count()));
}

void SheetView::save(const QVariant&) {
    show_status_bar(QStringLiteral("Saving worksheets is not available yet"));
}

void SheetView::delete_tab() {
    Tab::delete_tab();
    df_ = DataFrameHandle();
    // A load stopped by the close never reports: its waiters hear of it now.
    if (!load_finished_) {
        load_finished_ = true;
        auto handlers = std::move(load_finished_handlers_);
        load_finished_handlers_.clear();
        for (auto& h : handlers) h(false);
    }
}

std::pair<std::optional<QStringList>, std::optional<QList<QAction*>>> SheetView::get_tab_name_right_click_actions() {
    return {QStringList{QStringLiteral("save"), QStringLiteral("save_as")}, std::nullopt};
}
