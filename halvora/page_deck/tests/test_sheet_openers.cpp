// A worksheet's Graph, Code, Quick Stats and Quick Pivot lead to real tabs
// made by the page deck.
#include <algorithm>
#include <QComboBox>
#include <QTimer>

#include <halvoracore/worksheet/wsm.h>

#include "chart_page/chart_page.h"
#include "deck_fixture.h"
#include "prep_forms/quick_pivot_dialog.h"
#include "script_page/script_page.h"
#include "ui_graphdialog.h"
#include "ui_quickpivotdialog.h"

using SheetOpeners = DeckTest;

namespace {

// Runs fn on the next visible dialog of kind D.
template <class D>
void on_next(std::function<void(D*)> fn) {
    // The timer must be started before the call that opens the dialog. The graph tab is checked as
    // soon as on_graph returns, so the dialog has to be filled in and accepted while that call is
    // still running.
    auto* poll = new QTimer();
    // Both captures are copies because the callback runs after on_next has returned.
    QObject::connect(poll, &QTimer::timeout, [poll, fn] {
        for (QWidget* w : QApplication::topLevelWidgets()) {
            auto* d = qobject_cast<D*>(w);
            if (!d || !d->isVisible()) continue;
            // Stopped before fn runs, so that an event loop inside fn cannot match the same dialog
            // twice. deleteLater is needed because the timer is still emitting the signal that got
            // us here.
            poll->stop();
            poll->deleteLater();
            fn(d);
            return;
        }
    });
    poll->start(10);
}

}  // namespace

TEST_F(SheetOpeners, GraphCodeStatsAndPivotOpenTheirTabs) {
    start();
    SheetView* sales = open_sheet("Sales");
    ASSERT_NE(sales, nullptr);
    ASSERT_TRUE(halvora_test::wait_until([&] { return sales->load_finished(); }, 60000));

    sales->on_code();
    auto* script = dynamic_cast<ScriptPage*>(deck->get_current_tab());
    ASSERT_NE(script, nullptr);
    EXPECT_EQ(script->tab_name(), "Sales_code");

    on_next<GraphDialog>([](GraphDialog* d) {
        d->ui->xAxisComboBox->setCurrentText("a");
        d->ui->yAxisComboBox->setCurrentText("b");
        d->accept();
    });
    sales->on_graph();
    auto* chart = dynamic_cast<ChartPage*>(deck->get_current_tab());
    ASSERT_NE(chart, nullptr);
    EXPECT_EQ(chart->tab_name(), "Sales_graph");

    sales->on_quick_stats();
    // The stats tab is awaited by name, since it need not be current yet when on_quick_stats
    // returns.
    ASSERT_TRUE(halvora_test::wait_until([&] { return deck->get_current_tab()->tab_name() == "Sales stats"; }, 30000));
    auto* stats = dynamic_cast<SheetView*>(deck->get_current_tab());
    ASSERT_NE(stats, nullptr);
    EXPECT_NE(stats, sales);
    // The stats must land in a tab of their own and leave the source sheet usable for the pivot
    // below.
    EXPECT_EQ(sales->state, TabState::READY);

    on_next<QuickPivotDialog>([](QuickPivotDialog* d) {
        d->ui->groupByL1ComboBox->setCurrentText("b");
        d->ui->summaryColumnComboBox->setCurrentText("a");
        d->ui->summaryMethodComboBox->setCurrentText("Sum");
        d->accept();
    });
    sales->on_quick_pivot();
    ASSERT_TRUE(halvora_test::wait_until([&] { return deck->get_current_tab()->tab_name() == "Sales pivot"; }, 30000));
    auto* pivot = dynamic_cast<SheetView*>(deck->get_current_tab());
    ASSERT_NE(pivot, nullptr);
    // The tab can be current before its data is in, so the columns are read only after this second
    // wait.
    ASSERT_TRUE(halvora_test::wait_until([&] { return pivot->load_finished(); }, 30000));
    EXPECT_EQ(pivot->column_names(), (QStringList{"b", "Sum of a"}));
    // The load writes its own line too, before or after the summary.
    const QStringList log = pivot->wsm->get_log_list();
    // Only a group-by level was chosen in the dialog, hence "Column: None".
    EXPECT_TRUE(std::any_of(log.begin(), log.end(),
                            [](const QString& l) { return l.contains("Quick pivot summary: \nColumn: None"); }))
        << log.join("\n").toStdString();

    // The chart and the stats sheet were left loading while the test went on, so their completion
    // is checked last.
    EXPECT_TRUE(halvora_test::wait_until(
        [&] { return chart->state == TabState::READY && stats->load_finished(); }, 20000));
}
