#include "html_view/html_view.h"

#include <QAction>
#include <QFileInfo>
#include <QLabel>
#include <QLibraryInfo>
#include <QTabWidget>
#include <QToolBar>
#include <QUrl>
#include <QVBoxLayout>
#include <QWebEngineDownloadItem>
#include <QWebEngineProfile>
#include <QWebEngineView>

#include "common_widgets/dialog_seam.h"
#include "common_widgets/external_browser.h"
#include "event_hub/event_hub.h"
#include "glyph_store/glyph_store.h"
#include "html_view/help_tab.h"
#include "runtime_context/runtime_context.h"
#include "shared/app_def.h"

// ---- page ----

WebEnginePage::WebEnginePage(QObject* parent) : QWebEnginePage(parent) {}

QWebEnginePage* WebEnginePage::createWindow(QWebEnginePage::WebWindowType) {
    auto* temporary = new WebEnginePage(this);
    QObject::connect(temporary, &QWebEnginePage::urlChanged, this, &WebEnginePage::on_url_changed);
    return temporary;
}

void WebEnginePage::on_url_changed(const QUrl& url) {
    QObject* temporary = sender();
    setUrl(url);
    if (temporary && temporary != this) {
        // One address is all it was for.
        QObject::disconnect(temporary, nullptr, this, nullptr);
        temporary->deleteLater();
    }
}

// ---- tab ----

bool HtmlView::detect_web_engine() {
    if (!qEnvironmentVariableIsEmpty("HALVORA_NO_WEB_ENGINE")) return false;
    const QString helper = qEnvironmentVariable("QTWEBENGINEPROCESS_PATH");
    if (!helper.isEmpty()) return QFileInfo(helper).isExecutable();
    return QFileInfo(QLibraryInfo::location(QLibraryInfo::LibraryExecutablesPath) + "/QtWebEngineProcess")
        .isExecutable();
}

HtmlView::HtmlView(int tab_id, const QString& tab_name, RuntimeContext* runtime_context,
                   std::optional<QString> web_url, const QString& tool_tip, TabState state)
    : Tab(tab_id, tab_name, runtime_context, tool_tip, state),
      web_browser_enabled(detect_web_engine()),
      web_url(std::move(web_url)) {}

HtmlView::~HtmlView() { release_view_(); }

QString HtmlView::page_name() const { return QStringLiteral("Page"); }
QString HtmlView::loading_msg() const { return QStringLiteral("Loading.."); }
QIcon HtmlView::icon() const { return runtime_context->icons->browser_icon(); }

void HtmlView::_create_widgets() {
    tab_widget = new QWidget(runtime_context->tab_holder);
    tab_widget->setContentsMargins(0, 0, 0, 0);
    tab_widget->setObjectName(AppDef::TAB_WIDGET_NAME_PREFIX + QString::number(tab_id));
    // Until the page deck adds it as a page it must not paint over the tabs.
    tab_widget->hide();

    label_working = new QLabel(tab_widget);
    label_working->setObjectName(QStringLiteral("labelLoading_") + QString::number(tab_id));
    label_working->setAlignment(Qt::AlignCenter);
    label_working->setText(loading_msg());

    vbox_layout = new QVBoxLayout();
    vbox_layout->setContentsMargins(0, 0, 0, 0);
    vbox_layout->addWidget(label_working);
    tab_widget->setLayout(vbox_layout);

    if (!web_browser_enabled) return;
    try {
        web_view = new QWebEngineView(tab_widget);
        web_view->hide();
        page = new WebEnginePage(web_view);
        page->setVisible(false);
        web_view->setPage(page);
    } catch (...) {
        logger->error(QStringLiteral("Not browser enabled"), true);
        delete web_view.data();
        return;
    }
    QObject::connect(web_view, &QWebEngineView::loadFinished, web_view,
                     [this](bool) { halvoracore::run_guarded([this] { _load_completed(); }); });
    download_connection_ =
        QObject::connect(page->profile(), &QWebEngineProfile::downloadRequested, web_view,
                         [this](QWebEngineDownloadItem* item) {
                             halvoracore::run_guarded([&] { on_download_requested(item); });
                         });
    vbox_layout->addWidget(web_view);
}

void HtmlView::_create_actions() {
    if (!web_browser_enabled) return;
    create_action(QStringLiteral("web_menu"), page_name(), icons()->cloud_icon, nullptr, QStringLiteral("main_menu"));
    create_action(QStringLiteral("back"), QStringLiteral("Back"), icons()->undo_icon(), [this] { _on_back(); },
                  QStringLiteral("both"), QStringLiteral("Go to previous page"), QString(),
                  QStringLiteral("web_menu"));
    create_action(QStringLiteral("forward"), QStringLiteral("Forward"), icons()->redo_icon(), [this] { _on_forward(); },
                  QStringLiteral("both"), QStringLiteral("Go to next page"), QString(), QStringLiteral("web_menu"));
    create_action(QStringLiteral("reload"), QStringLiteral("Reload"), icons()->reload_icon(), [this] { _on_reload(); },
                  QStringLiteral("both"), QStringLiteral("Reload current page"), QStringLiteral("Ctrl+R"),
                  QStringLiteral("web_menu"));
    create_action(QStringLiteral("open_in_browser"), QStringLiteral("Open in browser"), icons()->browser_icon(),
                  [this] { _on_open_in_browser(); }, QStringLiteral("both"),
                  QStringLiteral("Open current web page in browser"), QString(), QStringLiteral("web_menu"));
}

// ---- navigation ----

void HtmlView::_on_back() {
    if (label_working && label_working->isVisible()) return;
    if (web_view) web_view->back();
}

void HtmlView::_on_forward() {
    if (label_working && label_working->isVisible()) return;
    if (web_view) web_view->forward();
}

void HtmlView::_on_reload() {
    if (label_working && label_working->isVisible()) return;
    if (web_view) web_view->reload();
}

void HtmlView::_on_open_in_browser() {
    QString url;
    if ((label_working && label_working->isVisible()) || !web_view)
        url = web_url.value_or(QString());
    else
        url = web_view->page()->url().toString();
    // A page still waiting for its address has nothing to hand over.
    if (url.isEmpty()) {
        show_status_bar(QStringLiteral("The page has no address yet"));
        return;
    }
    open_in_external_browser(url);
}

void HtmlView::gained_focus() { toolbar()->setVisible(false); }

std::pair<std::optional<QStringList>, std::optional<QList<QAction*>>> HtmlView::get_tab_name_right_click_actions() {
    static const QStringList names{QStringLiteral("back"), QStringLiteral("forward"), QStringLiteral("reload"),
                                   QStringLiteral("open_in_browser")};
    QList<QAction*> actions;
    for (const auto& a : tab_action_list)
        if (names.contains(a->name) && a->popup_action) actions << a->popup_action.data();
    return {std::nullopt, actions};
}

// ---- showing pages ----

void HtmlView::open_in_external_browser(const QString& url) { ExternalBrowser::open(url); }

bool HtmlView::open(const QVariantMap&) {
    if (!web_url || web_url->isEmpty()) return true;
    if (web_browser_enabled) {
        display_web_page(*web_url, true);
        return true;
    }
    open_in_external_browser(*web_url);
    return false;
}

void HtmlView::display_web_page(const QString& url, bool called_from_open) {
    if (!web_browser_enabled || !web_view) {
        open_in_external_browser(url);
        popup_success(QStringLiteral("Opening in your browser"));
        if (called_from_open) return;
        signals()->on_remove_tab(tab_id);
        return;
    }
    web_url = url;
    web_view->setUrl(QUrl(url));
    web_view->page()->setBackgroundColor(Qt::transparent);
    vbox_layout->removeWidget(web_view);
    vbox_layout->addWidget(web_view);
    web_view->show();
}

void HtmlView::_load_completed() {
    if (label_working) {
        label_working->hide();
        vbox_layout->removeWidget(label_working);
    }
    if (web_view) web_view->setVisible(true);
    if (page) page->setVisible(true);
}

// ---- downloads ----

void HtmlView::on_download_requested(QWebEngineDownloadItem* download) {
    if (!web_browser_enabled || !download) return;
    // Every tab shares the default profile: only the tab whose page asked answers.
    if (download->page() && download->page() != page) return;
    const QString old_path = download->path();
    QObject::connect(download, &QWebEngineDownloadItem::finished, web_view,
                     [this] { halvoracore::run_guarded([this] { _download_finished(); }); });
    const QString suffix = QFileInfo(old_path).suffix();
    download_file_path = DialogSeam::get_save_file_name(web_view, QStringLiteral("Save File"), old_path,
                                                        QStringLiteral("*.") + suffix);
    if (download_file_path->isEmpty()) return;
    download->setPath(*download_file_path);
    download->accept();
    show_status_bar(QStringLiteral("Downloading ") + QFileInfo(*download_file_path).fileName());
}

void HtmlView::_download_finished() {
    show_status_bar(QStringLiteral("Finished downloading ") + download_file_path.value_or(QString()));
}

// ---- clean-up ----

void HtmlView::release_view_() {
    if (download_connection_) QObject::disconnect(download_connection_);
    if (!web_view) return;
    web_view->page()->profile()->clearHttpCache();
    // The view's render process goes with it; the label stays with the page.
    delete web_view.data();
}

void HtmlView::delete_tab() {
    Tab::delete_tab();
    release_view_();
}

// ---- service pages ----

ExtSvcTab::ExtSvcTab(const QString& svc_name, const QString& local_url, std::shared_ptr<halvoracore::CloudNode> node,
                     int tab_id, const QString& tab_name, RuntimeContext* runtime_context, const QString& tool_tip,
                     TabState state)
    : HtmlView(tab_id, tab_name, runtime_context, std::nullopt, tool_tip, state),
      svc_name(svc_name),
      local_url(local_url),
      node(std::move(node)) {}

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

// ---- documentation ----

HelpTab::HelpTab(int tab_id, const QString& tab_name, RuntimeContext* runtime_context, const QString& tool_tip,
                 TabState state, bool use_development_server)
    : HtmlView(tab_id, tab_name, runtime_context, docs_url(use_development_server), tool_tip, state),
      use_development_server(use_development_server) {}

QString HelpTab::page_name() const { return AppDef::HELP_TAB_NAME; }
QString HelpTab::loading_msg() const { return QString(); }
QIcon HelpTab::icon() const { return runtime_context->icons->help_icon; }

QString HelpTab::docs_url(bool use_development_server) {
    return use_development_server ? QStringLiteral("http://127.0.0.1:8000") : QStringLiteral("https://docs.halvora.io/");
}
