/*
 * Shows the web page of a service on a cloud node, reached through a local tunnel port. Once the
 * tab is set up, _init_done starts a job that obtains the port, and its finish handler calls
 * _tunnel_conn_finished, which either fills the port into local_url and loads the page or writes
 * the failure into the label. Until then local_port is empty, and opening the page externally
 * takes the base class's way. The service name selects the start arguments, texts, icon and menu.
 */
#include "html_view/ext_svc_tab.h"

#include <QAction>
#include <QLabel>
#include <QMainWindow>

#include <halvoracore/cloud/api_manager.h>
#include <halvoracore/settings/core_conf.h>

#include "common_widgets/external_browser.h"
#include "html_view/create_tunnel_for_ext_svc_thread.h"
#include "runtime_context/context_services.h"
#include "runtime_context/runtime_context.h"

ExtSvcTab::ExtSvcTab(const QString& svc_name, const QString& local_url, std::shared_ptr<halvoracore::CloudNode> node,
                     int tab_id, const QString& tab_name, RuntimeContext* runtime_context, const QString& tool_tip,
                     TabState state)
    : HtmlView(tab_id, tab_name, runtime_context, std::nullopt, tool_tip, state),
      svc_name(svc_name),
      node(std::move(node)),
      local_url(local_url),
      alive_(std::make_shared<ExtSvcTab*>(this)) {
    // Settings are read once, here, so a later change does not reach this tab. The call needs
    // svc_name, which the initialiser list has set.
    additional_start_args = _get_additional_start_args();
    add_thread_slot(QStringLiteral("create_tunnel_for_ext_svc_thread"), create_tunnel_for_ext_svc_thread);
}

// The pointee is nulled first because alive_ itself lives until the body has ended: a finish
// handler running during kill_thread could still lock the token, and must find null.
ExtSvcTab::~ExtSvcTab() {
    *alive_ = nullptr;
    if (create_tunnel_for_ext_svc_thread && create_tunnel_for_ext_svc_thread->isRunning() && runtime_context &&
        runtime_context->thread_manager)
        runtime_context->thread_manager->kill_thread(create_tunnel_for_ext_svc_thread);
}

void ExtSvcTab::_init_done() {
    // Must exist before the job is made, since the job takes a share of it.
    api_manager = std::make_shared<halvoracore::APIManager>(runtime_context->cloud_manager.get());
    std::weak_ptr<ExtSvcTab*> token = alive_;
    // The job's parent is the main frame, not the tab, so closing the tab does not delete it along
    // with the tab.
    create_tunnel_for_ext_svc_thread = new CreateTunnelForExtSvcThread(
        main_frame(), runtime_context, svc_name, node, api_manager, additional_start_args, [token] {
            // the tab may be gone by the time the job ends
            if (auto tab = token.lock(); tab && *tab) (*tab)->_tunnel_conn_finished();
        });
    create_tunnel_for_ext_svc_thread->start();
}

QString ExtSvcTab::without_user_info(const QString& uri) {
    const int scheme_end = uri.indexOf(QStringLiteral("://"));
    // Text without a scheme, such as a plain file path, comes back unchanged.
    if (scheme_end < 0) return uri;
    const QString rest = uri.mid(scheme_end + 3);
    const int at = rest.lastIndexOf(QLatin1Char('@'));
    if (at < 0) return uri;
    const QString user_info = rest.left(at);
    // An "@" in a query or fragment belongs to it, not to a login.
    if (user_info.contains(QLatin1Char('?')) || user_info.contains(QLatin1Char('#'))) return uri;
    return uri.left(scheme_end + 3) + rest.mid(at + 1);
}

// Only mlflow gets arguments, and each comes from a setting that is left out when empty. The
// artifacts setting feeds two flags with the same value.
std::optional<halvoracore::StartArgs> ExtSvcTab::_get_additional_start_args() const {
    halvoracore::StartArgs args;
    if (svc_name == QLatin1String("mlflow")) {
        const QString db = halvoracore::core_conf_glbl.mlflow__db_conn_str();
        if (!db.isEmpty()) args.append({QStringLiteral("--backend-store-uri"), without_user_info(db)});
        const QString artifacts = halvoracore::core_conf_glbl.mlflow__artifacts_uri();
        if (!artifacts.isEmpty()) {
            args.append({QStringLiteral("--default-artifact-root"), artifacts});
            args.append({QStringLiteral("--artifacts-destination"), artifacts});
        }
    }
    // The job turns nullopt into an empty list, so both mean a start without extra arguments.
    if (args.isEmpty()) return std::nullopt;
    return args;
}

// Runs once the job has ended, and sorts the result into failure, success without a port, and
// success.
void ExtSvcTab::_tunnel_conn_finished() {
    CreateTunnelForExtSvcThread* job = create_tunnel_for_ext_svc_thread;
    if (!job) return;
    static const QString msg = QStringLiteral("Could not connect to cloud node and display the page.");
    if (!job->op_result.success) {
        halvoracore::OPResult r = job->op_result;
        // The job fills failure_reason only for the failures it expects; for others the details of
        // the result serve instead.
        const QString reason = job->failure_reason.isEmpty() ? r.details : job->failure_reason;
        notify_op_result(r, true, false, msg);
        show_failure_(reason);
        return;
    }
    // A job can succeed and still bring no port, and without one there is no page to load.
    if (!job->local_port) {
        popup_error(msg);
        show_failure_(QString());
        return;
    }
    local_port = job->local_port;
    // Changes the member itself, so with port 5001 ":{port}/" reads ":5001/" from here on. It must
    // come before login_url, which takes the finished address.
    local_url.replace(QStringLiteral("{port}"), QString::number(*local_port));
    display_web_page(runtime_context->tcp_tunnel_manager->login_url(*local_port, local_url));
    // What the tab keeps and shows carries no login.
    web_url = local_url;
}

void ExtSvcTab::show_failure_(const QString& reason) {
    // Without the label there is nowhere to write, and the failure has already been announced by
    // the caller.
    if (!label_working) return;
    const QString msg = QStringLiteral("Could not connect to cloud node and display the page.");
    label_working->setText(reason.isEmpty() ? msg : msg + QLatin1Char('\n') + reason);
}

// A set local_port means the tunnel was made, and only then can login_url be asked for an address.
void ExtSvcTab::open_in_external_browser(const QString& url) {
    if (local_port) {
        ExternalBrowser::open_login(runtime_context->tcp_tunnel_manager->login_url(*local_port, url));
        return;
    }
    HtmlView::open_in_external_browser(url);
}

std::pair<std::optional<QStringList>, std::optional<QList<QAction*>>> ExtSvcTab::get_tab_name_right_click_actions() {
    if (svc_name != QLatin1String("jupyter_lab")) return HtmlView::get_tab_name_right_click_actions();
    // Jupyter's pages move within one address: back and forward would leave it.
    QList<QAction*> actions;
    // Keeps the order of tab_action_list and skips an action that has no popup entry.
    for (const auto& a : tab_action_list)
        if ((a->name == QLatin1String("reload") || a->name == QLatin1String("open_in_browser")) && a->popup_action)
            actions << a->popup_action.data();
    return {std::nullopt, actions};
}

// The same three service names are tested again in loading_msg and icon, so a new service needs a
// branch in each; otherwise it gets the HtmlView defaults.
QString ExtSvcTab::page_name() const {
    if (svc_name == QLatin1String("jupyter_lab")) return QStringLiteral("Cloud Jupyter Notebook");
    if (svc_name == QLatin1String("mlflow")) return QStringLiteral("Cloud MLflow UI");
    if (svc_name == QLatin1String("airflow")) return QStringLiteral("Cloud Airflow UI");
    return HtmlView::page_name();
}

QString ExtSvcTab::loading_msg() const {
    if (svc_name == QLatin1String("jupyter_lab"))
        return QStringLiteral("..Connecting to Jupyter Lab Service on Cloud Node..");
    if (svc_name == QLatin1String("mlflow")) return QStringLiteral("..Connecting to MLflow Service on Cloud Node..");
    if (svc_name == QLatin1String("airflow")) return QStringLiteral("..Connecting to Airflow Service on Cloud Node..");
    return HtmlView::loading_msg();
}

QIcon ExtSvcTab::icon() const {
    if (svc_name == QLatin1String("jupyter_lab")) return runtime_context->icons->jupyter_icon();
    if (svc_name == QLatin1String("mlflow")) return runtime_context->icons->mlflow_icon();
    if (svc_name == QLatin1String("airflow")) return runtime_context->icons->airflow_icon();
    return HtmlView::icon();
}
