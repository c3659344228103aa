/*
 * Builds a real SheetLayout on a tab page inside a small main window and checks what it puts on
 * the page and into the window's shared toolbar. The fixture creates the window, the context and
 * the layout in that order, and the tests then drive the layout through its public members. A
 * layout starts with nothing in the toolbar; insert_actions() has to come before showing the
 * histogram or pressing a bar, because it makes the actions and the popup menu these work on. Bar
 * presses go straight to the chart's click handler, and the resulting operators, values and
 * captions are read back from the layout.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QHeaderView>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QTabBar>
#include <QTabWidget>
#include <QToolBar>
#include <QWidgetAction>
#include <memory>

#include "common_widgets/mini_hist.h"
#include "glyph_store/glyph_store.h"
#include "runtime_context/runtime_context.h"
#include "sheet_layout/sheet_layout.h"

namespace {

// Stands in for the main window with a real toolbar and tab widget. The status bar and page deck
// are null, so a test here must not take a path that needs either.
class FakeFrame : public QMainWindow, public IMainFrame {
public:
    FakeFrame() {
        toolbar_ = addToolBar("main");
        // A plain action, not a widget action. It is the baseline of one that the toolbar must
        // return to once a layout's actions are gone.
        toolbar_->addAction("own action");
        tabs_ = new QTabWidget(this);
        setCentralWidget(tabs_);
    }
    QToolBar* frame_toolbar() const override { return toolbar_; }
    QMenuBar* frame_menubar() const override { return const_cast<FakeFrame*>(this)->menuBar(); }
    IStatusBar* frame_statusbar() const override { return nullptr; }
    QTabWidget* frame_tab_holder() const override { return tabs_; }
    bool frame_is_dark_mode() const override { return false; }
    IPageDeck* frame_page_deck() const override { return nullptr; }

private:
    QToolBar* toolbar_;
    QTabWidget* tabs_;
};

class SheetLayoutTest : public testing::Test {
protected:
    static void SetUpTestSuite() { icons_glbl.reset_icons(); }
    void SetUp() override {
        frame = std::make_unique<FakeFrame>();
        ctx = std::make_unique<RuntimeContext>(frame.get());
        // The page passes to the tab widget with addTab(), so the raw pointers to it and to the
        // layout own nothing.
        page = new QWidget();
        frame->frame_tab_holder()->addTab(page, "ws");
        layout = new SheetLayout(page, ctx.get(), 12);
        frame->resize(1400, 800);  // room for the histogram in the toolbar
        frame->show();
    }
    // The frame goes first and takes the page and its layout along while the context they were
    // given still exists.
    void TearDown() override {
        frame.reset();
        ctx.reset();
    }
    // The widgets the toolbar shows for its actions, after its own action.
    QList<QWidget*> toolbar_widgets() const {
        QList<QWidget*> out;
        // The toolbar makes a button for its own plain action, so the cast to QWidgetAction leaves
        // that one out. The list keeps the toolbar's order, which lets a comparison with six()
        // check order as well as content.
        for (QAction* a : frame->frame_toolbar()->actions())
            if (QWidget* w = frame->frame_toolbar()->widgetForAction(a); w && qobject_cast<QWidgetAction*>(a))
                out << w;
        return out;
    }
    QList<QWidget*> six() const {
        return {layout->toolbar_spacer, layout->mini_hist, layout->toolbar_spacer_right_most,
                layout->sampling_button, layout->toolbar_spacer_hist_sampling, layout->pivotSummaryFrame};
    }
    // Sets what the chart shows and presses bar p.
    void press(QVector<qint64> counts, QVector<double> edges, int p) {
        // n counts need n + 1 edges, and p counts bars from 0. The handler is called directly, so
        // no mouse position has to be worked out.
        MiniHistChartView* v = layout->mini_hist->hlv_stats_chart_view;
        v->update_chart(counts, edges, 100, 0, 0);
        v->current_series_pos = p;
        v->on_hlv_click_handler();
    }

    std::unique_ptr<FakeFrame> frame;
    std::unique_ptr<RuntimeContext> ctx;
    QWidget* page = nullptr;
    SheetLayout* layout = nullptr;
};

}  // namespace

TEST_F(SheetLayoutTest, GridAndBusyLabelOnThePage) {
    QTableView* t = layout->table_view;
    EXPECT_EQ(t->parentWidget(), page);
    EXPECT_EQ(t->objectName(), "tableView_12");
    EXPECT_EQ(layout->tab_is_busy_label->objectName(), "tab_busy_label12");
    EXPECT_EQ(page->layout(), layout->vbox_layout);
    EXPECT_EQ(layout->vbox_layout->indexOf(t), 0);
    EXPECT_EQ(layout->vbox_layout->indexOf(layout->tab_is_busy_label), 1);
    // SetUp has already shown the frame, which shows children that were not hidden explicitly, so
    // both widgets were hidden on purpose. SheetView later shows one or the other: the label while
    // loading, the grid afterwards.
    EXPECT_TRUE(t->isHidden());
    EXPECT_TRUE(layout->tab_is_busy_label->isHidden());
    EXPECT_EQ(layout->tab_is_busy_label->alignment(), Qt::AlignCenter);
    EXPECT_EQ(t->font().pointSize(), QFont().pointSize());
    // Rows are the font's point size plus 10, but no lower than the header's minimum: a 9 point
    // font gives 19, and a minimum of 24 would raise that to 24.
    EXPECT_EQ(t->verticalHeader()->defaultSectionSize(),
              qMax(QFont().pointSize() + 10, t->verticalHeader()->minimumSectionSize()));
    EXPECT_EQ(t->selectionMode(), QAbstractItemView::SingleSelection);
    EXPECT_EQ(t->selectionBehavior(), QAbstractItemView::SelectItems);
    EXPECT_EQ(t->verticalScrollMode(), QAbstractItemView::ScrollPerItem);
    EXPECT_EQ(t->horizontalScrollMode(), QAbstractItemView::ScrollPerPixel);
    // Without this policy Qt does not emit customContextMenuRequested, the signal SheetView
    // connects to for its cell and header menus.
    EXPECT_EQ(t->contextMenuPolicy(), Qt::CustomContextMenu);
    EXPECT_EQ(t->horizontalHeader()->contextMenuPolicy(), Qt::CustomContextMenu);
    EXPECT_EQ(t->horizontalHeader()->defaultAlignment(), Qt::AlignHCenter | Qt::AlignAbsolute);
    EXPECT_FALSE(t->horizontalHeader()->sectionsMovable());
    EXPECT_EQ(frame->frame_tab_holder()->tabBar()->property("previous_index"), QVariant(-1));
    // the layout widget itself shows nothing over the grid
    EXPECT_FALSE(layout->isVisible());
    EXPECT_TRUE(layout->toolbar_mini_hist_actions.isEmpty());
    EXPECT_TRUE(layout->toolbar_other_actions.isEmpty());
    EXPECT_TRUE(toolbar_widgets().isEmpty());
}

TEST_F(SheetLayoutTest, QuickPivotFrameKeepsItsTexts) {
    QFont big;
    big.setPointSize(big.pointSize() + 2);
    QStringList texts;
    for (QLabel* l : {layout->quickPivotHeaderLabel, layout->quickPivotColLabel, layout->quickPivotCellSummaryLabel}) {
        texts << l->objectName() + "=" + l->text();
        EXPECT_EQ(l->font().pointSize(), big.pointSize());
        EXPECT_EQ(l->sizePolicy().horizontalPolicy(), QSizePolicy::Fixed);
    }
    EXPECT_EQ(texts, QStringList({"quickPivotHeaderLabel=Quick Pivot Summary", "quickPivotColLabel=Column ",
                                  "quickPivotCellSummaryLabel=Avg of "}));
    EXPECT_EQ(layout->pivotSummaryFrame->frameShape(), QFrame::NoFrame);
    EXPECT_EQ(layout->verticalLayout->contentsMargins(), QMargins(5, 0, 10, 0));
    layout->insert_actions();
    layout->display_mini_hist();
    // Showing the histogram must not bring up its neighbours, though insert_actions() placed them
    // in the toolbar too.
    EXPECT_FALSE(layout->pivotSummaryFrame->isVisible());
    EXPECT_FALSE(layout->sampling_button->isVisible());
}

TEST_F(SheetLayoutTest, InsertionsReplaceTheirActionsAndKeepTheWidgets) {
    layout->insert_actions();
    // A QPointer turns null when its object is deleted, so the checks after the second insertion
    // can tell a deleted action from one merely taken out.
    QPointer<QAction> old_low = layout->action_filter_hist_show_low.data();
    QPointer<QMenu> old_menu = layout->popup_menu_mini_hist.data();
    QPointer<QAction> old_hist = layout->mini_hist_action.data();
    EXPECT_EQ(toolbar_widgets(), six());
    EXPECT_EQ(old_low->parent(), frame->frame_toolbar());
    // The toolbar owns the filter action without showing it; it is offered through the popup menu.
    EXPECT_FALSE(frame->frame_toolbar()->actions().contains(old_low));
    EXPECT_EQ(old_menu->actions(), QList<QAction*>({old_low, layout->action_filter_hist_show_high}));

    layout->display_mini_hist();
    // The toolbar lays out its widgets through posted events, so the widget's visibility is
    // settled only after these have run.
    QCoreApplication::processEvents();
    EXPECT_TRUE(layout->mini_hist_action->isVisible());
    EXPECT_TRUE(layout->mini_hist->isVisible());
    layout->hide_mini_hist();
    EXPECT_FALSE(layout->mini_hist_action->isVisible());
    EXPECT_FALSE(layout->action_filter_hist_show_low->isVisible());

    // Shown again before the removal, so that the hidden state checked after the next insertion
    // cannot be left over from hide_mini_hist().
    layout->display_mini_hist();
    layout->remove_actions();
    layout->remove_actions();  // twice, or on a tab that is not current: no change
    EXPECT_TRUE(toolbar_widgets().isEmpty());
    EXPECT_EQ(frame->frame_toolbar()->actions().size(), 1);
    for (QWidget* w : six()) EXPECT_NE(w, nullptr) << "removed widgets stay with the layout";

    layout->insert_actions();
    EXPECT_EQ(layout->toolbar_mini_hist_actions.size(), 5);
    EXPECT_EQ(layout->toolbar_other_actions.size(), 3);
    EXPECT_EQ(toolbar_widgets(), six());
    // Since each insertion makes new actions, connections to the old ones are lost;
    // SheetView::insert_actions() therefore connects the filter actions again every time.
    EXPECT_TRUE(old_low.isNull()) << "the earlier insertion's actions are deleted";
    EXPECT_TRUE(old_menu.isNull());
    EXPECT_TRUE(old_hist.isNull());
    EXPECT_FALSE(layout->mini_hist_action->isVisible()) << "a new insertion starts hidden";
    EXPECT_TRUE(layout->action_filter_hist_show_low->isEnabled());
    EXPECT_EQ(layout->action_filter_hist_show_low->text(), "Filter to show x");

    // the layout dies first: its widgets leave the toolbar with it
    QPointer<MiniHist> hist = layout->mini_hist.data();
    // Widgets placed in a toolbar become its children, so deleting the page does not reach them
    // through Qt's parent chain; the layout has to delete them itself.
    delete page;
    EXPECT_TRUE(hist.isNull());
    EXPECT_EQ(frame->frame_toolbar()->actions().size(), 1);
}

TEST_F(SheetLayoutTest, BarPressOffersTwoFilters) {
    layout->insert_actions();
    layout->display_mini_hist();
    QVector<double> e;
    // Eleven edges for ten bars, with more digits than a caption shows: e[4] is 1000.493827156.
    for (int i = 0; i <= 10; ++i) e << 1000.0 + i * 0.123456789;
    const QVector<qint64> ten(10, 10);
    const auto t = [&](double x) { return layout->hlv_number_format_util.format_number(x); };
    struct Case {
        QVector<qint64> counts;
        QVector<double> edges;
        int bar;
        QString low_op;
        double low_val;
        QString high_op;
        double high_val;
    };
    // With three or more bars, the first splits at its upper edge, the last at its lower edge, and
    // one between offers its own range: bar 1 over 0.5, 1.5, 2.5, 3.5 gives ">= 1.5" and "< 2.5".
    // With one or two bars the offers are equality tests on an outer edge: bar 0 uses the first
    // edge, bar 1 the last, where "!=" becomes the low offer.
    const std::vector<Case> cases = {
        {ten, e, 0, "<", e[1], ">=", e[1]},
        {ten, e, 9, "<", e[9], ">=", e[9]},
        {ten, e, 4, ">=", e[4], "<", e[5]},
        {{1, 2, 3}, {0.5, 1.5, 2.5, 3.5}, 1, ">=", 1.5, "<", 2.5},
        {{4, 6}, {0.1, 0.55, 1e7 + 0.25}, 0, "==", 0.1, "!=", 0.1},
        {{4, 6}, {0.1, 0.55, 1e7 + 0.25}, 1, "!=", 1e7 + 0.25, "==", 1e7 + 0.25},
        {{9}, {2.000001, 3}, 0, "==", 2.000001, "!=", 2.000001},
    };
    for (const Case& c : cases) {
        press(c.counts, c.edges, c.bar);
        SCOPED_TRACE(c.bar);
        EXPECT_EQ(layout->mini_hist_filter_action_low_op, c.low_op);
        EXPECT_EQ(layout->mini_hist_filter_action_high_op, c.high_op);
        // the filter gets the edge itself; only the caption is rounded
        EXPECT_EQ(layout->mini_hist_filter_action_low_val, c.low_val);
        EXPECT_EQ(layout->mini_hist_filter_action_high_val, c.high_val);
        EXPECT_EQ(layout->action_filter_hist_show_low->text(), "Filter to keep " + c.low_op + " " + t(c.low_val));
        EXPECT_EQ(layout->action_filter_hist_show_high->text(), "Filter to keep " + c.high_op + " " + t(c.high_val));
        // The press returns while the menu is open, so the menu must not be run with a blocking
        // exec(), which would hold the test here.
        EXPECT_TRUE(layout->popup_menu_mini_hist->isVisible());
        // Hidden again so that the next visibility check depends on its own press.
        layout->popup_menu_mini_hist->hide();
    }
    EXPECT_NE(t(e[4]), QString::number(e[4], 'g', 17)) << "the fixture needs an edge the caption rounds";

    // beside the bars: nothing changes and no menu opens
    for (int p : {-1, 10}) {
        // Ten bars are numbered 0 to 9, so -1 and 10 lie just outside. The expected values are
        // those left by the last case above, which must stay last.
        press(ten, e, p);
        EXPECT_EQ(layout->mini_hist_filter_action_low_op, "==");
        EXPECT_EQ(layout->mini_hist_filter_action_low_val, 2.000001);
        EXPECT_EQ(layout->action_filter_hist_show_low->text(), "Filter to keep == " + t(2.000001));
        EXPECT_FALSE(layout->popup_menu_mini_hist->isVisible());
    }
}

// SheetView::_set_ready(false) disables both filters while the tab works. A press then still
// updates the captions and opens the menu, but must not enable them again.
TEST_F(SheetLayoutTest, PressWhileFiltersAreDisabledStillFillsThem) {
    layout->insert_actions();
    layout->action_filter_hist_show_low->setEnabled(false);
    layout->action_filter_hist_show_high->setEnabled(false);
    press({1, 2, 3}, {0, 1, 2, 3}, 0);
    EXPECT_EQ(layout->action_filter_hist_show_low->text(), "Filter to keep < 1");
    EXPECT_TRUE(layout->popup_menu_mini_hist->isVisible());
    EXPECT_FALSE(layout->action_filter_hist_show_low->isEnabled());
    layout->popup_menu_mini_hist->hide();
}
