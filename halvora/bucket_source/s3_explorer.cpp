#include "bucket_source/s3_explorer.h"

#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QTreeView>
#include <QVBoxLayout>

#include <halvoracore/sources/api_base.h>
#include <halvoracore/base/err.h>

#include "event_hub/event_hub.h"
#include "fold_box/collapsible_box.h"
#include "hierarchy_model/hlv_directory_hierarchy_model.h"
#include "peek_panel/preview_manager.h"
#include "runtime_context/runtime_context.h"

using namespace halvoracore;

S3Explorer::S3Explorer(QWidget* parent_widget, QVBoxLayout* parent_v_layout, PreviewManager* preview_manager,
                       APIManager* api_manager, RuntimeContext* runtime_context, ExploreTaskPtr explore_task)
    : CloudNodeExplorer(parent_widget, parent_v_layout, preview_manager, api_manager, runtime_context,
                        std::move(explore_task)) {
    conn_type = HLVConn::S3;
}

S3Explorer::~S3Explorer() = default;

void S3Explorer::create_widgets_and_event_handlers() {
    if (properties_widget_box) return;
    properties_widget_box = new CollapsibleBox(parent_widget, QStringLiteral("S3 Properties"));
    auto* form = new QFormLayout();
    form->setObjectName(QStringLiteral("s3_properties_form_layout"));
    access_key_id_line_edit = new QLineEdit(parent_widget);
    access_key_id_line_edit->setObjectName(QStringLiteral("access_key_id_line_edit"));
    secret_access_key_line_edit = new QLineEdit(parent_widget);
    secret_access_key_line_edit->setObjectName(QStringLiteral("secret_access_key_line_edit"));
    secret_access_key_line_edit->setEchoMode(QLineEdit::Password);
    bucket_line_edit = new QLineEdit(parent_widget);
    bucket_line_edit->setObjectName(QStringLiteral("bucket_line_edit"));
    form->addRow(QStringLiteral("AWS access key id"), access_key_id_line_edit);
    form->addRow(QStringLiteral("AWS secret access key"), secret_access_key_line_edit);
    form->addRow(QStringLiteral("Bucket"), bucket_line_edit);
    properties_widget_box->setContentLayout(form);
    parent_v_layout->insertWidget(0, properties_widget_box, 0, Qt::AlignTop);

    navigate_widget_box = new CollapsibleBox(parent_widget, QStringLiteral("Navigate"));
    auto* navigate_layout = new QVBoxLayout();
    navigate_notice_label = new QLabel(QStringLiteral("Browsing S3 buckets through a node is not available yet: "
                                                      "type the bucket above and the object key below."),
                                       parent_widget);
    navigate_notice_label->setObjectName(QStringLiteral("navigate_notice_label"));
    navigate_notice_label->setWordWrap(true);
    navigate_layout->addWidget(navigate_notice_label);
    navigate_tree_view = new QTreeView(parent_widget);
    navigate_tree_view->setObjectName(QStringLiteral("navigate_tree_view"));
    navigate_tree_view->hide();
    navigate_layout->addWidget(navigate_tree_view);
    navigate_widget_box->setContentLayout(navigate_layout);
    parent_v_layout->insertWidget(1, navigate_widget_box, 1, Qt::AlignTop);
    QObject::connect(navigate_tree_view.data(), &QTreeView::clicked, navigate_tree_view.data(),
                     guard([this](const QModelIndex& index) { on_tree_clicked_(index); }));
    QObject::connect(navigate_tree_view.data(), &QTreeView::doubleClicked, navigate_tree_view.data(),
                     guard([this](const QModelIndex& index) { on_tree_double_clicked_(index); }));
}

void S3Explorer::display() {
    displayed = true;
    if (!properties_widget_box) create_widgets_and_event_handlers();
    properties_widget_box->setVisible(true);
    navigate_widget_box->setVisible(true);
    navigate_widget_box->expand_layout();
    properties_widget_box->expand_layout();
}

void S3Explorer::hide() {
    displayed = false;
    preview_manager->hide();
    for (CollapsibleBox* box : {properties_widget_box.data(), navigate_widget_box.data()}) {
        if (!box) continue;
        box->collapse_layout();
        box->setVisible(false);
    }
}

void S3Explorer::refresh_ui() {
    if (!access_key_id_line_edit) return;
    // Stored accounts are offered once the cloud settings keep S3 keys.
}

std::pair<IExploreConnections::ConnConfPtr, QString> S3Explorer::get_conn_conf() {
    if (!access_key_id_line_edit) return {nullptr, QStringLiteral("Conn Conf is not ready")};
    const QString key_id = access_key_id_line_edit->text().trimmed();
    if (key_id.isEmpty()) return {nullptr, QStringLiteral("Please select or enter AWS access key id")};
    const QString secret = secret_access_key_line_edit->text();
    if (secret.isEmpty()) return {nullptr, QStringLiteral("Please select or enter AWS secret key id")};
    const QString bucket = bucket_line_edit->text().trimmed();
    if (bucket.isEmpty()) return {nullptr, QStringLiteral("Please select or enter an S3 bucket")};
    const QString key = runtime_context->get_explorer_selected_key ? runtime_context->get_explorer_selected_key()
                                                                   : QString();
    // Data to load is a csv or parquet file or a folder of them; a target
    // or a path to select is what the task asks for.
    const bool loading = !explore_task || explore_task->mode == ExploreMode::LOAD;
    if (loading && !(key.endsWith(QLatin1String(".csv")) || key.endsWith(QLatin1String(".parquet")) ||
                     key.endsWith(QLatin1Char('/'))))
        return {nullptr, QStringLiteral("Please select ['.csv', '.parquet'] files or a directory only")};
    if (!loading && key.isEmpty()) return {nullptr, QStringLiteral("Please select or enter an object key")};
    auto conf = std::make_shared<S3ConnConf>();
    conf->aws_access_key_id = key_id;
    conf->aws_secret_access_key = secret;
    conf->s3_bucket = bucket;
    conf->s3_keys = QStringList{key};
    return {conf, QString()};
}

void S3Explorer::on_tree_view_elements_ready(const QList<HLVDirectoryTreeElementPtr>& elements,
                                             const QString& parent_element_uuid) {
    if (!parent_element_uuid.isNull()) return;
    auto* old_model = navigate_tree_view->model();
    navigate_tree_view->setModel(new HLVDirectoryHierarchyModel(elements));
    if (old_model) old_model->deleteLater();
    navigate_tree_view->show();
}

void S3Explorer::create_folder(const QString& full_path) {
    Q_UNUSED(full_path);
    msg_box.information(QStringLiteral("Creating folders in S3 through a node is not available yet"));
}

void S3Explorer::on_tree_clicked_(const QModelIndex& index) {
    auto* model = qobject_cast<HLVDirectoryHierarchyModel*>(navigate_tree_view->model());
    if (!model || !index.isValid()) return;
    auto* node = static_cast<HLVDirectoryTreeNode*>(model->get_node(index));
    if (!node || !node->ref || node->ref->kind != HLVDirectoryTreeElement::Kind::ENTRY) return;
    selected_tree_element = node->ref;
    runtime_context->signals->on_explore_select_key(node->ref->key);
}

void S3Explorer::on_tree_double_clicked_(const QModelIndex& index) {
    on_tree_clicked_(index);
    if (explore_task && explore_task->mode == ExploreMode::SAVE) return;
    if (selected_tree_element && !selected_tree_element->is_folder) runtime_context->signals->on_quick_load();
}
