// Launching from the tab: the dialog, the preparation, the launch job and
// the readiness wait, for real on this machine and against moto for AWS.
#include <QApplication>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QPushButton>
#include <QTimer>

#include "fleet_common/cloud_launch_dialog.h"
#include "fleet_common/launch_advanced_widget.h"
#include "fleet_common/launch_core_widget.h"
#include "fleet_fixture.h"
#include "halvoracore/cloud/local_provider.h"
#include "halvoracore/pybridge/py.h"
#include "moto_server.h"
#include "preferences_window/settings_dialog.h"
#include "runtime_context/thread_manager.h"
#include "ui_cloud_launch_adv_widget.h"
#include "ui_cloud_launch_core_widget.h"

using namespace halvoracore;

namespace {

// Answers the next modal dialog of kind D: act(d) runs once d is there and
// ready(d) holds; the dialog is then accepted (OK clicked) or rejected.
template <class D>
class ModalAnswer {
public:
    // Polls every 20 ms for the active modal dialog. The dialog's own event loop delivers the
    // ticks, so an instance has to exist before the call that opens the dialog. The callback
    // captures this and the callers' lambdas capture locals by reference, so both must stay in
    // place until the answer is given or the object goes.
    ModalAnswer(std::function<bool(D*)> ready, std::function<void(D*)> act, bool accept)
        : ready_(std::move(ready)), act_(std::move(act)), accept_(accept) {
        QObject::connect(&timer_, &QTimer::timeout, [this] {
            D* d = qobject_cast<D*>(QApplication::activeModalWidget());
            // The cast gives null both when no modal dialog is up and when one of another kind is,
            // so an instance waits past dialogs that are not its own. An empty ready_ counts as
            // ready at once.
            if (!d || (ready_ && !ready_(d))) return;
            // Stopped before act_ runs: act_ may let events through, and a further tick would then
            // answer the same dialog twice. It also limits an instance to one dialog.
            timer_.stop();
            seen = true;
            if (act_) act_(d);
            if (accept_) d->accept();
            else d->reject();
        });
        timer_.start(20);
    }
    // Stays false when no matching dialog came up, so a test can assert either that a dialog was
    // answered or that none appeared.
    bool seen = false;

private:
    std::function<bool(D*)> ready_;
    std::function<void(D*)> act_;
    bool accept_;
    // Declared last and so destroyed first: no tick can reach the two functions once they are
    // gone. Leaving the scope also ends an unanswered wait.
    QTimer timer_;
};

// The tests take the enabled button box as the sign that the dialog's lists are filled. Reading or
// choosing entries earlier could meet empty combo boxes.
bool fetched(CloudLaunchDialog* d) { return d->button_box->isEnabled(); }

// Returns void because ASSERT_GE leaves the function with a plain return. A failed match therefore
// ends only choose, with the old selection kept; the calling lambda goes on and the dialog is
// still accepted.
void choose(QComboBox* combo, const QString& starts_with) {
    const int i = combo->findText(starts_with, Qt::MatchStartsWith);
    ASSERT_GE(i, 0) << starts_with.toStdString();
    combo->setCurrentIndex(i);
}

// Gives bare folder names, not paths, so a result compares directly with "<uuid>.certs". A missing
// nodes directory gives an empty list, the same as one without such folders.
QStringList certs_folders() {
    return QDir(CloudManager::local_nodes_dir()).entryList({"*.certs"}, QDir::Dirs | QDir::NoDotAndDotDot);
}

// A core that reports a launch as done without a node.
class NoNodeAPIManager : public APIManager {
public:
    using APIManager::APIManager;
    // Combines a successful result with a null node, so a caller that checks only the result would
    // go on with no node. The arguments are ignored and nothing is started.
    std::pair<CloudNodePtr, OPResult> launch_node(const CloudRegionDef&, const CloudAuthPtr&,
                                                  const CloudInstanceTypeDef&, const CloudInstanceConfig&,
                                                  const QString&, bool) override {
        return {nullptr, OPResult::make_success(QStringLiteral("Launched"))};
    }
};

}  // namespace

class FleetLaunchTest : public FleetTest {
protected:
    // The first node of that name, or null, so callers assert the result before they use it.
    CloudNodePtr node_named(const QString& name) const {
        for (const auto& n : cm()->node_list())
            if (n->name == name) return n;
        return nullptr;
    }
    // Used as a wait condition: it holds once the thread manager lists no dynamic thread, which
    // the tests take as the end of the background work they started.
    bool jobs_done() const { return ctx->thread_manager->dynamic_threads().isEmpty(); }
};

TEST_F(FleetLaunchTest, LaunchHereEndsReadyOnTheTypesBudgetAndTheNextNameFollows) {
    open_page();
    // Read before the launch because accepting the dialog advances it. With 3 stored, the dialog
    // proposes "Node 4", the launch stores 4, the next dialog proposes "Node 5", and cancelling
    // that one leaves 4.
    const int latest = core_conf_glbl.cloud_latest_node_number();
    const QString name = "Node " + QString::number(latest + 1);
    ModalAnswer<CloudLaunchDialog> answer(fetched, [&](CloudLaunchDialog* d) {
        EXPECT_EQ(d->entered_name(), name);
        EXPECT_EQ(d->launch_core_widget->ui->cloud_region_combo->currentText(), "This machine  [local] ");
        EXPECT_EQ(d->advanced_options_widget->ui->instance_template_combobox->count(), 1);
    }, true);
    // The dialog runs inside this call, so answer has to be polling already, and seen is final
    // when the call returns.
    trigger("launch");
    ASSERT_TRUE(answer.seen);
    EXPECT_TRUE(status.contains("Launching " + name)) << status.join(" | ").toStdString();
    EXPECT_EQ(core_conf_glbl.cloud_latest_node_number(), latest + 1);
    ASSERT_TRUE(wait_box("Your cloud node is ready: " + name, 60000)) << box_texts().join(" | ").toStdString();
    EXPECT_EQ(boxes->boxes().last().value("title").toString(), "Cloud node ready");
    // Exactly one box: the ready message came without an error or a second notice beside it.
    EXPECT_EQ(boxes->boxes().size(), 1) << box_texts().join(" | ").toStdString();

    const CloudNodePtr node = node_named(name);
    ASSERT_TRUE(node);
    // The type's two CPUs are capped by what this machine lets the process use: with 8 usable CPUs
    // the row shows 2, with 1 it shows 1.
    const int cpus = std::min(2, int(LocalProvider::usable_cpus().size()));
    using M = HLVCloudNodeHierarchyModel;
    EXPECT_EQ(cell(node, M::COLUMN_INDEX_READY), "Ready!");
    EXPECT_EQ(cell(node, M::COLUMN_INDEX_NAME), name);
    EXPECT_EQ(cell(node, M::COLUMN_INDEX_TYPE), "t3.small");
    EXPECT_EQ(cell(node, M::COLUMN_INDEX_CPU_CORES), QString::number(cpus));
    EXPECT_EQ(cell(node, M::COLUMN_INDEX_TOTAL_MEM), "2.0 GB");
    EXPECT_TRUE(cell(node, M::COLUMN_INDEX_INSTANCE_ID).startsWith("local-"));
    // Its studio side of the session is saved, private.
    EXPECT_EQ(certs_folders(), QStringList{node->uuid + ".certs"});

    // The next dialog proposes the next name; Cancel changes nothing.
    ModalAnswer<CloudLaunchDialog> again(fetched, [&](CloudLaunchDialog* d) {
        EXPECT_EQ(d->entered_name(), "Node " + QString::number(latest + 2));
    }, false);
    const int listed = cm()->node_list().size();
    // Emptied so that the later isEmpty check speaks only of the cancelled dialog and not of the
    // launch before it.
    status.clear();
    trigger("launch");
    ASSERT_TRUE(again.seen);
    EXPECT_EQ(core_conf_glbl.cloud_latest_node_number(), latest + 1);
    EXPECT_EQ(cm()->node_list().size(), listed);
    EXPECT_TRUE(status.isEmpty());
    // The cancelled dialog may have left jobs running; they are waited for so that none is still
    // at work when the fixture is torn down.
    ASSERT_TRUE(halvora_test::wait_until([&] { return jobs_done(); }, 30000));
}

TEST_F(FleetLaunchTest, AGpuTypeOrASuccessWithoutANodeEndsInTheLaunchErrorAndNoRow) {
    open_page();
    const int listed = cm()->node_list().size();
    {
        ModalAnswer<CloudLaunchDialog> answer(fetched, [&](CloudLaunchDialog* d) {
            // The trailing space ends the type name, so the prefix cannot match a longer name that
            // merely begins with the same letters.
            choose(d->launch_core_widget->ui->node_type_combo, "g4dn.xlarge ");
        }, true);
        trigger("launch");
        ASSERT_TRUE(wait_box("Could not launch node\n\nThis machine has no GPU", 30000))
            << box_texts().join(" | ").toStdString();
    }
    EXPECT_EQ(boxes->boxes().first().value("kind").toString(), "error");
    EXPECT_EQ(cm()->node_list().size(), listed);
    EXPECT_TRUE(certs_folders().isEmpty()) << certs_folders().join(",").toStdString();

    boxes->clear();
    // Swapped in after the page is open and before the trigger, so only this second launch meets
    // the core that succeeds without a node. The boxes were cleared just before, which lets the
    // count below cover this launch alone.
    page->api_manager = std::make_shared<NoNodeAPIManager>(cm());
    {
        ModalAnswer<CloudLaunchDialog> answer(fetched, {}, true);
        trigger("launch");
        ASSERT_TRUE(wait_box("Could not launch node\n\nThe launch gave no node", 30000))
            << box_texts().join(" | ").toStdString();
    }
    // No readiness wait follows.
    ASSERT_TRUE(halvora_test::wait_until([&] { return jobs_done(); }, 30000));
    EXPECT_EQ(boxes->boxes().size(), 1) << box_texts().join(" | ").toStdString();
    EXPECT_EQ(cm()->node_list().size(), listed);
    EXPECT_TRUE(certs_folders().isEmpty());
}

TEST_F(FleetLaunchTest, WithoutAnAccountTheCloudSetupQuestionOpensTheSettingsAndLaunchesNothing) {
    EmptyAccountList none;
    open_page_at_once();
    const QString question =
        "You need a cloud account activated for this feature (free tier available)\n\nWould you like to open cloud "
        "settings to activate?";
    // The reset has to come first. A plain assignment from make_unique would build the new
    // recording while the old one still exists, and destroy the old one only afterwards.
    boxes.reset();
    boxes = std::make_unique<halvora_test::MsgBoxRecording>("No");
    {
        // QDialog as the kind matches any modal dialog derived from it, so an unexpected one of
        // whatever type sets seen. This none hides the outer account guard by name only; the guard
        // stays in force until the test ends.
        ModalAnswer<QDialog> none({}, {}, false);
        trigger("launch");
        QApplication::processEvents();
        EXPECT_FALSE(none.seen);
    }
    ASSERT_EQ(boxes->boxes().size(), 1);
    EXPECT_EQ(boxes->boxes()[0].value("kind").toString(), "question");
    EXPECT_EQ(boxes->boxes()[0].value("title").toString(), "Cloud setup");
    EXPECT_EQ(boxes->boxes()[0].value("msg").toString(), question);

    boxes.reset();
    boxes = std::make_unique<halvora_test::MsgBoxRecording>();  // the default answer, Yes
    // Copied out while the dialog is alive and compared after it has closed. If the settings never
    // open, region stays empty, and an empty optional equals no region, so the check below fails
    // as it should.
    std::optional<CloudRegionDef> region;
    QWidget* parent = nullptr;
    ModalAnswer<SettingsDialog> settings({}, [&](SettingsDialog* d) {
        region = d->region;
        parent = d->parentWidget();
    }, false);
    // Polls side by side with the settings answer. Each reacts to its own dialog type only, so
    // this one would catch a launch dialog that followed the settings, and reject it.
    ModalAnswer<CloudLaunchDialog> launch({}, {}, false);
    trigger("launch");
    EXPECT_TRUE(settings.seen);
    EXPECT_EQ(region, CloudRegions::region_list().first());
    EXPECT_EQ(parent, win.get());
    QApplication::processEvents();
    EXPECT_FALSE(launch.seen);
}

// AWS through moto: the launch lists a "Waiting.." node, whose service cannot
// be reached from here, and a terminate ends it.
class FleetMotoLaunchTest : public FleetLaunchTest {
protected:
    // A static function here hides the base one, so the base setup is called by name. The server
    // is made once and shared by the tests of this suite, which is why a test resets it before
    // use.
    static void SetUpTestSuite() {
        FleetLaunchTest::SetUpTestSuite();
        moto = new halvora_test::MotoServer();
    }
    static void TearDownTestSuite() {
        delete moto;
        moto = nullptr;
    }
    // A node image of the account, as a user would have registered it.
    static QString register_image() {
        // Held for the whole function and declared before scope: locals are destroyed in reverse
        // order, so the Python dict is released while the lock is still held. The conversion in
        // the return statement runs under it too.
        Gil gil;
        py::dict scope;
        // The address enters the script as a variable, and the image id comes back through the
        // same dict, because exec uses it as the script's globals.
        scope["url"] = to_py(moto->url());
        py::exec(R"(
import boto3
ec2 = boto3.session.Session(aws_access_key_id="AKIATEST", aws_secret_access_key="secret",
                            region_name="eu-west-1").client("ec2", endpoint_url=url)
image = ec2.register_image(Name="raw", RootDeviceName="/dev/sda1")["ImageId"]
ec2.create_tags(Resources=[image], Tags=[{"Key": "Name", "Value": "Halvora node"},
                                         {"Key": "halvora:channel", "Value": "public"}])
)", scope);
        return to_qstring(scope["image"]);
    }
    static inline halvora_test::MotoServer* moto = nullptr;
    // A member of the test object, so it is in place before SetUp runs and lasts until after
    // TearDown.
    halvora_test::StoredAccounts accounts;
};

TEST_F(FleetMotoLaunchTest, AnAwsLaunchIsListedWaitingCannotBeReachedAndTerminates) {
    if (!moto->running()) GTEST_SKIP() << moto->failure().toStdString();
    ASSERT_TRUE(moto->reset());
    // Has to follow the reset, which would otherwise wipe the image the dialog is expected to
    // offer.
    register_image();
    // The user name holds slashes and dots on purpose: it becomes part of the key file name
    // checked further down.
    core_conf_glbl.add_cloud_config_as_default(
        CloudConf("AWS", "eu-west-1", "123456789012", "ann/../x", "AKIATEST", "secret", QString()));
    open_page();
    // Puts the tab on another region than the account's, so that the later check can show the tab
    // moving to the dialog's region.
    page->_set_current_region(CloudManager::local_region());
    // Changing the region may start a refresh. It is waited out before the boxes are cleared, so
    // that its messages are not mistaken for those of the launch.
    ASSERT_TRUE(halvora_test::wait_until([&] { return page->refresh_nodes_thread.isNull() ||
                                                      page->refresh_nodes_thread->isFinished(); }, 30000));
    boxes->clear();
    ModalAnswer<CloudLaunchDialog> answer(fetched, [&](CloudLaunchDialog* d) {
        EXPECT_EQ(d->launch_core_widget->ui->cloud_region_combo->currentText(), "Europe (Ireland)  [eu-west-1] ");
        EXPECT_EQ(d->advanced_options_widget->ui->instance_template_combobox->currentText(), "Halvora node");
        d->advanced_options_widget->ui->name_edit->setText("AWS node");
    }, true);
    trigger("launch");
    ASSERT_TRUE(answer.seen);
    // The tab follows the dialog's region.
    EXPECT_EQ(page->cloud_region_combo->currentText(), "Europe (Ireland)  [eu-west-1] ");
    // If the first wait does not find the text, the second looks for up to a second more for a box
    // that merely begins with it, as one with a reason appended would.
    ASSERT_TRUE(wait_box("Could not get cloud node ready", 60000) ||
                halvora_test::wait_until([&] {
                    for (const QString& t : box_texts())
                        if (t.startsWith("Could not get cloud node ready")) return true;
                    return false;
                }, 1000))
        << box_texts().join(" | ").toStdString();
    const QJsonObject failed = boxes->boxes().last();
    // The reason may stand in the message or in the details, so the two are searched as one
    // string.
    EXPECT_TRUE((failed.value("msg").toString() + failed.value("details").toString())
                    .contains("cannot be reached from here"))
        << failed.value("msg").toString().toStdString();
    const CloudNodePtr node = node_named("AWS node");
    ASSERT_TRUE(node);
    EXPECT_TRUE(node->instance_id.startsWith("i-"));
    EXPECT_EQ(cell(node, HLVCloudNodeHierarchyModel::COLUMN_INDEX_READY), "Waiting..");
    // Its key pair was made for the whitelisted user name, inside the folder.
    const QStringList keys = QDir(core_conf_glbl.get_key_pairs_dir()).entryList(QDir::Files);
    ASSERT_EQ(keys.size(), 1);
    // Four characters of "ann/../x" are replaced one for one: slash, dot, dot and slash become
    // four underscores, giving "ann____x". No separator is left that could lead the file out of
    // the key folder.
    EXPECT_TRUE(keys[0].startsWith("123456789012_eu-west-1_halvora_ann____x_")) << keys[0].toStdString();

    // Stop, then terminate: the row follows each without a reload, and a
    // terminated node is not offered for terminating again.
    boxes.reset();
    // Terminate asks for confirmation and the default answer is No, so Yes has to be scripted for
    // the node to go.
    boxes = std::make_unique<halvora_test::MsgBoxRecording>("Yes");
    ASSERT_TRUE(select(node));
    trigger("stop");
    ASSERT_TRUE(halvora_test::wait_until([&] { return jobs_done(); }, 60000));
    EXPECT_EQ(cell(node, HLVCloudNodeHierarchyModel::COLUMN_INDEX_STATE), "Stopped");
    EXPECT_EQ(cell(node, HLVCloudNodeHierarchyModel::COLUMN_INDEX_READY), "");
    ASSERT_TRUE(select(node));
    trigger("terminate");
    ASSERT_TRUE(halvora_test::wait_until([&] { return jobs_done(); }, 60000));
    EXPECT_EQ(cell(node, HLVCloudNodeHierarchyModel::COLUMN_INDEX_STATE), "Terminated");
    EXPECT_TRUE(certs_folders().isEmpty());
    EXPECT_EQ(box_texts().size(), 1) << box_texts().join(" | ").toStdString();  // the confirmation
    ASSERT_TRUE(select(node));
    trigger("terminate");
    EXPECT_EQ(box_texts().last(), "Node is not selected, please select a node to terminate.");
    // The confirmation and this refusal: the second terminate asked no new question.
    EXPECT_EQ(box_texts().size(), 2);
}
