/*
 * Checks where a tab sends the outcome of an operation: to a message box, the status bar, the log,
 * or nowhere. Results are built by a small helper and passed to the tab. A MsgBoxRecording then
 * gives the boxes, the status bar gives its current message, and the log is compared with its text
 * from before the call. The later cases cover lists of results, results taken from a thread, and
 * toolbar requests that go out as hub events.
 */
#include <QJsonObject>

#include <halvoracore/base/core_def.h>

#include "common_widgets/hlv_thread.h"
#include "tab/tests/tab_fixture.h"
#include "test_support.h"

using halvoracore::OPResult;

namespace {

// The constructor takes message, details, status, while this helper takes the status first. For
// "unknown" the result is default-constructed and only its texts are filled in, so its status
// stays whatever the default is.
OPResult result(const QString& status, const QString& msg = QString(), const QString& details = QString()) {
    if (status == "unknown") {
        OPResult r;
        r.msg = msg;
        r.details = details;
        return r;
    }
    return OPResult(msg, details, status);
}

}  // namespace

class TabNotifyTest : public TabTest {
protected:
    void SetUp() override {
        // The base SetUp has to come first, because the window and make_tab belong to that
        // fixture. Clearing the status bar last gives each test an empty one to start from.
        TabTest::SetUp();
        tab = make_tab(3);
        win->statusbar->clearMessage();
    }
    QString status_text() const { return win->statusbar->currentMessage(); }

    std::unique_ptr<TestTab> tab;
};

TEST_F(TabNotifyTest, PopupResultComposesIntroAndMessage) {
    struct Case {
        bool success;
        QString msg, intro, kind, text;
    };
    // Intro and message are joined by a blank line when both are present and differ. An intro
    // equal to the message is shown once, and an intro without a message stands alone with no
    // trailing newlines.
    const Case cases[] = {
        {true, "Saved", "Saved", "success", "Saved"},
        {true, QString(), QString(), "success", ""},
        {false, "Bad", QString(), "error", "Bad"},
        {false, "Bad", "Export failed", "error", "Export failed\n\nBad"},
        {true, QString(), "Intro only", "success", "Intro only"},
    };
    for (const Case& c : cases) {
        // A new recorder in each round keeps the count of boxes to the single call below it.
        halvora_test::MsgBoxRecording rec;
        tab->popup_result(c.success, c.msg, "det", "Title", c.intro, !c.success);
        const auto boxes = rec.boxes();
        ASSERT_EQ(boxes.size(), 1);
        EXPECT_EQ(boxes[0]["kind"].toString(), c.kind);
        EXPECT_EQ(boxes[0]["msg"].toString(), c.text);
        EXPECT_EQ(boxes[0]["details"].toString(), "det");
        EXPECT_EQ(boxes[0]["title"].toString(), "Title");
        EXPECT_EQ(boxes[0]["user_error"].toBool(), !c.success);
    }
}

// Where notify_op_result sends each result: box, status bar or nowhere.
TEST_F(TabNotifyTest, NotifyOpResultRoutingTable) {
    struct Case {
        const char* label;
        OPResult op;
        bool force_popup, force_status_bar;
        QString intro;
        QString box_kind;  // null: no box
        QString box_text;
        QString status;  // expected status-bar text
        bool logs_error;
    };
    // By default a success goes to the status bar without its intro and an error goes to a box.
    // When both force flags are set, as in the third row, the popup wins. In the status bar the
    // intro is joined with ". ", giving "Intro. Broke r4", and a missing message after an intro is
    // written as "None". An error with no text shows nothing but is still logged.
    const Case cases[] = {
        {"success", result("success", "Done r1"), false, false, "Intro", {}, {}, "Done r1", false},
        {"failure", result("error", "Broke r2", "trace r2"), false, false, "Intro", "error", "Broke r2", {}, true},
        {"forced popup success", result("success", "Done r3"), true, true, "Intro", "success", "Intro\n\nDone r3", {},
         false},
        {"failure to status", result("error", "Broke r4"), false, true, "Intro", {}, {}, "Intro. Broke r4", true},
        {"unknown with text", result("unknown", "Maybe r5"), false, false, {}, "success", "Maybe r5", {}, false},
        {"unknown empty", result("unknown"), false, false, {}, {}, {}, {}, false},
        {"failure without text", result("error"), false, false, {}, {}, {}, {}, true},
        {"status intro, no msg", result("success"), false, true, "Intro r8", {}, {}, "Intro r8. None", false},
        {"popup intro only", result("success"), true, false, "Only intro r9", "success", "Only intro r9", {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        halvora_test::MsgBoxRecording rec;
        win->statusbar->clearMessage();
        const QString log_before = log_text();
        tab->notify_op_result(c.op, c.force_popup, c.force_status_bar, c.intro);
        const auto boxes = rec.boxes();
        // A row's {} makes a null string, which is how the table says that no box may appear.
        if (c.box_kind.isNull()) {
            EXPECT_TRUE(boxes.isEmpty());
        } else {
            ASSERT_EQ(boxes.size(), 1);
            EXPECT_EQ(boxes[0]["kind"].toString(), c.box_kind);
            EXPECT_EQ(boxes[0]["msg"].toString(), c.box_text);
        }
        // Qt compares a null string as equal to an empty one, so rows with {} here expect an empty
        // status bar.
        EXPECT_EQ(status_text(), c.status);
        // Cutting off the length the log had before the call leaves just the text this call added,
        // so errors logged by earlier rows don't count.
        const QString added = log_text().mid(log_before.size());
        EXPECT_EQ(added.contains("ERROR"), c.logs_error) << added.toStdString();
    }
}

TEST_F(TabNotifyTest, StatusBarTimeoutsAndWarning) {
    struct Case {
        std::optional<int> timeout;
        int expected;
    };
    // The default time depends on the text: 5 characters at 90 ms each make 450. A missing, zero
    // or negative timeout falls back to it, while 2000 is taken as given. Each round builds its
    // own window, so no interval is carried over from the round before.
    for (const Case& c : {Case{std::nullopt, 450}, Case{0, 450}, Case{-5, 450}, Case{2000, 2000}}) {
        auto fresh = std::make_unique<FixtureWindow>();
        RuntimeContext context(fresh.get());
        auto t = Tab::create<TestTab>(1, "T", &context);
        t->show_status_bar("abcde", c.timeout);
        EXPECT_EQ(fresh->statusbar->currentMessage(), "abcde");
        EXPECT_EQ(fresh->statusbar->hide_status_bar_timer->interval(), c.expected);
        // The tab ends while the context and window it was built on are still alive. The block
        // below gets the same order from its declarations alone, so the tab has to stay declared
        // last there.
        t.reset();
    }
    {
        auto fresh = std::make_unique<FixtureWindow>();
        RuntimeContext context(fresh.get());
        auto t = Tab::create<TestTab>(1, "T", &context);
        t->show_status_bar2("abcde", -1);
        EXPECT_EQ(fresh->statusbar->floating_status_label->text(), "abcde");
        EXPECT_EQ(fresh->statusbar->hide_status_bar_timer->interval(), 450);
    }
    const QString log_before = log_text();
    tab->show_status_bar_warning("abc");
    EXPECT_EQ(status_text(), "Warning: abc");
    // The prefix counts towards the time: "Warning: abc" has 12 characters, which gives 1080 ms.
    EXPECT_EQ(win->statusbar->hide_status_bar_timer->interval(), 12 * 90);
    const QString added = log_text().mid(log_before.size());
    EXPECT_TRUE(added.contains("WARNING") && added.contains("abc None")) << added.toStdString();
}

TEST_F(TabNotifyTest, ResultListCombinesThreeOrMore) {
    {
        halvora_test::MsgBoxRecording rec;
        tab->notify_op_result_list();  // no list: nothing to report
        EXPECT_TRUE(rec.boxes().isEmpty());
    }
    {
        halvora_test::MsgBoxRecording rec;
        tab->notify_op_result_list({result("success", "one"), result("error", "two", "d2")}, false, true, "In");
        EXPECT_TRUE(rec.boxes().isEmpty());
        EXPECT_EQ(status_text(), "In. two");  // each reported by itself, the last one stays
    }
    {
        halvora_test::MsgBoxRecording rec;
        // From three results on, the texts are combined into one bulleted message, and with no
        // failure among them it goes to the status bar.
        tab->notify_op_result_list({result("success", "a"), result("success", "b"), result("success", "c")});
        EXPECT_TRUE(rec.boxes().isEmpty());
        EXPECT_EQ(status_text(), "- a\n- b\n- c\n");
    }
    {
        halvora_test::MsgBoxRecording rec;
        // The first three texts form the message and the rest go to the details, where the bullets
        // "d" and "e" come first and the extra detail "x" follows them. The one error is enough to
        // turn the whole report into an error box.
        tab->notify_op_result_list({result("success", "a"), result("error", "b"), result("success", "c"),
                                    result("success", "d", "x"), result("success", "e")});
        const auto boxes = rec.boxes();
        ASSERT_EQ(boxes.size(), 1);
        EXPECT_EQ(boxes[0]["kind"].toString(), "error");
        EXPECT_EQ(boxes[0]["msg"].toString(), "- a\n- b\n- c\n");
        EXPECT_EQ(boxes[0]["details"].toString(), "- d\n- e\nx\n");
    }
}

// Failures are found in every result, and reported even when the first
// three results carry no message; only the text is capped.
TEST_F(TabNotifyTest, ResultListNeverLosesAFailure) {
    {
        QList<OPResult> list;
        for (int i = 0; i < 25; ++i)
            list << result("success", QString("m%1").arg(i));
        // Index 23 lies beyond the last text shown, since the details reach m20 but not m21. The
        // failure therefore can't be read in the box, yet it still decides the kind of box.
        list[23] = result("error", "late failure", "late details");
        halvora_test::MsgBoxRecording rec;
        tab->notify_op_result_list(list);
        const auto boxes = rec.boxes();
        ASSERT_EQ(boxes.size(), 1);
        EXPECT_EQ(boxes[0]["kind"].toString(), "error");
        EXPECT_EQ(boxes[0]["msg"].toString(), "- m0\n- m1\n- m2\n");
        EXPECT_FALSE(boxes[0]["details"].toString().contains("late"));
        EXPECT_TRUE(boxes[0]["details"].toString().contains("- m20\n"));
        EXPECT_FALSE(boxes[0]["details"].toString().contains("- m21\n"));
    }
    {
        halvora_test::MsgBoxRecording rec;
        // Results without a message take up none of the three places, so the text of the fourth
        // becomes the message.
        tab->notify_op_result_list(
            {result("success"), result("success"), result("success"), result("error", "fourth broke")});
        const auto boxes = rec.boxes();
        ASSERT_EQ(boxes.size(), 1);
        EXPECT_EQ(boxes[0]["kind"].toString(), "error");
        EXPECT_EQ(boxes[0]["msg"].toString(), "- fourth broke\n");
    }
    {
        halvora_test::MsgBoxRecording rec;
        // With no text in any result there is nothing to list, so the box gives a count instead:
        // two errors out of three.
        tab->notify_op_result_list({result("error"), result("error"), result("success")});
        const auto boxes = rec.boxes();
        ASSERT_EQ(boxes.size(), 1);
        EXPECT_EQ(boxes[0]["msg"].toString(), "2 of 3 operations failed.");
    }
    {
        halvora_test::MsgBoxRecording rec;
        win->statusbar->clearMessage();
        // The same shape as the list ending in "fourth broke", but with no failure: neither a box
        // nor a status message appears, although the fourth result has a text.
        tab->notify_op_result_list(
            {result("success"), result("success"), result("success"), result("success", "only fourth")});
        EXPECT_TRUE(rec.boxes().isEmpty());
        EXPECT_EQ(status_text(), "");
    }
}

TEST_F(TabNotifyTest, ThreadResultUsesTheThreadsMessagesAsIntro) {
    // The thread is never started; its result is set by hand. The last two arguments are its
    // success and failure messages, and the outcome of the result picks which one serves as the
    // intro. Here the failure message equals the result's own text, so the box shows it once.
    HLVThread thread(nullptr, ctx.get(), nullptr, "Export done", "Export failed");
    thread.op_result = result("error", "Export failed", "tb");
    {
        halvora_test::MsgBoxRecording rec;
        tab->notify_thread_result(&thread, true);
        const auto boxes = rec.boxes();
        ASSERT_EQ(boxes.size(), 1);
        EXPECT_EQ(boxes[0]["msg"].toString(), "Export failed");
    }
    thread.op_result = OPResult::make_success("12 rows");
    {
        halvora_test::MsgBoxRecording rec;
        tab->notify_thread_result(&thread, true);
        ASSERT_EQ(rec.boxes().size(), 1);
        EXPECT_EQ(rec.boxes()[0]["msg"].toString(), "Export done\n\n12 rows");
        // Without the second argument a success goes to the status bar, which shows the result's
        // message and leaves out "Export done".
        tab->notify_thread_result(&thread);
        EXPECT_EQ(status_text(), "12 rows");
    }
    EXPECT_THROW(tab->notify_thread_result(), halvoracore::ValueError);
}

TEST_F(TabNotifyTest, ToolbarRequestsEmitTheirEvents) {
    QStringList seen;
    // Each listener writes its own label and value, and the requests below alternate false and
    // true, so a request that reached the wrong event would show up in the list. Nothing waits
    // before the comparison, so the events have to arrive during the calls.
    EventHub* hub = &*ctx->signals;
    hub->connect_to_on_main_frame_toggle_toolbar_action_visibility([&](bool v) { seen << QString("all %1").arg(v); }, win.get());
    hub->connect_to_on_main_frame_toggle_toolbar_open_action_visibility([&](bool v) { seen << QString("open %1").arg(v); }, win.get());
    hub->connect_to_on_main_frame_toggle_toolbar_cloud_action_visibility([&](bool v) { seen << QString("cloud %1").arg(v); }, win.get());
    hub->connect_to_on_main_frame_toggle_toolbar_settings_action_visibility([&](bool v) { seen << QString("settings %1").arg(v); }, win.get());
    tab->set_main_frame_toolbar_action_visibility(false);
    tab->set_main_frame_toolbar_open_action_visibility(true);
    tab->set_main_frame_toolbar_cloud_action_visibility(false);
    tab->set_main_frame_toolbar_settings_action_visibility(true);
    EXPECT_EQ(seen, (QStringList{"all 0", "open 1", "cloud 0", "settings 1"}));
}
