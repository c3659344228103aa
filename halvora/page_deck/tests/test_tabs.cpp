// Ids, the singletons' places, showing, hiding, closing and deleting, the
// focus change and the open-tab limit.
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QTimer>
#include <QToolBar>

#include "deck_fixture.h"
#include "html_view/help_tab.h"
#include "script_page/script_page.h"
#include "shared/app_def.h"

using PageDeckTabs = DeckTest;

TEST_F(PageDeckTabs, NormalStartNumbersAndPlacesTheSingletons) {
    EXPECT_EQ(deck->get_current_tab_id(), -1);
    EXPECT_EQ(deck->get_current_tab(), nullptr);
    start();
    ASSERT_NE(deck->single_explore_tab, nullptr);
    ASSERT_NE(deck->single_fleet_page, nullptr);
    EXPECT_EQ(deck->single_explore_tab->tab_id, AppDef::TAB_ID_EXPLORE);
    EXPECT_EQ(deck->single_fleet_page->tab_id, AppDef::TAB_ID_CLOUD);
    EXPECT_TRUE(deck->single_fleet_page->is_hidden_tab);
    EXPECT_EQ(deck->last_tab_id, 3);
    EXPECT_EQ(tab_bar(), QStringList{"Explore"});
    EXPECT_EQ(deck->get_current_tab(), deck->single_explore_tab);
    EXPECT_EQ(ctx->active_tab_id, 0);

    SheetView* sheet = open_sheet("Sheet");
    ASSERT_NE(sheet, nullptr);
    EXPECT_EQ(sheet->tab_id, 4);
    EXPECT_EQ(sheet->tab_widget->objectName(), "tabwidget_4");
    EXPECT_EQ(deck->get_tab_id(1), 4);
    EXPECT_EQ(deck->get_tab_id(-1), -1);
    EXPECT_EQ(deck->get_tab_id(7), -1);
    EXPECT_EQ(deck->get_current_sheet_view(), sheet);

    // Cloud Nodes second while Explore is shown, first while it is hidden.
    deck->on_cloud();
    EXPECT_EQ(tab_bar(), (QStringList{"Explore", "Cloud Nodes", "Sheet"}));
    deck->close_tab(deck->single_explore_tab);
    deck->close_tab(deck->single_fleet_page);
    deck->on_cloud();
    EXPECT_EQ(tab_bar(), (QStringList{"Cloud Nodes", "Sheet"}));
    deck->on_explore();
    EXPECT_EQ(tab_bar(), (QStringList{"Explore", "Cloud Nodes", "Sheet"}));
    EXPECT_EQ(deck->last_tab_id, 4);  // no singleton was made again
}

TEST_F(PageDeckTabs, CloseDeletesIntoAPlaceholderAndHidesSingletons) {
    start();
    PlainTab* a = add_plain("A");
    PlainTab* b = add_plain("B");
    const int a_id = a->tab_id;
    const size_t length = deck->tab_list.size();
    const ExploreTab* explore = deck->single_explore_tab;

    // Page index beats the id; the tab of page 1 (A) goes, not B.
    deck->close_tab(nullptr, b->tab_id, 1);
    ASSERT_EQ(deck->tab_list.size(), length);
    Tab* placeholder = deck->get_tab(a_id);
    ASSERT_NE(dynamic_cast<DeletedTab*>(placeholder), nullptr);
    EXPECT_EQ(placeholder->tab_name(), "A_deleted");
    EXPECT_EQ(placeholder->state, TabState::DELETED);
    EXPECT_EQ(deck->tab_list[2].get(), placeholder);  // same position
    EXPECT_EQ(tab_bar(), (QStringList{"Explore", "B"}));

    // Closing a placeholder by id replaces it again.
    deck->close_tab(nullptr, a_id);
    EXPECT_EQ(deck->get_tab(a_id)->tab_name(), "A_deleted_deleted");

    // An id nobody bears closes the current tab (B).
    win->tab_holder->setCurrentWidget(b->tab_widget);
    deck->close_tab(nullptr, 999);
    EXPECT_EQ(tab_bar(), QStringList{"Explore"});

    // Explore is only hidden; with no page left the toolbar shows again.
    win->toolbar->setVisible(false);
    deck->close_tab();
    EXPECT_TRUE(tab_bar().isEmpty());
    EXPECT_EQ(deck->single_explore_tab, explore);
    EXPECT_TRUE(explore->is_hidden_tab);
    EXPECT_FALSE(win->toolbar->isHidden());

    // Nothing to close: nothing happens.
    deck->close_tab();
    EXPECT_EQ(deck->tab_list.size(), length);
}

TEST_F(PageDeckTabs, HubDisplayAndRemoveById) {
    start();
    PlainTab* a = add_plain("A");
    PlainTab* b = add_plain("B");
    ctx->shift_pressed = ctx->ctl_pressed = true;
    hub()->on_remove_tab(a->tab_id);
    EXPECT_TRUE(a->is_hidden_tab);
    EXPECT_EQ(deck->get_tab(a->tab_id), a);
    EXPECT_FALSE(ctx->shift_pressed || ctx->ctl_pressed);
    hub()->on_remove_tab(999);
    hub()->on_display_tab(0);
    EXPECT_EQ(deck->get_current_tab(), deck->single_explore_tab);
    hub()->on_display_tab(b->tab_id);
    EXPECT_EQ(deck->get_current_tab(), b);
    // A hidden tab is not brought back by display.
    hub()->on_display_tab(a->tab_id);
    EXPECT_EQ(deck->get_current_tab(), b);
    const int b_id = b->tab_id;
    hub()->on_close_current_tab();
    EXPECT_NE(dynamic_cast<DeletedTab*>(deck->get_tab(b_id)), nullptr);
}

TEST_F(PageDeckTabs, ScriptPageWithCodeAsksBeforeClosing) {
    start();
    SheetView* sheet = open_sheet("Sales");
    hub()->on_create_script_page(QVariant::fromValue(sheet));
    auto* script = dynamic_cast<ScriptPage*>(deck->get_current_tab());
    ASSERT_NE(script, nullptr);
    EXPECT_EQ(script->tab_name(), "Sales_code");
    {
        halvora_test::MsgBoxRecording rec("No");
        deck->close_tab();
        ASSERT_EQ(rec.boxes().size(), 1);
        EXPECT_EQ(rec.boxes()[0]["title"].toString(), "Not Applied");
        EXPECT_EQ(deck->get_current_tab(), script);
    }
    script->code_text_edit->setPlainText(QString());
    const int script_id = script->tab_id;  // the tab is gone after the close
    halvora_test::MsgBoxRecording rec("No");
    deck->close_tab();
    EXPECT_TRUE(rec.boxes().isEmpty());
    EXPECT_NE(dynamic_cast<DeletedTab*>(deck->get_tab(script_id)), nullptr);
    // Worksheets close without a question while the warning switch is off.
    deck->close_tab(sheet);
    EXPECT_TRUE(rec.boxes().isEmpty());
}

TEST_F(PageDeckTabs, FocusChangeMovesActionsAndTheNodeSelector) {
    start();
    PlainTab* plain = add_plain("Plain");
    deck->on_cloud();
    FleetPage* fleet = deck->single_fleet_page;
    ASSERT_TRUE(fleet->_find_action("launch"));
    QAction* launch = fleet->_find_action("launch")->toolbar_action;
    ASSERT_NE(launch, nullptr);
    const QList<QAction*> actions = win->toolbar->actions();
    ASSERT_GE(actions.indexOf(launch), 0);
    const int at = actions.indexOf(fleet->_find_action("node_log")->toolbar_action);
    ASSERT_GE(at, 0);
    EXPECT_EQ(actions.value(at + 1), win->action_placeholder_for_tabs);
    ASSERT_TRUE(deck->single_cloud_node_select_action);
    EXPECT_FALSE(deck->single_cloud_node_select_action->isVisible());

    win->tab_holder->setCurrentWidget(plain->tab_widget);
    EXPECT_FALSE(win->toolbar->actions().contains(launch));
    EXPECT_EQ(deck->previous_tab_id, AppDef::TAB_ID_CLOUD);
    EXPECT_EQ(deck->active_tab_id, plain->tab_id);
    EXPECT_EQ(ctx->active_tab_id, plain->tab_id);
    EXPECT_EQ(plain->calls.last(), "gained_focus");

    deck->on_explore();
    EXPECT_EQ(plain->calls.last(), "lost_focus");
    EXPECT_TRUE(deck->single_cloud_node_select_action->isVisible());
    win->tab_holder->setCurrentWidget(fleet->tab_widget);
    EXPECT_TRUE(win->toolbar->actions().contains(launch));
    EXPECT_FALSE(deck->single_cloud_node_select_action->isVisible());

    // The last page gone: no active tab, nobody's actions, no selector.
    deck->on_explore();
    while (win->tab_holder->count() > 0) deck->close_tab();
    EXPECT_EQ(deck->active_tab_id, -1);
    EXPECT_EQ(ctx->active_tab_id, -1);
    EXPECT_FALSE(win->toolbar->actions().contains(launch));
    EXPECT_FALSE(deck->single_cloud_node_select_action->isVisible());
}

TEST_F(PageDeckTabs, FailingFocusHookShowsAnErrorBox) {
    start();
    PlainTab* plain = add_plain("Plain");
    plain->throw_on_focus = true;
    halvora_test::MsgBoxRecording rec;
    hub()->on_display_tab(0);
    hub()->on_display_tab(plain->tab_id);
    ASSERT_EQ(rec.boxes().size(), 1);
    EXPECT_EQ(rec.boxes()[0]["msg"].toString(), "Could not handle tab change");
    EXPECT_TRUE(rec.boxes()[0]["details"].toString().contains("focus broke"));
    EXPECT_EQ(deck->active_tab_id, plain->tab_id);
}

TEST_F(PageDeckTabs, OpenTabLimit) {
    start();
    // Explore and Cloud Nodes count, hidden or not: 97 more make 99.
    for (int i = 0; i < 97; ++i) add_plain("P");
    SheetView* hundredth = open_sheet("S");
    ASSERT_NE(hundredth, nullptr);
    const int last_id = hundredth->tab_id;

    halvora_test::MsgBoxRecording rec;
    const size_t length = deck->tab_list.size();
    EXPECT_EQ(open_sheet("S"), nullptr);
    hub()->on_create_chart_page(QVariant::fromValue(hundredth));
    hub()->on_open_web_page("web", "about:blank");
    ASSERT_EQ(rec.boxes().size(), 3);
    for (const QJsonObject& box : rec.boxes())
        EXPECT_EQ(box["msg"].toString(), "You can have a maximum of 100 number of worksheets.");
    EXPECT_EQ(deck->tab_list.size(), length);

    // Script pages and help are not limited.
    hub()->on_create_script_page(QVariant::fromValue(hundredth));
    EXPECT_NE(dynamic_cast<ScriptPage*>(deck->tab_list.back().get()), nullptr);
    EXPECT_EQ(deck->tab_list.back()->tab_id, last_id + 4);  // three refusals took ids too
    hub()->on_open_help();
    EXPECT_NE(dynamic_cast<HelpTab*>(deck->tab_list.back().get()), nullptr);

    // A deleted tab frees its place; the two script/help tabs still count.
    deck->close_tab(deck->tab_list.back().get());
    deck->close_tab(deck->tab_list[deck->tab_list.size() - 2].get());
    deck->close_tab(hundredth);
    EXPECT_NE(open_sheet("S"), nullptr);
    EXPECT_EQ(open_sheet("S"), nullptr);
}

// A finish handler's box runs an event loop; the worksheet may be closed in it.
TEST_F(PageDeckTabs, AWorksheetClosedWhileItsFinishHandlersBoxIsOpenIsLeftAlone) {
    qunsetenv("HALVORA_MSGBOX_LOG");  // a real modal loop
    start();
    SheetView* sheet = open_sheet("Sales");
    ASSERT_NE(sheet, nullptr);
    ASSERT_TRUE(halvora_test::wait_until([&] { return sheet->load_finished(); }));
    const int id = sheet->tab_id;
    QString box_text;
    QTimer closer;
    closer.setInterval(5);
    QObject::connect(&closer, &QTimer::timeout, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box || !box_text.isNull()) return;
        box_text = box->text();
        if (Tab* t = deck->get_tab(id)) deck->delete_tab(t);
    });
    // Never left waiting on a box the close did not end.
    QTimer rescue;
    rescue.setInterval(20000);
    QObject::connect(&rescue, &QTimer::timeout, [] {
        if (QWidget* w = QApplication::activeModalWidget()) w->close();
    });
    closer.start();
    rescue.start();
    const halvoracore::Step missing(halvoracore::StepType::DELETE_COLUMNS,
                                    {{halvoracore::StepParam::COLUMN_LIST, QStringList{"nope"}}});
    // The second run waits for the first; its turn comes after the box.
    sheet->_run_step(missing);
    sheet->_run_step(missing);
    ASSERT_TRUE(halvora_test::wait_until([&] { return dynamic_cast<DeletedTab*>(deck->get_tab(id)) != nullptr; }));
    for (int i = 0; i < 20; ++i) QApplication::processEvents();
    EXPECT_FALSE(box_text.isEmpty());
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
    EXPECT_EQ(tab_bar(), QStringList{"Explore"});
}
