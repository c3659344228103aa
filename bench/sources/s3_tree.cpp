// The S3 explorer's key tree: Browse on a node of this machine against the
// local S3 server, its worker warm, beside boto3's first list_objects_v2
// page in this process; and the GUI thread's part of putting listed pages
// into the tree, beside a QStandardItemModel of the same rows on a QTreeView.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLineEdit>
#include <QMainWindow>
#include <QMenuBar>
#include <QProcess>
#include <QPushButton>
#include <QStandardItemModel>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTemporaryFile>
#include <QToolBar>
#include <QTreeView>
#include <QVBoxLayout>

#include <halvoracore/cloud/cloud_manager.h>
#include <halvoracore/node_api/api_def.h>
#include <halvoracore/cloud/api_manager.h>
#include <halvoracore/pybridge/py.h>
#include <halvoracore/pybridge/py_runtime.h>
#include <halvoracore/settings/core_conf.h>
#include <halvoracore/sources/api_base.h>

#include "bench_pairs.h"
#include "explore_bench.h"
#include "bucket_source/s3_explorer.h"
#include "bucket_source/s3_widget.h"
#include "common_widgets/hlv_status_bar.h"
#include "glyph_store/glyph_store.h"
#include "hierarchy_model/hlv_directory_hierarchy_model.h"
#include "peek_panel/preview_manager.h"
#include "runtime_context/runtime_context.h"
#include "shared/app_def.h"
#include "source_contracts/get_navigate_tree_view_elements_thread.h"
#include "ui_bucket_source_widget.h"

using namespace halvoracore;
using bench_pairs::Goal;

namespace {

// main creates this bucket through boto3 and types the same name into the explorer's bucket box,
// so both sides list the same 1,200 keys.
const QString kBucket = QStringLiteral("bench-tree");

using explore_bench::wait_for;

// Lives on main's stack. The explorer is built from raw pointers into the base's page, preview,
// api and ctx, so it has to go before them: main resets it ahead of close(), and as the last
// member it would also be destroyed first.
struct Env : explore_bench::ExplorePage {
    explore_bench::LocalServers servers;
    QString endpoint;
    std::unique_ptr<S3Explorer> explorer;
};

// The benchmark functions receive nothing but their State, so they reach main's Env through this
// pointer. It is set before the run and cleared once the servers have stopped.
Env* env_ = nullptr;

// A listed page as the node answers it: files k<first>… under prefix.
std::shared_ptr<GetObjectStorageMetaResponse> page_of(const QString& prefix, int first, int count, bool more) {
    auto r = std::make_shared<GetObjectStorageMetaResponse>();
    r->op_result = OPResult::make_success();
    const QDateTime when = QDateTime::currentDateTimeUtc();
    for (int i = first; i < first + count; ++i) {
        auto m = std::make_shared<ObjectStorageMeta>();
        // Padded to five digits so that the order of the names is the order of the numbers, as in
        // a real listing: 7 gives k00007.csv, which sorts before k00010.csv.
        m->name = QStringLiteral("k%1.csv").arg(i, 5, 10, QLatin1Char('0'));
        m->key = prefix + m->name;
        m->prefix = prefix;
        m->size = 1000 + i;
        m->last_modified = when;
        r->meta_list << m;
    }
    // The token names the first key of the page to follow: first 2000 and count 1000 give
    // token-3000. A last page gets none.
    if (more) r->next_token = QStringLiteral("token-%1").arg(first + count);
    return r;
}

// What the base does on the GUI thread when a listing job ends.
void deliver(S3Explorer* e, const std::shared_ptr<GetObjectStorageMetaResponse>& r, const QString& prefix,
             const QString& uuid, const QString& token) {
    // The job is never started. It sits on the stack as a carrier for the prefix, uuid, token and
    // a ready response, and the explorer's handler is called directly on this thread, so no node
    // or network time enters the measurement.
    GetNavigateTreeViewElementsThread job(nullptr, env_->ctx.get(), {}, env_->api.get(), nullptr, prefix, uuid);
    job.starting_token = token;
    job.response = r;
    e->_on_api_get_tree_view_elements(&job);
}

// repaint() draws at once, where update() would leave the drawing to a later pass of the event
// loop; the events run afterwards take in layout work that was put off. The caller's time
// therefore includes the drawing.
void paint(QTreeView* view) {
    view->viewport()->repaint();
    QApplication::processEvents();
}

// The same rows in a plain model of four text columns on a tree view.
void plain_model(QTreeView* view, int rows) {
    auto* m = new QStandardItemModel(rows, 4);
    const QDateTime when = QDateTime::currentDateTimeUtc();
    for (int i = 0; i < rows; ++i) {
        m->setItem(i, 0, new QStandardItem(QStringLiteral("k%1.csv").arg(i, 5, 10, QLatin1Char('0'))));
        m->setItem(i, 1, new QStandardItem(when.toLocalTime().toString(QStringLiteral("yyyy-MM-dd hh:mm:ss"))));
        m->setItem(i, 2, new QStandardItem(QString::number(1000 + i)));
        m->setItem(i, 3, new QStandardItem(QString()));
    }
    // A view does not own its model, so the one from the round before is deleted by hand, and
    // after the new one is set, so that the view never points at a deleted model. In the first
    // round it is null and the delete does nothing.
    QAbstractItemModel* old = view->model();
    view->setModel(m);
    delete old;
    // The fourth column holds empty texts and keeps its default width.
    for (int c = 0; c < 3; ++c) view->resizeColumnToContents(c);
    paint(view);
}

// The explorer's side covers the click, the node's answer, the filling of the tree and the
// painting; the other side is one boto3 call for the same 1,000 keys, with no tree to fill.
void BM_BrowseFirstPage(benchmark::State& state) {
    S3Explorer* e = env_->explorer.get();
    // Gives 0 while the view has no model or one of another type, which is the state browse()
    // starts from.
    auto rows = [&] {
        auto* model = qobject_cast<HLVDirectoryHierarchyModel*>(e->navigate_tree_view->model());
        return model ? model->rowCount() : 0;
    };
    auto browse = [&] {
        // Without this the rows of the round before would still be there, and the wait below would
        // end before the new listing arrived.
        e->navigate_tree_view->setModel(nullptr);
        e->widget->ui->browse_bucket_button->click();
        // At least 1,000 rather than exactly, so a row beyond the page's keys does not keep the
        // wait from ending.
        wait_for([&] { return rows() >= 1000; });
        paint(e->navigate_tree_view);
    };
    browse();  // the worker warm
    auto plain = [&] {
        // The call uses c and bucket, which main left in the interpreter's globals, and needs the
        // interpreter's lock for as long as it runs.
        Gil gil;
        py::exec("page = c.list_objects_v2(Bucket=bucket, Prefix='', Delimiter='/', MaxKeys=1000)", py::globals());
    };
    std::pair<double, double> best{1e300, 1e300};
    for (auto _ : state) best = bench_pairs::best_in_turn(5, browse, plain);
    bench_pairs::report(state, {{"S3 Browse to the first 1,000 rows painted (worker warm) ÷ boto3 list_objects_v2 page",
                                 best.first, best.second, Goal::ratio_at_most, 2}});
}

// Building the thousand metadata objects falls inside the timed part, as building the 4,000 items
// does on the plain side.
void BM_OnePageIntoTree(benchmark::State& state) {
    S3Explorer* e = env_->explorer.get();
    QTreeView plain_view;
    plain_view.resize(800, 400);
    // A hidden widget ignores repaint(), so the view has to be shown for the plain side to pay for
    // its drawing.
    plain_view.show();
    auto ours = [&] {
        deliver(e, page_of(QString(), 0, 1000, false), QStringLiteral(""), QString(), QString());
        paint(e->navigate_tree_view);
    };
    std::pair<double, double> best{1e300, 1e300};
    for (auto _ : state) best = bench_pairs::best_in_turn(10, ours, [&] { plain_model(&plain_view, 1000); });
    bench_pairs::report(state, {{"S3 one page of 1,000 keys into the tree, GUI thread ÷ QStandardItemModel 1,000 x 4 on a QTreeView",
                                 best.first, best.second, Goal::ratio_at_most, 1.5}});
}

// The explorer's side paints after each of its ten pages; the plain side builds all 10,000 rows
// and paints once.
void BM_TenPagesIntoAFolder(benchmark::State& state) {
    S3Explorer* e = env_->explorer.get();
    QTreeView plain_view;
    plain_view.resize(800, 400);
    plain_view.show();
    const QString prefix = QStringLiteral("big/");
    auto ours = [&] {
        // Listed already, so that expanding it sends no listing of its own,
        // whose answer would race the pages delivered here.
        auto folder = std::make_shared<HLVDirectoryTreeElement>(
            QStringLiteral("big"), prefix, QString(""), std::nullopt, true, std::nullopt,
            QList<TreeElementPtr>{HLVDirectoryTreeElement::dummy_element()}, true);
        // The folder is the one element handed in, because the next line expands whatever stands
        // in row 0 of the top level.
        e->on_tree_view_elements_ready({folder}, QString());
        e->navigate_tree_view->expand(e->navigate_tree_view->model()->index(0, 0));
        QString token;
        for (int p = 0; p < 10; ++p) {
            // For p = 3 this delivers k03000 to k03999 with token-3000, the token the page before
            // gave out. The page for p = 9 is built without a token and so ends the level.
            deliver(e, page_of(prefix, p * 1000, 1000, p < 9), prefix, folder->uuid, token);
            // Has to be spelled as page_of spells next_token, since the response's own token is
            // not read back here.
            token = QStringLiteral("token-%1").arg((p + 1) * 1000);
            paint(e->navigate_tree_view);
        }
    };
    auto plain = [&] {
        plain_model(&plain_view, 10000);
    };
    std::pair<double, double> best{1e300, 1e300};
    for (auto _ : state) best = bench_pairs::best_in_turn(3, ours, plain);
    bench_pairs::report(state, {{"S3 a level of 10,000 keys in 10 \"More entries\" pages, GUI thread ÷ one QStandardItemModel of 10,000 rows",
                                 best.first, best.second, Goal::ratio_at_most, 3}});
}

// One iteration each, because the repeats are made inside by best_in_turn, with 5, 10 and 3 turns.
BENCHMARK(BM_BrowseFirstPage)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OnePageIntoTree)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TenPagesIntoAFolder)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    bench_window::StudioApp studio(argc, argv);
    // A path already set by the caller is kept; otherwise the node program is looked for beside
    // this program's own directory.
    if (!qEnvironmentVariableIsSet("HALVORA_NODE_EXE"))
        qputenv("HALVORA_NODE_EXE", (QCoreApplication::applicationDirPath() + "/../bin/halvora-node").toUtf8());
    Env env;
    env_ = &env;
    env.endpoint = env.servers.start().value("s3").toObject().value("endpoint_url").toString();
    // The node's side and the boto3 client below must talk to the same server, so both take this
    // one endpoint.
    core_conf_glbl.set_s3__endpoint_url(env.endpoint);
    {
        // The block gives the interpreter's lock back before the window and its worker threads
        // start, which may need it themselves.
        Gil gil;
        py::globals()["endpoint"] = env.endpoint.toStdString();
        py::globals()["bucket"] = kBucket.toStdString();
        // 1,200 keys at the top: Browse shows its first page of 1,000.
        py::exec(R"(
import boto3, concurrent.futures
c = boto3.client('s3', endpoint_url=endpoint, region_name='us-east-1', aws_access_key_id='S3RVER',
                 aws_secret_access_key='S3RVER')
c.create_bucket(Bucket=bucket)
with concurrent.futures.ThreadPoolExecutor(16) as pool:
    list(pool.map(lambda i: c.put_object(Bucket=bucket, Key='k%05d.csv' % i, Body=b'x\n%d\n' % i), range(1200)))
)",
                 py::globals());
    }
    env.open(env.servers);
    env.page->resize(1000, 800);
    env.explorer = std::make_unique<S3Explorer>(env.page.get(), env.column, env.preview.get(), env.api.get(),
                                                env.ctx.get(), ExploreTask::make(ExploreMode::LOAD));
    env.explorer->display();
    env.ctx->active_conn_explorer = env.explorer.get();
    env.page->show();
    Ui_S3WidgetBase* ui = env.explorer->widget->ui.get();
    ui->cloud_config_combo->setCurrentIndex(ui->cloud_config_combo->count() - 1);
    // setCurrentIndex does not emit activated, which Qt keeps for a choice made by the user, so it
    // is emitted by hand for the handlers of such a choice to run.
    Q_EMIT ui->cloud_config_combo->activated(ui->cloud_config_combo->count() - 1);
    // The same pair of keys the boto3 client above was given.
    ui->aws_access_key_edit->setText(QStringLiteral("S3RVER"));
    ui->aws_secret_key_edit->setText(QStringLiteral("S3RVER"));
    ui->bucket_combo->setEditText(kBucket);

    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    // Jobs still running could report to the explorer, so they are waited for before it is
    // destroyed.
    wait_for([&] { return env.ctx->thread_manager->dynamic_threads().isEmpty(); });
    env.explorer.reset();
    env.close();
    env.servers.stop();
    env_ = nullptr;
    // The interpreter stops last, after the explorer, the page and the servers that may have work
    // in it.
    PyRuntime::stop();
    return 0;
}
