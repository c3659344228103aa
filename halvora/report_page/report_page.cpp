/*
 * Shows a worksheet's profile report in a web view once a background job has fetched it from the
 * node. open() starts the job and returns at once; the job's finish handler leads back to the
 * page, which reports the result, renames the file after the tab and displays it. The job is
 * parented to the main frame and can outlast the tab. A shared token cleared by the destructor and
 * the closed_ flag set in delete_tab() therefore keep a late finish from acting on a page that is
 * gone or closed.
 */
#include "report_page/report_page.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMainWindow>
#include <QRegularExpression>
#include <QUrl>
#include <QWebEngineSettings>
#include <QWebEngineView>

#include "runtime_context/context_services.h"
#include "report_page/download_profile_thread.h"
#include "runtime_context/runtime_context.h"
#include "runtime_context/thread_manager.h"

ReportPage::ReportPage(int tab_id, const QString& tab_name, RuntimeContext* runtime_context,
                       std::shared_ptr<halvoracore::CloudNode> cloud_node, const QString& profile_uuid, TabState state,
                       const QString& tool_tip)
    : HtmlView(tab_id, tab_name, runtime_context, QString(), tool_tip, state),
      cloud_node(std::move(cloud_node)),
      profile_uuid(profile_uuid),
      alive_(std::make_shared<ReportPage*>(this)) {
    add_thread_slot(QStringLiteral("download_profile_thread"), download_profile_thread);
}

ReportPage::~ReportPage() {
    *alive_ = nullptr;
    // The token is cleared before this, so a finish handler that runs while the thread is being
    // killed finds no page. The QPointer reads null if the thread object has already been deleted.
    if (download_profile_thread && download_profile_thread->isRunning() && runtime_context &&
        runtime_context->thread_manager)
        runtime_context->thread_manager->kill_thread(download_profile_thread);
}

void ReportPage::_create_widgets() {
    // Must come first, since web_view is still unset before it; it may also stay null, and then
    // there is nothing to configure.
    HtmlView::_create_widgets();
    if (!web_view) return;
    // The report is data: no scripts, nothing fetched from elsewhere.
    QWebEngineSettings* s = web_view->settings();
    s->setAttribute(QWebEngineSettings::JavascriptEnabled, false);
    s->setAttribute(QWebEngineSettings::LocalContentCanAccessRemoteUrls, false);
}

QIcon ReportPage::icon() const { return runtime_context->icons->profile_icon(); }
QString ReportPage::page_name() const { return QStringLiteral("Profile"); }
QString ReportPage::loading_msg() const { return QStringLiteral("Generating Profile"); }

// True means only that the job was started; its outcome arrives later in
// _on_download_profile_finished().
bool ReportPage::open(const QVariantMap&) {
    download_profile();
    return true;
}

void ReportPage::download_profile() {
    std::weak_ptr<ReportPage*> token = alive_;
    download_profile_thread = new DownloadProfileThread(
        runtime_context->main_frame, runtime_context, cloud_node, profile_uuid, tab_name(),
        [token] {
            // the tab may be gone by the time the job ends
            if (auto page = token.lock(); page && *page) (*page)->_on_download_profile_finished();
        },
        QStringLiteral("Started advanced profile"), QStringLiteral("Could not create advanced profile"));
    download_profile_thread->start();
}

// A tab named "Q1/Q2 sales" gives "Q1_Q2_sales" before the time tag: blanks are replaced first,
// then the unsafe characters.
QString ReportPage::report_file_name(const QString& tab_name, const QDateTime& when) {
    QString name = tab_name;
    name.replace(QLatin1Char(' '), QLatin1Char('_'));
    // separators, "..", control and reserved characters would reach outside
    // the folder or fail on some systems
    static const QRegularExpression unsafe(QStringLiteral(R"([/\\:*?"<>|\x00-\x1f])"));
    name.replace(unsafe, QStringLiteral("_"));
    while (name.startsWith(QLatin1Char('.'))) name.remove(0, 1);
    // Reached by an empty tab name or one made of dots alone, such as "..".
    if (name.isEmpty()) name = QStringLiteral("profile");
    // The cut at 150 keeps the whole name within 172 characters: 150, one "_", 16 for the tag and
    // 5 for the ending. The time is written with a dot because ":" is among the characters
    // replaced above.
    return name.left(150) + QLatin1Char('_') + when.toString(QStringLiteral("yyyy-MM-dd_HH.mm")) +
           QStringLiteral(".html");
}

void ReportPage::delete_tab() {
    // Set before the base class closes the tab, so a finish arriving during that call is already
    // ignored.
    closed_ = true;
    HtmlView::delete_tab();
}

void ReportPage::_on_download_profile_finished() {
    if (closed_ || !download_profile_thread) return;
    // The box's loop may close the tab.
    const std::weak_ptr<bool> alive = alive_token();
    notify_thread_result(download_profile_thread);
    // The token is tested first because the other conditions read members, which must not be
    // touched once the page is destroyed.
    if (alive.expired() || closed_ || !download_profile_thread || !download_profile_thread->op_result.success) return;
    const QString temp_file = download_profile_thread->temp_file;
    if (temp_file.isEmpty() || !QFileInfo::exists(temp_file)) return;
    const QDir folder = QFileInfo(temp_file).absoluteDir();
    const QString new_path = folder.filePath(report_file_name(tab_name(), QDateTime::currentDateTime()));
    QString shown = temp_file;
    // The tag goes down to minutes only, so a second report from the same tab can meet an existing
    // name. Then, or when renaming fails, the report is shown under its downloaded name.
    if (!QFileInfo::exists(new_path) && QFile::rename(temp_file, new_path)) shown = new_path;
    display_web_page(QUrl::fromLocalFile(QFileInfo(shown).absoluteFilePath()).toString());
    show_status_bar(tab_name() + QStringLiteral(" is ready"));
}
