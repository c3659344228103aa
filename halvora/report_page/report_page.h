#pragma once
// The data-profile report of a worksheet, produced on a cloud node: a job
// waits for it and downloads it, the page then shows it with scripts off.
#include <QPointer>
#include <functional>
#include <memory>

#include <halvoracore/base/cloud_def.h>

#include "html_view/html_view.h"

class DownloadProfileThread;

class ReportPage : public HtmlView {
public:
    ~ReportPage() override;
    bool open(const QVariantMap& open_dict = QVariantMap()) override;
    void delete_tab() override;
    QIcon icon() const override;
    QString page_name() const override;
    QString loading_msg() const override;

    // One file name inside the report's folder: the tab name with blanks as
    // "_", reduced to characters safe in a file name, then the time tag.
    static QString report_file_name(const QString& tab_name, const QDateTime& when);

    QPointer<DownloadProfileThread> download_profile_thread;
    std::shared_ptr<halvoracore::CloudNode> cloud_node;
    QString profile_uuid;

protected:
    friend class Tab;
    ReportPage(int tab_id, const QString& tab_name, RuntimeContext* runtime_context,
               std::shared_ptr<halvoracore::CloudNode> cloud_node, const QString& profile_uuid,
               TabState state = TabState::UNKNOWN, const QString& tool_tip = QString());
    void _create_widgets() override;
    void download_profile();
    void _on_download_profile_finished();

private:
    std::shared_ptr<ReportPage*> alive_;
    // A job's end queued before the tab was closed still arrives afterwards.
    bool closed_ = false;
};
