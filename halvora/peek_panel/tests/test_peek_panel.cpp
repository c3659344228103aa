/*
 * Exercises the sampling record, the preview grid, the advanced dialog and the panel that joins
 * them. Sample frames come from short pandas expressions, and the widgets are driven through their
 * own fields, buttons and signals, so the links between rows, percentage and node rows run as they
 * do for a user. The panel tests put a PreviewManager on a real page and layout, and replace the
 * modal run of the dialog with a function that edits its fields and returns accepted or cancelled.
 * Many expected values depend on the steps before them in the same test, so the order of
 * statements matters.
 */
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTableView>
#include <QVBoxLayout>
#include <clocale>

#include "fold_box/collapsible_box.h"
#include "glyph_store/glyph_store.h"
#include "grid_model/hlv_tm.h"
#include "halvoracore/pybridge/py.h"
#include "peek_panel/advanced_settings_dialog.h"
#include "peek_panel/preview_manager.h"
#include "peek_panel/preview_widget.h"
#include "ui_advanced_sampling_settings_dialog.h"
#include "ui_peek_panel_widget.h"

using halvoracore::DataFrameHandle;
namespace py = pybind11;
using halvoracore::HLVEng;

namespace {

// Evaluates one Python expression, with pandas as pd, into a frame handle. The lock is declared
// first and so released last, after scope and df have dropped their references. The handle is made
// with from_borrowed because df still owns the reference that ptr() shows.
DataFrameHandle frame(const char* code) {
    halvoracore::Gil gil;
    py::dict scope;
    py::exec("import pandas as pd", scope);
    py::object df = py::eval(code, scope);
    return DataFrameHandle::from_borrowed(df.ptr());
}

class PeekPanel : public ::testing::Test {
protected:
    // Runs once before the first test of the suite, because each PreviewWidget fills its technique
    // list with icons from icons_glbl.
    static void SetUpTestSuite() { icons_glbl.reset_icons(); }
};

// The dialog with every given field, opened as the panel would.
std::unique_ptr<AdvancedSettingsDialog> dialog(std::optional<double> estimate, const SamplingSettings& s) {
    return std::unique_ptr<AdvancedSettingsDialog>(
        HLVDialog::create<AdvancedSettingsDialog>(static_cast<QWidget*>(nullptr), nullptr, estimate, s));
}

// The studio rows are a plain number and so are set in each record made here; engine and node rows
// may be left unset to test the defaults.
SamplingSettings settings(QString technique, std::optional<HLVEng> engine, qint64 app,
                          std::optional<qint64> node) {
    SamplingSettings s;
    s.sampling_technique = technique;
    s.engine = engine;
    s.sample_size_app = app;
    s.sample_size_node = node;
    return s;
}

}  // namespace

TEST_F(PeekPanel, NewRecordIsUnset) {
    SamplingSettings s;
    // Unset differs from 0 rows, so a fresh record must hold no value at all rather than zeros.
    EXPECT_FALSE(s.sampling_technique || s.engine || s.sample_size_app || s.sample_size_node);
}

TEST_F(PeekPanel, PreviewWidgetInitialStateAndFrames) {
    QWidget host;
    PreviewWidget w(&host);
    EXPECT_FALSE(w.ui->table_view->isEnabled());
    EXPECT_FALSE(w.ui->read_all_columns_check->isEnabled());
    EXPECT_TRUE(w.ui->selected_columns_label->isHidden());
    EXPECT_EQ(w.ui->sampling_technique_combobox->currentText(), "Top");
    QStringList items;
    for (int i = 0; i < w.ui->sampling_technique_combobox->count(); ++i)
        items << w.ui->sampling_technique_combobox->itemText(i);
    EXPECT_EQ(items, QStringList({"Top", "Random", "Bottom", "All"}));
    EXPECT_EQ(w.ui->read_rows_app_line_edit->text(), "10,000");
    EXPECT_EQ(w.ui->table_view->selectionMode(), QAbstractItemView::NoSelection);

    // The third column is labelled with the number 7, not a text, to check that its name still
    // comes out as "7".
    w.update_df(frame("pd.DataFrame({'a': [1, 2], 'b': ['x', 'y'], 7: [0.5, 1.5]})"));
    ASSERT_NE(w.grid_model, nullptr);
    EXPECT_EQ(w.grid_model->columnCount(), 3);
    EXPECT_FALSE(w.grid_model->headerData(0, Qt::Horizontal, Qt::DecorationRole).isValid());
    EXPECT_TRUE(w.ui->table_view->isEnabled());

    // Columns picked third then first are listed in frame order; numbers as text.
    w.ui->read_all_columns_check->click();
    EXPECT_EQ(w.ui->table_view->selectionMode(), QAbstractItemView::MultiSelection);
    EXPECT_FALSE(w.ui->selected_columns_label->isHidden());
    w.ui->table_view->selectColumn(2);
    w.ui->table_view->selectColumn(0);
    // Selecting a column from code sends no header click, and the label is refreshed only by such
    // signals, so the test sends one itself.
    Q_EMIT w.ui->table_view->horizontalHeader()->sectionClicked(0);
    EXPECT_EQ(w.ui->selected_columns_label->text(), "Will read:  [a]  [7] ");
    // A single cell chooses no column and leaves the label alone.
    w.ui->table_view->clearSelection();
    // The frame has two rows, so one selected cell does not make a selected column; the name list
    // is empty and the handler returns before touching the label.
    w.ui->table_view->selectionModel()->select(w.grid_model->index(0, 1), QItemSelectionModel::Select);
    Q_EMIT w.ui->table_view->clicked(w.grid_model->index(0, 1));
    EXPECT_EQ(w.ui->selected_columns_label->text(), "Will read:  [a]  [7] ");
    // Back to read-all restores the form's text and clears the selection.
    const QString form_text = w.select_columns_message;
    // click() is used rather than setChecked because the widget listens to clicked, which
    // setChecked does not send.
    w.ui->read_all_columns_check->click();
    EXPECT_EQ(w.ui->selected_columns_label->text(), form_text);
    EXPECT_TRUE(w.ui->selected_columns_label->isHidden());
    EXPECT_FALSE(w.ui->table_view->selectionModel()->hasSelection());

    // Forgetting the frame greys the grid but keeps the rows on show.
    w.update_df();
    EXPECT_TRUE(w.df.is_null());
    EXPECT_EQ(w.grid_model, nullptr);
    EXPECT_FALSE(w.ui->table_view->isEnabled());
    // The count is asked of the view's own model, since grid_model is already null while the old
    // model is still on show.
    EXPECT_EQ(w.ui->table_view->model()->rowCount(), 2);
}

TEST_F(PeekPanel, DialogTakesOverTheSettings) {
    // Node rows of 52,345 lie above the 10,000 app rows, so they count as a choice of their own:
    // the automatic box is off and the node field can be edited. The percentage is 10,000 of
    // 1,000,000, which is 1.
    auto d = dialog(1000000, settings("Bottom", HLVEng::RAPIDS_MULTI, 10000, 52345));
    EXPECT_EQ(d->ui->sampling_technique_combobox->currentText(), "Bottom");
    EXPECT_EQ(d->ui->engine_combo_box->currentText(), "RAPIDS+DASK");
    EXPECT_FALSE(d->ui->auto_sampling_size_for_node_checkbox->isChecked());
    EXPECT_TRUE(d->ui->read_rows_node_line_edit->isEnabled());
    EXPECT_TRUE(d->ui->read_rows_node_label->isEnabled());
    EXPECT_EQ(d->ui->read_rows_node_line_edit->text(), "52,345");
    EXPECT_EQ(d->ui->read_rows_app_line_edit->text(), "10,000");
    EXPECT_EQ(d->ui->read_percentage_app_spin_box->value(), 1);

    // Unknown technique and no engine leave the first items; node rows not above
    // app rows follow the app field, rounded.
    auto e = dialog(100000, settings("BOTTOM", std::nullopt, 12345, 5000));
    // The technique is matched with its case, so "BOTTOM" finds no item and "Top" stays current.
    EXPECT_EQ(e->ui->sampling_technique_combobox->currentText(), "Top");
    EXPECT_EQ(e->ui->engine_combo_box->currentText(), "Pandas");
    EXPECT_TRUE(e->ui->auto_sampling_size_for_node_checkbox->isChecked());
    EXPECT_EQ(e->ui->read_rows_app_line_edit->text(), "12,345");
    // The app field keeps the exact 12,345 while the node field that follows it shows the rounded
    // 12,000; 12,345 of 100,000 gives 12 percent.
    EXPECT_EQ(e->ui->read_rows_node_line_edit->text(), "12,000");
    EXPECT_EQ(e->ui->read_percentage_app_spin_box->value(), 12);
    // An engine that was unset going in comes back as the one the combo shows.
    EXPECT_EQ(e->selected_sampling_settings().engine, HLVEng::PANDAS);
}

TEST_F(PeekPanel, DialogRoundsTheEstimate) {
    // The rounding step grows with the estimate: tens for 25, hundreds for 550, thousands for
    // 12345, hundred thousands for 1234567. Ties go to the even multiple, so 25 gives 20 but 35
    // gives 40, and 5 gives 0.
    const std::pair<double, QString> cases[] = {
        {1234567, "1,200,000"}, {12345, "12,000"}, {501, "500"}, {550, "600"}, {25, "20"}, {35, "40"}, {5, "0"}};
    for (const auto& [estimate, shown] : cases) {
        auto d = dialog(estimate, settings("Top", std::nullopt, 10, std::nullopt));
        // Only the bold number is looked for, so the wording around it in the label may change
        // freely.
        EXPECT_TRUE(d->ui->estimated_total_rows_label->text().contains(
            "<span style=\" font-weight:600;\">" + shown + "</span>"))
            << estimate << " " << d->ui->estimated_total_rows_label->text().toStdString();
    }
}

TEST_F(PeekPanel, DialogReadsRowFields) {
    // Each case holds the typed text, the count read and the text left behind. Commas are dropped
    // wherever they stand and a valid text is not regrouped; blanks, signs, points and letters
    // make it no count, which reads 0 and empties the field.
    const std::tuple<QString, qint64, QString> cases[] = {
        {"12,345", 12345, "12,345"}, {"1,2,3,4,5", 12345, "1,2,3,4,5"}, {"", 0, ""}, {" 500", 0, ""},
        {"12 345", 0, ""},           {"-5", 0, ""},                      {"1.5", 0, ""}, {"abc", 0, ""}};
    auto d = dialog(100000, settings("Top", std::nullopt, 10, std::nullopt));
    // With the automatic box ticked the node field follows the app field, so it is unticked before
    // node texts are tried.
    d->ui->auto_sampling_size_for_node_checkbox->setChecked(false);
    for (const auto& [text, count, after] : cases) {
        d->ui->read_rows_node_line_edit->setText(text);
        EXPECT_EQ(d->_get_selected_sample_size_node(), count) << text.toStdString();
        EXPECT_EQ(d->ui->read_rows_node_line_edit->text(), after) << text.toStdString();
    }
    // Node rows below app rows come back as they are.
    d->ui->read_rows_app_line_edit->setText("20000");
    d->ui->read_rows_node_line_edit->setText("10,000");
    // The dialog reports 10,000 node rows under 20,000 app rows as typed; raising the node rows to
    // the app rows is left to the panel's record.
    const SamplingSettings s = d->selected_sampling_settings();
    EXPECT_EQ(s.sample_size_app, 20000);
    EXPECT_EQ(s.sample_size_node, 10000);
}

TEST_F(PeekPanel, DialogLinksRowsPercentageAndNodeRows) {
    auto d = dialog(100000, settings("Top", std::nullopt, 1000, std::nullopt));
    QLineEdit* app = d->ui->read_rows_app_line_edit;
    QLineEdit* node = d->ui->read_rows_node_line_edit;
    // One change of the app text sets off the whole chain: the text is regrouped, the node rows
    // follow rounded, and 12,345 of 100,000 sets 12 percent.
    app->setText("12345");
    EXPECT_EQ(app->text(), "12,345");
    EXPECT_EQ(node->text(), "12,000");
    EXPECT_EQ(d->ui->read_percentage_app_spin_box->value(), 12);
    app->setText("1,2,3");
    EXPECT_EQ(app->text(), "123");
    app->setText("12a");
    EXPECT_EQ(app->text(), "");
    // Text that is no count empties the field but does not move the percentage, which still
    // belongs to the 123 rows before it.
    EXPECT_EQ(d->ui->read_percentage_app_spin_box->value(), 0);  // 123 of 100,000
    // The box already stands at 0, so this sends no change signal; the step to 25 is the one that
    // writes 25 percent of 100,000 into both fields.
    d->ui->read_percentage_app_spin_box->setValue(0);
    d->ui->read_percentage_app_spin_box->setValue(25);
    EXPECT_EQ(app->text(), "25,000");
    EXPECT_EQ(node->text(), "25,000");
    // In the dialog 0 percent gives 0 rows, unlike the panel, which shows 100 for a count that
    // rounds to 0.
    d->ui->read_percentage_app_spin_box->setValue(0);
    EXPECT_EQ(app->text(), "0");
    EXPECT_EQ(node->text(), "0");
    // Unticking frees the node field; ticking with an empty app field gives 0.
    d->ui->auto_sampling_size_for_node_checkbox->click();
    EXPECT_TRUE(node->isEnabled());
    EXPECT_EQ(node->text(), "0");
    app->setText("");
    // Ticking the box again copies the app rows to the node field at once. The empty app field
    // counts as 0 there but is itself left empty.
    d->ui->auto_sampling_size_for_node_checkbox->click();
    EXPECT_FALSE(node->isEnabled());
    EXPECT_FALSE(d->ui->read_rows_node_label->isEnabled());
    EXPECT_EQ(node->text(), "0");
    EXPECT_EQ(app->text(), "");
}

TEST_F(PeekPanel, InitialPercentage) {
    // The pairs sit on both sides of the limits 10,000, 25,000, 100,000 and 500,000, each limit
    // belonging to the smaller percentage. 9999.5 still gives 100, so the estimate is compared
    // without rounding up to 10,000 first.
    const std::pair<double, int> cases[] = {{9999, 100},   {10000, 50},  {24999, 50},  {25000, 20}, {99999, 10},
                                            {100000, 5},   {499999, 2},  {500000, 1},  {1e12, 1},   {9999.5, 100}};
    for (const auto& [e, p] : cases) EXPECT_EQ(PreviewManager::_calculate_initial_row_count_percentage(e), p) << e;
}

// A page with a layout, a panel on it and a count of the ready calls. Members are built in the
// order declared, so page and layout must stand before panel, which takes both; panel is then also
// destroyed before the page.
struct PanelHost {
    QWidget page;
    QVBoxLayout* layout = new QVBoxLayout(&page);
    int ready_calls = 0;
    PreviewManager panel{&page, nullptr, layout, [this] { ++ready_calls; }};
};

TEST_F(PeekPanel, PanelSectionPlacementAndVisibility) {
    // The layout starts empty, with a stretch alone, or with two labels and a stretch.
    for (int items : {0, 1, 3}) {
        PanelHost h;
        for (int i = 0; i < items - 1; ++i) h.layout->addWidget(new QLabel("section"));
        if (items > 0) h.layout->addStretch();
        // Hiding before the section exists must neither fail nor build it.
        h.panel.hide();
        h.panel.hide_data();
        EXPECT_EQ(h.panel.widget_box, nullptr);
        EXPECT_FALSE(h.panel.is_visible());
        // Qt does not count a child widget as visible until its window is shown, so the page comes
        // up before visibility is asked.
        h.page.show();
        h.panel.display_simple();
        // An empty handle builds the section but does not report a preview as ready; the real
        // frame below does, once.
        EXPECT_EQ(h.ready_calls, 0);
        const int at = h.layout->indexOf(h.panel.widget_box);
        // The section goes in just before the last item, so the stretch stays at the bottom: with
        // three items it lands at index 2.
        EXPECT_EQ(at, items == 0 ? 0 : items - 1) << items;
        h.panel.display_simple(frame("pd.DataFrame({'a': [1]})"));
        EXPECT_EQ(h.ready_calls, 1);
        // One more item than at the start, after two displays, shows that the section is built
        // once and reused.
        EXPECT_EQ(h.layout->count(), items + 1);
        EXPECT_TRUE(h.panel.is_visible());
        h.panel.hide();
        EXPECT_FALSE(h.panel.is_visible());
        EXPECT_FALSE(h.panel.widget_box->toggle_button->isChecked());
    }
}

TEST_F(PeekPanel, PanelRowsAndPercentage) {
    PanelHost h;
    h.layout->addStretch();
    h.page.show();
    // A tiny estimate: 100 % gives 3 rows, which round to 0 and show as 100.
    h.panel.display(frame("pd.DataFrame({'a': [1, 2, 3]})"), 30, 30, 3, 10);
    Ui_PreviewWidgetBase* ui = h.panel.widget->ui.get();
    EXPECT_EQ(ui->read_percentage_app_spin_box->value(), 100);
    EXPECT_EQ(ui->read_rows_app_line_edit->text(), "100");

    // All of a 506-row file reads 506 rows, not the 500 that rounding gives;
    // below 100 % the readable rounding stays.
    h.panel.display(frame("pd.DataFrame({'a': [1]})"), 5060, 10, 506, 10);
    // An estimate below 10,000 starts at 100 percent, and at 100 the row field takes the estimate
    // itself.
    EXPECT_EQ(ui->read_percentage_app_spin_box->value(), 100);
    EXPECT_EQ(ui->read_rows_app_line_edit->text(), "506");
    EXPECT_EQ(h.panel.get_selected_sampling_settings()->sample_size_app, 506);
    ui->read_percentage_app_spin_box->setValue(99);
    // 99 percent of 506 is about 501 rows, which rounds to 500.
    EXPECT_EQ(ui->read_rows_app_line_edit->text(), "500");

    // A source whose size the preview could not tell reads every row.
    h.panel.display(frame("pd.DataFrame({'a': [1]})"), 0, 10, std::nullopt, 10);
    EXPECT_EQ(ui->read_percentage_app_spin_box->value(), 100);
    // Without an estimate no count can be worked out, so the field is left empty and reads as 0.
    EXPECT_EQ(ui->read_rows_app_line_edit->text(), "");
    EXPECT_EQ(h.panel.get_selected_sampling_settings()->sample_size_app, 0);

    h.panel.display(frame("pd.DataFrame({'a': [1]})"), 1, 1, 1000000, 10);
    // An estimate of 1,000,000 starts at 1 percent, which is 10,000 rows.
    EXPECT_EQ(ui->read_percentage_app_spin_box->value(), 1);
    EXPECT_EQ(ui->read_rows_app_line_edit->text(), "10,000");
    // 0 percent gives 0 rows, which the field shows as 100. Writing that count must not push the
    // percentage off the 0 just chosen.
    ui->read_percentage_app_spin_box->setValue(0);
    EXPECT_EQ(ui->read_rows_app_line_edit->text(), "100");
    EXPECT_EQ(ui->read_percentage_app_spin_box->value(), 0);
    // Typing works the other way round: the text is regrouped and 250,000 of 1,000,000 moves the
    // percentage to 25.
    ui->read_rows_app_line_edit->setText("250000");
    EXPECT_EQ(ui->read_rows_app_line_edit->text(), "250,000");
    EXPECT_EQ(ui->read_percentage_app_spin_box->value(), 25);
    EXPECT_EQ(h.panel.get_selected_sampling_settings()->sample_size_app, 250000);
    // None of these texts is a count, so each must read as 0 instead of leaving the 250,000 from
    // before in force.
    for (const char* bad : {"1.5", "-5", "2 5", ""}) {
        ui->read_rows_app_line_edit->setText(bad);
        EXPECT_EQ(h.panel.get_selected_sampling_settings()->sample_size_app, 0) << bad;
        EXPECT_EQ(ui->read_rows_app_line_edit->text(), "");
    }
}

TEST_F(PeekPanel, PanelAdvancedDialogRoundTrip) {
    PanelHost h;
    h.layout->addStretch();
    h.page.show();
    h.panel.display(frame("pd.DataFrame({'a': [1]})"), 1, 1, 1000000, 10);
    Ui_PreviewWidgetBase* ui = h.panel.widget->ui.get();
    ui->sampling_technique_combobox->setCurrentText("Random");

    // Without the dialog: no engine, node rows equal to the studio rows.
    SamplingSettingsPtr s = h.panel.get_selected_sampling_settings();
    EXPECT_EQ(s->sampling_technique, QString("Random"));
    EXPECT_FALSE(s->engine);
    EXPECT_EQ(s->sample_size_node, s->sample_size_app);
    // Both calls hand out the same object, so a pointer kept from an earlier call sees later
    // changes to the record.
    EXPECT_EQ(h.panel.get_selected_sampling_settings().get(), s.get());  // the record itself

    // Stands in for the user's work in the modal dialog; returning true means it was accepted. The
    // automatic box is unticked before the node rows are typed, since until then that field
    // follows the app rows.
    h.panel.exec_advanced_dialog = [](AdvancedSettingsDialog* d) {
        d->ui->engine_combo_box->setCurrentIndex(d->ui->engine_combo_box->findData(int(HLVEng::DASK)));
        d->ui->auto_sampling_size_for_node_checkbox->click();
        d->ui->read_rows_node_line_edit->setText("50,000");
        return true;
    };
    ui->advanced_settings_push_button->click();
    // The description gives the node rows without commas, unlike the fields.
    EXPECT_EQ(ui->selected_advanced_settings_description_label->text(),
              "{ Read Rows in Node: 50000, Engine : DASK }");
    EXPECT_EQ(ui->read_rows_app_line_edit->text(), "10,000");
    ui->read_rows_app_line_edit->setText("5,000");
    s = h.panel.get_selected_sampling_settings();
    // Lowering the studio rows to 5,000 leaves the node rows chosen in the dialog at 50,000.
    EXPECT_EQ(s->sample_size_node, 50000);
    EXPECT_EQ(s->sample_size_app, 5000);
    EXPECT_EQ(s->engine, HLVEng::DASK);
    // Raising the studio rows past the node rows raises the node rows with them.
    ui->read_rows_app_line_edit->setText("100,000");
    s = h.panel.get_selected_sampling_settings();
    EXPECT_EQ(s->sample_size_node, 100000);
    EXPECT_EQ(s->sample_size_app, 100000);

    // A cancelled dialog changes nothing shown.
    h.panel.exec_advanced_dialog = [](AdvancedSettingsDialog* d) {
        // Index 4 is Spark, the last engine in the list; since false is returned, DASK must still
        // be in force afterwards.
        d->ui->engine_combo_box->setCurrentIndex(4);
        return false;
    };
    ui->advanced_settings_push_button->click();
    EXPECT_EQ(ui->selected_advanced_settings_description_label->text(),
              "{ Read Rows in Node: 50000, Engine : DASK }");
    EXPECT_EQ(ui->read_rows_app_line_edit->text(), "100,000");
    EXPECT_EQ(h.panel.get_selected_sampling_settings()->engine, HLVEng::DASK);

    // A new preview with statistics drops the dialog's choice, keeps the technique.
    h.panel.display(frame("pd.DataFrame({'a': [1]})"), 1, 1, 1000000, 10);
    EXPECT_EQ(ui->selected_advanced_settings_description_label->text(), "");
    s = h.panel.get_selected_sampling_settings();
    EXPECT_EQ(s->sampling_technique, QString("Random"));
    EXPECT_FALSE(s->engine);
    // With the dialog's choice gone, the node rows equal the studio rows again.
    EXPECT_EQ(s->sample_size_node, s->sample_size_app);

    // An accepted dialog with app rows 12,345 shows 12,000 in the panel.
    h.panel.exec_advanced_dialog = [](AdvancedSettingsDialog* d) {
        // Only the app rows are changed, so the engine stays the default and the node rows stay
        // automatic. That leaves nothing for the description, which is expected empty below.
        d->ui->read_rows_app_line_edit->setText("12345");
        return true;
    };
    ui->advanced_settings_push_button->click();
    EXPECT_EQ(ui->read_rows_app_line_edit->text(), "12,000");
    // 12,000 of 1,000,000 is 1.2 percent, shown as 1.
    EXPECT_EQ(ui->read_percentage_app_spin_box->value(), 1);
    EXPECT_EQ(ui->selected_advanced_settings_description_label->text(), "");
}

// A click on another file starts its sampling afresh: the rows, technique
// and advanced choice of the last file never reach a load of this one.
TEST_F(PeekPanel, NewSelectionResetsTheSampling) {
    PanelHost h;
    h.layout->addStretch();
    h.page.show();
    // Before the section exists a selection builds nothing and reads all rows.
    h.panel.new_selection("/d/first.csv");
    EXPECT_EQ(h.panel.widget_box, nullptr);
    SamplingSettingsPtr s = h.panel.get_selected_sampling_settings();
    // With no widgets to read from, the record's fields stay unset; once the section exists an
    // empty row field reads as 0 instead.
    EXPECT_FALSE(s->sample_size_app);
    EXPECT_FALSE(s->sampling_technique);

    // Built for that file by a notice, the section offers every row, not the
    // form's stock count.
    h.panel.show_not_previewed("first.csv");
    Ui_PreviewWidgetBase* ui = h.panel.widget->ui.get();
    // The widget's constructor writes 10,000 into this field, so the panel has to clear it when
    // the section is first built for a selected file.
    EXPECT_EQ(ui->read_rows_app_line_edit->text(), "");
    EXPECT_EQ(h.panel.get_selected_sampling_settings()->sample_size_app, 0);

    // The selected file now gets its statistics; 3 rows round to 0 and are shown as 100. This
    // count, the technique and the engine set next are what the following selection must not
    // inherit.
    h.panel.display(frame("pd.DataFrame({'a': [1, 2, 3]})"), 30, 30, 3, 10);
    EXPECT_EQ(ui->read_rows_app_line_edit->text(), "100");
    h.panel.exec_advanced_dialog = [](AdvancedSettingsDialog* d) {
        d->ui->sampling_technique_combobox->setCurrentText("Random");
        d->ui->engine_combo_box->setCurrentIndex(d->ui->engine_combo_box->findData(int(HLVEng::DASK)));
        return true;
    };
    ui->advanced_settings_push_button->click();
    EXPECT_EQ(ui->sampling_technique_combobox->currentText(), "Random");

    // Another file without a preview: first technique, every row, no engine.
    h.panel.new_selection("/d/boston.xlsx");
    EXPECT_EQ(ui->sampling_technique_combobox->currentText(), "Top");
    EXPECT_EQ(ui->read_rows_app_line_edit->text(), "");
    EXPECT_EQ(ui->read_rows_app_line_edit->placeholderText(), "All rows");
    EXPECT_EQ(ui->read_percentage_app_spin_box->value(), 100);
    EXPECT_EQ(ui->selected_advanced_settings_description_label->text(), "");
    s = h.panel.get_selected_sampling_settings();
    EXPECT_EQ(s->sampling_technique, QString("Top"));
    EXPECT_EQ(s->sample_size_app, 0);  // the engine reads 0 as every row
    EXPECT_EQ(s->sample_size_node, 0);
    EXPECT_FALSE(s->engine);
    // The estimate goes too, or a percentage set for this file would be worked out from the last
    // file's rows.
    EXPECT_FALSE(h.panel._estimated_total_rows);

    // What the user sets for this file stays while it stays selected.
    ui->read_rows_app_line_edit->setText("300");
    ui->sampling_technique_combobox->setCurrentText("Bottom");
    // The same key again is no new choice of file, so the 300 rows and "Bottom" must survive.
    h.panel.new_selection("/d/boston.xlsx");
    EXPECT_EQ(h.panel.get_selected_sampling_settings()->sample_size_app, 300);
    EXPECT_EQ(ui->sampling_technique_combobox->currentText(), "Bottom");
}

// Under a locale that groups with ".", counts the dialog wrote must read back.
TEST_F(PeekPanel, DialogReadsBackItsOwnGroupingUnderAnotherLocale) {
    // Copied into a string because the text setlocale returns may be overwritten by the next call.
    const std::string old = setlocale(LC_ALL, nullptr);
    // Needs the German locale installed on the machine; without it the test stops here.
    ASSERT_NE(setlocale(LC_ALL, "de_DE.UTF-8"), nullptr);
    auto d = dialog(1000000, settings("Top", std::nullopt, 10000, 52345));
    // Restored before the counts are read, so the "." in "52.345" has to be understood although
    // the current locale may no longer group with it. Doing it ahead of the checks also keeps the
    // German locale out of later tests.
    setlocale(LC_ALL, old.c_str());
    EXPECT_EQ(d->ui->read_rows_node_line_edit->text(), "52.345");
    const SamplingSettings s = d->selected_sampling_settings();
    EXPECT_EQ(s.sample_size_node, 52345);
    EXPECT_EQ(s.sample_size_app, 10000);
}
