/*
 * Checks a folding section through its button and content area: the state it is built in, how
 * presses and the two layout calls change it, and how a content layout and font changes are
 * applied. marks() condenses the fold into three values, so each step can be compared as a whole.
 * The boxes have no parent and live on the stack, so no fold state passes from one test to the
 * next.
 */
#include <gtest/gtest.h>

#include <QFrame>
#include <QLabel>
#include <QTest>
#include <QVBoxLayout>

#include "fold_box/collapsible_box.h"

namespace {

struct Marks {
    bool checked;
    Qt::ArrowType arrow;
    // The content's own hidden flag, which can be false although the box itself is not on screen.
    bool content_hidden;
};

Marks marks(const CollapsibleBox& box) {
    return {box.toggle_button->isChecked(), box.toggle_button->arrowType(), box.content_area->isHidden()};
}

}  // namespace

// A new box is in neither state that the later calls produce: unchecked with a right arrow as if
// folded, yet with its content not hidden.
TEST(CollapsibleBox, BuiltStateAndLayout) {
    CollapsibleBox box(nullptr, "Preview");
    const Marks m = marks(box);
    EXPECT_FALSE(m.checked);
    EXPECT_EQ(m.arrow, Qt::RightArrow);
    EXPECT_FALSE(m.content_hidden);
    EXPECT_EQ(box.toggle_button->text(), "Preview");
    EXPECT_EQ(box.toggle_button->toolButtonStyle(), Qt::ToolButtonTextBesideIcon);
    EXPECT_EQ(box.toggle_button->styleSheet(), "QToolButton { border: none; }");
    EXPECT_EQ(box.content_area->frameShape(), QFrame::NoFrame);
    auto* lay = qobject_cast<QVBoxLayout*>(box.layout());
    // Stops the test on a different layout class, since lay is dereferenced below.
    ASSERT_NE(lay, nullptr);
    EXPECT_EQ(lay->spacing(), 0);
    EXPECT_EQ(lay->itemAt(0)->widget(), box.toggle_button);
    EXPECT_EQ(lay->itemAt(1)->widget(), box.content_area);
    // One point larger than the font the button would otherwise have.
    QToolButton plain;
    EXPECT_EQ(box.toggle_button->font().pointSize(), plain.font().pointSize() + 1);
    EXPECT_EQ(box.toggle_button->font().bold(), plain.font().bold());
}

TEST(CollapsibleBox, ExpandCollapseAndPressesAgree) {
    CollapsibleBox box(nullptr, "Navigate");
    box.show();
    // A new box counts as open: the first press closes it, keeping the right arrow.
    QTest::mousePress(box.toggle_button, Qt::LeftButton);
    EXPECT_TRUE(box.content_area->isHidden());
    EXPECT_EQ(box.toggle_button->arrowType(), Qt::RightArrow);
    QTest::mouseRelease(box.toggle_button, Qt::LeftButton);
    QTest::mousePress(box.toggle_button, Qt::LeftButton);
    // The section changes as the button goes down.
    EXPECT_FALSE(box.content_area->isHidden());
    EXPECT_EQ(box.toggle_button->arrowType(), Qt::DownArrow);
    QTest::mouseRelease(box.toggle_button, Qt::LeftButton);

    // The second pass shows that repeating a call changes nothing.
    for (int i = 0; i < 2; ++i) {
        box.expand_layout();
        Marks m = marks(box);
        EXPECT_TRUE(m.checked);
        EXPECT_EQ(m.arrow, Qt::DownArrow);
        EXPECT_FALSE(m.content_hidden);
    }
    for (int i = 0; i < 2; ++i) {
        box.collapse_layout();
        Marks m = marks(box);
        EXPECT_FALSE(m.checked);
        EXPECT_EQ(m.arrow, Qt::RightArrow);
        EXPECT_TRUE(m.content_hidden);
    }
}

TEST(CollapsibleBox, OpenedWhileHiddenShowsContentWhenShown) {
    CollapsibleBox box;
    box.collapse_layout();
    box.hide();
    box.expand_layout();
    box.show();
    // isVisible() also needs the parent on screen, so it holds only once the box is shown again
    // with its content open.
    EXPECT_TRUE(box.content_area->isVisible());
    EXPECT_TRUE(box.toggle_button->text().isEmpty());
}

TEST(CollapsibleBox, ContentLayoutMovesOverWithItsWidgetsAndStays) {
    QWidget form;
    auto* form_layout = new QVBoxLayout(&form);
    auto* label = new QLabel("rows", &form);
    form_layout->addWidget(label);
    CollapsibleBox box;
    box.setContentLayout(form_layout);
    EXPECT_EQ(box.content_area->layout(), form_layout);
    // The label began as a child of form, so this shows that widgets are reparented along with
    // their layout.
    EXPECT_EQ(label->parentWidget(), box.content_area);
    auto* second = new QVBoxLayout;
    box.setContentLayout(second);
    EXPECT_EQ(box.content_area->layout(), form_layout);
    // The refused layout has no owner, so the test frees it.
    delete second;
}

TEST(CollapsibleBox, ChangeFontSizeAppliesWhatIsGiven) {
    QLabel w;
    QFont f = w.font();
    // Bold is switched on first so that passing false has something to clear.
    f.setBold(true);
    f.setPointSize(10);
    w.setFont(f);
    CollapsibleBox::change_font_size(&w, std::nullopt, std::nullopt, false);
    EXPECT_FALSE(w.font().bold());
    CollapsibleBox::change_font_size(&w, 2, 1);
    // 10 + 2 - 1 = 11.
    EXPECT_EQ(w.font().pointSize(), 11);
    // Zero is a given value and nullopt an absent one; both leave the size at 11.
    CollapsibleBox::change_font_size(&w, 0, 0, std::nullopt);
    EXPECT_EQ(w.font().pointSize(), 11);
    CollapsibleBox::change_font_size(&w);
    EXPECT_EQ(w.font().pointSize(), 11);
}
