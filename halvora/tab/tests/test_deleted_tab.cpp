/*
 * Checks that a DeletedTab has its id, name and page but no actions, isn't added to the tab holder
 * and can still be opened.
 */
#include "tab/deleted_tab.h"
#include "tab/tests/tab_fixture.h"

TEST_F(TabTest, DeletedTabIsAnEmptyPlaceholder) {
    auto placeholder = Tab::create<DeletedTab>(5, QStringLiteral("Sheet_deleted"), ctx.get());
    EXPECT_EQ(placeholder->tab_id, 5);
    EXPECT_EQ(placeholder->tab_name(), "Sheet_deleted");
    EXPECT_EQ(placeholder->state, TabState::DELETED);
    EXPECT_EQ(placeholder->tool_tip, "");
    EXPECT_TRUE(placeholder->is_hidden_tab);
    EXPECT_TRUE(placeholder->tab_action_list.empty());
    EXPECT_TRUE(placeholder->open());
    EXPECT_TRUE(placeholder->open(QVariantMap{{"x", 1}}));
    EXPECT_EQ(placeholder->tab_widget->objectName(), "tabwidget_5");
    EXPECT_EQ(win->tab_holder->indexOf(placeholder->tab_widget), -1);
    // The back action is placed in the toolbar even for a tab without actions; it is merely
    // hidden.
    EXPECT_EQ(toolbar_names(),
              (QStringList{"action_open", "action_tab_5__back", "action_placeholder_for_tabs", "action_settings"}));
    EXPECT_FALSE(placeholder->back_toolbar_action->isVisible());

    const QString thirty(30, QChar('n'));
    auto long_one = Tab::create<DeletedTab>(6, thirty + "_deleted", ctx.get());
    // 30 characters plus the 8 of "_deleted": the name isn't shortened.
    EXPECT_EQ(long_one->tab_name().size(), 38);
}
