/*
 * Checks how declared actions become Qt actions and menus, and where these end up in the main
 * window. Tests either declare short tables through Decl and declare, or use TabPlacementTest,
 * whose fixed table has a parent with two children, a plain menu and a popup. Creation already
 * attaches children and inserts the actions, so the tests start from a placed tab and then switch,
 * remove or destroy things. Object names serve as the means of comparison, and they contain the
 * tab id.
 */
#include <QSignalSpy>

#include "event_hub/event_hub.h"
#include "tab/tests/tab_fixture.h"

namespace {

// Satisfies the handler check in create_action for actions that are never triggered.
const auto noop = [] {};

// Rows are filled by position, so the order of the fields matters to every table below. In
// {"item", "both", true, {}, "data_prep"} the empty fourth value is the shortcut and the fifth the
// menu parent.
struct Decl {
    QString name;
    QString location;
    bool handler = true;
    QString shortcut;
    QString menu_parent;
    QString toolbar_parent;
    QString popup_parent;
    QString tooltip;
};

// The text is the name in capitals, so "sort" gets the text "SORT" and a test can tell the two
// apart.
void declare(TestTab& t, const Decl& d) {
    t.create_action(d.name, d.name.toUpper(), QIcon(), d.handler ? TabAction::Handler(noop) : nullptr,
                    d.location, d.tooltip, d.shortcut, d.menu_parent, d.toolbar_parent, d.popup_parent);
}

}  // namespace

// Object names, Qt parents, shortcuts and tool tips of each kind of declaration.
TEST_F(TabTest, ActionDeclarationTable) {
    // Stands for the expected Qt parent, which is translated into a real object once the window is
    // at hand.
    enum Parent { NONE, TOOLBAR, MENUBAR, MAIN };
    struct Case {
        Decl decl;
        QString toolbar_name;
        Parent toolbar_parent;
        QString popup_name;
        Parent popup_parent;
        QString main_menu_name;
        bool toolbar_visible;
    };
    // Parents that the children below refer to.
    const QList<Decl> parents = {
        {"data_prep", "both"}, {"run", "toolbar"}, {"help_menu", "main_menu", false}, {"cell_popup", "popup", false}};
    // Each row gives a declaration and the objects it should produce; an empty name means that no
    // such object exists. "sort" has a toolbar action, hidden because of its toolbar parent, and a
    // popup action for the menus, but no main menu of its own. "top" has no parents, so it gets a
    // main menu and no popup action. The last column is read only if there is a toolbar action.
    const Case cases[] = {
        {{"solo", "toolbar", true, "Ctrl+R", {}, {}, {}, "Solo tip"},
         "toolbar_action_tab_5_toolbar__solo", TOOLBAR, {}, NONE, {}, true},
        {{"top", "both", true, "Ctrl+T"}, "both_action_tab_5_both__top", MAIN, {}, NONE, "main_menu_tab_5__top", true},
        {{"sort", "both", true, "Ctrl+S", "data_prep", "data_prep"},
         "both_action_tab_5_both__sort", MAIN, "popup_both_action_tab_5_both__sort", MAIN, {}, false},
        {{"item", "both", true, {}, "data_prep"}, "both_action_tab_5_both__item", MAIN,
         "popup_both_action_tab_5_both__item", MAIN, {}, true},
        {{"child", "toolbar", true, {}, "run", "run"}, "toolbar_action_tab_5_toolbar__child", TOOLBAR,
         "popup_toolbar_action_tab_5_toolbar__child", TOOLBAR, {}, false},
        {{"about", "main_menu", true, "Ctrl+A", "help_menu"}, {}, NONE, "popup_action_tab_5_main_menu__about",
         MENUBAR, {}, false},
        {{"menu_only", "main_menu", false}, {}, NONE, {}, NONE, "main_menu_tab_5__menu_only", false},
        {{"head", "popup", false}, {}, NONE, {}, NONE, {}, false},
        {{"copy_cell", "popup", true, "Ctrl+C", {}, {}, "cell_popup"}, {}, NONE,
         "popup_action_tab_5_popup__copy_cell", MAIN, {}, false},
    };
    // Every row gets a fresh tab with the same id 5, which is why the expected names can be
    // written out in full.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.decl.name.toStdString());
        auto tab = make_tab(5, [&](TestTab& t) {
            for (const Decl& p : parents)
                declare(t, p);
            declare(t, c.decl);
        });
        TabAction* a = tab->_find_action(c.decl.name);
        ASSERT_NE(a, nullptr);
        auto qt_parent = [&](Parent p) -> QObject* {
            switch (p) {
                case TOOLBAR: return win->toolbar;
                case MENUBAR: return win->menubar;
                case MAIN: return win.get();
                default: return nullptr;
            }
        };
        // QString compares null and empty as equal, so an absent object matches the empty name in
        // the row.
        EXPECT_EQ(a->toolbar_action ? a->toolbar_action->objectName() : QString(), c.toolbar_name);
        if (a->toolbar_action) {
            EXPECT_EQ(a->toolbar_action->parent(), qt_parent(c.toolbar_parent));
            // The shortcut belongs on the popup action alone. Qt treats a key sequence held by two
            // active actions in one window as ambiguous and triggers neither.
            EXPECT_TRUE(a->toolbar_action->shortcut().isEmpty());
            // This is the action's own visibility flag; the window doesn't have to be on screen.
            EXPECT_EQ(a->toolbar_action->isVisible(), c.toolbar_visible);
            EXPECT_EQ(a->toolbar_action->toolTip(), c.decl.tooltip.isEmpty() ? a->text : c.decl.tooltip);
        }
        EXPECT_EQ(a->popup_action ? a->popup_action->objectName() : QString(), c.popup_name);
        if (a->popup_action) {
            EXPECT_EQ(a->popup_action->parent(), qt_parent(c.popup_parent));
            EXPECT_EQ(a->popup_action->shortcut(), QKeySequence(c.decl.shortcut));
        }
        EXPECT_EQ(a->main_menu ? a->main_menu->objectName() : QString(), c.main_menu_name);
        if (a->main_menu) {
            EXPECT_EQ(a->main_menu->parent(), win->menubar);
            EXPECT_EQ(a->main_menu->title(), a->text);
            EXPECT_TRUE(a->main_menu->isHidden());
            EXPECT_TRUE(a->main_menu->toolTipsVisible());
        }
        // None of the tested rows has children, and the drop-down or popup menu is created only
        // with the first child. This holds for the popup parent "head" as well.
        EXPECT_FALSE(a->popup_menu);
    }
}

// A parent with two toolbar-and-menu children, a top-level menu and a popup
// parent with one child.
class TabPlacementTest : public TabTest {
protected:
    // The base set-up must come first, because make_tab uses the runtime context.
    void SetUp() override {
        TabTest::SetUp();
        tab = make_tab(7, [this](TestTab& t) {
            t.create_action("prep", "Prep", QIcon(), [this] { ++triggered["prep"]; }, "both");
            t.create_action("sort", "Sort", QIcon(), [this] { ++triggered["sort"]; }, "both", {}, "Ctrl+Shift+S",
                            "prep", "prep");
            t.create_action("filter", "Filter", QIcon(), [this] { ++triggered["filter"]; }, "both", {}, {},
                            "prep", "prep");
            t.create_action("tools", "Tools", QIcon(), nullptr, "main_menu");
            t.create_action("cell", "Cell", QIcon(), nullptr, "popup");
            t.create_action("copy", "Copy", QIcon(), [this] { ++triggered["copy"]; }, "popup", {}, {}, {}, {},
                            "cell");
        });
    }
    TabAction* find(const char* name) { return tab->_find_action(name); }

    std::unique_ptr<TestTab> tab;
    // Counts handler runs by action name; a name that was never triggered reads as 0.
    std::map<QString, int> triggered;
};

TEST_F(TabPlacementTest, InsertPutsBackButtonsAndMenusBeforeThePlaceholders) {
    // Three entries belong to the window, one is the back button and three are the tab's toolbar
    // actions. The children sort and filter are listed although they are hidden.
    const QStringList expected_toolbar{"action_open",
                                       "action_tab_7__back",
                                       "both_action_tab_7_both__prep",
                                       "both_action_tab_7_both__sort",
                                       "both_action_tab_7_both__filter",
                                       "action_placeholder_for_tabs",
                                       "action_settings"};
    // Only prep and tools appear: sort and filter have a menu parent and so no entry of their own
    // in the bar.
    const QStringList expected_menus{"File", "main_menu_tab_7__prep", "main_menu_tab_7__tools",
                                     "menu_placeholder_for_tabs", "Help"};
    EXPECT_EQ(toolbar_names(), expected_toolbar);
    EXPECT_EQ(menubar_names(), expected_menus);
    tab->insert_actions();  // again: only re-orders
    EXPECT_EQ(toolbar_names(), expected_toolbar);
    EXPECT_EQ(menubar_names(), expected_menus);

    EXPECT_FALSE(tab->back_toolbar_action->isVisible());
    // Being in the toolbar and being visible are separate matters: both children are in the list
    // above and still hidden.
    EXPECT_FALSE(find("sort")->toolbar_action->isVisible());
    EXPECT_FALSE(find("filter")->toolbar_action->isVisible());
    EXPECT_TRUE(find("prep")->toolbar_action->isVisible());
}

TEST_F(TabPlacementTest, ChildrenStandInDropDownMenuAndPopupInTableOrder) {
    TabAction* prep = find("prep");
    // The same two action objects are expected in the drop-down and in the main menu, so a change
    // to one of them shows in both places.
    const QList<QAction*> children{find("sort")->popup_action, find("filter")->popup_action};
    ASSERT_TRUE(prep->popup_menu);
    EXPECT_EQ(prep->popup_menu->objectName(), "popup_tab_7__prep");
    EXPECT_EQ(prep->popup_menu->parent(), win->toolbar);
    EXPECT_TRUE(prep->popup_menu->toolTipsVisible());
    EXPECT_EQ(prep->toolbar_action->menu(), prep->popup_menu.data());
    EXPECT_EQ(prep->popup_menu->actions(), children);
    EXPECT_EQ(prep->main_menu->actions(), children);

    TabAction* cell = find("cell");
    ASSERT_TRUE(cell->popup_menu);
    EXPECT_EQ(cell->popup_menu->objectName(), "popup_tab_7__cell");
    EXPECT_EQ(cell->popup_menu->parent(), win.get());
    EXPECT_EQ(cell->popup_menu->actions(), QList<QAction*>{find("copy")->popup_action});
    // A main menu without toolbar or popup children gets no popup menu.
    EXPECT_FALSE(find("tools")->popup_menu);

    find("sort")->popup_action->trigger();
    find("copy")->popup_action->trigger();
    EXPECT_EQ(triggered["sort"], 1);
    EXPECT_EQ(triggered["copy"], 1);
}

TEST_F(TabPlacementTest, SubMenuBackAndReset) {
    // Starts as false, so a true value later can only have come from the signal.
    bool main_actions_visible = false;
    ctx->signals->connect_to_on_main_frame_toggle_toolbar_action_visibility([&](bool v) { main_actions_visible = v; }, win.get());
    tab->show_toolbar_sub_menu("prep");
    EXPECT_TRUE(tab->back_toolbar_action->isVisible());
    EXPECT_FALSE(find("prep")->toolbar_action->isVisible());
    EXPECT_TRUE(find("sort")->toolbar_action->isVisible());
    EXPECT_TRUE(find("filter")->toolbar_action->isVisible());

    // Triggering the back button has the effect of reset_toolbar_actions: the top level returns,
    // the children are hidden and the signal for the window's own actions is sent with true.
    tab->back_toolbar_action->trigger();
    EXPECT_TRUE(main_actions_visible);
    EXPECT_FALSE(tab->back_toolbar_action->isVisible());
    EXPECT_TRUE(find("prep")->toolbar_action->isVisible());
    EXPECT_FALSE(find("sort")->toolbar_action->isVisible());

    // No action has this parent, so the whole table is hidden and only the back button is left to
    // return with.
    tab->show_toolbar_sub_menu("nobody");
    EXPECT_FALSE(find("prep")->toolbar_action->isVisible());
    EXPECT_TRUE(tab->back_toolbar_action->isVisible());

    // Shows children along with top-level actions, whatever sub menu was open.
    tab->change_actions_visibility(true);
    EXPECT_TRUE(find("sort")->toolbar_action->isVisible());
    // The search gives null here, which the call must accept.
    Tab::_change_action_visibility(tab->_find_action("no such action"), false);
    // copy has no toolbar action, so only its popup action changes.
    Tab::_change_action_visibility(find("copy"), false);
    EXPECT_FALSE(find("copy")->popup_action->isVisible());
}

TEST_F(TabPlacementTest, EnablingGreysActionsButNotMenusOrBack) {
    tab->show_toolbar_sub_menu("prep");  // a hidden action never reports enabled
    // Brings prep back, which the sub menu call has just hidden. Without this its disabled state
    // would prove nothing.
    tab->change_actions_visibility(true);
    tab->set_actions_enabled(false);
    EXPECT_FALSE(find("prep")->toolbar_action->isEnabled());
    EXPECT_FALSE(find("sort")->toolbar_action->isEnabled());
    EXPECT_FALSE(find("sort")->popup_action->isEnabled());
    EXPECT_TRUE(find("prep")->main_menu->isEnabled());
    EXPECT_TRUE(tab->back_toolbar_action->isEnabled());
    tab->set_actions_enabled(true);
    EXPECT_TRUE(find("sort")->popup_action->isEnabled());
}

TEST_F(TabPlacementTest, RemoveTakesEverythingOutAndIsRepeatable) {
    const QStringList bare_toolbar{"action_open", "action_placeholder_for_tabs", "action_settings"};
    const QStringList bare_menus{"File", "menu_placeholder_for_tabs", "Help"};
    tab->remove_actions();
    EXPECT_EQ(toolbar_names(), bare_toolbar);
    EXPECT_EQ(menubar_names(), bare_menus);
    // The bars no longer hold these actions, so the second call must change nothing.
    tab->remove_actions();
    EXPECT_EQ(toolbar_names(), bare_toolbar);
    // Children stay in their parents' menus.
    EXPECT_EQ(find("prep")->popup_menu->actions().size(), 2);
    tab->insert_actions();
    // The window's 3 entries plus the back button and the 3 tab actions.
    EXPECT_EQ(toolbar_names().size(), 7);
}

TEST_F(TabPlacementTest, DeleteHidesEveryActionObjectButNotBack) {
    // Makes the children and the back button visible, so that the deletion has something to hide
    // and the back button something to keep.
    tab->show_toolbar_sub_menu("prep");
    tab->delete_tab();
    for (const auto& a : tab->tab_action_list) {
        if (a->toolbar_action)
            EXPECT_FALSE(a->toolbar_action->isVisible());
        if (a->popup_action)
            EXPECT_FALSE(a->popup_action->isVisible());
    }
    EXPECT_TRUE(tab->back_toolbar_action->isVisible());
    // The name can still be read after the deletion, as the tab object itself lives on.
    EXPECT_EQ(tab->tab_name(), "Sheet");
}

TEST_F(TabPlacementTest, DestroyedTabTakesItsQtObjectsWithIt) {
    // Guarded pointers must be taken while the tab exists: they turn null once their object is
    // destroyed, whereas plain pointers would be left dangling.
    QPointer<QAction> sort = find("sort")->popup_action.data();
    QPointer<QMenu> drop_down = find("prep")->popup_menu.data();
    QPointer<QAction> back = tab->back_toolbar_action.data();
    QPointer<QWidget> page = tab->tab_widget.data();
    tab.reset();
    EXPECT_FALSE(sort);
    EXPECT_FALSE(drop_down);
    EXPECT_FALSE(back);
    EXPECT_FALSE(page);
    // A destroyed QAction leaves the widgets it was added to, so the toolbar is back to the
    // window's own entries.
    EXPECT_EQ(toolbar_names(), (QStringList{"action_open", "action_placeholder_for_tabs", "action_settings"}));
}

TEST_F(TabTest, DeclarationErrors) {
    const QString no_handler = QStringLiteral(
        "No event handler provided for action. Only main menu and parent popup actions with no parents can have "
        "no event handler");
    // A null message means success and an empty one means failure without text, so the two must
    // not be swapped: "sideways" expects an exception whose message is empty.
    struct Case {
        QList<Decl> decls;
        QString message;  // null: construction succeeds
        size_t actions_made;
    };
    // The count shows where the failure happened. A refused row isn't counted, so "p" followed by
    // a bad "x" gives 1. "lonely" gives 2: both rows are accepted, and the error comes later, when
    // children are attached, because it has a toolbar parent but no menu or popup parent to give
    // it a popup action.
    const Case cases[] = {
        {{{"x", "both", false}}, no_handler, 0},
        {{{"x", "toolbar", false}}, no_handler, 0},
        {{{"p", "popup", false}, {"x", "popup", false, {}, {}, {}, "p"}}, no_handler, 1},
        {{{"m", "main_menu", false}, {"x", "main_menu", false, {}, "m"}}, no_handler, 1},
        {{{"x", "sideways"}}, "", 0},
        {{{"p", "toolbar"}, {"lonely", "toolbar", true, {}, {}, "p"}}, "lonely doesn't have popup_action", 2},
        {{{"m", "main_menu", false}}, QString(), 1},
        {{{"p", "popup", false}}, QString(), 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.decls.last().name.toStdString() + " " + c.decls.last().location.toStdString());
        size_t made = 0;
        auto build = [&] {
            return make_tab(9, [&](TestTab& t) {
                for (const Decl& d : c.decls) {
                    try {
                        declare(t, d);
                    } catch (...) {
                        // The size has to be read here, since the half-built tab is gone by the
                        // time the exception leaves make_tab.
                        made = t.tab_action_list.size();
                        // Passed on so that the creation fails as it would without this catch.
                        throw;
                    }
                }
                made = t.tab_action_list.size();
            });
        };
        if (c.message.isNull()) {
            EXPECT_NO_THROW(build());
        } else {
            try {
                build();
                // Reached only if the creation succeeded against expectation.
                ADD_FAILURE() << "no failure";
            } catch (const AssertionError& e) {
                // Other exception types aren't caught here and make the test fail by themselves.
                EXPECT_EQ(e.message(), c.message);
            }
        }
        EXPECT_EQ(made, c.actions_made);
    }
}

TEST_F(TabTest, MissingParentsAreLoggedAndLeaveTheChildOut) {
    // None of these declarations throws; each unresolved parent only leads to a log entry. The
    // parents no_menu_11 and no_tb_11 don't exist, while tb_parent exists but has the wrong kind:
    // as a "toolbar" action it has no main menu and can't be a popup parent.
    auto tab = make_tab(11, [](TestTab& t) {
        declare(t, {"tb_parent", "toolbar"});
        declare(t, {"orphan_tb", "both", true, {}, "no_menu_11", "no_tb_11"});
        declare(t, {"orphan_menu", "main_menu", true, {}, "tb_parent"});
        declare(t, {"orphan_popup", "popup", true, {}, {}, {}, "tb_parent"});
    });
    const QString log = log_text();
    EXPECT_TRUE(log.contains("Could not find popup for parent toolbar menu. Parent: no_tb_11"));
    EXPECT_TRUE(log.contains("Could not find parent main menu. parent_name: no_menu_11. tab_action.name: orphan_tb"));
    EXPECT_TRUE(log.contains("Could not find parent main menu. parent_name: tb_parent. tab_action.name: orphan_menu"));
    EXPECT_TRUE(log.contains("Could not find popup for parent popup menu. Parent: tb_parent"));
    // Hidden although the toolbar parent wasn't found, so the orphan doesn't show up as a
    // top-level button.
    EXPECT_FALSE(tab->_find_action("orphan_tb")->toolbar_action->isVisible());
    // It was rejected before a menu could be created for it.
    EXPECT_FALSE(tab->_find_action("tb_parent")->popup_menu);
}

TEST_F(TabTest, FirstQualifyingParentOfARepeatedNameWins) {
    // The rows get the indexes 0 to 3. For its menu, kid takes row 1, the first "dup" with a main
    // menu. For the toolbar, row 1 is the wrong kind, so row 2 is taken and row 3 is never
    // reached.
    auto tab = make_tab(12, [](TestTab& t) {
        declare(t, {"kid", "both", true, {}, "dup", "dup"});  // parents declared after the child
        declare(t, {"dup", "main_menu", false});
        declare(t, {"dup", "toolbar"});
        declare(t, {"dup", "both"});
    });
    const auto& list = tab->tab_action_list;
    // The plain search by name ignores the kind and so stops at row 1.
    EXPECT_EQ(tab->_find_action("dup"), list[1].get());
    EXPECT_EQ(list[1]->main_menu->actions().size(), 1);  // first with a main menu
    ASSERT_TRUE(list[2]->popup_menu);                      // first toolbar parent
    EXPECT_FALSE(list[3]->popup_menu);
    EXPECT_TRUE(list[3]->main_menu->actions().isEmpty());
}

TEST_F(TabTest, AThrowingHandlerReachesTheUncaughtHandler) {
    QStringList caught;
    // The handler is global and refers to the local list, so it has to be reset before this test
    // ends.
    halvoracore::set_uncaught_handler([&](std::exception_ptr e) {
        caught << halvoracore::Err::describe(e).text;
    });
    auto tab = make_tab(13, [](TestTab& t) {
        t.create_action("boom", "Boom", QIcon(), [] { throw halvoracore::ValueError("handler failed"); }, "toolbar");
    });
    // The exception must not come out of trigger; it should arrive at the handler set above, with
    // its text unchanged.
    tab->_find_action("boom")->toolbar_action->trigger();
    halvoracore::set_uncaught_handler({});
    EXPECT_EQ(caught, QStringList{"handler failed"});
}
