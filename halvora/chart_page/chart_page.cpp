#include "chart_page/chart_page.h"

#include <QLabel>
#include <QVBoxLayout>

ChartPage::ChartPage(int tab_id, const QString& tab_name, RuntimeContext* runtime_context,
                     halvoracore::DataFrameHandle df, const QString& parent_tab_name, const QStringList& column_list,
                     const QStringList& type_list, const QStringList& selected_col_list, const QString& tool_tip,
                     TabState state)
    : Tab(tab_id, tab_name, runtime_context, tool_tip, state),
      df(std::move(df)),
      parent_tab_name(parent_tab_name),
      column_list(column_list),
      type_list(type_list),
      selected_col_list(selected_col_list) {}

void ChartPage::_create_widgets() {
    auto* layout = new QVBoxLayout(tab_widget);
    layout->setContentsMargins(0, 0, 0, 0);
    label_ = new QLabel(tab_widget);
    label_->setAlignment(Qt::AlignCenter);
    layout->addWidget(label_);
}

void ChartPage::_create_actions() {}

// The chart-layer dialog and the drawing come with the chart work; until
// then the page names its worksheet and columns.
bool ChartPage::open(const QVariantMap&) {
    label_->setText(tab_name() + "\n" + parent_tab_name + ": " + column_list.join(", "));
    return true;
}

void ChartPage::gained_focus() {
    Tab::gained_focus();
    set_main_frame_toolbar_settings_action_visibility(false);
}

void ChartPage::lost_focus() { set_main_frame_toolbar_settings_action_visibility(true); }
