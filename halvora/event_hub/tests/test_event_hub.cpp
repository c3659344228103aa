/*
 * Checks the event hub from both ends: handlers are attached through the connect_to_on_ functions
 * with a QObject as receiver, and events are fired through the matching on_ functions. A recorder
 * logs each delivery with its name, arguments and thread, so one pass over the events can be
 * compared with an expected sequence. The fixture supplies the hub, a receiver that belongs to the
 * test's thread, and shared objects whose identity is checked after delivery. Further tests cover
 * repeated and throwing handlers, emission from a worker thread and a receiver that is destroyed
 * before the event.
 */
#include <gtest/gtest.h>

#include <QThread>
#include <memory>

#include "event_hub/event_hub.h"
#include "halvoracore/base/err.h"
#include "qstring_print.h"
#include "test_support.h"

using halvoracore::CloudNode;
using halvoracore::CloudNodePtr;
using halvoracore::CloudRegionDef;
using halvoracore::DataFrameHandle;

namespace {

// One delivery as the handler saw it. args follows the handler's parameter order, so args.at(1) is
// its second argument; thread is where the handler ran, which need not be where the event was
// emitted.
struct Call {
    QString event;
    QVariantList args;
    QThread* thread;
};

// Stands for an explore task or a worksheet tab: passed through as QVariant.
struct Payload {
    // Handlers raise this through the shared pointer. A handler that got a copy of the Payload
    // would leave the test's own instance at 0.
    int touched = 0;
};
using PayloadPtr = std::shared_ptr<Payload>;

}  // namespace

// The macro specialises a Qt template, so the unnamed namespace is closed before it and reopened
// after it. With it a QVariant can carry the pointer.
Q_DECLARE_METATYPE(PayloadPtr)

namespace {

// Connects a recorder to every event of the hub.
class Recorder {
    // Returns a generic handler, so the same lambda serves an event without arguments and one with
    // five: the pack expansion puts each argument into its own QVariant. An argument that already
    // is a QVariant is stored as it is, so an invalid one stays invalid. The lambda keeps this and
    // the bare name pointer, so the Recorder must stay in place while deliveries can arrive, and
    // names must be string literals.
    auto rec(const char* name) {
        return [this, name](const auto&... a) {
            calls.append({QString::fromLatin1(name), {QVariant::fromValue(a)...}, QThread::currentThread()});
        };
    }

public:
    // All connections share one receiver, whose thread decides where the handlers run. The names
    // are labels of this test, for example "toolbar" for the main toolbar event, and must match
    // the order list in the first test letter for letter.
    Recorder(EventHub& hub, QObject* receiver) {
        hub.connect_to_on_close_current_tab(rec("close_current_tab"), receiver);
        hub.connect_to_on_display_tab(rec("display_tab"), receiver);
        hub.connect_to_on_remove_tab(rec("remove_tab"), receiver);
        hub.connect_to_on_main_frame_toggle_toolbar_action_visibility(rec("toolbar"), receiver);
        hub.connect_to_on_main_frame_toggle_toolbar_open_action_visibility(rec("toolbar_open"), receiver);
        hub.connect_to_on_main_frame_toggle_toolbar_cloud_action_visibility(rec("toolbar_cloud"), receiver);
        hub.connect_to_on_main_frame_toggle_toolbar_settings_action_visibility(rec("toolbar_settings"), receiver);
        hub.connect_to_on_file_transfer_request(rec("file_transfer_request"), receiver);
        hub.connect_to_on_start_explore_task(rec("start_explore_task"), receiver);
        hub.connect_to_on_explore_task_finished(rec("explore_task_finished"), receiver);
        hub.connect_to_on_cloud_nodes_changed(rec("cloud_nodes_changed"), receiver);
        hub.connect_to_on_create_chart_page(rec("create_chart_page"), receiver);
        hub.connect_to_on_create_script_page(rec("create_script_page"), receiver);
        hub.connect_to_on_apply_code(rec("apply_code"), receiver);
        hub.connect_to_on_create_report_page(rec("create_report_page"), receiver);
        hub.connect_to_on_display_in_memory_conn(rec("display_in_memory_conn"), receiver);
        hub.connect_to_on_create_new_node(rec("create_new_node"), receiver);
        hub.connect_to_on_selected_cloud_node_changed(rec("selected_cloud_node_changed"), receiver);
        hub.connect_to_on_open_web_page(rec("open_web_page"), receiver);
        hub.connect_to_on_open_help(rec("open_help"), receiver);
        hub.connect_to_on_open_ext_svc_web_page(rec("open_ext_svc_web_page"), receiver);
        hub.connect_to_on_quick_load(rec("quick_load"), receiver);
        hub.connect_to_on_open_sheet_view(rec("open_sheet_view"), receiver);
        hub.connect_to_on_open_sheet_view_from_node(rec("open_sheet_view_from_node"), receiver);
        hub.connect_to_on_cloud_configuration_ready(rec("cloud_configuration_ready"), receiver);
        hub.connect_to_on_explore_select_key(rec("explore_select_key"), receiver);
        hub.connect_to_on_cloud_set_current_region(rec("cloud_set_current_region"), receiver);
        hub.connect_to_on_show_status_bar(rec("show_status_bar"), receiver);
    }
    // Filled in order of delivery and without a lock. This works because the handlers run on the
    // receiver's thread, which is also the thread where the tests read the list.
    QList<Call> calls;

};

// Emits all 28 events, the ones with defaults in their shortest form.
void emit_all(EventHub& hub, const CloudNodePtr& node, const DataFrameHandle& df, const QVariant& task) {
    // The first test expects exactly this sequence. An event added or moved here needs the same
    // change in the test's order list, and a new one also needs a connection in Recorder.
    hub.on_close_current_tab();
    hub.on_display_tab(4);
    hub.on_remove_tab(5);
    hub.on_main_frame_toggle_toolbar_action_visibility(true);
    hub.on_main_frame_toggle_toolbar_open_action_visibility(false);
    hub.on_main_frame_toggle_toolbar_cloud_action_visibility(true);
    hub.on_main_frame_toggle_toolbar_settings_action_visibility(false);
    hub.on_file_transfer_request(task);
    // Sent without a task; the handler still gets one argument, an invalid QVariant.
    hub.on_start_explore_task();
    hub.on_explore_task_finished(task, QVariant(7));
    hub.on_cloud_nodes_changed();
    hub.on_create_chart_page(task);
    hub.on_create_script_page(task);
    hub.on_apply_code(2, 3, "def f(df): return df");
    hub.on_create_report_page(node, "profile", "uuid-1");
    hub.on_display_in_memory_conn(df, "pivot");
    hub.on_create_new_node();
    hub.on_selected_cloud_node_changed();
    hub.on_open_web_page("page", "http://127.0.0.1/");
    hub.on_open_help();
    hub.on_open_ext_svc_web_page("jupyter", "http://127.0.0.1:8888/", node, "Jupyter");
    hub.on_quick_load();
    hub.on_open_sheet_view("/tmp/a.csv");
    hub.on_open_sheet_view_from_node(node, "/home/ubuntu/b.csv");
    hub.on_cloud_configuration_ready();
    hub.on_explore_select_key("bucket/key.csv");
    hub.on_cloud_set_current_region(CloudRegionDef{"AWS", "eu-west-1", "Europe (Ireland)"});
    hub.on_show_status_bar("saved");
}

// GoogleTest builds a new fixture for each test, so connections do not carry over. Members are
// destroyed in reverse order: the receiver goes while the hub still exists.
class EventHubTest : public ::testing::Test {
protected:
    EventHub hub;
    QObject receiver;
    CloudNodePtr node = std::make_shared<CloudNode>();
    PayloadPtr payload = std::make_shared<Payload>();
    // Holds a second shared_ptr to the same Payload, so it has to be declared after payload, from
    // which it is initialised.
    QVariant task = QVariant::fromValue(payload);
};

}  // namespace

// Emitter and receiver share a thread here, so the handlers have run by the time emit_all returns
// and no event loop is needed before the checks.
TEST_F(EventHubTest, EveryEventReachesItsHandlerWithArgumentsAndDefaults) {
    Recorder rec(hub, &receiver);
    emit_all(hub, node, DataFrameHandle(), task);

    const QStringList order = {
        "close_current_tab", "display_tab", "remove_tab", "toolbar", "toolbar_open", "toolbar_cloud",
        "toolbar_settings", "file_transfer_request", "start_explore_task", "explore_task_finished",
        "cloud_nodes_changed", "create_chart_page", "create_script_page", "apply_code",
        "create_report_page", "display_in_memory_conn", "create_new_node", "selected_cloud_node_changed",
        "open_web_page", "open_help", "open_ext_svc_web_page", "quick_load", "open_sheet_view",
        "open_sheet_view_from_node", "cloud_configuration_ready", "explore_select_key",
        "cloud_set_current_region", "show_status_bar"};
    // Must be an ASSERT: the loop below indexes rec.calls up to order.size() and would run past
    // the end of a shorter list.
    ASSERT_EQ(rec.calls.size(), order.size());
    // Keyed by name, which works because emit_all fires each event once; a second call of the same
    // name would replace the first one's arguments.
    QMap<QString, QVariantList> args;
    for (int i = 0; i < order.size(); ++i) {
        EXPECT_EQ(rec.calls[i].event, order[i]);
        EXPECT_EQ(rec.calls[i].thread, QThread::currentThread()) << order[i];
        args[rec.calls[i].event] = rec.calls[i].args;
    }
    EXPECT_TRUE(args["close_current_tab"].isEmpty());
    EXPECT_EQ(args["display_tab"], QVariantList{4});
    EXPECT_EQ(args["toolbar_open"], QVariantList{false});
    EXPECT_FALSE(args["start_explore_task"].at(0).isValid());  // absent task
    EXPECT_EQ(args["explore_task_finished"].at(1), QVariant(7));
    EXPECT_EQ(args["apply_code"], (QVariantList{2, 3, "def f(df): return df"}));
    // mid(1) skips the frame handle and leaves the name that was passed and the empty default
    // after it.
    EXPECT_EQ(args["display_in_memory_conn"].mid(1), (QVariantList{"pivot", ""}));
    EXPECT_EQ(args["open_help"], QVariantList{false});
    // emit_all passes four arguments, so index 4 is the defaulted fifth.
    EXPECT_EQ(args["open_ext_svc_web_page"].at(4).toString(), "");
    EXPECT_EQ(args["open_sheet_view"], (QVariantList{"/tmp/a.csv", "", false}));
    EXPECT_EQ(args["open_sheet_view_from_node"].mid(1), (QVariantList{"/home/ubuntu/b.csv", "", false}));
    EXPECT_EQ(args["show_status_bar"], (QVariantList{"saved", -1}));
    EXPECT_EQ(args["cloud_set_current_region"].at(0).value<CloudRegionDef>().name, "eu-west-1");
    // objects arrive as the very object emitted
    const std::pair<const char*, int> node_args[] = {
        {"create_report_page", 0}, {"open_ext_svc_web_page", 2}, {"open_sheet_view_from_node", 0}};
    // Each pair names an event and the position of its node argument, such as index 2 in
    // open_ext_svc_web_page, after two strings. Comparing raw pointers makes an equal copy of the
    // node fail.
    for (const auto& [e, at] : node_args) EXPECT_EQ(args[e].at(at).value<CloudNodePtr>().get(), node.get()) << e;
    for (const char* e : {"file_transfer_request", "create_chart_page", "create_script_page"})
        EXPECT_EQ(args[e].at(0).value<PayloadPtr>().get(), payload.get()) << e;
}

// The different steps tell the handlers apart: 0 + 1 + 10 gives 11, while the first alone would
// leave 1 and the second alone 10.
TEST_F(EventHubTest, HandlerChangesTheObjectTheCallerHolds) {
    hub.connect_to_on_create_chart_page([](const QVariant& v) { v.value<PayloadPtr>()->touched += 1; }, &receiver);
    hub.connect_to_on_create_chart_page([](const QVariant& v) { v.value<PayloadPtr>()->touched += 10; }, &receiver);
    hub.on_create_chart_page(task);
    EXPECT_EQ(payload->touched, 11);  // both ran, in order, before the emitter returned
}

// The hub does not merge equal connections. Code that connects the same handler again on each
// refresh would get one more call per event each time.
TEST_F(EventHubTest, HandlerConnectedTwiceRunsTwice) {
    int calls = 0;
    EventHub::Handler<> h = [&] { ++calls; };
    hub.connect_to_on_quick_load(h, &receiver);
    hub.connect_to_on_quick_load(h, &receiver);
    hub.on_quick_load();
    EXPECT_EQ(calls, 2);
    hub.on_cloud_nodes_changed();  // no handler: nothing happens
}

// An exception must neither reach the code that emits nor keep later handlers from running. The
// throwing handler is connected first, so second_ran shows that delivery went on after it.
TEST_F(EventHubTest, ThrowingHandlerGoesToUncaughtPathAndOthersStillRun) {
    QStringList reported;
    halvoracore::set_uncaught_handler([&](std::exception_ptr e) {
        reported << halvoracore::Err::describe(e).text;
    });
    bool second_ran = false;
    hub.connect_to_on_display_tab([](int) { throw halvoracore::ValueError("bad tab"); }, &receiver);
    hub.connect_to_on_display_tab([&](int) { second_ran = true; }, &receiver);
    EXPECT_NO_THROW(hub.on_display_tab(3));
    // The installed handler refers to the local list reported, so it has to be removed before this
    // test returns.
    halvoracore::set_uncaught_handler(nullptr);
    EXPECT_EQ(reported, QStringList{"bad tab"});
    EXPECT_TRUE(second_ran);
}

// The receiver belongs to the test's thread, so calls made on the worker are carried over and run
// here while wait_until is active. Without that wait the recorder could still be empty at the
// checks.
TEST_F(EventHubTest, EmittedFromWorkerDeliveredOnReceiversThread) {
    Recorder rec(hub, &receiver);
    QThread* worker = QThread::create([&] {
        hub.on_open_sheet_view_from_node(node, "/x.csv", "X", true);
        hub.on_cloud_set_current_region(CloudRegionDef{"AWS", "us-east-1", ""});
    });
    worker->start();
    ASSERT_TRUE(halvora_test::wait_until([&] { return rec.calls.size() == 2; }));
    // Two recorded calls do not prove that the worker has ended, and destroying a QThread that
    // still runs aborts the process. QThread::create leaves the object to the caller, hence the
    // delete.
    worker->wait();
    delete worker;
    ASSERT_EQ(rec.calls.size(), 2);
    for (const Call& c : rec.calls) EXPECT_EQ(c.thread, QThread::currentThread());
    EXPECT_EQ(rec.calls[0].args.at(0).value<CloudNodePtr>().get(), node.get());
    // Explicit values replace the defaults "" and false seen in the first test, so this also shows
    // that they survive the change of thread.
    EXPECT_EQ(rec.calls[0].args.mid(1), (QVariantList{"/x.csv", "X", true}));
}

// The receiver bounds the life of a connection. The handler refers to a local variable, as many
// handlers refer to their widget, so a delivery after the receiver's end could touch something
// already gone.
TEST_F(EventHubTest, ConnectionEndsWithReceiver) {
    int calls = 0;
    auto gone = std::make_unique<QObject>();
    hub.connect_to_on_remove_tab([&](int) { ++calls; }, gone.get());
    gone.reset();
    hub.on_remove_tab(1);
    EXPECT_EQ(calls, 0);
}
