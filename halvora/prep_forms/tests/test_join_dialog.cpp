/*
 * Builds worksheets from small pandas frames and checks how the join dialog fills its combos from
 * them. The fixture hands the dialog a name for the left side and a list of managers for the
 * right, and the tests then drive the combos as a user would. Each change runs through the
 * dialog's own signal handlers, so expectations on one combo show what a change in another did to
 * it.
 */
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <memory>

#include "halvoracore/pybridge/py.h"
#include "halvoracore/worksheet/ws.h"
#include "halvoracore/worksheet/wsm.h"
#include "prep_forms/join_dialog.h"
#include "ui_joindialog.h"

using namespace halvoracore;

namespace {

// `columns` is pasted into Python source, so it must be a Python list literal such as "['id',
// 'city']". The frame has columns but no rows. `gil` is declared before `scope` so that the
// dictionary is released while the lock is still held.
DataFrameHandle frame(const std::string& columns) {
    Gil gil;
    py::dict scope;
    py::exec("import pandas as pd\ndf = pd.DataFrame(columns=" + columns + ")\n", scope);
    return DataFrameHandle::from_borrowed(scope["df"].ptr());
}

// A worksheet whose current frame has `now` as columns and whose frame as
// loaded has `loaded` (none when empty).
std::unique_ptr<WorksheetManager> sheet(const QString& name, const std::string& now,
                                        const std::string& loaded = "") {
    auto wsm = std::make_unique<WorksheetManager>();
    wsm->tab_name = name;
    auto ws = std::make_shared<Worksheet>(frame(now));
    if (!loaded.empty()) ws->set_original_df(frame(loaded));
    wsm->ws = ws;
    return wsm;
}

QStringList texts(QComboBox* c) {
    QStringList out;
    for (int i = 0; i < c->count(); ++i) out << c->itemText(i);
    return out;
}

// The managers are owned here and the dialog gets raw pointers to them. `d` is declared last and
// so destroyed first, before the worksheets it points to.
struct JoinFixture {
    std::unique_ptr<WorksheetManager> left = sheet("orders", "['id', 'city', 'amount']");
    std::unique_ptr<WorksheetManager> right = sheet("cities", "['city', 'pop', 'extra']", "['city', 'pop']");
    std::unique_ptr<WorksheetManager> bare = sheet("notes", "['id', 'note']");
    std::unique_ptr<JoinDialog> d;

    explicit JoinFixture(std::optional<QString> selected = std::nullopt) {
        // The left worksheet is put in the middle of the list on purpose: the dialog has to drop
        // it by itself and keep the order of the others.
        d.reset(HLVDialog::create<JoinDialog>(nullptr, nullptr, "orders",
                                              QList<WorksheetManager*>{right.get(), left.get(), bare.get()},
                                              selected));
    }
};

}  // namespace

TEST(JoinDialog, ListsTheOtherWorksheetsAndTheLeftColumns) {
    JoinFixture f("city");
    Ui_join_dialog& ui = *f.d->ui;
    EXPECT_EQ(f.d->windowTitle(), "Join orders with another worksheet");
    EXPECT_EQ(ui.left_ws_label->text(), "orders");
    EXPECT_EQ(texts(ui.left_col_combo), QStringList({"Please Select", "id", "city", "amount"}));
    EXPECT_EQ(ui.left_col_combo->currentText(), "city");
    EXPECT_EQ(texts(ui.right_ws_combo), QStringList({"Please Select", "cities", "notes"}));
    EXPECT_EQ(ui.right_ws_combo->currentIndex(), 0);
    // isHidden() reads the widget's own state, so the check works without the dialog being on
    // screen.
    EXPECT_TRUE(ui.join_technique_combo->isHidden());
    // every technique names itself before " (", and one is cross
    QStringList names;
    for (const QString& t : texts(ui.join_technique_combo)) {
        // Without " (" indexOf gives -1 and left(-1) returns the whole text, so this stops the
        // test before a misleading name is collected.
        ASSERT_TRUE(t.contains(" (")) << t.toStdString();
        names << t.left(t.indexOf(" (")).toLower();
    }
    EXPECT_EQ(names, QStringList({"left", "right", "inner", "outer", "cross"}));
    ui.advanced_options_check->click();
    EXPECT_FALSE(ui.join_technique_combo->isHidden());
    EXPECT_FALSE(ui.add_summary_check->isHidden());

    // A preselected column that the left frame lacks falls back to the prompt at index 0.
    JoinFixture none(QString("nope"));
    EXPECT_EQ(none.d->ui->left_col_combo->currentIndex(), 0);
}

TEST(JoinDialog, RightColumnsComeFromTheLoadedFrameAndFollowTheLeftKey) {
    JoinFixture f("city");
    Ui_join_dialog& ui = *f.d->ui;
    ui.right_ws_combo->setCurrentText("cities");
    // The current frame of "cities" also has "extra"; its absence here shows that the loaded frame
    // was read.
    EXPECT_EQ(texts(ui.right_col_combo), QStringList({"Please Select", "city", "pop"}));
    EXPECT_EQ(ui.right_col_combo->currentData().toString(), "city");
    ui.left_col_combo->setCurrentText("amount");  // no such right column: stays
    EXPECT_EQ(ui.right_col_combo->currentText(), "city");
    // Unlike an unmatched column, going back to the prompt on the left clears the right key as
    // well.
    ui.left_col_combo->setCurrentIndex(0);
    EXPECT_EQ(ui.right_col_combo->currentIndex(), 0);
    // without a loaded frame the current one serves
    ui.right_ws_combo->setCurrentText("notes");
    EXPECT_EQ(texts(ui.right_col_combo), QStringList({"Please Select", "id", "note"}));
    ui.left_col_combo->setCurrentText("id");
    EXPECT_EQ(ui.right_col_combo->currentText(), "id");
    ui.right_ws_combo->setCurrentIndex(0);
    EXPECT_EQ(texts(ui.right_col_combo), QStringList{"Please Select"});
}
