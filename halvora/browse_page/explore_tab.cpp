#include "browse_page/explore_tab.h"

#include <QAction>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QStackedWidget>
#include <QToolBar>
#include <QTreeView>
#include <QVBoxLayout>

#include <halvoracore/api_base.h>
#include <halvoracore/core_def.h>
#include <halvoracore/err.h>

#include "disk_source/local_file_explorer.h"
#include "event_hub/event_hub.h"
#include "hierarchy_model/hlv_directory_hierarchy_model.h"
#include "runtime_context/runtime_context.h"

using namespace halvoracore;

ExploreTab::ExploreTab(int tab_id, const QString& tab_name, RuntimeContext* runtime_context,
                       ExploreTaskPtr explore_task, TabState state)
    : Tab(tab_id, tab_name, runtime_context, QString(), state), explore_task(std::move(explore_task)) {}

ExploreTab::~ExploreTab() {
    if (runtime_context->active_conn_explorer == active_conn_explorer) runtime_context->active_conn_explorer = nullptr;
    runtime_context->get_explorer_selected_key = nullptr;
    if (toolbar_title_action) delete toolbar_title_action.data();
}

void ExploreTab::_create_widgets() {
    auto* layout = new QHBoxLayout(tab_widget);
    layout->setContentsMargins(0, 0, 0, 0);
    conn_type_list_widget = new QListWidget(tab_widget);
    conn_type_list_widget->setObjectName(QStringLiteral("conn_type_list_widget"));
    conn_type_list_widget->setMaximumWidth(220);
    layout->addWidget(conn_type_list_widget);

    auto* right = new QVBoxLayout();
    explorer_stack_ = new QStackedWidget(tab_widget);
    unavailable_label_ = new QLabel(explorer_stack_);
    unavailable_label_->setAlignment(Qt::AlignCenter);
    explorer_stack_->addWidget(unavailable_label_);
    right->addWidget(explorer_stack_);
    ok_button = new QPushButton(tab_widget);
    ok_button->setObjectName(QStringLiteral("ok_button"));
    right->addWidget(ok_button, 0, Qt::AlignRight);
    layout->addLayout(right, 1);

    QObject::connect(conn_type_list_widget.data(), &QListWidget::currentRowChanged, conn_type_list_widget.data(),
                     guard([this](int row) { on_conn_type_changed_(row); }));
    QObject::connect(ok_button.data(), &QPushButton::clicked, ok_button.data(), guard([this](bool) { on_ok(); }));

    // Takes its task over while being built.
    update_explore_task(explore_task);
    runtime_context->get_explorer_selected_key = [this]() { return selected_key(); };
}

void ExploreTab::_create_actions() {}

bool ExploreTab::open(const QVariantMap&) { return true; }

void ExploreTab::update_explore_task(const ExploreTaskPtr& task) {
    explore_task = task;
    ok_button->setText(QStringLiteral("  %1  ").arg(task ? task->ok_button_text : QStringLiteral("Load")));
    fill_conn_type_list_();
}

void ExploreTab::fill_conn_type_list_() {
    const QSignalBlocker blocker(conn_type_list_widget);
    conn_type_list_widget->clear();
    for (HLVConn kind : hlv_conn_members()) {
        if (kind == HLVConn::IN_MEMORY) continue;
        if (explore_task && explore_task->enabled_conn_type_list && !explore_task->enabled_conn_type_list->contains(kind))
            continue;
        if (explore_task && explore_task->disabled_conn_type_list && explore_task->disabled_conn_type_list->contains(kind))
            continue;
        auto* item = new QListWidgetItem(HLVConnNames::get_name(kind), conn_type_list_widget);
        item->setData(Qt::UserRole, hlv_conn_value(kind));
    }
}

void ExploreTab::on_conn_type_changed_(int row) {
    QListWidgetItem* item = row >= 0 ? conn_type_list_widget->item(row) : nullptr;
    active_conn_explorer = nullptr;
    if (item) {
        const HLVConn kind = hlv_conn_from_value(item->data(Qt::UserRole).toInt());
        if (kind == HLVConn::LOCAL_FILE) {
            if (!local_file_explorer_) {
                local_file_page_ = new QWidget(explorer_stack_);
                auto* page_layout = new QVBoxLayout(local_file_page_);
                page_layout->addStretch();
                local_file_explorer_ = std::make_unique<LocalFileExplorer>(local_file_page_, page_layout, nullptr,
                                                                           nullptr, runtime_context, explore_task);
                explorer_stack_->addWidget(local_file_page_);
                local_file_explorer_->create_widgets_and_event_handlers();
                QObject::connect(local_file_explorer_->navigate_tree_view.data(), &QAbstractItemView::doubleClicked, ok_button.data(),
                                 guard([this](const QModelIndex&) { on_ok(); }));
            }
            explorer_stack_->setCurrentWidget(local_file_page_);
            local_file_explorer_->display();
            active_conn_explorer = local_file_explorer_.get();
        } else {
            unavailable_label_->setText(HLVConnNames::get_name(kind) + " is not available yet");
            explorer_stack_->setCurrentWidget(unavailable_label_);
        }
    }
    runtime_context->active_conn_explorer = active_conn_explorer;
}

QString ExploreTab::selected_key() const {
    if (local_file_explorer_ && active_conn_explorer == local_file_explorer_.get() &&
        local_file_explorer_->selected_tree_element)
        return local_file_explorer_->selected_tree_element->key;
    return QString();
}

void ExploreTab::reset_toolbar_actions() {
    Tab::reset_toolbar_actions();
    if (!explore_task || explore_task->mode == ExploreMode::LOAD) return;
    set_main_frame_toolbar_action_visibility(false);
    change_actions_visibility(false);
    if (toolbar_title_action) return;  // already placed
    // The toolbar owns the label once placed and drops it with its action.
    toolbar_title_label = new QLabel(toolbar());
    toolbar_title_label->setText(explore_task->toolbar_title);
    // The main window's Open is the toolbar's first item.
    const QList<QAction*> items = toolbar()->actions();
    QAction* before = items.isEmpty() ? nullptr : items.first();
    toolbar_title_action = before ? toolbar()->insertWidget(before, toolbar_title_label)
                                  : toolbar()->addWidget(toolbar_title_label);
    toolbar_title_action->setVisible(true);
}

void ExploreTab::gained_focus() {
    Tab::gained_focus();
    if (explore_task && explore_task->default_conn_type) {
        for (int row = 0; row < conn_type_list_widget->count(); ++row) {
            if (conn_type_list_widget->item(row)->data(Qt::UserRole).toInt() ==
                hlv_conn_value(*explore_task->default_conn_type)) {
                conn_type_list_widget->setCurrentRow(row);
                break;
            }
        }
    }
    set_main_frame_toolbar_settings_action_visibility(false);
}

void ExploreTab::lost_focus() {
    if (toolbar_title_action) {
        toolbar()->removeAction(toolbar_title_action);
        delete toolbar_title_action.data();
    }
    if (explore_task && explore_task->mode != ExploreMode::LOAD && !explore_result) {
        auto cancelled = std::make_shared<ExploreResult>();
        cancelled->cancelled = true;
        finish_task_(cancelled);
    }
}

void ExploreTab::finish_task_(ExploreResultPtr result) {
    explore_result = result;
    signals()->on_explore_task_finished(QVariant::fromValue(explore_task), QVariant::fromValue(result));
}

void ExploreTab::on_ok() {
    if (!explore_task) return;
    const QString key = selected_key();
    if (key.isEmpty()) {
        popup_error(QStringLiteral("Please select a file or folder"), QString(), QString(), QString(), true);
        return;
    }
    auto conn_conf = std::make_shared<LocalFileConnConf>();
    conn_conf->file_path = key;
    auto result = std::make_shared<ExploreResult>();
    result->conn_conf = conn_conf;
    finish_task_(result);
}

void ExploreTab::copy() {
    const QString key = selected_key();
    if (key.isEmpty()) {
        popup_error(QStringLiteral("You must select a directory or file to copy"), QString(), QString(), QString(),
                    true);
        return;
    }
    copied_path_ = key;
    show_status_bar("Copied " + key);
}

void ExploreTab::paste() {
    if (!local_file_explorer_ || active_conn_explorer != local_file_explorer_.get() ||
        !local_file_explorer_->selected_tree_element || !local_file_explorer_->selected_tree_element->is_folder) {
        popup_error(QStringLiteral("You must select a directory to paste"), QString(), QString(), QString(), true);
        return;
    }
    if (copied_path_.isEmpty()) {
        popup_error(QStringLiteral("You must copy a directory or file first"), QString(), QString(), QString(), true);
        return;
    }
    popup_error(QStringLiteral("Copying between local folders is not available yet"), QString(), QString(), QString(),
                true);
}
