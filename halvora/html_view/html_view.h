#pragma once
// A tab that shows a web page in an embedded browser, or hands the address to
// the system browser when no embedded browser is there.
#include <QPointer>
#include <QString>
#include <optional>

#include <halvoracore/cloud_def.h>

#include "tab/tab.h"

class QLabel;
class QWebEngineView;

class HtmlView : public Tab {
public:
    ~HtmlView() override;

    bool open(const QVariantMap& open_dict = QVariantMap()) override;
    void delete_tab() override;
    void gained_focus() override;

    // Shows url in the tab, making the view on first use.
    void show_url(const QString& url);
    // Text shown until a page is there.
    void show_text(const QString& text);

    std::optional<QString> web_url;
    bool web_engine_available;
    QPointer<QWebEngineView> web_view;

protected:
    friend class Tab;
    HtmlView(int tab_id, const QString& tab_name, RuntimeContext* runtime_context,
             std::optional<QString> web_url = std::nullopt, const QString& tool_tip = QString(),
             TabState state = TabState::UNKNOWN);
    void _create_widgets() override;
    void _create_actions() override;

private:
    void release_view_();
    QPointer<QLabel> text_label_;
};

// The web interface of a service on a cloud node ("jupyter_lab", "mlflow",
// "airflow"), reached through a local tunnel whose port replaces "{port}".
class ExtSvcTab : public HtmlView {
public:
    QString svc_name;
    QString local_url;
    std::shared_ptr<halvoracore::CloudNode> node;

protected:
    friend class Tab;
    ExtSvcTab(const QString& svc_name, const QString& local_url, std::shared_ptr<halvoracore::CloudNode> node,
              int tab_id, const QString& tab_name, RuntimeContext* runtime_context, const QString& tool_tip = QString(),
              TabState state = TabState::UNKNOWN);
    void _create_widgets() override;
};
