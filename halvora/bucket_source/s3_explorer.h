#pragma once
// Objects in S3, reached through a worker on the ready node: the account and
// bucket of an "S3 Properties" section, and a "Navigate" tree of the keys.
#include <QPointer>
#include <QString>

#include "source_contracts/cloud_node_explorer.h"

class CollapsibleBox;
class QLabel;
class QLineEdit;
class QWidget;

class S3Explorer : public CloudNodeExplorer {
public:
    S3Explorer(QWidget* parent_widget, QVBoxLayout* parent_v_layout, PreviewManager* preview_manager,
               halvoracore::APIManager* api_manager, RuntimeContext* runtime_context, ExploreTaskPtr explore_task);
    ~S3Explorer() override;

    void create_widgets_and_event_handlers() override;
    void display() override;
    void hide() override;
    void refresh_ui() override;
    std::pair<ConnConfPtr, QString> get_conn_conf() override;
    void on_tree_view_elements_ready(const QList<HLVDirectoryTreeElementPtr>& elements,
                                     const QString& parent_element_uuid = QString()) override;
    void create_folder(const QString& full_path) override;

    QPointer<CollapsibleBox> properties_widget_box;
    QPointer<CollapsibleBox> navigate_widget_box;
    // The form's fields: none until the sections are built.
    QPointer<QLineEdit> access_key_id_line_edit;
    QPointer<QLineEdit> secret_access_key_line_edit;
    QPointer<QLineEdit> bucket_line_edit;
    QPointer<QLabel> navigate_notice_label;

private:
    void on_tree_clicked_(const QModelIndex& index);
    void on_tree_double_clicked_(const QModelIndex& index);
};
