// Making tabs: worksheets, the clipboard paste, the worksheet commands, the
// Explore and Cloud Nodes tabs with explore tasks, and the companion, web,
// help and file-transfer tabs.
#include <QApplication>
#include <QClipboard>
#include <QFile>
#include <QPointer>
#include <QTabWidget>

#include <halvoracore/sources/api_base.h>
#include <halvoracore/base/err.h>
#include <halvoracore/base/log_manager.h>
#include <halvoracore/pybridge/py.h>
#include <halvoracore/worksheet/wsm.h>

#include "browse_page/explore_tab.h"
#include "chart_page/chart_page.h"
#include "fleet_page/fleet_page.h"
#include "html_view/ext_svc_tab.h"
#include "html_view/help_tab.h"
#include "html_view/html_view.h"
#include "page_deck/page_deck.h"
#include "relay_page/relay_page.h"
#include "report_page/report_page.h"
#include "runtime_context/runtime_context.h"
#include "script_page/script_page.h"
#include "shared/app_def.h"
#include "sheet_view/sheet_view.h"
#include "tab/deleted_tab.h"
#include "tab/tab.h"

using namespace halvoracore;

// ---- worksheets ----

std::shared_ptr<SheetView> PageDeck::create_sheet_view(std::shared_ptr<ConnConf> conn_conf, const QString& tab_name,
                                                       NodePtr node, std::shared_ptr<EngConf> eng_conf) {
    const std::optional<int> tab_id = next_limited_tab_id_();
    if (!tab_id) return nullptr;
    const QString name = _get_session_unique_tab_name(tab_name);
    std::shared_ptr<SheetView> sheet_view(
        Tab::create<SheetView>(*tab_id, name, runtime_context, std::move(conn_conf), std::move(node), std::move(eng_conf)));
    // The tab bar shows the shortened name; the worksheet keeps the whole one
    // for the places that have room for it (the join dialog's lists).
    sheet_view->wsm->tab_name = full_tab_name_(tab_name, name);
    return sheet_view;
}

void PageDeck::open_and_add_tab(const std::shared_ptr<SheetView>& sheet_view) {
    sheet_view->open();
    add_tab(sheet_view);
}

std::optional<CloudRegionDef> PageDeck::fleet_page_region() const {
    if (!single_fleet_page) return std::nullopt;
    return single_fleet_page->selected_cloud_region_def();
}

void PageDeck::remove_local_file_(const QString& file_path) {
    if (QFile::exists(file_path) && !QFile::remove(file_path))
        throw RuntimeError(QStringLiteral("Could not remove file %1").arg(file_path));
}

void PageDeck::_on_open_sheet_view(const QString& file_path, const QString& tab_name, bool delete_after_open) {
    if (file_path.isEmpty()) return;
    const QString name = tab_name.isEmpty() ? file_stem_(file_path) : tab_name;
    auto conn_conf = std::make_shared<LocalFileConnConf>();
    conn_conf->file_path = file_path;
    std::shared_ptr<SheetView> sheet_view = create_sheet_view(conn_conf, name);
    if (!sheet_view) {
        // Nobody else will read the temporary file now.
        if (delete_after_open) remove_local_file_(file_path);
        return;
    }
    if (delete_after_open) {
        // The load job reads the file after open() returns: remove it once
        // the load has ended, whatever its outcome.
        sheet_view->add_load_finished_handler([file_path](bool) { run_guarded([&] { remove_local_file_(file_path); }); });
    }
    if (!sheet_view->open()) {
        sheet_view->delete_tab();
        if (delete_after_open) remove_local_file_(file_path);
        return;
    }
    add_tab(sheet_view);
}

void PageDeck::_on_open_sheet_view_from_node(NodePtr node, const QString& file_path, const QString& tab_name,
                                             bool /*delete_after_open*/) {
    // The file lies on the node; a local file of the same path is never touched.
    if (file_path.isEmpty()) return;
    const QString name = tab_name.isEmpty() ? file_stem_(file_path) : tab_name;
    auto conn_conf = std::make_shared<NodeFileConnConf>();
    conn_conf->file_path = file_path;
    if (const QString no_node = ExploreTab::missing_node_sentence(conn_conf, node); !no_node.isEmpty()) {
        msg_box->error(no_node, QString(), QString(), true);
        return;
    }
    std::shared_ptr<SheetView> sheet_view = create_sheet_view(conn_conf, name, std::move(node));
    if (!sheet_view) return;
    if (!sheet_view->open()) {
        sheet_view->delete_tab();
        return;
    }
    add_tab(sheet_view);
}

void PageDeck::_display_in_memory_conn(const DataFrameHandle& df, const QString& tab_name, const QString& activity_log) {
    auto conn_conf = std::make_shared<InMemoryConnConf>();
    conn_conf->df = df;
    std::shared_ptr<SheetView> sheet_view = create_sheet_view(conn_conf, tab_name);
    if (!sheet_view) return;
    if (!sheet_view->open()) {
        sheet_view->delete_tab();
        return;
    }
    if (!activity_log.isEmpty()) sheet_view->wsm->add_log(activity_log);
    add_tab(sheet_view);
    tab_holder()->setCurrentWidget(sheet_view->tab_widget);
}

DataFrameHandle PageDeck::_create_df_from_clipboard() {
    return _create_df_from_text(QApplication::clipboard()->text());
}

DataFrameHandle PageDeck::_create_df_from_text(const QString& text) {
    // A Python error must die while the GIL is held.
    Gil gil;
    try {
        py::module_ pd = py::module_::import("pandas");
        py::object buffer = py::module_::import("io").attr("StringIO")(to_py(text));
        py::object df = pd.attr("read_csv")(buffer, py::arg("sep") = "\t");
        if (py::len(df) == 0) return {};
        df = df.attr("dropna")(py::arg("axis") = 1, py::arg("how") = "all");
        df = df.attr("dropna")(py::arg("axis") = 0, py::arg("how") = "all");
        return DataFrameHandle::from_borrowed(df.ptr());
    } catch (...) {
        return {};
    }
}

void PageDeck::on_paste() {
    Tab* current = get_current_tab();
    if (auto* explore = dynamic_cast<ExploreTab*>(current)) {
        explore->paste();
        return;
    }
    const DataFrameHandle df = _create_df_from_clipboard();
    if (df) _display_in_memory_conn(df, "Sheet", "Pasted from clipboard");
}

void PageDeck::on_copy() {
    if (Tab* tab = get_current_tab()) tab->copy();
}

void PageDeck::on_save(SaveMode save_mode) {
    if (Tab* tab = get_current_tab()) tab->save(QVariant::fromValue(save_mode));
}

void PageDeck::on_delete_key_pressed() {
    if (SheetView* sheet_view = get_current_sheet_view()) sheet_view->on_delete_column();
}

// ---- Explore and Cloud Nodes tabs ----

void PageDeck::_prepare_fleet_page(bool show_immediately) {
    if (single_fleet_page) return;
    next_tab_id_();
    TabPtr page(Tab::create<FleetPage>(AppDef::TAB_ID_CLOUD, QStringLiteral("Cloud Nodes"), runtime_context,
                                       TabState::READY));
    if (!page->open()) {
        page->delete_tab();
        return;
    }
    add_tab(page);
    single_fleet_page = static_cast<FleetPage*>(page.get());
    if (!show_immediately) close_tab(single_fleet_page);
}

void PageDeck::_prepare_explore_tab(const ExploreTaskPtr& explore_task) {
    _prepare_fleet_page(false);
    if (single_explore_tab) return;
    next_tab_id_();
    TabPtr tab(Tab::create<ExploreTab>(AppDef::TAB_ID_EXPLORE, QStringLiteral("Explore"), runtime_context, explore_task));
    if (!tab->open()) {
        tab->delete_tab();
        single_explore_tab = nullptr;
        return;
    }
    single_explore_tab = static_cast<ExploreTab*>(tab.get());
    add_tab(tab);
}

void PageDeck::on_explore(ExploreTaskPtr explore_task, std::optional<HLVConn> default_conn_type) {
    if (!explore_task)
        explore_task = ExploreTask::make(ExploreMode::LOAD, std::nullopt, ExploreTask::TaskCompleteHandler{},
                                         std::nullopt, std::nullopt, std::nullopt, default_conn_type);
    _prepare_explore_tab(explore_task);
    if (!single_explore_tab) return;
    ExploreTab* explore = single_explore_tab;
    if (explore->explore_task != explore_task) {
        // A replaced task that someone waits for ends as cancelled, so the
        // dialog that asked does not wait for ever.
        const ExploreTaskPtr replaced = explore->explore_task;
        if (replaced && !explore->explore_result &&
            (replaced->mode != ExploreMode::LOAD || replaced->task_complete_handler)) {
            auto cancelled = std::make_shared<ExploreResult>();
            cancelled->cancelled = true;
            explore->explore_result = cancelled;
            _on_explore_task_finished(replaced, cancelled);
        }
    }
    explore->explore_result = nullptr;
    if (explore->explore_task != explore_task) explore->update_explore_task(explore_task);
    _display_singleton_tab(explore);
}

void PageDeck::_on_start_explore_task(ExploreTaskPtr explore_task) { on_explore(std::move(explore_task)); }

void PageDeck::_on_explore_task_finished(const ExploreTaskPtr& explore_task, const ExploreResultPtr& explore_result) {
    // The Explore tab's own record of the end, so that leaving the tab does
    // not end the same task a second time.
    if (single_explore_tab && single_explore_tab->explore_task == explore_task)
        single_explore_tab->explore_result = explore_result;
    const bool cancelled = !explore_result || explore_result->cancelled;
    if (!cancelled) {
        if (explore_task->tab_id) {
            _on_display_tab(*explore_task->tab_id);
        } else if (explore_task->mode == ExploreMode::LOAD) {
            // A chosen save target or path is the asker's, not a new worksheet.
            const auto& conn_conf = explore_result->conn_conf;
            if (!conn_conf) throw ValueError("An explore result that is not cancelled needs a connection configuration");
            // No worksheet without the node it would run on: one sentence
            // instead of the worksheet's assertion.
            if (const QString no_node = ExploreTab::missing_node_sentence(conn_conf, explore_result->node);
                !no_node.isEmpty()) {
                msg_box->error(no_node, QString(), QString(), true);
                if (explore_task->task_complete_handler) explore_task->task_complete_handler(explore_task, explore_result);
                return;
            }
            QString name;
            // create_sheet_view makes the name unique and keeps the whole one.
            if (auto* local = dynamic_cast<LocalFileConnConf*>(conn_conf.get()))
                name = file_stem_(local->file_path);
            else
                name = conn_conf->friendly_desc();
            std::shared_ptr<SheetView> sheet_view =
                create_sheet_view(conn_conf, name, explore_result->node, explore_result->eng_conf);
            if (sheet_view) {
                for (const QString& pickle : explore_result->pickle_consent) sheet_view->wsm->agree_to_pickle(pickle);
                if (sheet_view->open())
                    add_tab(sheet_view);
                else
                    sheet_view->delete_tab();
            }
        }
    } else if (single_explore_tab) {
        remove_tab(single_explore_tab);
    }
    if (explore_task->mode != ExploreMode::LOAD && single_explore_tab) remove_tab(single_explore_tab);
    if (explore_task->task_complete_handler) explore_task->task_complete_handler(explore_task, explore_result);
}

void PageDeck::on_cloud() {
    _prepare_fleet_page(true);
    if (!single_fleet_page) return;
    _display_singleton_tab(single_fleet_page);
}

void PageDeck::_on_create_new_node() {
    // Leaving the Explore tab ends the pick a dialog waits for: a node asked
    // for during a pick is launched from the Cloud Nodes tab unseen, and the
    // pick goes on with the new node's files once it is ready.
    if (explore_pick_running_()) {
        _prepare_fleet_page(false);
        if (single_fleet_page) single_fleet_page->on_launch();
        return;
    }
    on_cloud();
    if (single_fleet_page) single_fleet_page->on_launch();
}

bool PageDeck::explore_pick_running_() const {
    const ExploreTab* explore = single_explore_tab;
    if (!explore || explore->is_hidden_tab || get_current_tab() != explore) return false;
    return explore->explore_task && explore->explore_task->mode != ExploreMode::LOAD && !explore->explore_result;
}

// ---- companion tabs of a worksheet ----

void PageDeck::create_chart_page(SheetView* parent_sheet_view) {
    const std::optional<int> tab_id = next_limited_tab_id_();
    if (!tab_id) return;
    const QStringList column_list = parent_sheet_view->column_names();
    const QStringList type_list = parent_sheet_view->column_types();
    const QStringList selected = parent_sheet_view->get_selected_columns(false);
    const QString name = _get_session_unique_tab_name(parent_sheet_view->tab_name() + "_graph");
    TabPtr page(Tab::create<ChartPage>(*tab_id, name, runtime_context, parent_sheet_view->data_frame(),
                                       parent_sheet_view->tab_name(), column_list, type_list, selected));
    open_and_add_(page, true);
}

void PageDeck::create_script_page(SheetView* parent_sheet_view) {
    const int tab_id = next_tab_id_();
    const QString name = _get_session_unique_tab_name(parent_sheet_view->tab_name() + "_code");
    TabPtr page(Tab::create<ScriptPage>(tab_id, name, runtime_context, parent_sheet_view));
    open_and_add_(page, true);
}

void PageDeck::_on_apply_code(int sheet_view_id, int script_page_id, const QString& custom_code) {
    auto* sheet_view = dynamic_cast<SheetView*>(get_tab(sheet_view_id));
    if (!sheet_view) {
        logger->debug(QStringLiteral("Could not find sheet_view_id: %1").arg(sheet_view_id));
        return;
    }
    // The code tab goes only once its code was accepted as a step; a failed
    // run leaves it open with the code, beside the step runner's error box.
    // The worksheet closed meanwhile keeps it open too.
    QPointer<QObject> deck_alive(receiver_.get());
    sheet_view->apply_custom_code(custom_code, [this, deck_alive, sheet_view_id, script_page_id](bool accepted) {
        if (!accepted || !deck_alive || !dynamic_cast<SheetView*>(get_tab(sheet_view_id))) return;
        Tab* script_page = get_tab(script_page_id);
        if (!script_page || dynamic_cast<DeletedTab*>(script_page)) {
            logger->debug(QStringLiteral("Could not find script_page_id: %1").arg(script_page_id));
            return;
        }
        // Its code now lives in the worksheet's steps: free the page and its
        // slot under the tab limit.
        delete_tab(script_page);
    });
    _display_tab(sheet_view);
}

// ---- report, web, help, service and file-transfer tabs ----

void PageDeck::create_report_page(NodePtr cloud_node, const QString& tab_name, const QString& profile_uuid) {
    const std::optional<int> tab_id = next_limited_tab_id_();
    if (!tab_id) return;
    const QString name = _get_session_unique_tab_name(tab_name);
    TabPtr page(Tab::create<ReportPage>(*tab_id, name, runtime_context, std::move(cloud_node), profile_uuid));
    open_and_add_(page, true);
}

void PageDeck::_on_open_web_page(const QString& tab_name, const QString& web_url) {
    const std::optional<int> tab_id = next_limited_tab_id_();
    if (!tab_id) return;
    const QString name = _get_session_unique_tab_name(tab_name);
    TabPtr page(Tab::create<HtmlView>(*tab_id, name, runtime_context, web_url));
    open_and_add_(page, true);
}

void PageDeck::_on_open_ext_svc_web_page(const QString& ext_svc_name, const QString& local_url, NodePtr node,
                                         const QString& tab_name, const QString& tool_tip) {
    const std::optional<int> tab_id = next_limited_tab_id_();
    if (!tab_id) return;
    const QString name = _get_session_unique_tab_name(tab_name);
    TabPtr page(Tab::create<ExtSvcTab>(ext_svc_name, local_url, std::move(node), *tab_id, name, runtime_context, tool_tip));
    open_and_add_(page, true);
}

void PageDeck::_on_open_help(bool use_development_server) {
    // Found by kind: a worksheet that happens to be named "Docs" is no help tab.
    for (const auto& t : tab_list) {
        if (dynamic_cast<HelpTab*>(t.get())) {
            if (t->is_hidden_tab)
                add_tab(t);
            else
                tab_holder()->setCurrentWidget(t->tab_widget);
            return;
        }
    }
    const int tab_id = next_tab_id_();
    TabPtr page(Tab::create<HelpTab>(tab_id, AppDef::HELP_TAB_NAME, runtime_context,
                                     QStringLiteral("Halvora AI documentation"), TabState::UNKNOWN,
                                     use_development_server));
    open_and_add_(page, true);
}

void PageDeck::_on_file_transfer_request(std::shared_ptr<FileTransferDef> file_transfer_def) {
    TabPtr page;
    try {
        const int tab_id = next_tab_id_();
        const QString name = _get_session_unique_tab_name(QStringLiteral("File Transfer"));
        page = TabPtr(Tab::create<RelayPage>(tab_id, name, runtime_context, std::move(file_transfer_def), TabState::READY));
        // The page closes itself by its own id, never as "the current tab":
        // the user may have moved to a worksheet meanwhile.
        static_cast<RelayPage*>(page.get())->close_request_handler = [this](int id) {
            Tab* own = get_tab(id);
            if (own && !dynamic_cast<DeletedTab*>(own)) close_tab(own);
        };
        tab_list.push_back(page);
        if (page->open()) {
            add_tab(page);
            tab_holder()->setCurrentWidget(page->tab_widget);
        } else {
            page->delete_tab();
            // No live entry may stay behind: it would count under the limit
            // and could be deleted twice.
            _replace_with_deleted_tab(page.get());
        }
    } catch (...) {
        const QString traceback = Err::get_err_traceback();
        logger->error("Could not start file transfer request", true);
        msg_box->error("Could not start file transfer request", traceback);
        // A page that failed before it was shown must not stay a live entry.
        if (page && find_shared_(page.get()) && tab_holder()->indexOf(page->tab_widget) < 0) {
            run_guarded([&] { page->delete_tab(); });
            _replace_with_deleted_tab(page.get());
        }
    }
}
