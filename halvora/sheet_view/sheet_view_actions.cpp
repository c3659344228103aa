// The worksheet tab's action table: one declaration per action, in the order
// of the toolbar buttons, the main menus and the entries of every menu. A row
// whose operation is not available yet has no handler: its action is shown
// and stays disabled.
#include <QAction>
#include <QKeySequence>

#include "runtime_context/context_services.h"
#include "runtime_context/runtime_context.h"
#include "sheet_view/sheet_view.h"

// Turns one table row into a create_action call after settling what a click runs. A row with a
// handler gets a lambda that calls it on this view. A null handler means one of two things: a
// heading that only holds other entries, which passes on an empty callback, or an operation that
// is not available, which is noted by name in unavailable_actions_ and gets a callback that does
// nothing.
void SheetView::declare_action_(const QString& name, const QString& text, const QIcon& icon, ActionHandler handler,
                                const QString& location, const QString& tooltip, const QString& shortcut,
                                const QString& menu_parent_name, const QString& toolbar_parent_name,
                                const QString& popup_parent_name) {
    TabAction::Handler on_action;
    // A heading sits in the main menu or the popup only and names neither a menu nor a popup
    // parent. "advanced_main", with location "main_menu" and no parents, gives true. A row without
    // a handler at location "both", or one placed under "cell_popup", gives false and counts as
    // unavailable. The toolbar parent plays no part in the test.
    const bool parent_only = (location == QLatin1String("main_menu") || location == QLatin1String("popup")) &&
                             menu_parent_name.isEmpty() && popup_parent_name.isEmpty();
    if (handler) {
        // The handler is captured by value and outlives this call, but the view is captured as a
        // bare pointer, so the callback must not run after the view is gone.
        on_action = [this, handler] { (this->*handler)(); };
    } else if (!parent_only) {
        // Only the name is kept at this point, because the action itself is not made until
        // create_action runs below.
        unavailable_actions_.insert(name);
        // An empty callback is what a heading passes on, so an unavailable row gets a real one
        // that does nothing.
        on_action = [] {};
    }
    create_action(name, text, icon, std::move(on_action), location, tooltip, shortcut, menu_parent_name,
                  toolbar_parent_name, popup_parent_name);
}

// Rows refer to their parents by name, so renaming a parent means changing each row that points to
// it. Every row that names a parent stands below the row that declares it; keep that when moving
// rows. The three rows with a null handler, "advanced_main", "steps_main" and "cell_popup", are
// all headings, so as the table stands no row adds to unavailable_actions_.
void SheetView::_create_actions() {
    GlyphStore* i = icons();
    const QString both = QStringLiteral("both");
    // declare_action_ compares "main_menu" and "popup" as text, so the spelling here and there
    // must stay the same.
    const QString main_menu = QStringLiteral("main_menu");
    const QString popup = QStringLiteral("popup");
    // Fills a positional argument that a row skips so that a later one can be given, as "graph"
    // does for tooltip and shortcut before its parents.
    const QString none;

    // Analyze
    declare_action_("analyze", "Analyze", i->analyze_icon(), &SheetView::on_analyze, both, "Statistical Analysis");
    // The parent is named twice, once for the menu and once for the toolbar, because "analyze" is
    // declared for both places.
    declare_action_("profile", "Profile", i->profile_icon(), &SheetView::on_profile, both, "Advanced Data Profiling", none,
                    "analyze", "analyze");
    declare_action_("graph", "Graph", i->graph_icon(), &SheetView::on_graph, both, none, none, "analyze", "analyze");
    declare_action_("stats", "Quick Stats", i->quick_stats_icon(), &SheetView::on_quick_stats, both, "Quick Statistics", none,
                    "analyze", "analyze");
    declare_action_("pivot", "Quick Pivot", i->quick_pivot_icon(), &SheetView::on_quick_pivot, both,
                    "Quick Pivot Table to groupby and summarize", none, "analyze", "analyze");

    // Prepare. The tab base puts keys on menu entries only, and Prepare has
    // none: "Ctrl+D" goes on its button, so the key opens the data-prep menu.
    declare_action_("data_prep", "Prepare", i->data_prep_icon(), &SheetView::on_data_prep, both,
                    "Data preparation and cleaning menu", "Ctrl+D");
    // back() must still be the "data_prep" entry, so this line has to follow its declaration
    // directly. With another row in between, the key would go to that row's button. The key is
    // also written in the row above; change the two together.
    tab_action_list.back()->toolbar_action->setShortcut(QKeySequence(QStringLiteral("Ctrl+D")));
    declare_action_("sort_column", "Sort", i->sort_column_icon(), &SheetView::_on_sort_dialog, both, none, none, "data_prep",
                    "data_prep");
    // The two direct sorts are in the main menu only and so name no toolbar parent; the toolbar
    // offers the "Sort" entry that opens the dialog.
    declare_action_("sort_asc", "Sort Ascending", i->sort_asc_icon(), &SheetView::_on_sort_asc, main_menu, none, "Ctrl+Down",
                    "data_prep");
    declare_action_("sort_desc", "Sort Descending", i->sort_desc_icon(), &SheetView::_on_sort_desc, main_menu, none, "Ctrl+Up",
                    "data_prep");
    declare_action_("filter_column", "Filter", i->filter_column_icon(), &SheetView::on_filter, both, none, "Ctrl+F", "data_prep",
                    "data_prep");
    declare_action_("toggle_visible_column", "Show / Hide", i->toggle_visible_column_icon(), &SheetView::on_toggle_visible_column, both,
                    "Show / Hide Columns", none, "data_prep", "data_prep");
    declare_action_("move_left_column", "Move Left", i->move_left_column_icon(), &SheetView::on_move_column_left, both,
                    "Move selected column(s) to left", "Ctrl+Left", "data_prep", "data_prep");
    declare_action_("move_right_column", "Move Right", i->move_right_column_icon(), &SheetView::on_move_column_right, both,
                    "Move selected column(s) to right", "Ctrl+Right", "data_prep", "data_prep");
    declare_action_("delete_column", "Delete", i->delete_columns_icon(), &SheetView::on_delete_column, both,
                    "Delete selected column", none, "data_prep", "data_prep");
    declare_action_("rename_column", "Rename", i->rename_columns_icon(), &SheetView::on_rename_column, both, none, "Ctrl+R", "data_prep",
                    "data_prep");
    declare_action_("split_column", "Split", i->split_column_icon(), &SheetView::on_split_column, both,
                    "Split Column using a certain character or text", none, "data_prep", "data_prep");
    declare_action_("convert_column_type", "Convert", i->convert_column_type_icon(), &SheetView::on_convert_column_type, both,
                    "Convert Data Type", none, "data_prep", "data_prep");
    declare_action_("missing", "Missing", i->missing_icon(), &SheetView::on_handle_missing, both, "Handle missing values", none,
                    "data_prep", "data_prep");
    declare_action_("groupby_columns", "Group By", i->groupby_columns_icon(), &SheetView::on_group_by, both, "Group By (Summarize)",
                    none, "data_prep", "data_prep");
    declare_action_("categorical_map", "Categorical", i->categorical_map_icon(), &SheetView::on_categorical_map, both,
                    "Map categorical values to index", none, "data_prep", "data_prep");
    declare_action_("one_hot", "One Hot", i->one_hot_icon(), &SheetView::on_one_hot, both, "One Hot Encoding for Categorical Columns",
                    none, "data_prep", "data_prep");
    declare_action_("join", "Join", i->join_icon(), &SheetView::on_join, both, "Join two Worksheets", none, "data_prep",
                    "data_prep");
    declare_action_("formula", "Formula", i->formula_icon(), &SheetView::on_formula, both, "Add a Formula", "Ctrl+X", "data_prep",
                    "data_prep");
    declare_action_("code", "Code", i->code_icon(), &SheetView::on_code, both, "Write custom Python code ", none, "data_prep",
                    "data_prep");
    // Unlike the other "data_prep" rows at location "both", this one gives a menu parent but no
    // toolbar parent, so its toolbar side is not tied to the Prepare button.
    declare_action_("xl_prep", "Excel Prep", i->xl_prep_icon(), &SheetView::on_xl_prep, both, "Data preparation using Excel", none,
                    "data_prep");

    // Advanced
    declare_action_("advanced_main", "Advanced", QIcon(), nullptr, main_menu);
    // "advanced_main" is a main menu heading with no toolbar side, so the rows below it name it as
    // menu parent and leave the toolbar parent out.
    declare_action_("model", "Model", i->model_icon(), &SheetView::_on_model, both, "Create AI/ML models to predict the unknown",
                    "Ctrl+M", "advanced_main");
    declare_action_("predict", "Predict", i->predict_icon(), &SheetView::on_predict, both, "Predict the unknown using AI/ML models",
                    "Ctrl+P", "advanced_main");

    // Steps
    declare_action_("steps_main", "Steps", QIcon(), nullptr, main_menu);
    // Has two roles: an entry under "steps_main" in the main menu, and the toolbar parent of undo
    // and redo.
    declare_action_("steps", "Steps", i->steps_icon(), &SheetView::on_steps, both, none, none, "steps_main");
    // The two parents differ on purpose: the menu groups by the heading "steps_main", while the
    // toolbar needs a parent that exists there, which is "steps".
    declare_action_("undo", "Undo", i->undo_icon(), &SheetView::on_undo, both, "Undo last step", "Ctrl+Z",
                    "steps_main", "steps");
    declare_action_("redo", "Redo", i->redo_icon(), &SheetView::on_redo, both, "Redo last step that was undone",
                    "Ctrl+Y", "steps_main", "steps");
    declare_action_("activity_log", "Logs", i->activity_log_icon(), &SheetView::on_activity_log, both, none, "Ctrl+L", "steps_main");
    // Declared among the Steps rows but placed in the Advanced menu. Its position here puts the
    // button after Logs on the toolbar, while in the menu it follows Model and Predict.
    declare_action_("export_code", "Export", i->export_code_icon(), &SheetView::on_export_code, both,
                    "Export to Python code to run on another system", none, "advanced_main");

    // Cell popup
    declare_action_("cell_popup", none, QIcon(), nullptr, popup);
    // Popup rows pass their parent in the last argument and skip shortcut, menu parent and toolbar
    // parent. That popup parent also keeps a row from passing as a heading, so one that lost its
    // handler would be shown disabled.
    declare_action_("change_value", "Change Values", i->change_value_icon(), &SheetView::on_change_value, popup,
                    "Change this value to a new one for ALL cells in this column", none, none, none, "cell_popup");
    declare_action_("filter_to_remove", "Filter to remove cell value", i->filter_to_remove_icon(), &SheetView::_on_filter_to_remove, popup,
                    "Filter and remove all rows with this value", none, none, none, "cell_popup");
    declare_action_("filter_to_show", "Filter to keep cell value", i->filter_to_show_icon(), &SheetView::_on_filter_to_show, popup,
                    "Filter to remove other values, and only show only this value", none, none, none, "cell_popup");
    // The four comparison rows share one icon and differ in name, text and handler; the suffixes
    // l, le, g and ge stand for <, <=, > and >=.
    declare_action_("filter_to_show_l", "Filter to keep <", i->filter_to_show_icon(), &SheetView::_on_filter_to_show_l, popup,
                    "Filter and only show rows less than this value", none, none, none, "cell_popup");
    declare_action_("filter_to_show_le", "Filter to keep <=", i->filter_to_show_icon(), &SheetView::_on_filter_to_show_le, popup,
                    "Filter and only show rows less than or equal to this value", none, none, none, "cell_popup");
    declare_action_("filter_to_show_g", "Filter to keep >", i->filter_to_show_icon(), &SheetView::_on_filter_to_show_g, popup,
                    "Filter and only show rows greater than this value", none, none, none, "cell_popup");
    declare_action_("filter_to_show_ge", "Filter to keep >=", i->filter_to_show_icon(), &SheetView::_on_filter_to_show_ge, popup,
                    "Filter and only show rows greater than or equal to this value", none, none, none, "cell_popup");
    // Runs the same handler as "filter_column" but needs its own name, since unavailable actions
    // are tracked by name.
    declare_action_("filter_in_popup", "Filter menu", i->filter_column_icon(), &SheetView::on_filter, popup, "Open filter menu",
                    none, none, none, "cell_popup");

    // Has to come after the last row: only then are all unavailable names collected and their
    // actions created.
    disable_unavailable_actions_();
}
