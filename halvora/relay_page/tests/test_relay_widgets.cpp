// The file transfer page's widgets and the painting of a completion cell.
#include <gtest/gtest.h>

#include <QApplication>
#include <QGridLayout>
#include <QImage>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QStandardItemModel>
#include <QStyle>
#include <QStyleOptionProgressBar>
#include <QTreeView>
#include <QVBoxLayout>

#include "relay_page/progress_delegate.h"
#include "relay_page/relay_page_ui.h"

namespace {

// Renders one cell through the delegate on a white 120 x 20 image. bar() uses the same size,
// format and background, so the two results can be compared as whole images and one differing
// pixel fails the test.
QImage painted(const QVariant& value) {
    QStandardItemModel model(1, 1);
    model.setData(model.index(0, 0), value);
    QImage img(120, 20, QImage::Format_ARGB32);
    img.fill(Qt::white);
    QPainter p(&img);
    QStyleOptionViewItem option;
    option.rect = QRect(0, 0, 120, 20);
    ProgressDelegate().paint(&p, option, model.index(0, 0));
    return img;
}

// The reference picture, drawn directly with the application's current style instead of being
// stored as a file, so the expected pixels follow whatever style the machine running the test
// uses. The label is built from the same whole number, so 45 gives a bar at 45 of 100 with the
// text "45%".
QImage bar(int progress) {
    QImage img(120, 20, QImage::Format_ARGB32);
    img.fill(Qt::white);
    QPainter p(&img);
    QStyleOptionProgressBar b;
    b.rect = QRect(0, 0, 120, 20);
    b.minimum = 0;
    b.maximum = 100;
    b.progress = progress;
    b.text = QString::number(progress) + "%";
    b.textVisible = true;
    QApplication::style()->drawControl(QStyle::CE_ProgressBar, &b, &p);
    return img;
}

}  // namespace

TEST(RelayPageUI, LayoutNamesAndTextsAsTheFormSays) {
    QWidget page;
    page.setObjectName("tabwidget_7");
    // Declared after the page on purpose: locals are destroyed in reverse order, so ui goes first
    // and leaves its parent's child list. The other way round the page would delete a child that
    // lives on the stack.
    RelayPageUI ui(&page);
    EXPECT_EQ(ui.parent(), &page);
    EXPECT_EQ(page.layout(), ui.main_vertical_layout);
    EXPECT_EQ(page.windowTitle(), "Form");
    EXPECT_EQ(page.size(), QSize(800, 595));
    EXPECT_EQ(page.sizePolicy().horizontalPolicy(), QSizePolicy::Expanding);
    EXPECT_EQ(page.sizePolicy().verticalPolicy(), QSizePolicy::Expanding);

    // Object names are what findChild() and style sheet selectors match on, and a renamed one
    // breaks those without a compile error.
    const QList<QPair<QObject*, const char*>> named = {
        {ui.main_vertical_layout, "main_vertical_layout"}, {ui.verticalLayout, "verticalLayout"},
        {ui.horizontalLayout_1, "horizontalLayout_1"},     {ui.gridLayout, "gridLayout"},
        {ui.source_header_label, "source_header_label"},   {ui.total_files_label, "total_files_label"},
        {ui.total_files_header_label, "total_files_header_label"}, {ui.target_label, "target_label"},
        {ui.total_size_header_label, "total_size_header_label"},   {ui.source_label, "source_label"},
        {ui.target_header_label, "target_header_label"},   {ui.total_size_label, "total_size_label"},
        {ui.start_transfer_button, "start_transfer_button"}, {ui.horizontalLayout_2, "horizontalLayout_2"},
        {ui.file_transfer_tree_view, "file_transfer_tree_view"}, {ui.horizontalLayout_6, "horizontalLayout_6"},
    };
    for (const auto& [obj, name] : named) EXPECT_EQ(obj->objectName(), name);
    // Widgets added to a nested layout are reparented to the widget that owns the outermost one,
    // so the page must be the direct parent here.
    for (QWidget* w : std::initializer_list<QWidget*>{ui.source_label, ui.start_transfer_button, ui.file_transfer_tree_view})
        EXPECT_EQ(w->parentWidget(), &page);

    // Captions in column 0, values in column 1, the button under the values.
    const QList<std::tuple<QWidget*, int, int, QString>> cells = {
        {ui.source_header_label, 1, 0, "Source:"},         {ui.source_label, 1, 1, ""},
        {ui.target_header_label, 6, 0, "Target:"},         {ui.target_label, 6, 1, ""},
        {ui.total_files_header_label, 8, 0, "Total Files:"}, {ui.total_files_label, 8, 1, ""},
        {ui.total_size_header_label, 9, 0, "Total Size:"}, {ui.total_size_label, 9, 1, ""},
        {ui.start_transfer_button, 10, 1, "Start Transfer"},
    };
    for (const auto& [w, row, col, text] : cells) {
        // Start values no placed cell can have: for a widget missing from the grid indexOf() gives
        // -1, getItemPosition() leaves these as they are, and the comparison below fails with the
        // widget's name.
        int r = -1, c = -1, rs = 0, cs = 0;
        ui.gridLayout->getItemPosition(ui.gridLayout->indexOf(w), &r, &c, &rs, &cs);
        EXPECT_EQ(std::make_tuple(r, c, rs, cs), std::make_tuple(row, col, 1, 1)) << w->objectName().toStdString();
        // The one entry in the table that is no label is the start button, so the second cast is
        // reached only for it.
        const QString shown = qobject_cast<QLabel*>(w) ? qobject_cast<QLabel*>(w)->text()
                                                       : qobject_cast<QPushButton*>(w)->text();
        EXPECT_EQ(shown, text) << w->objectName().toStdString();
    }
    // Equals the number of rows in the table above, so an extra item in the grid is noticed too.
    EXPECT_EQ(ui.gridLayout->count(), 9);
    EXPECT_EQ(ui.gridLayout->horizontalSpacing(), 50);
    EXPECT_EQ(ui.gridLayout->contentsMargins().right(), 0);
    EXPECT_EQ(ui.source_label->minimumWidth(), 300);
    EXPECT_EQ(ui.verticalLayout->sizeConstraint(), QLayout::SetMaximumSize);
    EXPECT_EQ(ui.verticalLayout->spacing(), 0);
    EXPECT_EQ(ui.verticalLayout->contentsMargins().bottom(), 0);
    EXPECT_EQ(ui.horizontalLayout_2->contentsMargins().top(), 20);
    // Fatal, because itemAt() returns null past the end and the next lines dereference it.
    ASSERT_EQ(ui.verticalLayout->count(), 3);
    EXPECT_EQ(ui.verticalLayout->itemAt(0)->layout(), ui.horizontalLayout_1);
    EXPECT_EQ(ui.verticalLayout->itemAt(1)->layout(), ui.horizontalLayout_2);
    EXPECT_EQ(ui.verticalLayout->itemAt(2)->layout(), ui.horizontalLayout_6);
    // spacerItem() is null for items holding a widget or a layout, so a non-null result proves
    // that the item is a stretch.
    EXPECT_TRUE(ui.horizontalLayout_6->itemAt(0)->spacerItem());
    EXPECT_TRUE(ui.horizontalLayout_1->itemAt(1)->spacerItem());
    EXPECT_EQ(ui.file_transfer_tree_view->model(), nullptr);
}

TEST(ProgressDelegate, BarWithTruncatedPercentOnlyAboveZero) {
    const QImage blank = painted(QVariant());
    struct Case {
        QVariant value;
        int bar;  // 0: blank
    };
    // The value is cut to a whole number before it is compared with zero: 0.5 becomes 0 and stays
    // blank, 45.99 becomes 45. Text goes through the same conversion, so "45" draws a bar, while
    // "abc" and an empty value count as 0.
    const QList<Case> cases = {{0, 0},      {0.5, 0},    {-1, 0},   {45.99, 45}, {100.0, 100},
                               {130, 130}, {"abc", 0}, {"45", 45}, {QVariant(), 0}};
    for (const Case& c : cases) {
        const QImage got = painted(c.value);
        // Zero is compared with the blank cell and not with bar(0), which would still draw a bar
        // control with the text "0%".
        if (c.bar == 0)
            EXPECT_EQ(got, blank) << c.value.toString().toStdString();
        else
            EXPECT_EQ(got, bar(c.bar)) << c.value.toString().toStdString();
    }
    // Unclamped: 130 reads "130%", not "100%".
    EXPECT_NE(painted(130), bar(100));
    // Also shows that one percent changes the picture; if 45 and 46 looked alike, the match with
    // bar(45) above would prove nothing about truncation.
    EXPECT_NE(painted(45.99), bar(46));
}
