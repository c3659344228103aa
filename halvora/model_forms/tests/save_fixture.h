#pragma once
// A main window with its runtime context, worksheets with and without a node,
// and a recorder of the explore events the save dialog sends.
#include <QCoreApplication>
#include <QTimer>
#include <functional>
#include <memory>

#include "event_hub/event_hub.h"
#include "frame_fixture.h"
#include "halvoracore/sources/api_base.h"
#include "halvoracore/base/cloud_def.h"
#include "halvoracore/worksheet/wsm.h"
#include "model_forms/save_dialog.h"
#include "runtime_context/runtime_context.h"
#include "source_contracts/explore_task.h"

// Where an explore task of the S3 kind could point.
class TestS3Conf : public halvoracore::ConnConf {
public:
    explicit TestS3Conf(QString key) : ConnConf(halvoracore::HLVConn::S3), key(std::move(key)) {}
    QString key;
    QString friendly_desc() const override { return key; }
    QString friendly_long_desc() const override { return QStringLiteral("s3://bucket/") + key; }
};

inline halvoracore::CloudNodePtr make_node(const QString& name, const QString& instance_id) {
    auto node = std::make_shared<halvoracore::CloudNode>();
    node->name = name;
    node->instance_id = instance_id;
    return node;
}

struct SaveFixture {
    FixtureWindow window;
    std::unique_ptr<RuntimeContext> ctx = std::make_unique<RuntimeContext>(&window);
    halvoracore::WorksheetManager local_wsm;
    halvoracore::WorksheetManager node_wsm{make_node("n1", "i-1")};
    QObject receiver;
    QList<ExploreTaskPtr> started;
    QList<int> displayed;
    QList<std::pair<ExploreTaskPtr, ExploreResultPtr>> finished;
    int ok_calls = 0;

    SaveFixture() {
        ctx->last_used_folder = QStringLiteral("/home/u");
        ctx->signals->connect_to_on_start_explore_task(
            [this](const QVariant& t) { started << t.value<ExploreTaskPtr>(); }, &receiver);
        ctx->signals->connect_to_on_display_tab([this](int id) { displayed << id; }, &receiver);
        ctx->signals->connect_to_on_explore_task_finished(
            [this](const QVariant& t, const QVariant& r) {
                finished << std::make_pair(t.value<ExploreTaskPtr>(), r.value<ExploreResultPtr>());
            },
            &receiver);
    }

    SaveDialog* open(SaveMode mode, qint64 rows = 100, bool on_node = false, QObject* owner = nullptr) {
        return HLVDialog::create<SaveDialog>(&window, ctx.get(), on_node ? &node_wsm : &local_wsm, 7, mode,
                                             [this](SaveDialog*) { ++ok_calls; }, rows, owner);
    }
};

// Ends the modal run that _explore_task_complete starts, after `look` has
// seen the dialog as that run shows it. Ended as accepted (without the OK
// button's callback): a run that ends otherwise deletes the dialog.
inline void finish_explore(SaveDialog* d, const ExploreTaskPtr& task, const ExploreResultPtr& result,
                           std::function<void()> look = {}) {
    bool reopened = false;
    QTimer::singleShot(0, d, [&] {
        reopened = d->isVisible();
        if (look) look();
        d->accept();
    });
    task->task_complete_handler(task, result);
    EXPECT_TRUE(reopened);
}

inline ExploreResultPtr result_with(halvoracore::ConnConfPtr conf, halvoracore::CloudNodePtr node = nullptr,
                                    halvoracore::EngConfPtr eng = nullptr) {
    auto r = std::make_shared<ExploreResult>();
    r->conn_conf = std::move(conf);
    r->node = std::move(node);
    r->eng_conf = std::move(eng);
    return r;
}
