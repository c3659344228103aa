/*
 * Builds a worksheet tab's grid and busy label on the tab's page, and lends further widgets to the
 * main toolbar. The constructor makes the widgets but puts none into the toolbar: insert_actions
 * wraps them in hidden actions, and display_mini_hist and hide_mini_hist then switch the
 * histogram's group. Widgets outlive their actions, moving between toolbar and layout, while
 * actions and menu are made anew by each insertion. A press on a histogram bar turns the bar's bin
 * edges into two opposite filter offers, stores them in the public fields and opens the menu that
 * shows them.
 */
#include "sheet_layout/sheet_layout.h"

#include <QAction>
#include <QCursor>
#include <QHeaderView>
#include <QMenu>
#include <QStatusBar>
#include <QTabBar>
#include <QTabWidget>
#include <QToolBar>
#include <QWidgetAction>
#include <QtCharts/QBarSeries>

#include "common_widgets/mini_hist.h"
#include "runtime_context/context_services.h"
#include "halvoracore/base/err.h"
#include "runtime_context/runtime_context.h"
#include "shared/app_def.h"

namespace {

// Puts a widget of the layout into the toolbar and, when the action leaves
// the toolbar, gives it back to the layout instead of deleting it, so that an
// old action can be deleted without taking the widget along.
class LayoutWidgetAction : public QWidgetAction {
public:
    // The parent owns the action, home takes the widget back when the action leaves the toolbar.
    // The two are kept apart because the action is deleted far more often than the widget.
    LayoutWidgetAction(QWidget* widget, QWidget* home, QObject* parent)
        : QWidgetAction(parent), widget_(widget), home_(home) {}

protected:
    // Qt calls this when the action is added to a toolbar. It hands out the one existing widget
    // instead of a new one, so an action can serve only one toolbar at a time. If the widget has
    // been destroyed meanwhile, null makes the toolbar fall back to an ordinary button.
    QWidget* createWidget(QWidget* parent) override {
        if (!widget_) return nullptr;
        widget_->setParent(parent);
        return widget_;
    }
    // Replaces the base behaviour, which would delete the widget. Hidden first, so it does not
    // show up in its new place.
    void deleteWidget(QWidget* widget) override {
        widget->hide();
        widget->setParent(home_);
    }

private:
    // Guarded pointers, because the widget and the layout can each be destroyed while the toolbar
    // still owns the action.
    QPointer<QWidget> widget_;
    QPointer<QWidget> home_;
};

}  // namespace

SheetLayout::SheetLayout(QWidget* parent, RuntimeContext* runtime_context_, int tab_id_)
    : QWidget(parent), parent_widget(parent), runtime_context(runtime_context_), tab_id(tab_id_) {
    // Not in the page's layout: left visible it would sit over the grid's
    // corner and take its clicks.
    hide();
    _create_widgets_core();
    _create_widgets_additional();
}

// Has to happen in this body: once the QWidget destructor runs, home_ reads as null and the
// widgets would have no layout to return to.
SheetLayout::~SheetLayout() {
    // Widgets still in the toolbar come back to this layout and die with it;
    // the context may already be gone.
    delete_inserted_();
}

QToolBar* SheetLayout::toolbar() const { return runtime_context->toolbar; }

// Null while the context has no status bar, so callers must check.
QStatusBar* SheetLayout::statusbar() const {
    return runtime_context->statusbar ? runtime_context->statusbar->status_bar_widget() : nullptr;
}

QTabWidget* SheetLayout::tab_holder() const { return runtime_context->tab_holder; }

// Grid and label are children of the page, not of this object, and the page's layout is set here,
// so the page must not have one yet. Both start hidden; the caller decides which of them is shown.
void SheetLayout::_create_widgets_core() {
    table_view = new QTableView(parent_widget);
    table_view->hide();
    vbox_layout = new QVBoxLayout(parent_widget);
    vbox_layout->setContentsMargins(0, 0, 0, 0);
    table_view->setObjectName(QStringLiteral("tableView_%1").arg(tab_id));
    table_view->setContentsMargins(0, 0, 0, 0);
    table_view->setSelectionMode(QAbstractItemView::SingleSelection);
    table_view->setSelectionBehavior(QAbstractItemView::SelectItems);
    table_view_font = QFont();
    table_view_font.setPointSize(table_view_font.pointSize() + AppDef::TBL_VIEW_FONT_SIZE_INCREMENT);
    table_view->setFont(table_view_font);
    // The row height is derived from the enlarged font, so changing the font increment moves both
    // together.
    table_view->verticalHeader()->setDefaultSectionSize(table_view_font.pointSize() +
                                                        AppDef::TBL_VIEW_VERTICAL_HEADER_INCREMENT);
    // Rows scroll in whole steps, while columns scroll by pixel so that a column wider than the
    // view can be read through.
    table_view->setVerticalScrollMode(QAbstractItemView::ScrollPerItem);
    table_view->setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
    // Right clicks on header and cells arrive as the customContextMenuRequested signal; Qt shows
    // no menu of its own.
    table_view->horizontalHeader()->setContextMenuPolicy(Qt::CustomContextMenu);
    table_view->horizontalHeader()->setDefaultAlignment(Qt::AlignHCenter | Qt::AlignAbsolute);
    table_view->setContextMenuPolicy(Qt::CustomContextMenu);
    // Users cannot drag columns out of the model's order.
    table_view->horizontalHeader()->setSectionsMovable(false);
    vbox_layout->addWidget(table_view);
    tab_is_busy_label = new QLabel(parent_widget);
    tab_is_busy_label->setObjectName(QStringLiteral("tab_busy_label%1").arg(tab_id));
    tab_is_busy_label->setText(QString());
    tab_is_busy_label->hide();
    tab_is_busy_label->setAlignment(Qt::AlignCenter);
    vbox_layout->addWidget(tab_is_busy_label);
}

// Makes the widgets meant for the toolbar. They are built once and reused by every insertion, so
// settings made here last as long as the widget does.
void SheetLayout::_create_widgets_additional() {
    toolbar_spacer = new QWidget();
    toolbar_spacer->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);

    sampling_button = new QPushButton();
    sampling_button->setIconSize(QSize(24, 24));
    QFont button_font;
    button_font.setPointSize(button_font.pointSize() - 1);
    sampling_button->setFont(button_font);
    sampling_button->setStyleSheet("padding-left: 5px; padding-right: 2px;padding-top: 12px;padding-bottom:9px;");
    connect(sampling_button, &QPushButton::clicked, this, halvoracore::guard([this](bool) { _on_sampling(); }));

    mini_hist = new MiniHist(toolbar(), [this] { _on_mini_hist_hlv_click_handler(); }, runtime_context);
    mini_hist->hide();  // shown only through its toolbar action

    // Starting values until a bar is pressed; _on_mini_hist_hlv_click_handler overwrites all four
    // together.
    mini_hist_filter_action_low_op = ">";
    mini_hist_filter_action_low_val = 0.0;
    mini_hist_filter_action_high_op = "<";
    mini_hist_filter_action_high_val = 0.0;

    mini_hist_size_policy = QSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    mini_hist_size_policy.setHorizontalStretch(0);
    mini_hist_size_policy.setVerticalStretch(0);
    mini_hist->setSizePolicy(mini_hist_size_policy);
    mini_hist->setMaximumSize(AppDef::M_HIST_WITH_LABELS_MAX_WIDTH, AppDef::M_HIST_MIN_MAX_HEIGHT);

    hlv_number_format_util = NumberFormatUtil();
    _create_quick_pivot_summary_frame();

    toolbar_spacer_hist_sampling = new QWidget();
    toolbar_spacer_hist_sampling->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    toolbar_spacer_hist_sampling->setFixedSize(6, 1);

    // The main window's tab-bar filter acts on a release only over the tab
    // of the last press; -1 means none.
    if (tab_holder()) tab_holder()->tabBar()->setProperty("previous_index", -1);

    toolbar_spacer_right_most = new QWidget();
    toolbar_spacer_right_most->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    toolbar_spacer_right_most->setFixedSize(3, 1);

    // Not in the toolbar yet: the layout holds them.
    for (QWidget* w : {toolbar_spacer.data(), static_cast<QWidget*>(sampling_button.data()),
                       toolbar_spacer_hist_sampling.data(), toolbar_spacer_right_most.data()}) {
        // Without a parent a widget would have no owner if it were never inserted, and would open
        // as a window of its own if shown.
        w->setParent(this);
        w->hide();
    }
}

// The frame belongs to this layout from the start, so it needs no place in the parenting loop of
// _create_widgets_additional.
void SheetLayout::_create_quick_pivot_summary_frame() {
    pivotSummaryFrame = new QFrame(this);
    pivotSummaryFrame->setObjectName("pivotSummaryFrame");
    QSizePolicy policy(QSizePolicy::Fixed, QSizePolicy::Preferred);
    policy.setHorizontalStretch(0);
    policy.setVerticalStretch(0);
    policy.setHeightForWidth(pivotSummaryFrame->sizePolicy().hasHeightForWidth());
    pivotSummaryFrame->setSizePolicy(policy);
    pivotSummaryFrame->setFrameShape(QFrame::NoFrame);
    verticalLayout = new QVBoxLayout(pivotSummaryFrame);
    verticalLayout->setObjectName("verticalLayout");
    verticalLayout->setContentsMargins(5, 0, 10, 0);
    QFont font;
    font.setPointSize(font.pointSize() + 2);
    // Labels are stacked in the order of the calls. The policy object is shared and adjusted for
    // each label, which is harmless to earlier ones because setSizePolicy takes a copy. The frame
    // owns the labels, so their plain pointers are good only while the frame lives.
    auto make = [&](const char* name, const QString& text) {
        auto* label = new QLabel(pivotSummaryFrame);
        label->setObjectName(name);
        policy.setHeightForWidth(label->sizePolicy().hasHeightForWidth());
        label->setSizePolicy(policy);
        label->setFont(font);
        label->setText(text);
        verticalLayout->addWidget(label);
        return label;
    };
    quickPivotHeaderLabel = make("quickPivotHeaderLabel", "Quick Pivot Summary");
    quickPivotColLabel = make("quickPivotColLabel", "Column ");
    quickPivotCellSummaryLabel = make("quickPivotCellSummaryLabel", "Avg of ");
    pivotSummaryFrame->hide();
}

// Adding the action moves the widget into the toolbar through createWidget. It is then hidden
// through the action, since the toolbar ties the widget's visibility to it. The toolbar must
// exist.
QAction* SheetLayout::add_toolbar_widget_(QWidget* widget) {
    auto* action = new LayoutWidgetAction(widget, this, toolbar());
    toolbar()->addAction(action);
    action->setVisible(false);
    return action;
}

// Works from the actions' own associated widgets and not from toolbar(), because the destructor
// may call it after the context has gone. Actions that are already deleted read as null and are
// skipped, so repeated calls do no harm.
void SheetLayout::delete_inserted_() {
    for (QAction* a : {toolbar_spacer_action, mini_hist_action, toolbar_spacer_right_most_action,
                       sampling_button_action, toolbar_spacer_hist_sampling_action, pivot_summary_frame_action})
        if (a) {
            // out of the toolbar first, so the widget goes back to the layout
            for (QWidget* w : a->associatedWidgets()) w->removeAction(a);
            // The QWidgetAction destructor deletes widgets it has still given out, which is why
            // the removal above cannot be left out.
            delete a;
        }
    // Deleting null does nothing, so this also holds before the first insertion. Deleting the
    // actions takes them out of the menu as well.
    delete action_filter_hist_show_low;
    delete action_filter_hist_show_high;
    delete popup_menu_mini_hist;
}

// Toolbar order follows the order of the calls: stretching spacer, histogram, narrow spacer,
// sampling button, gap, pivot frame. Everything begins hidden except the two filter actions, which
// live in the menu.
void SheetLayout::insert_actions() {
    delete_inserted_();
    // The lists hold plain pointers, which dangle once the actions are deleted, so they are
    // emptied right after that.
    toolbar_mini_hist_actions.clear();
    toolbar_other_actions.clear();
    QToolBar* tb = toolbar();

    toolbar_spacer_action = add_toolbar_widget_(toolbar_spacer);
    // The stretching spacer belongs to the histogram's group and is shown and hidden with it;
    // while visible it pushes what follows to the right edge.
    toolbar_mini_hist_actions << toolbar_spacer_action;
    mini_hist_action = add_toolbar_widget_(mini_hist);
    toolbar_mini_hist_actions << mini_hist_action;

    const QIcon filter_icon = runtime_context->icons->filter_to_show_icon();
    // The toolbar owns this action but does not show it; only the menu does. As each insertion
    // makes new actions, a connection to the old one is lost and has to be made again.
    action_filter_hist_show_low = new QAction(tb);
    action_filter_hist_show_low->setIcon(filter_icon);
    action_filter_hist_show_low->setText("Filter to show x");
    toolbar_mini_hist_actions << action_filter_hist_show_low;
    action_filter_hist_show_high = new QAction(tb);
    action_filter_hist_show_high->setIcon(filter_icon);
    action_filter_hist_show_high->setText("Filter to show x");
    toolbar_mini_hist_actions << action_filter_hist_show_high;

    // A child of the histogram, so it disappears with it even if no further insertion follows.
    popup_menu_mini_hist = new QMenu(mini_hist);
    popup_menu_mini_hist->addAction(action_filter_hist_show_low);
    popup_menu_mini_hist->addAction(action_filter_hist_show_high);

    toolbar_spacer_right_most_action = add_toolbar_widget_(toolbar_spacer_right_most);
    toolbar_mini_hist_actions << toolbar_spacer_right_most_action;

    sampling_button_action = add_toolbar_widget_(sampling_button);
    toolbar_other_actions << sampling_button_action;
    toolbar_spacer_hist_sampling_action = add_toolbar_widget_(toolbar_spacer_hist_sampling);
    toolbar_other_actions << toolbar_spacer_hist_sampling_action;
    pivot_summary_frame_action = add_toolbar_widget_(pivotSummaryFrame);
    toolbar_other_actions << pivot_summary_frame_action;
}

// Takes the actions out without deleting them, and their widgets return to the layout by way of
// deleteWidget. Showing an action afterwards has no effect in the toolbar until insert_actions has
// run again. The two filter actions were never in the toolbar, so removing them changes nothing.
void SheetLayout::remove_actions() {
    QToolBar* tb = toolbar();
    if (!tb) return;
    for (QAction* a : toolbar_mini_hist_actions + toolbar_other_actions)
        if (a) tb->removeAction(a);
}

// Reaches only the histogram's group, including the menu's two filter actions; the sampling button
// and pivot frame keep their state. Before insert_actions the list is empty and nothing happens.
void SheetLayout::display_mini_hist() {
    for (QAction* a : toolbar_mini_hist_actions)
        if (a) a->setVisible(true);
}

void SheetLayout::hide_mini_hist() {
    for (QAction* a : toolbar_mini_hist_actions)
        if (a) a->setVisible(false);
}

void SheetLayout::_on_sampling() {}

void SheetLayout::_on_mini_hist_hlv_click_handler() {
    const MiniHistChartView* view = mini_hist->hlv_stats_chart_view;
    const int p = view->current_series_pos;
    const QVector<double>& edges = view->bin_edges;
    // A press beside every bar offers nothing.
    if (p < 0 || p >= view->hist_values.size()) return;
    // QHorizontalBarSeries does not derive from QBarSeries, so the cast gives null for it, and a
    // missing series also counts as not vertical.
    const bool vertical = qobject_cast<QtCharts::QBarSeries*>(view->series) != nullptr;
    // Throws rather than reading past the end when there are fewer edges than the bars call for.
    // This happens before a field is changed, so the previous offer stays whole.
    auto edge = [&](int i) {
        if (i < 0 || i >= edges.size())
            throw halvoracore::ValueError(QStringLiteral("The histogram has no bin edge %1").arg(i));
        return edges[i];
    };
    double low, high;
    if (vertical) {
        // A vertical bar spans two neighbouring edges, so n bars need n + 1 edges: with edges 0,
        // 10, 20, 30, bar 1 runs from 10 to 20.
        low = edge(p);
        high = edge(p + 1);
    } else {
        // Here a bar stands for one value: the first bar takes the first edge, later ones their
        // right edge. Two bars over edges 0, 0.5, 1 therefore give 0 and 1.
        low = high = edge(p == 0 ? 0 : p + 1);
    }
    const QString low_text = hlv_number_format_util.format_number(low);
    const QString high_text = hlv_number_format_util.format_number(high);
    const bool first = p == 0;
    // The last bar's right edge is the final one: with four edges that is bar 2, as 2 + 2 = 4. A
    // lone bar is both first and last, and the code below treats it as first.
    const bool last = p + 2 == edges.size();

    QString low_op, high_op;
    double low_val, high_val;
    QString low_caption_text, high_caption_text;
    if (first || last) {
        // vertical: both offers cut at the one edge between the bar and the rest
        const double cut = vertical ? (first ? high : low) : low;
        const QString cut_text = vertical ? (first ? high_text : low_text) : low_text;
        // With edges 0, 10, 20, 30 the first bar offers < 10 and >= 10, the last one < 20 and >=
        // 20. One offer keeps the bar, the other the rest, and the outermost edges are not used as
        // limits.
        if (vertical) {
            low_op = "<";
            high_op = ">=";
        } else if (first) {
            // For single values the offers are equal and not equal. The order is swapped for the
            // last bar: values 0 and 1 give == 0, != 0 on the first and != 1, == 1 on the last.
            low_op = "==";
            high_op = "!=";
        } else {
            low_op = "!=";
            high_op = "==";
        }
        low_val = high_val = cut;
        low_caption_text = high_caption_text = cut_text;
    } else {
        // A vertical bar in the middle is bounded on both sides, one limit per offer: bar 1 of the
        // edges above gives >= 10 and < 20. Each offer applies one limit only, not the whole
        // range.
        low_op = ">=";
        high_op = "<";
        low_val = low;
        high_val = high;
        low_caption_text = low_text;
        high_caption_text = high_text;
    }
    // Operators and values are stored together, before the menu opens, so whoever handles a chosen
    // action finds the pair that its caption describes.
    mini_hist_filter_action_low_op = low_op;
    mini_hist_filter_action_high_op = high_op;
    mini_hist_filter_action_low_val = low_val;
    mini_hist_filter_action_high_val = high_val;
    if (action_filter_hist_show_low)
        action_filter_hist_show_low->setText("Filter to keep " + low_op + " " + low_caption_text);
    if (action_filter_hist_show_high)
        action_filter_hist_show_high->setText("Filter to keep " + high_op + " " + high_caption_text);
    // popup returns at once, so this handler ends before a choice is made. The small offset keeps
    // the menu from opening right under the pointer.
    if (popup_menu_mini_hist) popup_menu_mini_hist->popup(QCursor::pos() + QPoint(5, 15));
}
