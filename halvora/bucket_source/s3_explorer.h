#pragma once
// Objects in S3, reached through a worker on the ready node: an "S3
// Properties" section (account or typed keys, bucket, Browse) and a
// "Navigate" tree of the bucket's keys, listed one level at a time.
#include <QModelIndex>
#include <QString>
#include <memory>

#include "source_contracts/cloud_node_explorer.h"

class CollapsibleBox;
class ListBucketsThread;
class QObject;
class QVBoxLayout;
class S3Widget;

namespace halvoracore {
class CoreConf;
struct CloudConf;
}  // namespace halvoracore

class S3Explorer : public CloudNodeExplorer {
public:
    S3Explorer(QWidget* parent_widget, QVBoxLayout* parent_v_layout, PreviewManager* preview_manager,
               halvoracore::APIManager* api_manager, RuntimeContext* runtime_context, ExploreTaskPtr explore_task);
    ~S3Explorer() override;

    void create_widgets_and_event_handlers() override;
    void display() override;
    void hide() override;
    void refresh_ui() override;
    void reload() override;
    std::pair<ConnConfPtr, QString> get_conn_conf() override;

    void _connect_to_global_signals();
    void _on_selected_cloud_node_changed();
    void _load_buckets();
    void _on_load_buckets(bool show_error = false);
    void _on_load_buckets_finished(ListBucketsThread* thread);
    void _on_browse();
    void _on_tree_view_item_click(const QModelIndex& index);
    void _on_tree_view_item_double_click(const QModelIndex& index);
    void _setup_ui();
    void _setup_bucket_combo();
    void _bucket_combo_changed();
    void _cloud_config_combo_changed();
    std::shared_ptr<halvoracore::CloudConf> selected_cloud_config() const;
    void _change_access_keys_visible_state(bool visible);
    void _setup_cloud_config_combo();

    halvoracore::CoreConf* core_conf;
    CollapsibleBox* widget_box = nullptr;
    S3Widget* widget = nullptr;
    QString last_browsed_bucket;  // null: none browsed yet
    CollapsibleBox* navigate_widget_box = nullptr;
    QVBoxLayout* navigate_v_layout = nullptr;

protected:
    // S3 keys differ by letter case: "Data.csv" and "data.csv" are two rows.
    Qt::CaseSensitivity key_case_() const override { return Qt::CaseSensitive; }

private:
    // Receiver of every connection the explorer makes; it goes with the
    // explorer, and its connections with it.
    std::unique_ptr<QObject> context_;
};
