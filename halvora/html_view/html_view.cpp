#include "html_view/html_view.h"

#include <QDesktopServices>
#include <QLabel>
#include <QToolBar>
#include <QUrl>
#include <QVBoxLayout>
#include <QWebEngineProfile>
#include <QWebEngineView>

#include "html_view/help_tab.h"
#include "runtime_context/runtime_context.h"

HtmlView::HtmlView(int tab_id, const QString& tab_name, RuntimeContext* runtime_context, std::optional<QString> web_url,
                   const QString& tool_tip, TabState state)
    : Tab(tab_id, tab_name, runtime_context, tool_tip, state),
      web_url(std::move(web_url)),
      // Linked in, so always there; kept as a field for the system-browser path.
      web_engine_available(true) {}

HtmlView::~HtmlView() { release_view_(); }

void HtmlView::_create_widgets() {
    auto* layout = new QVBoxLayout(tab_widget);
    layout->setContentsMargins(0, 0, 0, 0);
    text_label_ = new QLabel(tab_widget);
    text_label_->setAlignment(Qt::AlignCenter);
    layout->addWidget(text_label_);
}

void HtmlView::_create_actions() {}

void HtmlView::show_text(const QString& text) {
    if (text_label_) {
        text_label_->setText(text);
        text_label_->setVisible(true);
    }
}

void HtmlView::show_url(const QString& url) {
    if (!web_view) {
        web_view = new QWebEngineView(tab_widget);
        tab_widget->layout()->addWidget(web_view);
    }
    if (text_label_) text_label_->setVisible(false);
    web_view->setUrl(QUrl(url));
}

bool HtmlView::open(const QVariantMap&) {
    if (!web_url || web_url->isEmpty()) return true;
    if (web_engine_available) {
        show_url(*web_url);
        return true;
    }
    QDesktopServices::openUrl(QUrl(*web_url));
    return false;
}

void HtmlView::release_view_() {
    if (!web_view) return;
    web_view->page()->profile()->clearHttpCache();
    delete web_view.data();
}

void HtmlView::delete_tab() {
    Tab::delete_tab();
    release_view_();
}

void HtmlView::gained_focus() { toolbar()->setVisible(false); }

ExtSvcTab::ExtSvcTab(const QString& svc_name, const QString& local_url, std::shared_ptr<halvoracore::CloudNode> node,
                     int tab_id, const QString& tab_name, RuntimeContext* runtime_context, const QString& tool_tip,
                     TabState state)
    : HtmlView(tab_id, tab_name, runtime_context, std::nullopt, tool_tip, state),
      svc_name(svc_name),
      local_url(local_url),
      node(std::move(node)) {}

void ExtSvcTab::_create_widgets() {
    HtmlView::_create_widgets();
    // The tunnel to the node's service comes with the node work; until then
    // the page says what it waits for.
    show_text("Connecting to " + svc_name + "...");
}

HelpTab::HelpTab(int tab_id, const QString& tab_name, RuntimeContext* runtime_context, const QString& tool_tip,
                 TabState state, bool use_development_server)
    : HtmlView(tab_id, tab_name, runtime_context, docs_url(use_development_server), tool_tip, state),
      use_development_server(use_development_server) {}

QString HelpTab::docs_url(bool use_development_server) {
    return use_development_server ? QStringLiteral("http://127.0.0.1:8000/") : QStringLiteral("https://docs.halvora.io/");
}
