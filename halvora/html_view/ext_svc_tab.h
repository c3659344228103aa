#pragma once
// The web interface of a service on a cloud node ("jupyter_lab", "mlflow",
// "airflow"), reached through a local tunnel whose port replaces "{port}".
// Its job starts with the tab; the page comes when the job has finished.
#include <QPointer>
#include <QString>
#include <memory>
#include <optional>

#include <halvoracore/base/cloud_def.h>
#include <halvoracore/tunnel/tcp_tunnel.h>

#include "html_view/html_view.h"

class CreateTunnelForExtSvcThread;
namespace halvoracore {
class APIManager;
}

class ExtSvcTab : public HtmlView {
public:
    ~ExtSvcTab() override;
    QString page_name() const override;
    QString loading_msg() const override;
    QIcon icon() const override;
    std::pair<std::optional<QStringList>, std::optional<QList<QAction*>>> get_tab_name_right_click_actions() override;
    // The system browser has none of the view's cookies: it gets a login page.
    void open_in_external_browser(const QString& url) override;

    void _tunnel_conn_finished();
    // (option, value) pairs for the service's start; none when empty.
    std::optional<halvoracore::StartArgs> _get_additional_start_args() const;
    // A store address without its user information (a password never leaves the studio).
    static QString without_user_info(const QString& uri);

    QString svc_name;
    std::shared_ptr<halvoracore::CloudNode> node;
    QString local_url;
    std::optional<halvoracore::StartArgs> additional_start_args;
    std::shared_ptr<halvoracore::APIManager> api_manager;
    QPointer<CreateTunnelForExtSvcThread> create_tunnel_for_ext_svc_thread;
    // The tunnel's port once the job has given one.
    std::optional<quint16> local_port;

protected:
    friend class Tab;
    ExtSvcTab(const QString& svc_name, const QString& local_url, std::shared_ptr<halvoracore::CloudNode> node,
              int tab_id, const QString& tab_name, RuntimeContext* runtime_context, const QString& tool_tip = QString(),
              TabState state = TabState::UNKNOWN);
    void _init_done() override;

private:
    void show_failure_(const QString& reason);
    // Cleared when the tab goes, so a finish that still arrives runs nothing.
    std::shared_ptr<ExtSvcTab*> alive_;
};
