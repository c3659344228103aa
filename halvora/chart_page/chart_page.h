#pragma once
// Charts of a worksheet's columns.
#include <QPointer>
#include <QStringList>

#include <halvoracore/df_handle.h>

#include "tab/tab.h"

class QLabel;

class ChartPage : public Tab {
public:
    bool open(const QVariantMap& open_dict = QVariantMap()) override;
    void gained_focus() override;
    void lost_focus() override;

    halvoracore::DataFrameHandle df;
    QString parent_tab_name;
    QStringList column_list;
    QStringList type_list;
    QStringList selected_col_list;
    bool show_legend = true;
    QString title;

protected:
    friend class Tab;
    ChartPage(int tab_id, const QString& tab_name, RuntimeContext* runtime_context, halvoracore::DataFrameHandle df,
              const QString& parent_tab_name, const QStringList& column_list, const QStringList& type_list,
              const QStringList& selected_col_list, const QString& tool_tip = QString(),
              TabState state = TabState::UNKNOWN);
    void _create_widgets() override;
    void _create_actions() override;

private:
    QPointer<QLabel> label_;
};
