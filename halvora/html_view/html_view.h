#pragma once
// A tab that shows one web page in an embedded browser, with Back, Forward,
// Reload and Open in browser in a menu of its own and file downloads; without
// an embedded browser the address goes to the system browser. Subclasses
// adapt it through page_name, loading_msg and icon.
#include <QMetaObject>
#include <QPointer>
#include <QString>
#include <QWebEngineDownloadItem>
#include <QWebEnginePage>
#include <functional>
#include <optional>

#include "tab/tab.h"

class QLabel;
class QUrl;
class QVBoxLayout;
class QWebEngineProfile;
class QWebEngineView;

// Keeps every new-window request inside the view that asked for it. Its
// script dialogs and file choosers go through MsgBox and the dialog seam.
class WebEnginePage : public QWebEnginePage {
    Q_OBJECT
public:
    WebEnginePage(QWebEngineProfile* profile, QObject* parent);
    // How long a temporary page that never names an address is kept.
    static constexpr int SILENT_TEMPORARY_PAGE_MSEC = 30000;

public Q_SLOTS:
    void on_url_changed(const QUrl& url);

protected:
    QWebEnginePage* createWindow(QWebEnginePage::WebWindowType type) override;
    void javaScriptAlert(const QUrl& securityOrigin, const QString& msg) override;
    bool javaScriptConfirm(const QUrl& securityOrigin, const QString& msg) override;
    bool javaScriptPrompt(const QUrl& securityOrigin, const QString& msg, const QString& defaultValue,
                          QString* result) override;
    QStringList chooseFiles(QWebEnginePage::FileSelectionMode mode, const QStringList& oldFiles,
                            const QStringList& acceptedMimeTypes) override;

private:
    QWidget* dialog_parent_() const;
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
    // The one profile of the studio's pages: off the record, so no cache,
    // cookie or login token of a page is ever written to disk.
    static QWebEngineProfile* web_profile();

    void _load_completed();
    void on_download_requested(QWebEngineDownloadItem* download);
    void _download_finished(QWebEngineDownloadItem* download = nullptr);
    // The status line for a download that has ended.
    static QString download_message(QWebEngineDownloadItem::DownloadState state, const QString& path,
                                    const QString& reason);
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
