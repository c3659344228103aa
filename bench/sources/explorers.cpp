// The PostgreSQL explorer on a node of this machine, its worker warm, against
// the plain calls in this process on the same server: Run Query (TOP 1000)
// over a 1,000,000-row table from the click to the rows shown, beside
// pandas.read_sql of the query ending in LIMIT 1000; "Test connection" from
// the click to its box, beside create_engine(...).connect() and SELECT 1.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLineEdit>
#include <QMainWindow>
#include <QMenuBar>
#include <QProcess>
#include <QPushButton>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTemporaryFile>
#include <QToolBar>
#include <QUrl>
#include <QVBoxLayout>

#include <halvoracore/cloud/cloud_manager.h>
#include <halvoracore/cloud/api_manager.h>
#include <halvoracore/pybridge/py.h>
#include <halvoracore/pybridge/py_runtime.h>

#include "bench_pairs.h"
#include "explore_bench.h"
#include "common_widgets/hlv_sql_text_edit.h"
#include "common_widgets/hlv_status_bar.h"
#include "glyph_store/glyph_store.h"
#include "grid_model/hlv_tm.h"
#include "peek_panel/preview_manager.h"
#include "peek_panel/preview_widget.h"
#include "runtime_context/runtime_context.h"
#include "shared/app_def.h"
#include "sql_sources/relational_explorers.h"
#include "sql_sources/relational_widget.h"
#include "sql_sources/sql_query_widget.h"

using namespace halvoracore;
using bench_pairs::Goal;

namespace {

using explore_bench::wait_for;

// Drives the PostgreSQL explorer as a user would, by clicking its buttons, and times it against
// direct Python calls to the same server. main starts the servers, fills the table, opens the node
// and page, and enters the connection fields; the benchmarks reach all this through env_. A click
// returns before its work is done, so each one is followed by wait_for, which runs the event loop
// until the result shows. The Python side relies on names that main's script leaves in the
// interpreter's globals: url, engine, pd and sqlalchemy. Teardown goes from the explorer back to
// the servers.
struct Env : explore_bench::ExplorePage {
    explore_bench::LocalServers servers;
    QJsonObject pg;
    QString url;
    std::unique_ptr<PostgreSQLExplorer> explorer;
};

// Points to the Env on main's stack, so it is valid only between its setting and its clearing
// there. The benchmark functions take no argument of ours and need it to reach the page.
Env* env_ = nullptr;

int preview_rows() {
    PreviewManager* p = env_->preview.get();
    // -1 means no table is shown, which keeps it apart from a shown table with 0 rows.
    return p->widget && p->widget->grid_model ? p->widget->grid_model->rowCount() : -1;
}

void set_field(const QString& name, const QString& value) {
    // Fields are found by their "field_name" property; a name that matches none changes nothing.
    for (QLineEdit* e : env_->explorer->widget->ui->dynamic_field_line_edits)
        if (e->property("field_name") == name) e->setText(value);
}

void BM_RunQueryTop1000(benchmark::State& state) {
    PostgreSQLExplorer* e = env_->explorer.get();
    // The query carries no limit of its own. The 1000 rows waited for below come from the
    // explorer's row cap, so the table must hold at least that many.
    e->sql_query_widget->sql_query_text_edit->setPlainText(QStringLiteral("select * from big"));
    auto click = [&] {
        // Rows still shown from the previous click would satisfy the wait at once, and nothing
        // would be timed.
        env_->preview->hide_data();
        e->sql_query_widget->run_query_button->click();
        wait_for([] { return preview_rows() == 1000; });
    };
    click();  // the worker and its engine warm
    auto plain = [&] {
        Gil gil;
        // engine keeps its connection pool between repetitions, so this side does not pay for a
        // new connection each time.
        py::exec("df = pd.read_sql('select * from big LIMIT 1000', engine)", py::globals());
    };
    // Placeholders that the single iteration below overwrites.
    std::pair<double, double> best{1e300, 1e300};
    for (auto _ : state) best = bench_pairs::best_in_turn(5, click, plain);
    bench_pairs::report(state, {{"Run Query (TOP 1000) over 1,000,000 rows, click to rows shown ÷ pandas.read_sql LIMIT 1000",
                                 best.first, best.second, Goal::ratio_at_most, 2}});
}

void BM_TestConnection(benchmark::State& state) {
    PostgreSQLExplorer* e = env_->explorer.get();
    auto click = [&] {
        e->widget->ui->test_connection_button->click();
        // The test is over only when its thread is gone and the button is enabled again; until
        // then another click could not start a new one.
        wait_for([&] { return !e->test_relational_conn_thread && e->widget->ui->test_connection_button->isEnabled(); });
    };
    // An untimed first click, so one-time start-up work stays out of the figures.
    click();
    auto plain = [&] {
        Gil gil;
        // A new engine is made and disposed of each time, so every repetition opens a real
        // connection instead of taking one from a pool.
        py::exec("e2 = sqlalchemy.create_engine(url)\nwith e2.connect() as c: c.exec_driver_sql('SELECT 1').scalar()\n"
                 "e2.dispose()",
                 py::globals());
    };
    std::pair<double, double> best{1e300, 1e300};
    for (auto _ : state) best = bench_pairs::best_in_turn(10, click, plain);
    bench_pairs::report(state, {{"\"Test connection\", click to box ÷ create_engine().connect() + SELECT 1",
                                 best.first, best.second, Goal::ratio_at_most, 1.5}});
}

BENCHMARK(BM_RunQueryTop1000)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TestConnection)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    bench_window::StudioApp studio(argc, argv, bench_window::StudioApp::Home::users);
    if (!qEnvironmentVariableIsSet("HALVORA_NODE_EXE"))
        qputenv("HALVORA_NODE_EXE", (QCoreApplication::applicationDirPath() + "/../bin/halvora-node").toUtf8());
    Env env;
    // Set before any benchmark or set_field() runs, since both go through it.
    env_ = &env;
    env.pg = env.servers.start().value("postgresql").toObject();
    // The password is percent-encoded because characters such as @ would end it early: p@ss goes
    // in as p%40ss.
    env.url = QStringLiteral("postgresql+psycopg2://%1:%2@%3:%4/%5")
                  .arg(env.pg["user"].toString(), QString(QUrl::toPercentEncoding(env.pg["password"].toString())),
                       env.pg["host"].toString())
                  .arg(env.pg["port"].toInt())
                  .arg(env.pg["database"].toString());
    {
        // Held for this block only, so that other threads can use Python once the event loop runs.
        Gil gil;
        py::globals()["url"] = env.url.toStdString();
        // COPY: a million rows in seconds rather than minutes of INSERTs.
        py::exec(R"(
import io, numpy as np, pandas as pd, sqlalchemy
engine = sqlalchemy.create_engine(url)
n = 1000000
rng = np.random.default_rng(7)
big = pd.DataFrame({'id': np.arange(n), 'a': rng.normal(size=n), 'c': rng.integers(0, 1000, n),
                    'name': ['n%d' % (i % 5000) for i in range(n)]})
buf = io.StringIO()
big.to_csv(buf, index=False, header=False)
buf.seek(0)
raw = engine.raw_connection()
cur = raw.cursor()
cur.execute('DROP TABLE IF EXISTS big')
cur.execute('CREATE TABLE big (id bigint, a double precision, c bigint, name text)')
cur.copy_expert('COPY big FROM STDIN WITH CSV', buf)
raw.commit()
raw.close()
del big, buf
)",
                 py::globals());
    }
    env.open(env.servers);
    // The explorer is given raw pointers to objects that open() creates, so it can be built only
    // after that call.
    env.explorer = std::make_unique<PostgreSQLExplorer>(env.page.get(), env.column, env.preview.get(), env.api.get(),
                                                        env.ctx.get(), ExploreTask::make(ExploreMode::LOAD));
    env.explorer->get_name();
    env.explorer->display();
    env.ctx->active_conn_explorer = env.explorer.get();
    env.page->show();
    set_field("host", env.pg["host"].toString());
    set_field("port", QString::number(env.pg["port"].toInt()));
    set_field("database", env.pg["database"].toString());
    set_field("user_name", env.pg["user"].toString());
    set_field("password", env.pg["password"].toString());

    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    // The explorer goes first because it still points into the page, preview and context that
    // close() destroys.
    env.explorer.reset();
    env.close();
    {
        Gil gil;
        // Closes the pooled connections while the server is still there to take the goodbye.
        py::exec("engine.dispose()", py::globals());
    }
    env.servers.stop();
    env_ = nullptr;
    // Comes after the last use of the Gil above.
    PyRuntime::stop();
    return 0;
}
