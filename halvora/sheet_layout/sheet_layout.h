#pragma once
// The widgets of one worksheet tab: the grid and its busy label on the tab's
// page, and the extras it puts into the main toolbar while it is current (the
// mini histogram with its filter offers, the sampling button, the quick pivot
// summary frame).
#include <QFont>
#include <QFrame>
#include <QLabel>
#include <QList>
#include <QPointer>
#include <QPushButton>
#include <QSizePolicy>
#include <QTableView>
#include <QVBoxLayout>
#include <QWidget>

#include "common_widgets/mini_hist.h"
#include "shared/number_format_util.h"

class QAction;
class QMenu;
class QStatusBar;
class QTabWidget;
class QToolBar;
class RuntimeContext;

class SheetLayout : public QWidget {
    Q_OBJECT
public:
    SheetLayout(QWidget* parent, RuntimeContext* runtime_context, int tab_id);
    ~SheetLayout() override;

    QToolBar* toolbar() const;
    QStatusBar* statusbar() const;
    QTabWidget* tab_holder() const;

    // Appends the toolbar widgets, hidden, at the end of the main toolbar and
    // makes the filter actions and their menu; what an earlier insertion
    // made is deleted (the widgets themselves are kept).
    void insert_actions();
    void remove_actions();
    void display_mini_hist();
    void hide_mini_hist();

    QWidget* parent_widget;  // the tab's page, also the Qt parent
    RuntimeContext* runtime_context;
    int tab_id;
    QList<QAction*> toolbar_mini_hist_actions;
    QList<QAction*> toolbar_other_actions;

    QTableView* table_view = nullptr;
    QVBoxLayout* vbox_layout = nullptr;
    QFont table_view_font;
    QLabel* tab_is_busy_label = nullptr;

    // Toolbar widgets, kept across insertions.
    QPointer<QWidget> toolbar_spacer;
    QPointer<QPushButton> sampling_button;
    QPointer<MiniHist> mini_hist;
    // The filter the pressed bar offers; values are the bin edges themselves
    // (full precision, no locale), the captions show their display text.
    QString mini_hist_filter_action_low_op = ">";
    double mini_hist_filter_action_low_val = 0.0;
    QString mini_hist_filter_action_high_op = "<";
    double mini_hist_filter_action_high_val = 0.0;
    QSizePolicy mini_hist_size_policy;
    NumberFormatUtil hlv_number_format_util;
    QPointer<QFrame> pivotSummaryFrame;
    QVBoxLayout* verticalLayout = nullptr;
    QLabel* quickPivotHeaderLabel = nullptr;
    QLabel* quickPivotColLabel = nullptr;
    QLabel* quickPivotCellSummaryLabel = nullptr;
    QPointer<QWidget> toolbar_spacer_hist_sampling;
    QPointer<QWidget> toolbar_spacer_right_most;

    // Made anew by every insert_actions.
    QPointer<QAction> toolbar_spacer_action;
    QPointer<QAction> mini_hist_action;
    QPointer<QAction> action_filter_hist_show_low;
    QPointer<QAction> action_filter_hist_show_high;
    QPointer<QMenu> popup_menu_mini_hist;
    QPointer<QAction> toolbar_spacer_right_most_action;
    QPointer<QAction> sampling_button_action;
    QPointer<QAction> toolbar_spacer_hist_sampling_action;
    QPointer<QAction> pivot_summary_frame_action;

protected:
    void _create_widgets_core();
    void _create_widgets_additional();
    void _on_mini_hist_hlv_click_handler();
    void _create_quick_pivot_summary_frame();
    void _on_sampling();

private:
    QAction* add_toolbar_widget_(QWidget* widget);
    void delete_inserted_();
};
