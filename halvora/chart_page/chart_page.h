#pragma once
// Charts of a worksheet's columns: the chart dialog gives the layers, a job
// draws them off the GUI thread, the page shows the rendered image with a
// navigation toolbar in the main window: what matplotlib's offers (Home,
// Back, Forward, Pan, Zoom, the subplot layout, the axes settings, Save, the
// data coordinates under the pointer).
#include <QList>
#include <QPointer>
#include <QStringList>
#include <functional>
#include <memory>
#include <optional>

#include <halvoracore/pybridge/df_handle.h>

#include "chart_page/chart_figure.h"
#include "chart_page/chart_view_history.h"
#include "prep_forms/graph_dialog.h"
#include "tab/tab.h"

class QAction;
class QLabel;
class QTimer;
class QToolBar;
class QVBoxLayout;
class ChartAxesDialog;
class ChartCanvas;
class ChartSubplotsDialog;
class ChartRenderThread;
class ChartSaveThread;
class GraphDrawerThread;

class ChartPage : public Tab {
public:
    ~ChartPage() override;
    bool open(const QVariantMap& open_dict = QVariantMap()) override;
    void delete_tab() override;
    void lost_focus() override;
    void gained_focus() override;
    QIcon icon() const override;

    halvoracore::DataFrameHandle df;
    QString parent_tab_name;
    QStringList column_list;
    QStringList type_list;
    QStringList selected_col_list;
    bool display_legend = true;
    QList<GraphLayer> layer_struct;
    QString graph_title;

    QPointer<QVBoxLayout> vbox_layout;
    std::shared_ptr<ChartFigure> figure;
    QPointer<ChartCanvas> figure_canvas;
    QPointer<QToolBar> nav_toolbar;
    QPointer<QAction> home_action, back_action, forward_action, pan_action, zoom_action, subplots_action,
        customize_action, save_action;
    QPointer<ChartSubplotsDialog> subplots_dialog;
    QPointer<ChartAxesDialog> axes_dialog;
    QPointer<QLabel> coordinates_label;
    ChartViewHistory view_history;
    QPointer<GraphDrawerThread> graph_drawer_thread;
    QPointer<ChartRenderThread> render_thread;
    QPointer<ChartSaveThread> save_thread;

    // Navigation; each renders the new view off the GUI thread.
    void home();
    void back();
    void forward();
    void show_view(const ChartView& view);
    // A pan or zoom ended on this view: shown and kept in the history.
    void choose_view(const ChartView& view);
    // The settings windows over the chart as last shown; one of each at a time.
    void configure_subplots();
    void edit_axes();
    // New limits go into the view history, as a zoom's do.
    void apply_axes(const ChartView& view, const ChartAxesSettings& settings);
    // Asks where to save, then saves as PNG, SVG or PDF from the file's suffix.
    void save_figure();

protected:
    friend class Tab;
    ChartPage(int tab_id, const QString& tab_name, RuntimeContext* runtime_context, halvoracore::DataFrameHandle df,
              const QString& parent_tab_name, const QStringList& column_list, const QStringList& type_list,
              const QStringList& selected_col_list, const QString& tool_tip = QString(),
              TabState state = TabState::UNKNOWN);
    void _create_widgets() override;
    void _create_actions() override;

private:
    void _draw_graph();
    void _draw_graph_finished();
    void request_render_(std::optional<ChartView> view);
    void start_render_();
    void render_finished_(QPointer<ChartRenderThread> done);
    void save_finished_(QPointer<ChartSaveThread> done);
    void set_mode_(int mode);
    void update_history_buttons_();
    QIcon nav_icon_(const QString& name) const;

    // Wraps a handler so it does nothing once the page is gone: jobs, the
    // canvas and the toolbar may outlive a page dropped without delete_tab.
    std::function<void()> while_alive_(std::function<void(ChartPage*)> f);
    std::shared_ptr<ChartPage*> alive_;
    bool drawn_ = false;
    bool render_pending_ = false;
    std::optional<ChartView> pending_view_;
    QPointer<QTimer> resize_timer_;
};
