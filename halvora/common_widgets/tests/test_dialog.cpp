/*
 * Exercises the dialog base class: when the widget hook runs, what box each popup helper produces,
 * how font changes combine, and what the dark mode fix does to a style sheet. The tests that need
 * a dialog first build a TestFrame, which supplies both the parent widget and the runtime context,
 * and then obtain the dialog from HLVDialog::create. Boxes are read back as JSON objects from a
 * MsgBoxRecording. Each such test deletes its dialog by hand while the frame and its context are
 * still alive.
 */
#include <gtest/gtest.h>

#include <QComboBox>
#include <QJsonObject>

#include "common_widgets/hlv_dialog.h"
#include "glyph_store/glyph_store.h"
#include "test_frame.h"
#include "test_support.h"

using namespace halvoracore;

namespace {

// Writes its steps into a list held by the test. A virtual call made from the base constructor
// would not reach this override, so a hook entry in the trace shows that the hook ran after
// construction.
class LaunchLikeDialog : public HLVDialog {
public:
    LaunchLikeDialog(QWidget* parent, RuntimeContext* ctx, QStringList* trace) : HLVDialog(parent, ctx), trace_(trace) {
        trace_->append("constructor");
    }

protected:
    void _create_widgets() override {
        trace_->append(runtime_context ? "widgets with context" : "widgets without context");
    }

private:
    // Not owned; the list must outlive the dialog, which holds for a list declared before the
    // dialog is created and deleted.
    QStringList* trace_;
};

class PlainDialog : public HLVDialog {
public:
    using HLVDialog::HLVDialog;
};

}  // namespace

TEST(HLVDialog, CreateRunsTheWidgetHookOnceTheObjectIsWhole) {
    TestFrame frame;
    QStringList trace;
    auto* d = HLVDialog::create<LaunchLikeDialog>(&frame, frame.context.get(), &trace);
    EXPECT_EQ(trace, QStringList({"constructor", "widgets with context"}));
    EXPECT_EQ(d->parent_widget, &frame);
    EXPECT_EQ(d->parentWidget(), &frame);
    EXPECT_EQ(d->msg_box.parent(), d);
    EXPECT_EQ(d->icons, &icons_glbl);
    EXPECT_NE(d->logger, nullptr);
    delete d;
}

TEST(HLVDialog, PopupTexts) {
    TestFrame frame;
    auto* d = HLVDialog::create<PlainDialog>(&frame, frame.context.get());
    halvora_test::MsgBoxRecording rec;
    // The call is stored rather than made, so that each popup is raised after the recorder has
    // been cleared for its row.
    struct Row {
        std::function<void()> call;
        const char* kind;
        const char* msg;
        const char* details;
        bool user_error;
    };
    // An error with details but no message still raises a box, while the bare make_error() further
    // down, without an intro, raises none.
    OPResult only_details = OPResult::make_error();
    only_details.details = "trace";
    const std::vector<Row> rows = {
        {[&] { d->popup_result(true, "Saved", "", "T", "Export"); }, "success", "Export\n\nSaved", "", false},
        {[&] { d->popup_error("Pick a column", "", "", "", true); }, "error", "Pick a column", "", true},
        {[&] { d->popup_error("", "", "", "Could not load"); }, "error", "Could not load", "", false},
        {[&] { d->popup_success("", "d"); }, "success", "", "d", false},
        {[&] { d->popup_op_result(OPResult::make_error(), "Join failed"); }, "error", "Join failed", "", false},
        {[&] { d->popup_op_result(only_details); }, "error", "", "trace", false},
        {[&] { d->popup_op_result(OPResult::make_success("ok"), "Step"); }, "success", "Step\n\nok", "", false},
    };
    for (const Row& row : rows) {
        rec.clear();
        row.call();
        const QList<QJsonObject> boxes = rec.boxes();
        // Exactly one box is required before boxes[0] is read; an empty list ends the test here
        // instead of being indexed.
        ASSERT_EQ(boxes.size(), 1) << row.msg;
        EXPECT_EQ(boxes[0]["kind"].toString(), row.kind) << row.msg;
        EXPECT_EQ(boxes[0]["msg"].toString(), row.msg);
        EXPECT_EQ(boxes[0]["details"].toString(), row.details) << row.msg;
        EXPECT_EQ(boxes[0]["user_error"].toBool(), row.user_error) << row.msg;
    }
    // Nothing to show: no result, or a silent one without intro.
    rec.clear();
    d->popup_op_result(std::nullopt, "intro");
    d->popup_op_result(OPResult::make_error());
    EXPECT_TRUE(rec.boxes().isEmpty());
    delete d;
}

TEST(HLVDialog, ChangeFontSizeAppliesGivenValuesInOrder) {
    QWidget w;
    QFont f = w.font();
    f.setPointSize(10);
    w.setFont(f);
    // The expected 11 fits 10 + 2 - 1.
    HLVDialog::change_font_size(&w, 2, 1);
    EXPECT_EQ(w.font().pointSize(), 11);
    HLVDialog::change_font_size(&w, std::nullopt, std::nullopt, true, std::nullopt, 50);
    EXPECT_TRUE(w.font().bold());  // bold comes after the weight
    // An explicit false switches bold off, where the omitted weight leaves things alone; a size
    // step of 0 keeps the 11 points.
    HLVDialog::change_font_size(&w, 0, std::nullopt, false, QString("Courier New"), std::nullopt, true);
    EXPECT_FALSE(w.font().bold());
    EXPECT_TRUE(w.font().italic());
    EXPECT_EQ(w.font().family(), "Courier New");
    EXPECT_EQ(w.font().pointSize(), 11);
}

TEST(HLVDialog, FixDarkModeOnlyInDarkMode) {
    TestFrame frame;
    auto* d = HLVDialog::create<PlainDialog>(&frame, frame.context.get());
    QComboBox combo;
    combo.setStyleSheet("color: red;");
    d->fix_dark_mode(&combo);
    EXPECT_EQ(combo.styleSheet(), "color: red;");
    // Switched on after the dialog was created, so the fix has to look at the flag on each call.
    // The whole sheet is replaced: "color: red;" does not survive next to the white.
    frame.context->is_dark_mode = true;
    d->fix_dark_mode(&combo);
    EXPECT_EQ(combo.styleSheet(), "color: white;");
    d->fix_dark_mode(nullptr);  // swallowed
    delete d;
}
