// The toolbar's node selector: its entries, what it stores as the current
// ready node, and how often it tells the studio.
#include <QComboBox>
#include <QLabel>

#include "event_hub/event_hub.h"
#include "fleet_common/cloud_node_select.h"
#include "frame_fixture.h"
#include "halvoracore/cloud/cloud_manager.h"

using namespace halvoracore;

namespace {

class SelectTest : public FrameTest {
protected:
    void SetUp() override {
        FrameTest::SetUp();
        select = std::make_unique<CloudNodeSelect>(win.get(), ctx->cloud_manager.get(), ctx.get());
        ctx->signals->connect_to_on_selected_cloud_node_changed([this] { ++changed; }, win.get());
        ctx->signals->connect_to_on_create_new_node([this] { ++create_new; }, win.get());
    }
    void TearDown() override {
        select.reset();
        FrameTest::TearDown();
    }
    CloudNodePtr add(const QString& name, bool ready) {
        auto n = std::make_shared<CloudNode>();
        n->name = name;
        n->instance_id = "i-" + name;
        n->ready = ready;
        ctx->cloud_manager->add_node(n);
        return n;
    }
    QStringList texts() const {
        QStringList out;
        for (int i = 0; i < combo()->count(); ++i) out << combo()->itemText(i);
        return out;
    }
    QComboBox* combo() const { return select->cloud_node_combobox; }
    // Events sent by one call.
    int events(const std::function<void()>& f) {
        const int before = changed;
        f();
        return changed - before;
    }

    std::unique_ptr<CloudNodeSelect> select;
    int changed = 0;
    int create_new = 0;
};

}  // namespace

TEST_F(SelectTest, WidgetsAndFixedEntries) {
    EXPECT_EQ(combo()->count(), 0);
    EXPECT_EQ(combo()->objectName(), "cloud_node_combobox");
    EXPECT_EQ(select->cloud_node_label->text(), "Cloud Node");
    EXPECT_EQ(select->cloud_node_label->objectName(), "cloud_node_label");
    EXPECT_EQ(combo()->sizePolicy().horizontalPolicy(), QSizePolicy::Fixed);
    EXPECT_EQ(select->sizePolicy().horizontalPolicy(), QSizePolicy::Preferred);
    EXPECT_EQ(select->sizePolicy().verticalPolicy(), QSizePolicy::Fixed);
    select->add_default_items();
    EXPECT_EQ(texts(), (QStringList{"Please select", "Create New"}));
    EXPECT_EQ(combo()->itemData(0).toString(), CloudNodeSelect::PLEASE_SELECT);
    EXPECT_EQ(combo()->itemData(1).toString(), CloudNodeSelect::CREATE_NEW);
}

TEST_F(SelectTest, RebuildsTellTheStudioAsOftenAsTheChoiceMoves) {
    // First refresh, none ready: "Please select" stays, one event, nothing stored.
    EXPECT_EQ(events([&] { select->refresh_cloud_nodes(); }), 1);
    EXPECT_EQ(texts(), (QStringList{"Please select", "Create New"}));
    EXPECT_EQ(combo()->currentIndex(), 0);
    EXPECT_FALSE(ctx->current_ready_node());

    const CloudNodePtr a = add("A", true);
    const CloudNodePtr idle = add("Idle", false);
    const CloudNodePtr b = add("A", true);  // the same name: its own entry, chosen by uuid
    const struct {
        const char* what;
        std::function<void()> before;
        int events;
        CloudNodePtr current;
    } steps[] = {
        {"a node newly applied", [] {}, 2, a},
        {"the chosen node still ready", [] {}, 1, a},
        {"the chosen node no longer ready", [&] { a->ready = false; }, 2, b},
        {"none ready", [&] { b->ready = false; }, 1, nullptr},
    };
    for (const auto& s : steps) {
        s.before();
        EXPECT_EQ(events([&] { select->refresh_cloud_nodes(); }), s.events) << s.what;
        EXPECT_EQ(ctx->current_ready_node(), s.current) << s.what;
        if (s.current)
            EXPECT_EQ(combo()->currentData().toString(), s.current->uuid) << s.what;
        else
            EXPECT_EQ(combo()->currentIndex(), 0) << s.what;
        EXPECT_FALSE(texts().contains("Idle")) << s.what;
    }
    (void)idle;
}

TEST_F(SelectTest, PicksAndCreateNew) {
    const CloudNodePtr a = add("A", true);
    const CloudNodePtr b = add("B", true);
    select->refresh_cloud_nodes();
    ASSERT_EQ(texts(), (QStringList{"Please select", "Create New", "A", "B"}));
    ASSERT_EQ(ctx->current_ready_node(), a);

    // Picking a node stores it and tells once.
    EXPECT_EQ(events([&] { combo()->setCurrentIndex(3); }), 1);
    EXPECT_EQ(ctx->current_ready_node(), b);
    // "Please select": nothing stored, nothing told.
    EXPECT_EQ(events([&] { combo()->setCurrentIndex(0); }), 0);
    EXPECT_EQ(ctx->current_ready_node(), b);
    // "Create New" asks once, and the selector goes back to the stored node,
    // so that choosing it again asks again.
    EXPECT_EQ(events([&] { combo()->setCurrentIndex(1); }), 0);
    EXPECT_EQ(create_new, 1);
    EXPECT_EQ(combo()->currentText(), "B");
    combo()->setCurrentIndex(1);
    EXPECT_EQ(create_new, 2);
    EXPECT_EQ(combo()->currentText(), "B");
    // With no node stored it goes back to "Please select".
    b->ready = false;
    a->ready = false;
    select->refresh_cloud_nodes();
    combo()->setCurrentIndex(1);
    EXPECT_EQ(create_new, 3);
    EXPECT_EQ(combo()->currentIndex(), 0);
    // An entry whose node the manager no longer knows: nothing.
    a->ready = true;
    select->refresh_cloud_nodes();
    ctx->cloud_manager->set_node_list({});
    EXPECT_EQ(events([&] {
                  combo()->setCurrentIndex(0);
                  combo()->setCurrentIndex(2);
              }),
              0);
    // A node that is not listed is not stored, but the event still goes.
    const CloudNodePtr stranger = std::make_shared<CloudNode>();
    const CloudNodePtr stored = ctx->current_ready_node();
    EXPECT_EQ(events([&] { select->_update_current_ready_node(stranger, true); }), 1);
    EXPECT_EQ(ctx->current_ready_node(), stored);
}
