// A worksheet on a node launched on this machine: steps run locally and reach
// the node; a node-only batch is taken back through the state poll and the
// frame fetch.
#include <gtest/gtest.h>

#include <algorithm>

#include <QCoreApplication>
#include <QFile>

#include "grid_model/hlv_tm.h"
#include "halvoracore/cloud/api_manager.h"
#include "halvoracore/pybridge/py.h"
#include "halvoracore/worksheet/wsm.h"
#include "local_sources.h"
#include "node_sheet_fixture.h"
#include "sheet_jobs/load_step_jobs.h"
#include "sheet_jobs/node_jobs.h"
#include "sheet_layout/sheet_layout.h"
#include "sheet_view/sheet_view.h"
#include "sheet_view/sheet_view_prep_steps.h"
#include "test_support.h"

using namespace halvoracore;

namespace {

class NodeSheet : public NodeSheetTest {
protected:
    void SetUp() override {
        NodeSheetTest::SetUp();
        if (HasFatalFailure()) return;
        open_sales("id,city,price\n1,London,12.5\n2,Paris,\n3,London,7.25\n");
    }
    bool node_idle() {
        auto idle = [](QThread* t) { return !t || !t->isRunning(); };
        return idle(sheet->step_thread) && idle(sheet->step_node_thread) && idle(sheet->get_ws_state_thread) &&
               idle(sheet->get_df_thread);
    }
    bool settle() {
        return halvora_test::wait_until([&] { return node_idle() && sheet->state == TabState::READY; }, 120000);
    }
    // Steps, columns and rows: as the node holds them once a batch sent to it has ended.
    using View = std::tuple<QStringList, QStringList, int>;
    View node_view() {
        GetWSStateRequest ask;
        ask.wait_ms = 1000;
        std::shared_ptr<GetWSStateResponse> state;
        for (int i = 0; i < 60 && (!state || state->busy); ++i)
            state = std::dynamic_pointer_cast<GetWSStateResponse>(
                sheet->wsm->api_manager->get_response(sheet->wsm->webs_client, ask));
        EXPECT_TRUE(state && state->op_result.success && !state->busy);
        QStringList steps;
        if (state)
            for (const Step& st : WorksheetManager::get_steps_from_dict(state->step_dict_list.to_dicts()))
                steps << st.get_friendly_name();
        auto [df, got] = sheet->wsm->api_manager->get_df(sheet->wsm->webs_client, GetDFRequest());
        EXPECT_TRUE(got.success) << got.msg.toStdString();
        QStringList cols;
        int rows = -1;
        Gil gil;
        if (df) {
            for (const py::handle c : py::handle(df.ptr()).attr("columns")) cols << QString::fromStdString(py::str(c));
            rows = int(py::len(py::handle(df.ptr())));
        }
        return {steps, cols, rows};
    }
    View studio_view() {
        QStringList steps;
        for (const Step& st : sheet->wsm->ws.get()->step_list()) steps << st.get_friendly_name();
        return {steps, sheet->column_names(), sheet->grid_model->rowCount()};
    }
};

Step delete_col(const char* name) {
    return Step(StepType::DELETE_COLUMNS, {{StepParam::COLUMN_LIST, QStringList{name}}});
}

Step join_on(const ConnConfPtr& right, const QString& right_key) {
    return Step(StepType::JOIN, {{StepParam::CONN_CONF, QVariant::fromValue(right)},
                                 {StepParam::RIGHT_WS_UUID, QStringLiteral("right")},
                                 {StepParam::LEFT_KEY_COLUMN_NAME, QStringLiteral("id")},
                                 {StepParam::RIGHT_KEY_COLUMN_NAME, right_key},
                                 {StepParam::JOIN_TECHNIQUE, QStringLiteral("left")},
                                 {StepParam::JOIN_SUFFIX_FOR_OVERLAP, QStringLiteral("_right")},
                                 {StepParam::JOIN_SUMMARY_COLUMN, false}});
}

// The table "tiers" on both databases and the object tiers.csv in a bucket.
void seed_tiers(const halvora_test::LocalSources& s) {
    Gil gil;
    py::dict scope;
    scope["pg"] = QStringLiteral("postgresql+psycopg2://%1:%2@%3:%4/%5")
                      .arg(s.server("postgresql")["user"].toString(), s.password("postgresql"),
                           s.server("postgresql")["host"].toString())
                      .arg(s.port("postgresql"))
                      .arg(s.server("postgresql")["database"].toString())
                      .toStdString();
    scope["my"] = QStringLiteral("mysql+pymysql://%1:%2@%3:%4/%5")
                      .arg(s.server("mysql")["user"].toString(), s.password("mysql"),
                           s.server("mysql")["host"].toString())
                      .arg(s.port("mysql"))
                      .arg(s.server("mysql")["database"].toString())
                      .toStdString();
    scope["endpoint"] = s.s3_endpoint_url().toStdString();
    py::exec(R"(
import boto3, pandas as pd, sqlalchemy
from botocore.config import Config
tiers = pd.DataFrame({'id': [1, 3], 'tier': ['gold', 'bronze']})
for url in (pg, my):
    e = sqlalchemy.create_engine(url)
    tiers.to_sql('tiers', e, index=False, if_exists='replace')
    e.dispose()
c = boto3.client('s3', endpoint_url=endpoint, region_name='us-east-1', aws_access_key_id='S3RVER',
                 aws_secret_access_key='S3RVER', config=Config(s3={'addressing_style': 'path'}))
c.create_bucket(Bucket='tiers')
c.put_object(Bucket='tiers', Key='tiers.csv', Body=tiers.to_csv(index=False).encode())
)",
             scope);
}

}  // namespace

TEST_F(NodeSheet, StepsRunLocallyAndOnTheNode) {
    EXPECT_EQ(sheet->grid_model->rowCount(), 3);
    // the load's line, then one per step
    const QStringList loaded = sheet->wsm->get_log_list();
    ASSERT_EQ(loaded.size(), 1);
    EXPECT_TRUE(loaded[0].contains("Loaded ")) << loaded[0].toStdString();
    sheet->_run_step(delete_col("price"));
    EXPECT_TRUE(sheet->step_node_thread);
    ASSERT_TRUE(settle());
    EXPECT_TRUE(messages().isEmpty()) << messages().join("|").toStdString();
    // the step's line and the node's (its handler may come just after)
    EXPECT_TRUE(halvora_test::wait_until([&] { return sheet->wsm->get_log_list().size() == 3; }, 30000))
        << sheet->wsm->get_log_list().join("|").toStdString();
    EXPECT_TRUE(sheet->step_node_thread->op_result.success);
    EXPECT_EQ(sheet->column_names(), (QStringList{"id", "city"}));

    // The node's copy followed: a batch taken back from the node gives the same frame.
    sheet->step_node_thread->append_steps({delete_col("city")}, false, true);
    sheet->_set_ready(false);
    sheet->step_node_thread->start();
    ASSERT_TRUE(settle());
    EXPECT_TRUE(messages().isEmpty()) << messages().join("|").toStdString();
    EXPECT_EQ(sheet->column_names(), QStringList{"id"});
    EXPECT_EQ(sheet->grid_model->columnCount(), 1);
    EXPECT_TRUE(sheet->wsm->get_log_list().join("\n").contains("Finished running step on cloud node"));
    // Undo replays from the loaded data, here and on the node.
    sheet->on_undo();
    ASSERT_TRUE(settle());
    EXPECT_EQ(sheet->column_names(), (QStringList{"id", "city"}));
}

// Keys chosen in another order than the frame has them: once the node's frame
// is back, the grid shows them as chosen, and again after undo and redo.
TEST_F(NodeSheet, AGroupByShowsItsKeysInTheOrderChosen) {
    auto headers = [&] {
        QStringList out;
        for (int i = 0; i < sheet->grid_model->columnCount(); ++i)
            out << sheet->grid_model->headerData(i, Qt::Horizontal, Qt::DisplayRole).toString();
        return out.join(", ").toStdString();
    };
    OrderedVariantMap sums;
    sums.insert(QStringLiteral("price"), QStringList{"sum"});
    sheet->_run_step(Step(StepType::GROUP_BY, {{StepParam::COLUMN_LIST, QStringList{"city", "id"}},
                                               {StepParam::GROUP_BY_AGG_DICT, QVariant::fromValue(sums)}}));
    ASSERT_TRUE(settle());
    EXPECT_TRUE(messages().isEmpty()) << messages().join("|").toStdString();
    const std::string grouped = "city, id, price_sum";
    EXPECT_EQ(std::get<1>(node_view()).join(", ").toStdString(), grouped);
    EXPECT_EQ(headers(), grouped);
    sheet->on_undo();
    ASSERT_TRUE(settle());
    EXPECT_EQ(headers(), "id, city, price");
    sheet->on_redo();
    ASSERT_TRUE(settle());
    EXPECT_EQ(headers(), grouped);
    EXPECT_EQ(studio_view(), node_view());
}

// A worksheet file saved as a sample, opened on the node: the tab says what
// undo and redo compute on, as a local one does.
TEST_F(NodeSheet, AWorksheetFileSavedAsASampleSaysSoOnTheNode) {
    {
        Gil gil;
        py::dict scope;
        scope["path"] = (home() + "/data/sample.ws").toStdString();
        py::exec(R"(
import pandas as pd
from hlv_engine import api
loaded = pd.DataFrame({'city': ['Oslo', 'Rome'] * 3, 'v': range(6)})
group = {'step_type': 'GROUP_BY', 'step_params': {'COLUMN_LIST': ['city'], 'GROUP_BY_AGG_DICT': {'v': ['sum']}}}
load = {'step_type': 'LOAD', 'step_params': {'CONN_CONF': {'conn_conf_type': 'NodeFileConnConf',
                                                          'file_path': '/home/ubuntu/data/sales.csv'}}}
api.save_ws(path, {'df': api.run_step(loaded, group)['df'], 'original_df': loaded, 'steps': [load, group]}, 'TOP', 2)
)",
                 scope);
    }
    sheet = Tab::create<SheetView>(3, QStringLiteral("sample"), ctx.get(),
                                   std::make_shared<NodeFileConnConf>("/home/ubuntu/data/sample.ws"), node,
                                   std::make_shared<PandasEngConf>());
    sheet->open();
    ASSERT_TRUE(halvora_test::wait_until([&] { return sheet->load_finished(); }, 120000));
    ASSERT_TRUE(settle());
    const QString note = "Reopened with 2 of the 6 loaded rows it was saved from: undo and redo compute on these rows alone";
    EXPECT_TRUE(sheet->statusbar()->currentMessage().contains(note)) << sheet->statusbar()->currentMessage().toStdString();
    EXPECT_TRUE(sheet->wsm->get_log_list().join("|").contains(note)) << sheet->wsm->get_log_list().join("|").toStdString();
}

TEST_F(NodeSheet, AFailedNodeOnlyBatchLeavesTheTabReady) {
    sheet->_run_step(delete_col("city"));
    ASSERT_TRUE(settle());
    // The node goes; a node-only batch then fails.
    cm->stop_node(CloudManager::local_region(), nullptr, node->instance_id);
    boxes->clear();
    sheet->_run_step_list({Step(StepType::NODE_PREDICT, {})});
    EXPECT_EQ(sheet->state, TabState::PROCESSING);
    ASSERT_TRUE(settle());
    ASSERT_FALSE(messages().isEmpty());
    EXPECT_TRUE(messages().front().startsWith("Could not run steps on cloud node")) << messages().front().toStdString();
}

// Each kind of step run on a node worksheet leaves its own line and, once the
// node has run it too, one "Finished running step on cloud node".
TEST_F(NodeSheet, EveryStepKindLeavesItsLinesInTheActivityLog) {
    auto select = [&](const QString& name) {
        sheet->wsm->ws->update_col_view_stat_list([&](ColViewStatList& list) {
            for (ColViewStat& c : list) {
                c.is_selected = c.col_name == name;
                c.select_order = c.is_selected ? 0 : -1;
            }
        });
    };
    const struct {
        const char* what;
        std::function<void()> run;
        const char* line;  // a part of the step's own line
    } rows[] = {
        {"filter", [&] { sheet->_run_step(Step(StepType::RUN_FILTER, {{StepParam::FILTER_EXPRESSION, "col[id] > 1"}})); },
         ""},
        {"quick sort", [&] { select("id"); sheet->_on_sort_desc(); }, ""},
        {"sort again", [&] { select("city"); sheet->_on_sort_asc(); }, ""},
        {"rename", [&] {
             sheet->_run_step(Step(StepType::RENAME_COLUMN,
                                   {{StepParam::FROM_COLUMN_NAME, "city"}, {StepParam::TO_COLUMN_NAME, "town"}}));
         }, ""},
        {"delete", [&] { sheet->_run_step(delete_col("price")); }, ""},
        {"undo", [&] { sheet->on_undo(); }, "Undo: "},
        {"redo", [&] { sheet->on_redo(); }, "Redo: "},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        const int before = sheet->wsm->get_log_list().size();
        r.run();
        // each line begins with its time; a job's finish handler comes after
        // the job stops running
        QStringList added, own;
        int node_lines = 0;
        auto read = [&] {
            added = sheet->wsm->get_log_list().mid(before);
            own.clear();
            node_lines = 0;
            for (const QString& line : added) {
                if (line.endsWith(" Finished running step on cloud node"))
                    ++node_lines;
                else
                    own << line;
            }
        };
        ASSERT_TRUE(halvora_test::wait_until([&] { read(); return node_lines > 0 && !own.isEmpty(); }, 60000))
            << added.join("|").toStdString();
        ASSERT_TRUE(settle());
        QCoreApplication::processEvents();
        read();
        EXPECT_TRUE(messages().isEmpty()) << messages().join("|").toStdString();
        EXPECT_EQ(node_lines, 1) << added.join("|").toStdString();
        ASSERT_FALSE(own.isEmpty()) << added.join("|").toStdString();
        EXPECT_FALSE(own[0].isEmpty());
        EXPECT_TRUE(own.join("|").contains(r.line)) << own.join("|").toStdString();
    }
    EXPECT_EQ(step_type_name(sheet->wsm->ws->step_list().last().step_type), "DELETE_COLUMNS");
}

// Whatever a join's right side reads, and whether it fails or not, the studio
// shows the steps and columns the node keeps.
TEST_F(NodeSheet, AJoinOfEveryRightSideKindShowsWhatTheNodeKeeps) {
    halvora_test::LocalSources& src = halvora_test::LocalSources::shared();
    ASSERT_TRUE(src.ok()) << src.error().toStdString();
    seed_tiers(src);
    write_home_file("data/tiers.csv", "id,tier\n1,gold\n3,bronze\n");
    auto db = [&](const char* kind, const char* server) {
        const QJsonObject s = src.server(server);
        return QVariantMap{{"conn_conf_type", kind}, {"host", s["host"].toString()},
                           {"port", QString::number(s["port"].toInt())}, {"database", s["database"].toString()},
                           {"user_name", s["user"].toString()}, {"password", s["password"].toString()},
                           {"sql_query", "select * from tiers"}};
    };
    auto s3 = std::make_shared<S3ConnConf>();
    s3->s3_bucket = QStringLiteral("tiers");
    s3->s3_keys = QStringList{"tiers.csv"};
    s3->endpoint_url = src.s3_endpoint_url();
    s3->aws_access_key_id = s3->aws_secret_access_key = QStringLiteral("S3RVER");
    const QList<QPair<QString, ConnConfPtr>> kinds = {
        {"node file", std::make_shared<NodeFileConnConf>("/home/ubuntu/data/tiers.csv")},
        {"PostgreSQL", ConnConfFactory::create_or_get(db("PostgreSQLConnConf", "postgresql"))},
        {"MariaDB", ConnConfFactory::create_or_get(db("MYSQLConnConf", "mysql"))},
        {"S3", s3},
    };
    const auto loaded = studio_view();
    for (const auto& [name, conf] : kinds) {
        for (const QString key : {"nope", "id"}) {
            SCOPED_TRACE((name + " on " + key).toStdString());
            boxes->clear();
            sheet->_run_step(join_on(conf, key));
            ASSERT_TRUE(settle());
            EXPECT_EQ(studio_view(), node_view());
            if (key == "nope") {
                EXPECT_EQ(studio_view(), loaded);
                EXPECT_FALSE(messages().isEmpty());
            } else {
                EXPECT_TRUE(messages().isEmpty()) << messages().join("|").toStdString();
                EXPECT_EQ(sheet->column_names(), (QStringList{"id", "city", "price", "tier"}));
                EXPECT_EQ(sheet->grid_model->columnCount(), 4);
            }
        }
        // Undo takes the join back, here and on the node.
        sheet->on_undo();
        ASSERT_TRUE(settle());
        EXPECT_EQ(studio_view(), loaded);
        EXPECT_EQ(studio_view(), node_view());
    }
    // A step the studio runs too fails on both sides alike.
    boxes->clear();
    sheet->_run_step(delete_col("nope"));
    ASSERT_TRUE(settle());
    EXPECT_FALSE(messages().isEmpty());
    EXPECT_EQ(studio_view(), loaded);
    EXPECT_EQ(studio_view(), node_view());
}

// A join the node alone can run, failing there: the node step job's own box
// tells why in the node's paths, no frame is fetched and the log claims no success.
TEST_F(NodeSheet, AJoinThatFailsOnTheNodeEndsAtTheNodeStepJob) {
    write_home_file("data/tiers.csv", "id,tier\n1,gold\n3,bronze\n");
    const struct {
        const char* what;
        const char* node_path;
        const char* key;
        const char* told;  // a part of the box
    } rows[] = {
        {"no such key", "/home/ubuntu/data/tiers.csv", "nope", "nope"},
        {"no such file", "/home/ubuntu/data/missing.csv", "id", "/home/ubuntu/data/missing.csv"},
    };
    const auto loaded = studio_view();
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        boxes->clear();
        const int logged = sheet->wsm->get_log_list().size();
        sheet->_run_step(join_on(std::make_shared<NodeFileConnConf>(r.node_path), r.key));
        ASSERT_TRUE(settle());
        QCoreApplication::processEvents();
        ASSERT_EQ(boxes->boxes().size(), 1) << messages().join("|").toStdString();
        const QJsonObject box = boxes->boxes().front();
        const QString told = box["msg"].toString() + box["details"].toString();
        EXPECT_TRUE(box["msg"].toString().startsWith("Could not run steps on cloud node")) << told.toStdString();
        EXPECT_TRUE(told.contains(r.told)) << told.toStdString();
        EXPECT_FALSE(told.contains(home())) << told.toStdString();
        EXPECT_FALSE(sheet->get_df_thread);
        EXPECT_FALSE(sheet->wsm->get_log_list().mid(logged).join("|").contains("Finished running step on cloud node"))
            << sheet->wsm->get_log_list().mid(logged).join("|").toStdString();
        EXPECT_EQ(studio_view(), loaded);
        EXPECT_EQ(studio_view(), node_view());
    }
}

// The studio runs a step on its copy of the top rows while the node runs it on
// all of them: whichever side fails, the studio ends with what the node keeps,
// and the node's reason is told when only the node failed.
TEST_F(NodeSheet, AStepThatOnlyOneSideCanRunEndsAsTheNodeKeepsIt) {
    const QString code = "def whole(df):\n    if len(df) < 4:\n        raise ValueError('needs every row')\n"
                         "    df['rows'] = len(df)\n    return df\n";
    // Still running on the node when the studio asks how it ended.
    const QString slow = "import time\ndef slow(df):\n    if len(df) >= 4:\n        time.sleep(1)\n"
                         "        raise ValueError('not on every row')\n    df['rows'] = len(df)\n    return df\n";
    auto code_step = [](const QString& text) {
        return Step(StepType::RUN_CODE, {{StepParam::CODE_BLOCK, QString::fromLatin1(text.toUtf8().toBase64())},
                                         {StepParam::CODE_BLOCK_IS_ENCODED, true}});
    };
    const struct {
        const char* what;
        Step step;
        const char* told;       // a part of the one box
        QStringList new_steps;  // what the node keeps beyond the load
        QStringList columns;
        int node_lines;  // "Finished running step on cloud node" in the log
    } rows[] = {
        {"the node fails",
         Step(StepType::CHANGE_COLUMN_TYPE, {{StepParam::COLUMN_NAME, "price"}, {StepParam::COLUMN_TYPE, "Decimal"}}),
         "'cheap'", {}, {"id", "city", "price"}, 0},
        {"the studio fails", code_step(code), "needs every row", {"Custom code: whole"},
         {"id", "city", "price", "rows"}, 1},
        {"the node fails after the studio asked", code_step(slow), "not on every row", {}, {"id", "city", "price"}, 0},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        sheet.reset();
        // The studio holds two rows; price's fourth is no number, and the
        // code needs more rows than the studio has.
        open_sales("id,city,price\n1,London,12.5\n2,Paris,3\n3,London,7.25\n4,Rome,cheap\n", 2);
        ASSERT_EQ(sheet->grid_model->rowCount(), 2);
        const QStringList load_steps = std::get<0>(studio_view());
        boxes->clear();
        sheet->_run_step(r.step);
        ASSERT_TRUE(settle());
        QCoreApplication::processEvents();
        EXPECT_EQ(studio_view(), node_view());
        EXPECT_EQ(studio_view(), View(load_steps + r.new_steps, r.columns, 4));
        ASSERT_EQ(messages().size(), 1) << messages().join("|").toStdString();
        const QJsonObject box = boxes->boxes().front();
        EXPECT_TRUE((box["msg"].toString() + box["details"].toString()).contains(r.told))
            << messages().front().toStdString();
        const QStringList log = sheet->wsm->get_log_list();
        EXPECT_EQ(int(std::count_if(log.begin(), log.end(),
                                    [](const QString& l) { return l.endsWith(" Finished running step on cloud node"); })),
                  r.node_lines)
            << log.join("|").toStdString();
        // One ERROR line, whichever side failed.
        EXPECT_EQ(int(std::count_if(log.begin(), log.end(), [](const QString& l) { return l.contains(" ERROR "); })), 1)
            << log.join("|").toStdString();
    }
}

TEST_F(NodeSheet, TheTabStaysBusyUntilTheNodesFrameIsBackWhenTheNodeEndsFirst) {
    // Slow on the studio's two rows, refused on the node's four: the node's
    // batch ends first, so its check starts before the studio's run is handled.
    const QString code = "import time\ndef slow_here(df):\n    if len(df) < 4:\n        time.sleep(1)\n"
                         "        return df\n    raise ValueError('not on the node')\n";
    open_sales("id,city,price\n1,London,12.5\n2,Paris,3\n3,London,7.25\n4,Rome,8\n", 2);
    const QStringList load_steps = std::get<0>(studio_view());
    boxes->clear();
    sheet->_run_step(Step(StepType::RUN_CODE, {{StepParam::CODE_BLOCK, QString::fromLatin1(code.toUtf8().toBase64())},
                                               {StepParam::CODE_BLOCK_IS_ENCODED, true}}));
    ASSERT_TRUE(sheet->step_node_thread && sheet->step_thread);
    ASSERT_TRUE(sheet->step_node_thread->wait(60000));
    ASSERT_TRUE(sheet->step_thread->wait(60000));
    // Both finish handlers wait in the queue, the node's first.
    QCoreApplication::processEvents();
    EXPECT_TRUE(sheet->get_ws_state_thread);
    EXPECT_EQ(sheet->state, TabState::PROCESSING);
    ASSERT_TRUE(settle());
    QCoreApplication::processEvents();
    EXPECT_EQ(studio_view(), node_view());
    EXPECT_EQ(studio_view(), View(load_steps, {"id", "city", "price"}, 4));
    EXPECT_EQ(messages().size(), 1) << messages().join("|").toStdString();
}

TEST_F(NodeSheet, NoNodeRequestIsOfferedWhileStepsAreStillGoingToTheNode) {
    boxes->clear();
    {
        // The node holds the batch: the local run ends first, as on a slow node.
        node_test::Frozen frozen(node);
        sheet->_run_step(delete_col("price"));
        // The grid follows in the local job's finish handler.
        ASSERT_TRUE(halvora_test::wait_until([&] { return sheet->grid_model->columnCount() == 2; }));
        EXPECT_EQ(sheet->column_names(), (QStringList{"id", "city"}));
        // An export or a profile asked for now would reach the node before the step.
        EXPECT_EQ(sheet->state, TabState::PROCESSING);
        EXPECT_FALSE(sheet->_ws_ready_check());
        EXPECT_EQ(messages(), QStringList{"Worksheet is busy.."});
        // A step asked for meanwhile queues behind the held batch.
        sheet->_run_step(delete_col("city"));
        ASSERT_TRUE(halvora_test::wait_until([&] { return sheet->grid_model->columnCount() == 1; }));
        EXPECT_EQ(sheet->state, TabState::PROCESSING);
    }
    ASSERT_TRUE(settle());
    EXPECT_EQ(messages(), QStringList{"Worksheet is busy.."});
    EXPECT_TRUE(sheet->step_node_thread->op_result.success);
    // The node took both steps: once its worker has run them, its frame is the studio's.
    GetWSStateThread free(nullptr, ctx.get(), sheet->wsm, true);
    free.start();
    ASSERT_TRUE(halvora_test::wait_until([&] { return free.isFinished(); }, 120000));
    ASSERT_TRUE(free.op_result.success) << free.op_result.msg.toStdString();
    GetDFThread fetch(nullptr, ctx.get(), sheet->wsm);
    fetch.start();
    ASSERT_TRUE(halvora_test::wait_until([&] { return fetch.isFinished(); }, 120000));
    ASSERT_TRUE(fetch.op_result.success) << fetch.op_result.msg.toStdString();
    EXPECT_EQ(sheet->column_names(), QStringList{"id"});
}

namespace {

QVariantMap db_source(const halvora_test::LocalSources& src, const char* kind, const char* server, const char* sql) {
    const QJsonObject s = src.server(server);
    return QVariantMap{{"conn_conf_type", kind}, {"host", s["host"].toString()},
                       {"port", QString::number(s["port"].toInt())}, {"database", s["database"].toString()},
                       {"user_name", s["user"].toString()}, {"password", s["password"].toString()},
                       {"sql_query", sql}};
}

// The frame as csv text, index left out.
QString frame_text(const DataFrameHandle& df) {
    if (!df) return QStringLiteral("(no frame)");
    Gil gil;
    return QString::fromStdString(py::str(py::handle(df.ptr()).attr("to_csv")(py::arg("index") = false)));
}

}  // namespace

// A batch that fails on the node, in any of its ways, and then every kind of
// step, its undo and its redo: each time the grid, the Steps review and the
// node hold the same steps and frame, a failed step leaves one ERROR line and
// is never logged as done.
TEST_F(NodeSheet, AfterAFailedNodeBatchStudioAndNodeHoldTheSameFrame) {
    halvora_test::LocalSources& src = halvora_test::LocalSources::shared();
    ASSERT_TRUE(src.ok()) << src.error().toStdString();
    QByteArray csv = "id,qty,cat,price\n";
    for (int i = 1; i <= 40; ++i)
        csv += QStringLiteral("%1,%2,%3,%4\n").arg(i).arg(i % 5).arg(QChar('a' + i % 4)).arg(i * 1.5).toUtf8();
    sheet.reset();
    open_sales(csv);
    write_home_file("data/tiers.csv", "id,tier\n1,gold\n3,bronze\n");
    const ConnConfPtr tiers = std::make_shared<NodeFileConnConf>("/home/ubuntu/data/tiers.csv");
    const ConnConfPtr moved = std::make_shared<NodeFileConnConf>("/home/ubuntu/data/moved.csv");
    auto missing_s3 = std::make_shared<S3ConnConf>();
    missing_s3->s3_bucket = QStringLiteral("tiers");
    missing_s3->s3_keys = QStringList{"gone.csv"};
    missing_s3->endpoint_url = src.s3_endpoint_url();
    missing_s3->aws_access_key_id = missing_s3->aws_secret_access_key = QStringLiteral("S3RVER");
    const ConnConfPtr dropped_pg =
        ConnConfFactory::create_or_get(db_source(src, "PostgreSQLConnConf", "postgresql", "select * from dropped"));
    const ConnConfPtr dropped_my =
        ConnConfFactory::create_or_get(db_source(src, "MYSQLConnConf", "mysql", "select * from dropped"));
    OrderedVariantMap sums;
    sums.insert(QStringLiteral("price"), QStringList{"sum"});

    auto select = [&](const QString& name) {
        sheet->wsm->ws->update_col_view_stat_list([&](ColViewStatList& list) {
            for (ColViewStat& c : list) {
                c.is_selected = c.col_name == name;
                c.select_order = c.is_selected ? 0 : -1;
            }
        });
    };
    using Run = std::function<void()>;
    const Run sort = [&] { select("price"); sheet->_on_sort_desc(); };
    const Run group_by = [&] { sheet->_run_step(prep_steps::group_by_step({"qty", "cat"}, sums)); };
    const Run filter = [&] { sheet->_run_step(*prep_steps::filter_step("col[qty] > 2")); };
    const Run formula = [&] { sheet->_run_step(prep_steps::formula_step("total", "col[qty] * col[price]", {})); };
    const Run join = [&] { sheet->_run_step(join_on(tiers, "id")); };
    const struct {
        const char* what;
        StepList failing;  // one run; exactly one of its steps fails
        const char* kept;  // the last step kind recorded after it
        const char* follow_up_kind;
        Run follow_up;
    } rows[] = {
        {"the join's own key", {join_on(tiers, "nope")}, "LOAD", "GROUP_BY", group_by},
        {"a step the studio runs too", {prep_steps::delete_columns_step({"nope"})}, "LOAD", "SORT", sort},
        {"an earlier step of the batch", {join_on(moved, "id"), prep_steps::sort_step({"qty"}, {true})}, "SORT",
         "RUN_FILTER", filter},
        {"a node file moved away, then a group-by", {join_on(moved, "id")}, "LOAD", "GROUP_BY", group_by},
        {"a node file moved away, then a sort", {join_on(moved, "id")}, "LOAD", "SORT", sort},
        {"a dropped PostgreSQL table", {join_on(dropped_pg, "id")}, "LOAD", "GROUP_BY", group_by},
        {"a dropped PostgreSQL table, a step after it in the batch",
         {join_on(dropped_pg, "id"), prep_steps::sort_step({"qty"}, {true})}, "SORT", "JOIN", join},
        {"a dropped MariaDB table", {join_on(dropped_my, "id")}, "LOAD", "RUN_FORMULA", formula},
        {"an S3 object gone", {join_on(missing_s3, "id")}, "LOAD", "JOIN", join},
    };
    QStringList loaded_steps;
    for (const Step& s : sheet->wsm->ws->step_list()) loaded_steps << s.get_friendly_name();

    // The grid shows the worksheet's frame, and the worksheet holds the node's steps and frame.
    auto agree = [&](const char* after) {
        SCOPED_TRACE(after);
        const auto [node_steps, node_columns, node_rows] = node_view();
        auto [df, got] = sheet->wsm->api_manager->get_df(sheet->wsm->webs_client, GetDFRequest());
        ASSERT_TRUE(got.success) << got.msg.toStdString();
        QStringList steps, headers;
        for (const Step& s : sheet->wsm->ws->step_list()) steps << s.get_friendly_name();
        // each header as shown, its sort marks left out
        for (int i = 0; i < sheet->grid_model->columnCount(); ++i)
            headers << sheet->grid_model->headerData(i, Qt::Horizontal, Qt::DisplayRole)
                           .toString()
                           .remove(QChar(0x2191))
                           .remove(QChar(0x2193));
        EXPECT_EQ(steps.join(" | ").toStdString(), node_steps.join(" | ").toStdString());
        EXPECT_EQ(headers.join(", ").toStdString(), node_columns.join(", ").toStdString());
        EXPECT_EQ(sheet->grid_model->rowCount(), node_rows);
        EXPECT_EQ(frame_text(sheet->wsm->ws->df()).toStdString(), frame_text(df).toStdString());
    };
    auto act = [&](const Run& run) {
        const int logged = sheet->wsm->get_log_list().size();
        boxes->clear();
        run();
        EXPECT_TRUE(settle());
        QCoreApplication::processEvents();
        return sheet->wsm->get_log_list().mid(logged);
    };
    auto count = [](const QStringList& lines, const QString& part) {
        return int(std::count_if(lines.begin(), lines.end(), [&](const QString& l) { return l.contains(part); }));
    };
    auto last_kind = [&] { return step_type_name(sheet->wsm->ws->step_list().last().step_type).toStdString(); };
    const QString done = QStringLiteral(" Finished running step on cloud node");
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        QStringList lines = act([&] { sheet->_run_step_list(r.failing); });
        EXPECT_FALSE(messages().isEmpty());
        EXPECT_EQ(count(lines, " ERROR "), 1) << lines.join("|").toStdString();
        EXPECT_EQ(count(lines, done), 0) << lines.join("|").toStdString();
        EXPECT_EQ(last_kind(), r.kept);
        agree("the failure");
        const int recorded = sheet->wsm->ws->step_list().size();

        lines = act(r.follow_up);
        EXPECT_TRUE(messages().isEmpty()) << messages().join("|").toStdString();
        EXPECT_EQ(count(lines, done), 1) << lines.join("|").toStdString();
        EXPECT_EQ(count(lines, " ERROR "), 0) << lines.join("|").toStdString();
        EXPECT_EQ(last_kind(), r.follow_up_kind);
        agree("the step after it");

        act([&] { sheet->on_undo(); });
        EXPECT_TRUE(messages().isEmpty()) << messages().join("|").toStdString();
        agree("undo");
        lines = act([&] { sheet->on_redo(); });
        EXPECT_TRUE(messages().isEmpty()) << messages().join("|").toStdString();
        EXPECT_EQ(last_kind(), r.follow_up_kind);
        EXPECT_EQ(sheet->wsm->ws->step_list().size(), recorded + 1);
        agree("redo");

        // Back to the loaded data for the next row.
        act([&] { sheet->_run_step_list({}, false, true); });
        QStringList steps;
        for (const Step& s : sheet->wsm->ws->step_list()) steps << s.get_friendly_name();
        ASSERT_EQ(steps.join(" | ").toStdString(), loaded_steps.join(" | ").toStdString());
        agree("the reset");
    }

    // An undo whose replay reads a node file gone meanwhile fails on the
    // node: nothing is undone, said undone, or left to redo.
    act(join);
    act(filter);
    const int recorded = sheet->wsm->ws->step_list().size();
    ASSERT_TRUE(QFile::remove(home() + "/data/tiers.csv"));
    QStringList lines = act([&] { sheet->on_undo(); });
    EXPECT_FALSE(messages().isEmpty());
    EXPECT_EQ(count(lines, "Undo: "), 0) << lines.join("|").toStdString();
    EXPECT_EQ(count(lines, " ERROR "), 1) << lines.join("|").toStdString();
    EXPECT_EQ(sheet->wsm->ws->step_list().size(), recorded);
    agree("a failed undo");
    act([&] { sheet->on_redo(); });
    EXPECT_EQ(messages(), QStringList{"No Steps found to redo."});
    agree("nothing to redo");
}
