/*
 * Shows one web page in a tab, in an embedded browser when the engine can run and in the system
 * browser otherwise. _create_widgets builds a loading label and a hidden view, open or
 * display_web_page gives the view its address, and the end of the load removes the label. The
 * views share one profile, so each tab has to pick its own downloads out of the profile's
 * requests. New windows end in the page that asked for them, by way of temporary pages that pass
 * on their address. The view is held by a QPointer because it can be missing from the start or go
 * before the tab object does.
 */
#include "html_view/html_view.h"

#include <QAction>
#include <QCoreApplication>
#include <QFileInfo>
#include <QLabel>
#include <QLibraryInfo>
#include <QTabWidget>
#include <QTimer>
#include <QToolBar>
#include <QUrl>
#include <QVBoxLayout>
#include <QWebEngineDownloadItem>
#include <QWebEngineProfile>
#include <QWebEngineView>

#include "runtime_context/dialog_seam.h"
#include "common_widgets/external_browser.h"
#include "msg_box/msg_box.h"
#include "runtime_context/context_services.h"
#include <QMainWindow>

#include "html_view/help_tab.h"
#include "runtime_context/runtime_context.h"
#include "shared/app_def.h"

// ---- page ----

WebEnginePage::WebEnginePage(QWebEngineProfile* profile, QObject* parent) : QWebEnginePage(profile, parent) {}

// The engine loads the new window's address into the page returned here. That page has no view: it
// reports its address through urlChanged, and on_url_changed loads it in this page. Being a child
// of this page is also what lets on_download_requested recognise its downloads.
QWebEnginePage* WebEnginePage::createWindow(QWebEnginePage::WebWindowType) {
    auto* temporary = new WebEnginePage(profile(), this);
    QObject::connect(temporary, &QWebEnginePage::urlChanged, this, &WebEnginePage::on_url_changed);
    // A page opened with no address that never gets one is not kept for ever.
    QPointer<WebEnginePage> t(temporary);
    // The timer belongs to this page and does not fire once the page is gone. The QPointer covers
    // the other order, where on_url_changed has already had the temporary page deleted.
    QTimer::singleShot(SILENT_TEMPORARY_PAGE_MSEC, this, [t] {
        if (t) t->deleteLater();
    });
    return temporary;
}

void WebEnginePage::on_url_changed(const QUrl& url) {
    QObject* temporary = sender();
    // window.open('') reports an empty page first; its real address comes later.
    if (url.isEmpty() || url.toString() == QLatin1String("about:blank")) return;
    setUrl(url);
    if (temporary && temporary != this) {
        // One address is all it was for.
        QObject::disconnect(temporary, nullptr, this, nullptr);
        // Deletion waits for the event loop because the temporary page is still in the middle of
        // emitting urlChanged.
        temporary->deleteLater();
    }
}

// Climbs the parents to the nearest widget. For the tab's page that is the web view; a temporary
// page gets there through the page that opened it. With no widget above, the result is null.
QWidget* WebEnginePage::dialog_parent_() const {
    QObject* o = parent();
    while (o && !o->isWidgetType()) o = o->parent();
    return qobject_cast<QWidget*>(o);
}

void WebEnginePage::javaScriptAlert(const QUrl&, const QString& msg) {
    MsgBox(dialog_parent_()).information(msg, title());
}

bool WebEnginePage::javaScriptConfirm(const QUrl&, const QString& msg) {
    return MsgBox(dialog_parent_()).question(msg, title(), MsgBox::Yes | MsgBox::No, MsgBox::No) == MsgBox::Yes;
}

// result is written only after OK; a cancelled prompt leaves it alone and returns false.
bool WebEnginePage::javaScriptPrompt(const QUrl&, const QString& msg, const QString& defaultValue, QString* result) {
    bool ok = false;
    const QString text = DialogSeam::get_text(dialog_parent_(), title(), msg, QLineEdit::Normal, defaultValue, &ok);
    if (ok && result) *result = text;
    return ok;
}

QStringList WebEnginePage::chooseFiles(QWebEnginePage::FileSelectionMode mode, const QStringList& oldFiles,
                                       const QStringList&) {
    const QString start = oldFiles.value(0);
    if (mode == QWebEnginePage::FileSelectOpenMultiple)
        return DialogSeam::get_open_file_names(dialog_parent_(), QStringLiteral("Open Files"), start);
    const QString one = DialogSeam::get_open_file_name(dialog_parent_(), QStringLiteral("Open File"), start);
    // A cancelled dialog gives an empty name, which has to become an empty list, not a list
    // holding one empty name.
    return one.isEmpty() ? QStringList() : QStringList{one};
}

// ---- tab ----

bool HtmlView::detect_web_engine() {
    if (!qEnvironmentVariableIsEmpty("HALVORA_NO_WEB_ENGINE")) return false;
    const QString helper = qEnvironmentVariable("QTWEBENGINEPROCESS_PATH");
    // A helper path from the environment decides alone: if it is not executable, the installed
    // helper is not tried.
    if (!helper.isEmpty()) return QFileInfo(helper).isExecutable();
    return QFileInfo(QLibraryInfo::location(QLibraryInfo::LibraryExecutablesPath) + "/QtWebEngineProcess")
        .isExecutable();
}

// Created on first use and owned by the application object. The QPointer goes null when that
// object deletes it, so a later application in the same process gets a new profile.
QWebEngineProfile* HtmlView::web_profile() {
    static QPointer<QWebEngineProfile> profile;
    // Without a storage name a profile keeps its cache and cookies in memory.
    if (!profile) profile = new QWebEngineProfile(QCoreApplication::instance());
    return profile;
}

// The engine is looked for once per tab, here; a later change of the environment does not affect
// an existing tab.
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
        page = new WebEnginePage(web_profile(), web_view);
        page->setVisible(false);
        web_view->setPage(page);
    } catch (...) {
        // web_browser_enabled stays true here; the null web_view is what later sends
        // display_web_page to the system browser.
        logger->error(QStringLiteral("Not browser enabled"), true);
        delete web_view.data();
        return;
    }
    // The load's success flag is dropped, so a failed load ends the loading label too. With the
    // view as context object, the handler goes when the view does.
    QObject::connect(web_view, &QWebEngineView::loadFinished, web_view,
                     [this](bool) { halvoracore::run_guarded([this] { _load_completed(); }); });
    // The sender is the shared profile, which outlives this tab, so the connection is kept for
    // release_view_ to cut.
    download_connection_ =
        QObject::connect(page->profile(), &QWebEngineProfile::downloadRequested, web_view,
                         [this](QWebEngineDownloadItem* item) {
                             halvoracore::run_guarded([&] { on_download_requested(item); });
                         });
    vbox_layout->addWidget(web_view);
}

// web_menu comes first because the other four name it as their menu. Their names are also the keys
// by which get_tab_name_right_click_actions finds them, so a rename has to be made in both places.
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

// While the label shows, the tab's own address is used, afterwards the page's current one: a tab
// opened on /lab and moved on to /notebooks/Untitled.ipynb hands over the latter.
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

// Returns false only when the address went to the system browser instead of the tab. With no
// address yet it returns true and loads nothing; display_web_page can bring the page later.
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
    // The view is in the layout since _create_widgets; taking it out first keeps it from being
    // added twice.
    vbox_layout->removeWidget(web_view);
    vbox_layout->addWidget(web_view);
    web_view->show();
}

// Runs after each load, not just the first. Repeats do no harm: the label is already hidden and
// out of the layout, though tab_widget still owns it.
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
    // Every tab shares one profile: only the tab whose page asked
    // answers, for its own page and the temporary pages it made.
    if (download->page() && download->page() != page && download->page()->parent() != page) return;
    const QString old_path = download->path();
    const QString suffix = QFileInfo(old_path).suffix();
    download_file_path = DialogSeam::get_save_file_name(web_view, QStringLiteral("Save File"), old_path,
                                                        QStringLiteral("*.") + suffix);
    // A request the user turned down is discarded without a word: its item
    // still ends (cancelled), so it gets no finish handler.
    if (download_file_path->isEmpty()) return;
    // The item can be gone by the time its end is handled; _download_finished then gets null and
    // falls back on download_file_path.
    QPointer<QWebEngineDownloadItem> item(download);
    QObject::connect(download, &QWebEngineDownloadItem::finished, web_view,
                     [this, item] { halvoracore::run_guarded([this, item] { _download_finished(item); }); });
    // The path has to be set before accept, which starts the transfer.
    download->setPath(*download_file_path);
    download->accept();
    show_status_bar(QStringLiteral("Downloading ") + QFileInfo(*download_file_path).fileName());
}

// For /tmp/out/a.csv a completed download reports the whole path, while a cancelled one names just
// a.csv. Any other state is reported as a failure with its reason.
QString HtmlView::download_message(QWebEngineDownloadItem::DownloadState state, const QString& path,
                                   const QString& reason) {
    const QString file = QFileInfo(path).fileName();
    switch (state) {
        case QWebEngineDownloadItem::DownloadCompleted: return QStringLiteral("Finished downloading ") + path;
        case QWebEngineDownloadItem::DownloadCancelled: return QStringLiteral("Download cancelled: ") + file;
        default: return QStringLiteral("Download failed: ") + file + QStringLiteral(": ") + reason;
    }
}

void HtmlView::_download_finished(QWebEngineDownloadItem* download) {
    // The item's own path and state: a later request may have changed the field.
    if (!download) {
        show_status_bar(QStringLiteral("Finished downloading ") + download_file_path.value_or(QString()));
        return;
    }
    show_status_bar(download_message(download->state(), download->downloadDirectory() + QLatin1Char('/') + download->downloadFileName(), download->interruptReasonString()));
}

// ---- clean-up ----

void HtmlView::release_view_() {
    // Cut first, since the profile lives on and keeps sending requests to the remaining tabs. A
    // second call, from the destructor after delete_tab, finds no view and stops below.
    if (download_connection_) QObject::disconnect(download_connection_);
    if (!web_view) return;
    // Must come before the delete, as the profile is reached through the view. The cache is the
    // shared one, so other tabs lose their cached files too; cookies stay.
    web_view->page()->profile()->clearHttpCache();
    // The view's render process goes with it; the label stays with the page.
    delete web_view.data();
}

void HtmlView::delete_tab() {
    Tab::delete_tab();
    release_view_();
}

// ---- documentation ----

HelpTab::HelpTab(int tab_id, const QString& tab_name, RuntimeContext* runtime_context, const QString& tool_tip,
                 TabState state, bool use_development_server)
    : HtmlView(tab_id, tab_name, runtime_context, docs_url(use_development_server, runtime_context), tool_tip, state),
      use_development_server(use_development_server) {}

QString HelpTab::page_name() const { return AppDef::HELP_TAB_NAME; }
QString HelpTab::loading_msg() const { return QString(); }
QIcon HelpTab::icon() const { return runtime_context->icons->help_icon; }

// Static because the constructor calls it for the base class argument, before the HelpTab members
// exist. help_docs_url is a callback that may be unset, and an empty answer from it counts as
// none.
QString HelpTab::docs_url(bool use_development_server, const RuntimeContext* runtime_context) {
    if (use_development_server) return QStringLiteral("http://127.0.0.1:8000");
    if (runtime_context && runtime_context->help_docs_url) {
        const QString url = runtime_context->help_docs_url();
        if (!url.isEmpty()) return url;
    }
    return QStringLiteral("https://docs.halvora.io/");
}
