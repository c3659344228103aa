#pragma once
// The single Explore tab: the user picks a connection kind and a source or a
// location, for a new worksheet or for the explore task in force.
#include <QPointer>
#include <QString>
#include <memory>

#include "source_contracts/explore_task.h"
#include "tab/tab.h"

class QAction;
class QLabel;
class QListWidget;
class QPushButton;
class QStackedWidget;
class IExploreConnections;
class LocalFileExplorer;

class ExploreTab : public Tab {
public:
    ~ExploreTab() override;

    bool open(const QVariantMap& open_dict = QVariantMap()) override;
    void update_explore_task(const ExploreTaskPtr& explore_task);
    void reset_toolbar_actions() override;
    void gained_focus() override;
    void lost_focus() override;
    void copy() override;
    void paste() override;

    // Ends the task in force with the explorer's selection (the OK button).
    void on_ok();
    // The key selected in the active explorer, empty when none.
    QString selected_key() const;

    ExploreTaskPtr explore_task;
    ExploreResultPtr explore_result;
    QPointer<QListWidget> conn_type_list_widget;
    IExploreConnections* active_conn_explorer = nullptr;
    QPointer<QLabel> toolbar_title_label;
    QPointer<QAction> toolbar_title_action;
    QPointer<QPushButton> ok_button;

protected:
    friend class Tab;
    ExploreTab(int tab_id, const QString& tab_name, RuntimeContext* runtime_context,
               ExploreTaskPtr explore_task = nullptr, TabState state = TabState::UNKNOWN);
    void _create_widgets() override;
    void _create_actions() override;

private:
    void fill_conn_type_list_();
    void on_conn_type_changed_(int row);
    void finish_task_(ExploreResultPtr result);

    QPointer<QStackedWidget> explorer_stack_;
    QPointer<QLabel> unavailable_label_;
    std::unique_ptr<LocalFileExplorer> local_file_explorer_;
    QPointer<QWidget> local_file_page_;
    QString copied_path_;
};
