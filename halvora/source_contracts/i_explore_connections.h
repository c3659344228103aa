#pragma once
// What every explorer of the Explore tab offers, and what they share: the
// host widget and layout, the preview panel, the node client, one worker
// per cloud node, and the preview of a source read by that worker.
#include <QIcon>
#include <QMap>
#include <QMutex>
#include <QString>
#include <memory>
#include <optional>
#include <utility>

#include "halvoracore/base/core_def.h"
#include "hierarchy_model/hlv_directory_hierarchy_model.h"
#include "msg_box/msg_box.h"
#include "source_contracts/explore_task.h"

class PreviewManager;
class PreviewThread;
class QVBoxLayout;
class QWidget;
class RuntimeContext;

namespace halvoracore {
class APIManager;
class ConnConf;
class Logger;
class WebSocketClient;
}  // namespace halvoracore

class IExploreConnections {
public:
    using ConnConfPtr = std::shared_ptr<halvoracore::ConnConf>;
    using WebSocketClientPtr = std::shared_ptr<halvoracore::WebSocketClient>;

    IExploreConnections(QWidget* parent_widget, QVBoxLayout* parent_v_layout, PreviewManager* preview_manager,
                        halvoracore::APIManager* api_manager, RuntimeContext* runtime_context,
                        ExploreTaskPtr explore_task = nullptr);
    virtual ~IExploreConnections();
    IExploreConnections(const IExploreConnections&) = delete;
    IExploreConnections& operator=(const IExploreConnections&) = delete;

    // The kind's display name and icon, each built once.
    QString get_name();
    QIcon get_icon();

    virtual void create_widgets_and_event_handlers() = 0;
    virtual void display() = 0;
    virtual void hide() = 0;
    virtual void refresh_ui() = 0;
    virtual void reload() = 0;
    virtual void show_ui() = 0;
    virtual void display_default_data() = 0;
    // After a preview with statistics: the estimated rows of the previewed key.
    virtual void on_preview_ready(const QString& key, qint64 total_rows) = 0;

    // (configuration, error text) for the current selection.
    virtual std::pair<ConnConfPtr, QString> get_conn_conf();
    // True when get_conn_conf shows its error itself, so no second box follows.
    virtual bool shows_own_errors() const { return false; }

    // True with a ready node; otherwise offers to launch one and says false.
    bool _verify_cloud_node();
    // This explorer's worker on the ready node, made on the node's first use
    // (under the cache's lock, so two threads never make two). None without
    // a ready node or when the worker cannot be made; with show_error the
    // user is told why, and `why` always receives the reason.
    WebSocketClientPtr get_explore_webs_client(bool show_error = true, QString* why = nullptr);
    // A worker whose connection failed is not used again: the next request
    // on that node makes a new one. Only drops the entry if it still is `client`.
    void forget_explore_webs_client(const QString& instance_id, const WebSocketClientPtr& client);

    // Asks the explorer's worker for a sample of the selection.
    virtual void get_preview_data();
    void _on_api_get_preview_data(PreviewThread* thread);

    void update_explore_task(ExploreTaskPtr explore_task);

    static void change_font_size(QWidget* widget, std::optional<int> increment_size = std::nullopt,
                                 std::optional<int> decrement_size = std::nullopt,
                                 std::optional<bool> is_bold = std::nullopt);

    // The explorer's own class, for log lines.
    QString explorer_class_name() const;

    halvoracore::Logger* logger;
    std::optional<halvoracore::HLVConn> conn_type;
    QString name;
    std::optional<QIcon> icon;
    QWidget* parent_widget;
    QVBoxLayout* parent_v_layout;
    PreviewManager* preview_manager;
    halvoracore::APIManager* api_manager;
    RuntimeContext* runtime_context;
    ExploreTaskPtr explore_task;
    MsgBox msg_box;
    QMap<QString, WebSocketClientPtr> node_instance_id_webs_client_dict;
    std::shared_ptr<HLVDirectoryTreeElement> selected_tree_element;

protected:
    // Handed to jobs so that a finish handler arriving after the explorer
    // has gone does nothing.
    std::weak_ptr<int> alive_token() const { return alive_; }
    // Tag of the preview asked for last; answers with another tag are stale.
    quint64 latest_preview_tag_ = 0;
    quint64 next_preview_tag_();
    // Shows a finished preview; shared by the node and local previews.
    void show_preview_failure_(const QString& msg);

private:
    std::shared_ptr<int> alive_;
    QMutex webs_client_lock_;
};
