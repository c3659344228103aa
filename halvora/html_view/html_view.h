#pragma once
// A tab that shows one web page in an embedded browser, with Back, Forward,
// Reload and Open in browser in a menu of its own and file downloads; without
// an embedded browser the address goes to the system browser. Subclasses
// adapt it through page_name, loading_msg and icon.
#include <QMetaObject>
#include <QPointer>
#include <QString>
#include <QWebEnginePage>
#include <functional>
#include <optional>

#include <halvoracore/cloud/cloud_def.h>

#include "tab/tab.h"

class QLabel;
class QUrl;
class QVBoxLayout;
class QWebEngineDownloadItem;
class QWebEngineView;

// Keeps every new-window request inside the view that asked for it.
class WebEnginePage : public QWebEnginePage {
    Q_OBJECT
public:
    explicit WebEnginePage(QObject* parent);

public Q_SLOTS:
    void on_url_changed(const QUrl& url);

protected:
    QWebEnginePage* createWindow(QWebEnginePage::WebWindowType type) override;
};

class HtmlView : public Tab {
public:
    ~HtmlView() override;

    bool open(const QVariantMap& open_dict = QVariantMap()) override;
    void delete_tab() override;
    void gained_focus() override;
    QIcon icon() const override;
    std::pair<std::optional<QStringList>, std::optional<QList<QAction*>>> get_tab_name_right_click_actions() override;
    virtual QString page_name() const;
    virtual QString loading_msg() const;

    // Loads url in the view; without the embedded browser the system browser
    // gets it and, unless called from open, the tab leaves the tab bar.
    void display_web_page(const QString& url, bool called_from_open = false);
    // Hands url to the system browser (ExternalBrowser).
    virtual void open_in_external_browser(const QString& url);
    // False when HALVORA_NO_WEB_ENGINE is set or the engine's helper process
    // is not installed: the embedded browser could not show anything then.
    static bool detect_web_engine();

    void _load_completed();
    void on_download_requested(QWebEngineDownloadItem* download);
    void _download_finished();
    void _on_back();
    void _on_forward();
    void _on_reload();
    void _on_open_in_browser();

    bool web_browser_enabled;
    std::optional<QString> web_url;
    std::optional<QString> download_file_path;
    QPointer<QLabel> label_working;
    QPointer<QVBoxLayout> vbox_layout;
    QPointer<QWebEngineView> web_view;
    QPointer<WebEnginePage> page;

protected:
    friend class Tab;
    HtmlView(int tab_id, const QString& tab_name, RuntimeContext* runtime_context,
             std::optional<QString> web_url = std::nullopt, const QString& tool_tip = QString(),
             TabState state = TabState::UNKNOWN);
    void _create_widgets() override;
    void _create_actions() override;

private:
    void release_view_();
    QMetaObject::Connection download_connection_;
};

// The web interface of a service on a cloud node ("jupyter_lab", "mlflow",
// "airflow"), reached through a local tunnel whose port replaces "{port}".
class ExtSvcTab : public HtmlView {
public:
    QString page_name() const override;
    QString loading_msg() const override;
    QIcon icon() const override;

    QString svc_name;
    QString local_url;
    std::shared_ptr<halvoracore::CloudNode> node;

protected:
    friend class Tab;
    ExtSvcTab(const QString& svc_name, const QString& local_url, std::shared_ptr<halvoracore::CloudNode> node,
              int tab_id, const QString& tab_name, RuntimeContext* runtime_context, const QString& tool_tip = QString(),
              TabState state = TabState::UNKNOWN);
};
