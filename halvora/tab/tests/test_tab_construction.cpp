/*
 * Checks a tab built by the fixture against the window that hosts it: the build order, the page
 * and its Back action, the name rules, and the handling of focus and entry text. Each TabTest case
 * makes its own tab and then reads either the calls list the tab records or the window's own
 * widgets. The font case needs neither, because it runs a static function on a plain label.
 */
#include <QFont>
#include <QLabel>

#include "tab/tests/tab_fixture.h"

TEST_F(TabTest, ConstructionRunsTheBuildOrderAndMakesPageAndBack) {
    auto tab = make_tab(12);
    // The calls are recorded in the order they happen, so a missing, repeated or reordered build
    // step fails this comparison.
    EXPECT_EQ(tab->calls, (QStringList{"_create_widgets", "_create_actions", "insert_actions"}));
    EXPECT_TRUE(tab->fields_ready_in_create_widgets);

    ASSERT_TRUE(tab->tab_widget);
    EXPECT_EQ(tab->tab_widget->objectName(), "tabwidget_12");
    EXPECT_EQ(tab->tab_widget->parent(), win->tab_holder);
    EXPECT_EQ(tab->tab_widget->contentsMargins(), QMargins(0, 0, 0, 0));
    // The page has the holder as its parent but is not yet one of its entries, so indexOf gives -1
    // until addTab is called.
    EXPECT_EQ(win->tab_holder->indexOf(tab->tab_widget), -1);

    QAction* back = tab->back_toolbar_action;
    ASSERT_TRUE(back);
    EXPECT_EQ(back->objectName(), "action_tab_12__back");
    EXPECT_EQ(back->parent(), win->toolbar);
    EXPECT_EQ(back->text(), "Back");
    EXPECT_EQ(back->toolTip(), "Return to main menu (Cmd + B)");
    EXPECT_EQ(back->shortcut(), QKeySequence("Ctrl+B"));
    EXPECT_FALSE(back->isVisible());
    EXPECT_EQ(tab->msg_box->parent(), tab->tab_widget.data());

    EXPECT_EQ(tab->tool_tip, "");
    EXPECT_EQ(tab->state, TabState::UNKNOWN);
    EXPECT_TRUE(tab->is_hidden_tab);
    EXPECT_TRUE(tab->tab_action_list.empty());
}

TEST_F(TabTest, NameIsStoredWholeAndShortenedOnlyBySetter) {
    const QString forty = QStringLiteral("abcdefghijklmnopqrstuvwxyz0123456789ABCD");
    auto tab = make_tab(1, {}, forty);
    EXPECT_EQ(tab->tab_name(), forty);
    tab->set_tab_name(forty);
    // The setter turns 40 characters into 18 + 2 dots + 10 = 30, and a name of exactly 30 passes
    // through unchanged below.
    EXPECT_EQ(tab->tab_name(), forty.left(18) + ".." + forty.right(10));
    const QString thirty = forty.left(30);
    tab->set_tab_name(thirty);
    EXPECT_EQ(tab->tab_name(), thirty);
}

TEST_F(TabTest, BackRunsResetAndBaseBodiesAreNotImplemented) {
    auto tab = make_tab(2);
    // Drops the calls recorded during construction, so that only those caused by the trigger are
    // compared.
    tab->calls.clear();
    tab->back_toolbar_action->trigger();
    EXPECT_EQ(tab->calls, QStringList{"reset_toolbar_actions"});

    EXPECT_THROW(tab->call_base_create_widgets(), NotImplementedError);
    EXPECT_THROW(tab->call_base_open(), NotImplementedError);
    const auto pair = tab->get_tab_name_right_click_actions();
    EXPECT_FALSE(pair.first.has_value());
    EXPECT_FALSE(pair.second.has_value());
    EXPECT_TRUE(tab->icon().isNull());
}

TEST_F(TabTest, PropertiesReadTheContext) {
    auto tab = make_tab(3);
    EXPECT_EQ(tab->toolbar(), win->toolbar);
    EXPECT_EQ(tab->menubar(), win->menubar);
    EXPECT_EQ(tab->statusbar(), win->statusbar);
    EXPECT_EQ(tab->main_frame(), win.get());
    EXPECT_EQ(tab->icons(), &icons_glbl);
}

TEST_F(TabTest, GainedFocusShowsAHiddenToolbar) {
    auto tab = make_tab(4);
    win->toolbar->setVisible(false);
    tab->gained_focus();
    // isHidden reads the toolbar's own flag, while isVisible would also need the window around it
    // to be shown.
    EXPECT_FALSE(win->toolbar->isHidden());
    tab->gained_focus();
    EXPECT_FALSE(win->toolbar->isHidden());
}

TEST_F(TabTest, UpdateTabTextChangesOnlyTheEntryOfAShownPage) {
    auto tab = make_tab(5);
    tab->update_tab_text("ignored");  // not in the holder: nothing happens
    EXPECT_EQ(win->tab_holder->count(), 0);
    win->tab_holder->addTab(tab->tab_widget, tab->tab_name());
    tab->update_tab_text("Renamed");
    EXPECT_EQ(win->tab_holder->tabText(0), "Renamed");
    // The text of the entry and the tab's stored name are separate, so renaming one leaves the
    // other as it was.
    EXPECT_EQ(tab->tab_name(), "Sheet");
}

TEST(TabFontTest, ChangeFontSizeTable) {
    struct Case {
        std::optional<double> inc, dec;
        std::optional<bool> bold;
        int expected_size;
        bool expected_bold;
    };
    // Sizes start from 10: the third row gives 10 + 3 - 1 = 12, and 10 + 0.75 = 10.75 is expected
    // as 11, so the result is rounded and not cut off.
    const Case cases[] = {
        {std::nullopt, std::nullopt, std::nullopt, 10, false},
        {2, std::nullopt, true, 12, true},
        {3, 1, std::nullopt, 12, false},
        {std::nullopt, 12, std::nullopt, 10, false},  // below 1: size kept
        {0.75, std::nullopt, false, 11, false},
    };
    for (const Case& c : cases) {
        QLabel label;
        QFont f = label.font();
        f.setPointSize(10);
        f.setBold(false);
        label.setFont(f);
        Tab::change_font_size(&label, c.inc, c.dec, c.bold);
        EXPECT_EQ(label.font().pointSize(), c.expected_size);
        EXPECT_EQ(label.font().bold(), c.expected_bold);
    }
}
