// Column selection from the header, its highlight, cell clicks and popups.
#include <QApplication>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QMouseEvent>
#include <QTabWidget>
#include <QMenu>
#include <QScrollBar>
#include <QTest>

#include "sheet_fixture.h"

using namespace halvoracore;

namespace {

// Drives a sheet's column selection by calling its header, cell and row handlers directly, and
// checks the selected names, the highlight and the popups after each event. The fixture keeps the
// modifiers Qt reports and the flags in ctx in step. One test sends real mouse events to the
// header instead, to confirm the signal sequences the direct calls imitate. State carries over
// from one event to the next within a sheet, so popups are closed and modifiers released between
// events.
class Selection : public SheetTest {
protected:
    // Makes Qt report these modifiers as held, as a key press would.
    void hold(Qt::KeyboardModifiers mods) {
        // Releasing Shift with no modifiers left clears the held state for Ctrl too, so one call
        // undoes any earlier one.
        if (mods == Qt::NoModifier)
            QTest::keyRelease(win.get(), Qt::Key_Shift, Qt::NoModifier);
        else
            QTest::keyPress(win.get(), (mods & Qt::ControlModifier) ? Qt::Key_Control : Qt::Key_Shift, mods);
        // The flags are written after the key events and so match mods whatever the window did
        // with the keys. With both modifiers, only the Ctrl key is pressed, and Shift is carried
        // in mods.
        ctx->ctl_pressed = mods & Qt::ControlModifier;
        ctx->shift_pressed = mods & Qt::ShiftModifier;
    }
    QMenu* popup(const char* name) { return sheet->_find_action(name)->popup_menu; }
    // A menu left open would make a later isVisible check pass for the wrong reason. An action
    // whose menu is null is passed over.
    void close_popups() {
        for (const char* n : {"cell_popup", "data_prep"})
            if (popup(n)) popup(n)->hide();
    }
    QVector<int> selected_rows_of_column(int column) {
        QVector<int> rows;
        for (const QModelIndex& i : sheet->ui->table_view->selectionModel()->selectedIndexes())
            if (i.column() == column) rows << i.row();
        // The selection model promises no order, and callers read front and back as the first and
        // last highlighted row.
        std::sort(rows.begin(), rows.end());
        return rows;
    }
};

}  // namespace

// Each row: one header event on a grid column with the modifiers held, and
// the selection afterwards in selection order.
TEST_F(Selection, StateMachineTransitions) {
    // One sheet serves all the rows, so each row starts from the selection, anchor and drag state
    // the row before it left. Inserting or moving a row changes what the following ones mean.
    SheetView* s = open_csv("a,b,c,d,e\n1,2,3,4,5\n");
    const auto C = Qt::ControlModifier;
    const auto S = Qt::ShiftModifier;
    const auto N = Qt::NoModifier;
    struct Row {
        const char* event;
        int column;
        Qt::KeyboardModifiers mods;
        QStringList selected;
        bool drag;
        const char* why;
    };
    // Shift selects from the anchor, the column of the last press or click, and that column leads
    // the order when the range runs left: from e to a gives e, a, b, c, d. A drag replaces its
    // range at each section entered, so going from d back to a leaves a and b. If the anchor is
    // deselected or lost, Shift changes nothing.
    const Row rows[] = {
        {"press", 1, N, {}, false, "a press alone selects nothing"},
        {"click", 1, N, {"b"}, false, "plain click"},
        {"click", 3, C, {"b", "d"}, false, "ctrl adds"},
        {"click", 1, C, {"d"}, false, "ctrl removes"},
        {"click", 1, C, {"d", "b"}, false, "ctrl again: to the end of the order"},
        {"click", 4, S, {"b", "c", "d", "e"}, false, "shift right of the anchor, range renumbered in list order"},
        {"click", 0, S, {"e", "a", "b", "c", "d"}, false, "shift left of the anchor"},
        {"click", 2, N, {"c"}, false, "plain click replaces"},
        {"click", 2, S, {"c"}, false, "shift on the anchor itself adds nothing"},
        {"right", 2, N, {"c"}, false, "right click on a selected column keeps the selection"},
        {"right", 3, N, {"d"}, false, "right click elsewhere selects it alone"},
        {"press", 1, N, {"d"}, false, "press"},
        {"enter", 3, N, {"b", "c", "d"}, true, "drag to the right"},
        {"enter", 0, N, {"a", "b"}, true, "drag back past the start"},
        {"click", 0, N, {"a", "b"}, false, "the click closing a drag keeps it"},
        {"click", 4, C | S, {"a", "b", "e"}, false, "ctrl and shift: ctrl wins"},
        {"click", 4, C, {"a", "b"}, false, "ctrl-deselect the anchor"},
        {"click", 2, S, {"a", "b"}, false, "shift with an unselected anchor changes nothing"},
        {"click", 3, N, {"d"}, false, "plain click"},
        {"click", -1, N, {"d"}, false, "a click beside the sections"},
        {"click", 2, S, {"d"}, false, "the anchor was lost"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.why);
        hold(r.mods);
        const QString e = r.event;
        if (e == "press")
            s->_on_table_section_pressed(r.column);
        else if (e == "enter")
            s->_on_table_section_entered(r.column);
        else if (e == "click")
            s->_on_table_section_clicked(r.column);
        else
            s->_on_table_section_right_clicked(
                QPoint(s->ui->table_view->columnViewportPosition(r.column) + 5, 5));
        EXPECT_EQ(s->get_selected_columns(false), r.selected);
        EXPECT_EQ(s->drag_selecting, r.drag);
        // The clicked columns are only held while an event is handled; both must be back at -1
        // before the next event, whichever branch was taken.
        EXPECT_EQ(s->column_clicked, -1);
        EXPECT_EQ(s->column_right_clicked, -1);
        close_popups();
    }
    // Held modifiers belong to the application and not to this sheet, so they would otherwise
    // reach the tests that follow.
    hold(N);
}

// Whole gestures as the header reports them. A drag is a press and the
// sections entered, with no click when the button comes up elsewhere (see
// HeaderReportsNoClickForADragReleasedElsewhere); a click is a press and a
// click on one section.
TEST_F(Selection, GesturesAfterADragSelectWhatTheUserPicked) {
    struct Row {
        const char* gestures;  // "drag 1 3", "click 0", "ctrl 0", "shift 4", "cell", "right 2"
        QStringList selected;
    };
    // After "drag 1 3" no click closes the drag, so "click 0" must start afresh and give a, and
    // not be taken for the click that ends the drag. Ctrl and Shift, by contrast, build on the
    // dragged range. "drag 1 2 1" returns to its start and shrinks to b alone.
    const Row rows[] = {
        {"drag 1 3", {"b", "c", "d"}},
        {"drag 1 3; click 0", {"a"}},
        {"drag 1 3; cell; click 2", {"c"}},
        {"drag 3 1; click 4", {"e"}},
        {"drag 1 3; click 1", {"b"}},
        {"drag 1 3; shift 4", {"b", "c", "d", "e"}},
        {"drag 3 2; shift 0", {"d", "a", "b", "c"}},
        {"drag 1 3; ctrl 0", {"b", "c", "d", "a"}},
        {"drag 1 3; ctrl 2", {"b", "d"}},
        {"drag 1 3; drag 0 1", {"a", "b"}},
        {"drag 1 3; right 4", {"e"}},
        {"drag 1 3; right 2; click 0", {"a"}},
        {"drag 1 2 1", {"b"}},
        {"click 1; shift 3; click 0", {"a"}},
    };
    SheetView* s = open_csv("a,b,c,d,e\n1,2,3,4,5\n");
    for (const Row& r : rows) {
        SCOPED_TRACE(r.gestures);
        // Resets the sheet between rows: a cell click drops the column selection and ends what the
        // last gesture left. It may open the cell popup, hence the close that follows.
        s->_on_table_cell_clicked(s->ui->table_view->model()->index(0, 0));
        close_popups();
        for (const QString& g : QString(r.gestures).split("; ")) {
            const QStringList w = g.split(' ');
            if (w[0] == "drag") {
                // The first number is the section pressed, the rest are the sections entered in
                // turn. No click is sent, just as the header behaves when the button comes up
                // elsewhere.
                s->_on_table_section_pressed(w[1].toInt());
                for (int i = 2; i < w.size(); ++i) s->_on_table_section_entered(w[i].toInt());
            } else if (w[0] == "cell") {
                s->_on_table_cell_clicked(s->ui->table_view->model()->index(0, 0));
            } else if (w[0] == "right") {
                s->_on_table_section_right_clicked(
                    QPoint(s->ui->table_view->columnViewportPosition(w[1].toInt()) + 5, 5));
            } else {
                hold(w[0] == "ctrl" ? Qt::ControlModifier : w[0] == "shift" ? Qt::ShiftModifier : Qt::NoModifier);
                // The press comes first, as from the real header. It is where leftovers of an
                // earlier drag are dealt with, so a click alone would test something else.
                s->_on_table_section_pressed(w[1].toInt());
                s->_on_table_section_clicked(w[1].toInt());
                hold(Qt::NoModifier);
            }
            close_popups();
        }
        EXPECT_EQ(s->get_selected_columns(false), r.selected);
    }
}

// The header's own signals for a drag released over another section: a press
// and the sections entered, no click. The gestures above rely on it.
TEST_F(Selection, HeaderReportsNoClickForADragReleasedElsewhere) {
    SheetView* s = open_csv("a,b,c,d,e\n1,2,3,4,5\n");
    // The table has to sit in a shown window, since section positions and mouse handling depend on
    // a real layout.
    win->tab_holder->addTab(s->tab_widget, "Sales");
    win->resize(900, 500);
    win->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(win.get()));
    QHeaderView* header = s->ui->table_view->horizontalHeader();
    QWidget* port = header->viewport();
    // A point 5 pixels into the section and halfway down, in viewport coordinates.
    auto at = [&](int section) { return QPoint(header->sectionViewportPosition(section) + 5, header->height() / 2); };
    auto send = [&](QEvent::Type type, int section, Qt::MouseButtons held) {
        // The events go to the viewport, the widget in which a scroll area receives its mouse
        // input. The button argument is the left one throughout, while held changes: on release it
        // is already empty.
        QMouseEvent e(type, at(section), port->mapToGlobal(at(section)), Qt::LeftButton, held, Qt::NoModifier);
        QApplication::sendEvent(port, &e);
    };
    QStringList seen;
    QObject::connect(header, &QHeaderView::sectionPressed, [&](int i) { seen << "press " + QString::number(i); });
    QObject::connect(header, &QHeaderView::sectionEntered, [&](int i) { seen << "enter " + QString::number(i); });
    QObject::connect(header, &QHeaderView::sectionClicked, [&](int i) { seen << "click " + QString::number(i); });
    send(QEvent::MouseButtonPress, 1, Qt::LeftButton);
    send(QEvent::MouseMove, 2, Qt::LeftButton);
    send(QEvent::MouseMove, 3, Qt::LeftButton);
    send(QEvent::MouseButtonRelease, 3, Qt::NoButton);
    EXPECT_EQ(seen, (QStringList{"press 1", "enter 2", "enter 3"}));
    // The sheet's own handlers are connected to the same signals, so the drag has also selected b
    // to d without a direct call.
    EXPECT_EQ(s->get_selected_columns(false), (QStringList{"b", "c", "d"}));
    seen.clear();
    // Press and release on one section do produce a click, and it replaces the range left by the
    // drag.
    send(QEvent::MouseButtonPress, 0, Qt::LeftButton);
    send(QEvent::MouseButtonRelease, 0, Qt::NoButton);
    EXPECT_EQ(seen, (QStringList{"press 0", "click 0"}));
    EXPECT_EQ(s->get_selected_columns(false), QStringList{"a"});
    // removeTab takes the page out of the window without deleting it.
    win->tab_holder->removeTab(0);
}

TEST_F(Selection, StaleModifierFlagsAreCleared) {
    SheetView* s = open_csv();
    s->_on_table_section_clicked(0);
    hold(Qt::NoModifier);
    // The flag now says Ctrl is held while Qt reports no modifier. The click has to trust Qt: c
    // alone is selected, where a believed flag would have given a and c.
    ctx->ctl_pressed = true;  // a key release that never came
    s->_on_table_section_clicked(2);
    EXPECT_FALSE(ctx->ctl_pressed);
    EXPECT_EQ(s->get_selected_columns(false), QStringList{"c"});
}

TEST_F(Selection, RightClickOpensThePrepareMenuOnlyOverACell) {
    SheetView* s = open_csv();
    s->_on_table_section_right_clicked(QPoint(s->ui->table_view->columnViewportPosition(1) + 5, 5));
    EXPECT_TRUE(popup("data_prep")->isVisible());
    EXPECT_EQ(s->get_selected_columns(false), QStringList{"b"});
    close_popups();
    // Right of the last column there is no cell.
    QTableView* v = s->ui->table_view;
    // Four columns of 10 pixels end at 40, so x = 55 lies beyond them. The width check below makes
    // sure the point is still inside the viewport, leaving the lack of a cell as the only reason
    // for no menu.
    for (int c = 0; c < 4; ++c) v->setColumnWidth(c, 10);
    ASSERT_GT(v->viewport()->width(), 60);
    s->_on_table_section_right_clicked(QPoint(55, 5));
    EXPECT_FALSE(popup("data_prep")->isVisible());
    EXPECT_EQ(s->get_selected_columns(false), QStringList{"b"});
}

TEST_F(Selection, SelectedColumnsByOrderAndVisibility) {
    SheetView* s = open_csv();
    hold(Qt::ControlModifier);
    // Clicked out of grid order, so the result shows that names come back in the order of
    // selection.
    for (int c : {2, 0, 1}) s->_on_table_section_clicked(c);
    hold(Qt::NoModifier);
    EXPECT_EQ(s->get_selected_columns(false), (QStringList{"c", "a", "b"}));
    // Hiding a column leaves it selected. It drops out of the usual answer, and passing false as
    // the second argument brings it back in its old place.
    s->wsm->ws->update_col_view_stat_list([](ColViewStatList& l) { l[0].is_hidden = true; });
    EXPECT_EQ(s->get_selected_columns(false), (QStringList{"c", "b"}));
    EXPECT_EQ(s->get_selected_columns(false, false), (QStringList{"c", "a", "b"}));
    EXPECT_TRUE(boxes->boxes().isEmpty());
    s->clear_selection();
    // With the first argument left at true, an empty result is reported in a message box. The
    // second argument chooses the wording, with or without "visible".
    EXPECT_TRUE(s->get_selected_columns().isEmpty());
    EXPECT_TRUE(s->get_selected_columns(true, false).isEmpty());
    EXPECT_EQ(box_messages(), (QStringList{"Please select visible column(s) for this step.",
                                           "Please select column(s) for this step."}));
    s->_on_table_section_clicked(3);
    // Numbering starts again at 0 after the selection is cleared.
    EXPECT_EQ(s->wsm->ws->col_view_stat_list()[3].select_order, 0);
}

// Deleting b shifts d from position 3 to 2, so a selection kept by position would land on the
// wrong column. The order closes up as well: d, b, a becomes d with 0 and a with 1.
TEST_F(Selection, SelectionSurvivesAStepByName) {
    SheetView* s = open_csv();
    hold(Qt::ControlModifier);
    for (int c : {3, 1, 0}) s->_on_table_section_clicked(c);
    hold(Qt::NoModifier);
    s->_run_step(delete_col("b"));
    // The step finishes later, so the columns may only be read once the sheet is ready again.
    ASSERT_TRUE(wait_ready());
    EXPECT_EQ(s->get_selected_columns(false), (QStringList{"d", "a"}));
    const ColViewStatList list = s->wsm->ws->col_view_stat_list();
    EXPECT_EQ(list[2].select_order, 0);  // d
    EXPECT_EQ(list[0].select_order, 1);  // a
}

// Only a window of rows around the top one is highlighted, not the whole column, so scrolling has
// to move it. At the top it covers rows 0 to 99; at row 500 it covers 100 rows either way, 400 to
// 600, which makes 201.
TEST_F(Selection, HighlightFollowsTheTopRow) {
    QByteArray csv = "n,m\n";
    for (int i = 0; i < 1000; ++i) csv += QByteArray::number(i) + "," + QByteArray::number(i * 2) + "\n";
    SheetView* s = open_csv(csv);
    s->_on_table_section_clicked(1);
    QVector<int> rows = selected_rows_of_column(1);
    ASSERT_FALSE(rows.isEmpty());
    EXPECT_EQ(rows.front(), 0);
    EXPECT_EQ(rows.back(), 99);
    EXPECT_TRUE(selected_rows_of_column(0).isEmpty());
    s->ui->table_view->verticalScrollBar()->setValue(500);
    EXPECT_EQ(s->last_displayed_row, 500);
    rows = selected_rows_of_column(1);
    EXPECT_EQ(rows.front(), 400);
    EXPECT_EQ(rows.back(), 600);
    EXPECT_EQ(rows.size(), 201);
    // Near the end the window is cut off at the last row, 999, instead of running on to 1050.
    s->_on_table_vertical_scrolled(950);
    EXPECT_EQ(selected_rows_of_column(1).back(), 999);
}

TEST_F(Selection, CellClicksAndThePopup) {
    SheetView* s = open_csv();
    QTableView* v = s->ui->table_view;
    // With a column selected a click only drops the selection.
    s->_on_table_section_clicked(0);
    // The clicked cell is recorded even though this click opens nothing.
    s->_on_table_cell_clicked(v->model()->index(1, 2));
    EXPECT_TRUE(s->get_selected_columns(false).isEmpty());
    EXPECT_FALSE(popup("cell_popup")->isVisible());
    EXPECT_EQ(s->table_cell_click_row_index, 1);
    EXPECT_EQ(s->table_cell_click_column_index, 2);
    // Then the next click opens the popup.
    s->_on_table_cell_clicked(v->model()->index(2, 3));
    EXPECT_TRUE(popup("cell_popup")->isVisible());
    close_popups();
    // A right click opens it whatever is selected, and keeps the selection.
    s->_on_table_section_clicked(1);
    s->_on_table_cell_right_clicked(QPoint(v->columnViewportPosition(0) + 3, v->rowViewportPosition(0) + 3));
    EXPECT_TRUE(popup("cell_popup")->isVisible());
    EXPECT_EQ(s->get_selected_columns(false), QStringList{"b"});
    EXPECT_EQ(s->table_cell_click_row_index, 0);
    EXPECT_EQ(s->table_cell_click_column_index, 0);
    close_popups();
    // A point below the last row gives row -1, and the popup opens all the same, so its actions
    // can't count on a cell.
    s->_on_table_cell_right_clicked(QPoint(3, v->viewport()->height() - 2));
    EXPECT_EQ(s->table_cell_click_row_index, -1);
    EXPECT_TRUE(popup("cell_popup")->isVisible());
    close_popups();
    // Header actions and scrolling forget the cell.
    s->table_cell_click_row_index = s->table_cell_click_column_index = 1;
    s->_on_table_section_pressed(-1);
    EXPECT_EQ(s->table_cell_click_row_index, -1);
    EXPECT_EQ(s->table_cell_click_column_index, -1);
    EXPECT_EQ(s->column_pressed, -1);
}

TEST_F(Selection, RowPressSelectsTheWholeRow) {
    SheetView* s = open_csv();
    QTableView* v = s->ui->table_view;
    s->_on_table_section_clicked(0);
    // A row press drops the column selection and selects all the cells of row 2.
    s->_on_table_row_pressed(2);
    EXPECT_TRUE(s->get_selected_columns(false).isEmpty());
    EXPECT_TRUE(v->selectionModel()->isRowSelected(2, QModelIndex()));
    // The view has to end up in single-item selection, the setting under which one cell click
    // selects one cell, even though a whole row is now selected.
    EXPECT_EQ(v->selectionMode(), QAbstractItemView::SingleSelection);
    EXPECT_EQ(v->selectionBehavior(), QAbstractItemView::SelectItems);
    // The row press doesn't count as a cell click, so no cell is remembered.
    EXPECT_EQ(s->table_cell_click_row_index, -1);
}
