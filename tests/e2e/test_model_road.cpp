// The model road on the real executable: iris from a node's files, a model
// built with Ctrl+M and watched to its result dialog, registered, predicted
// at once, its Excel model downloaded and opened, its MLflow run and its
// notebook page, whose cells run; then Ctrl+P from the registry, equal to the
// stored model's own predict, and from a local copy of the build's configuration, the worksheet saved and reopened with both steps,
// and a build that fails ending in one box. The node is launched through the
// core library before the studio starts.
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QThread>
#include <cmath>

#include "halvoracore/cloud/cloud_manager.h"
#include "halvoracore/cloud/api_manager.h"
#include "halvoracore/pybridge/py.h"
#include "model_data.h"
#include "road_node.h"
#include "walk.h"

using e2e::column_values;
using e2e::columns_of;
using e2e::dump;
using e2e::read_all;
using e2e::json_strings;
using namespace halvoracore;

namespace {

using halvora_test::iris_csv;

// The node is launched under this name and picked by it in the studio, and the page tabs are
// expected to be titled with it, as in "Model node MLflow".
const QString kNodeName = QStringLiteral("Model node");

// Headers exactly as they stand in iris.csv. They look up the worksheet's columns and also form
// the header that the stored model gets, so a changed spelling would break both sides.
const QStringList kFeatures{"sepal length (cm)", "sepal width (cm)", "petal length (cm)", "petal width (cm)"};

// The first number a text shows after a caption matching `before`; NaN when none.
double number_after(const QString& text, const QString& before) {
    // The caption is spliced in as a pattern, not as plain text. It must not add a capturing group
    // of its own, since group 1 is read as the number; callers use (?:...) instead. Commas are
    // dropped before conversion, so "1,234.5" gives 1234.5.
    const QRegularExpressionMatch m = QRegularExpression(before + "([0-9][0-9.,]*(?:[eE][-+]?[0-9]+)?)").match(text);
    return m.hasMatch() ? m.captured(1).remove(',').toDouble() : qQNaN();
}

// The share of rows where two shown columns agree.
double agreement(const QStringList& a, const QStringList& b) {
    // Empty or unequal columns count as no agreement. A missing column thus fails a lower bound
    // instead of passing it, and the division below never meets zero.
    if (a.isEmpty() || a.size() != b.size()) return 0;
    int same = 0;
    // Cells are compared as text and each match adds 1, so 147 equal cells out of 150 give 0.98.
    for (int i = 0; i < a.size(); ++i) same += a[i] == b[i];
    return double(same) / a.size();
}

}  // namespace

// The tests share one node and one studio and lean on what earlier ones leave behind: the iris
// tab, the registered model and the predicted columns. They therefore have to run in the order
// they are written, and one of the later tests cannot run alone.
class ModelRoad : public e2e::Walk<ModelRoad>, protected e2e::RoadNode<ModelRoad> {
protected:
    // Runs once, before the first test. The node comes first because iris.csv goes into its home,
    // and the studio comes last because the changed PATH has to be in place when it starts.
    static void SetUpTestSuite() {
        start_error = launch_node(kNodeName);
        // With no node there is nothing to drive, so the reason stays in start_error and no studio
        // is started.
        if (!start_error.isEmpty()) return;
        QFile out(node_home() + "/iris.csv");
        out.open(QIODevice::WriteOnly);
        out.write(iris_csv());
        out.close();
        // The desktop's opener, as the studio calls it: it notes what it was given.
        const QString bin = QDir::homePath() + "/walk-bin";
        QDir().mkpath(bin);
        QFile opener(bin + "/xdg-open");
        opener.open(QIODevice::WriteOnly);
        // The script appends each argument it receives as a line of opened.txt in the home folder.
        // The result dialog test later searches that file for the workbook's path.
        opener.write("#!/bin/sh\nprintf '%s\\n' \"$@\" >> \"$HOME/opened.txt\"\n");
        opener.close();
        // A newly written file has no execute permission, and a PATH lookup would pass over it to
        // a real xdg-open.
        opener.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        // The folder goes in front so that this xdg-open is found before the system's, while the
        // rest of PATH stays usable for other programs.
        start_studio({{"PATH", bin + ":" + qEnvironmentVariable("PATH")}});
    }
    static void TearDownTestSuite() {
        // The reverse of the setup: the studio goes first, so it does not lose its node while
        // still running.
        quit_studio();
        terminate_node();
    }
    // What the stored model's own predict gives for the grid's feature
    // columns, computed outside the studio with the node's model key.
    static QStringList stored_predict(const QString& uri, const QJsonObject& grid, QString* error) {
        // Gathers one list per feature, then turns them into CSV rows for a separate Python
        // process. Cells keep the grid's row order, so prediction number r belongs to grid row r
        // whatever sorting was done before.
        QList<QStringList> cols;
        for (const QString& f : kFeatures) cols << column_values(grid, f);
        // The join supplies the quotes between names and the two outer ones are added by hand,
        // giving "sepal length (cm)","sepal width (cm)" and so on.
        QByteArray csv = ("\"" + kFeatures.join("\",\"") + "\"\n").toUtf8();
        for (int r = 0; r < cols.first().size(); ++r) {
            QStringList row;
            // value() yields an empty string past the end of a list, so a column shorter than the
            // first leaves an empty cell instead of stopping the test program.
            for (const QStringList& c : cols) row << c.value(r);
            csv += row.join(',').toUtf8() + "\n";
        }
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("HALVORA_NODE_HOME", node_home());
        env.insert("HALVORA_MODEL_KEY_FILE", node_dir() + "/run/model.key");
        // Replaces any inherited PYTHONPATH for this process. The source tree is searched before
        // the library folder found relative to the node's executable.
        env.insert("PYTHONPATH", QString(HALVORA_SOURCE_DIR) + "/halvoracore/python:" +
                                     QFileInfo(HALVORA_NODE_EXE).absolutePath() + "/../lib/python");
        QProcess py;
        py.setProcessEnvironment(env);
        // With -c, the first extra argument is sys.argv[1], here the model's URI. The rows arrive
        // on standard input and each prediction is printed on its own line.
        py.start("/usr/bin/python3", {"-c",
                                      "import sys, pandas as pd\n"
                                      "from hlv_engine.models import registry\n"
                                      "frame = pd.read_csv(sys.stdin)\n"
                                      "for v in registry.load_model(sys.argv[1]).predict(frame): print(v)\n",
                                      uri});
        py.write(csv);
        // read_csv reads to the end of its input. Without closing the channel Python would keep
        // waiting for more rows until the two minutes ran out.
        py.closeWriteChannel();
        // Covers a process that did not start, ran too long or ended with an error code. The
        // caller gets an empty list and Python's error output, so it has to pass a valid error
        // pointer. The kill and second wait keep a slow process from outliving this function.
        if (!py.waitForFinished(120000) || py.exitCode() != 0) {
            *error = QString::fromUtf8(py.readAllStandardError());
            py.kill();
            py.waitForFinished();
            return {};
        }
        // The output ends in a newline, which would otherwise add an empty last entry: 150
        // predictions would count as 151.
        return QString::fromUtf8(py.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts);
    }
    e2e::Studio& s() { return *studio; }
    // Back to the iris worksheet's tab.
    void go_to_sheet() {
        // The first tab whose text starts with lower-case "iris" wins. The match is case-sensitive
        // and bound to the start, so "prepare Iris.csv Target" is passed over.
        for (const QJsonValue& t : s().must("tabs").value("tabs").toArray()) {
            const QString name = t.toObject().value("text").toString();
            if (name.startsWith("iris")) {
                s().must("tab", {{"text", name}});
                return;
            }
        }
        // Records a failure but does not end the test, which goes on with whatever tab is current.
        ADD_FAILURE() << "no iris tab: " << dump(s().must("tabs")).toStdString();
    }
    QString text(const QString& name) { return s().must("text", {{"name", name}}).value("text").toString(); }
    // Build Model (Ctrl+M) on the worksheet, the dialog's target chosen. The
    // action is triggered as its shortcut would: without a window manager a
    // key may reach no active window.
    void open_build_dialog(const QString& target) {
        s().must("action", {{"name", "model"}});
        s().wait_modal("BuildModelDialog");
        s().must("set", {{"name", "target_combo"}, {"value", target}});
    }
    // The prediction dialog's rows once Load has filled them.
    void wait_feature_rows(int count) {
        // Rows are numbered from zero, so four features wait for feature_combo_3. The last row
        // stands for the whole set, and it must be visible as well as present.
        s().wait_for("find", {{"name", "feature_combo_" + QString::number(count - 1)}},
                     [](const QJsonObject& r) { return r.value("found").toBool() && r.value("visible").toBool(); });
    }

    // The full model's accuracy % the result dialog showed.
    static inline double shown_accuracy = qQNaN();
};

// Opens the worksheet that the rest of the suite works on.
TEST_F(ModelRoad, IrisLoadsFromTheNodesFiles) {
    ASSERT_TRUE(s().choose_node(kNodeName));
    s().wait_for("item", {{"name", "navigate_tree_view"}, {"path", QJsonArray{"samples", "data", "boston.csv"}},
                          {"anywhere", true}},
                 [](const QJsonObject&) { return true; });
    s().must("item", {{"name", "conn_type_list_widget"}, {"path", QJsonArray{"Cloud Node File"}}});
    s().wait_for("item", {{"name", "navigate_tree_view"}, {"path", QJsonArray{"iris.csv"}}},
                 [](const QJsonObject& r) { return r.value("ok").toBool(); });
    // The file's preview must show rows before Load is clicked.
    s().wait_for("grid", {{"name", "table_view"}, {"scope", "tab"}, {"count", 3}},
                 [](const QJsonObject& g) { return g.value("row_count").toInt() > 0; });
    s().must("click", {{"text", "Load"}, {"scope", "tab"}});
    s().wait_for("tabs", {}, [](const QJsonObject& t) { return t.value("tabs").toArray().size() == 2; });
    // Waits for the full 150 rows so that a partly filled grid is not taken for the loaded one.
    // The assert repeats the count to print the grid when it is wrong.
    const QJsonObject grid = s().wait_grid([](const QJsonObject& g) { return g.value("row_count").toInt() == 150; });
    ASSERT_EQ(grid.value("row_count").toInt(), 150) << dump(grid).toStdString();
    EXPECT_EQ(columns_of(grid).last(), "target");
}

TEST_F(ModelRoad, CtrlMBuildsWhileTheTabKeepsWorking) {
    s().must("action", {{"name", "model"}});
    s().wait_modal("BuildModelDialog");
    EXPECT_EQ(text("target_combo"), "Please select");
    // Choosing the target is what fills the fields checked below. The proposed name joins the
    // worksheet's name and the column's: iris.csv and target give "Iris.csv Target".
    s().must("set", {{"name", "target_combo"}, {"value", "target"}});
    EXPECT_EQ(text("model_name_edit"), "Iris.csv Target");
    EXPECT_EQ(text("log_exp_name_edit"), "Iris.csv Target");
    EXPECT_EQ(text("modeling_type_combo"), "Classification");
    EXPECT_EQ(text("training_samples_edit"), "150");
    EXPECT_EQ(text("excel_rows_edit"), "100");
    s().must("click", {{"text", "OK"}});
    ASSERT_TRUE(s().wait_no_modal());
    const QJsonObject notice = wait_box("Started building 'Iris.csv Target' model in Cloud Node");
    ASSERT_FALSE(notice.isEmpty()) << dump(new_boxes()).toStdString();
    // The folder is the model's name in lower case with underscores, then the version. Later tests
    // read from iris_csv_target/v1 by that fixed path, so this has to be the first build of that
    // name on the node.
    EXPECT_TRUE(notice.value("msg").toString().endsWith("~/models/iris_csv_target/v1")) << dump(notice).toStdString();
    // The poll waits its 5 s: a second build is refused, and a sort runs.
    const QString refused = "Model job already building. If you need to build another model in parallel (ideally in "
                            "another cloud node) please open one more data worksheet tab and start a new model job";
    provoke(refused);
    s().must("action", {{"name", "model"}});
    const QJsonObject busy = wait_box(refused, 5000);
    EXPECT_EQ(busy.value("title").toString(), "Model job is active") << dump(new_boxes()).toStdString();
    s().must("header", {{"column", "sepal length (cm)"}});
    s().must("action", {{"name", "sort_asc"}});
    s().wait_ready();
    const QStringList sepal = column_values(s().full_grid(), "sepal length (cm)");
    // 4.3 is the smallest sepal length in the iris data, so it comes first after an ascending
    // sort. The worksheet stays sorted for the tests that follow.
    EXPECT_EQ(sepal.value(0), "4.3");
    // Exactly one start notice shows that the refused request did not start a second build.
    int notices = 0;
    for (const QJsonValue& b : new_boxes()) notices += b.toObject().value("msg").toString().startsWith("Started building");
    EXPECT_EQ(notices, 1);
}

TEST_F(ModelRoad, TheResultDialogRegistersPredictsDownloadsAndOpensThePages) {
    // The build was started by the previous test, so the wait allows up to three minutes for it to
    // finish.
    s().wait_modal("ModelResultDialog", 180000);
    EXPECT_TRUE(text("modelel_summary_label").startsWith("Iris.csv Target model build is completed in"))
        << text("modelel_summary_label").toStdString();
    EXPECT_EQ(text("help_button"), "What is Accuracy%?");
    // The optional bold tag sits in a non-capturing group, which leaves group 1 to the number. If
    // the label shows none, the result is NaN, which fails the comparison with 80 below.
    shown_accuracy = number_after(text("model_summary_label_2"), "model is (?:<b>)?");
    EXPECT_GT(shown_accuracy, 80) << text("model_summary_label_2").toStdString();
    for (const char* check : {"mlflow_register_model_check", "predict_now_check", "download_xl_check", "mlflow_check",
                              "jupyter_check"})
        s().must("set", {{"name", check}, {"value", true}});
    // Keeps the file name the dialog proposes but puts it in a folder this test does not create,
    // so the export has to make the missing folders itself.
    const QString xl = QDir::homePath() + "/walk/fresh/folder/" + text("xl_path_edit").section('/', -1);
    EXPECT_EQ(xl.section('/', -1), "iris_csv_target_v1_xl_model.xlsx");
    s().must("set", {{"name", "xl_path_edit"}, {"value", xl}});
    s().must("click", {{"text", "OK"}});
    ASSERT_TRUE(s().wait_no_modal());

    const QJsonObject asked =
        wait_box("Model export to iris_csv_target_v1_xl_model.xlsx is completed.\n\nWould you like to open the file "
                 "in Excel?");
    ASSERT_FALSE(asked.isEmpty()) << dump(new_boxes()).toStdString();
    EXPECT_TRUE(QFileInfo(xl).size() > 0);
    // The opener runs as a separate process and may write its note a little later, so the file is
    // polled instead of read once.
    EXPECT_TRUE(s().wait_until([&] { return read_all(QDir::homePath() + "/opened.txt").contains(xl.toUtf8()); }));
    EXPECT_TRUE(s().wait_until([&] {
        return json_strings(s().must("status").value("seen")).join("\n").contains("Registered model Iris.csv Target");
    }));
    // The two pages, named after the node, on the run and on the notebook.
    QStringList names;
    // The list is cleared on each round and ends up holding the latest tabs. The wait's own result
    // is not used, because the two checks after it tell which page is missing.
    s().wait_until([&] {
        names.clear();
        for (const QJsonValue& t : s().must("tabs").value("tabs").toArray()) names << t.toObject().value("text").toString();
        return names.contains(kNodeName + " MLflow") && names.contains(kNodeName + " notebook");
    });
    EXPECT_TRUE(names.contains(kNodeName + " MLflow")) << names.join(",").toStdString();
    EXPECT_TRUE(names.contains(kNodeName + " notebook")) << names.join(",").toStdString();
    s().must("tab", {{"text", kNodeName + " MLflow"}});
    const QJsonObject run = s().wait_for("web", {}, [](const QJsonObject& w) { return w.value("loaded").toBool(); });
    EXPECT_TRUE(run.value("url").toString().contains("/#/experiments/")) << dump(run).toStdString();
    s().must("tab", {{"text", kNodeName + " notebook"}});
    const QJsonObject nb = s().wait_for("web", {}, [](const QJsonObject& w) { return w.value("loaded").toBool(); });
    EXPECT_TRUE(nb.value("url").toString().contains("/models/iris_csv_target/v1/model.ipynb")) << dump(nb).toStdString();
    // Its cells run once the kernel is up, and score the stored model on the
    // build's hold-out again: the accuracy the dialog showed.
    const QString run_all = "if (!window.walk_ran && window.Jupyter && Jupyter.notebook && Jupyter.notebook.kernel &&"
                        " Jupyter.notebook.kernel.is_connected()) { window.walk_ran = true;"
                        " Jupyter.notebook.execute_all_cells(); }";
    const QRegularExpression scored("Hold-out accuracy of [^\\n]+?: ([0-9][0-9.eE+-]*)");
    // The condition also drives the page: it looks for the score first, and only when there is
    // none sends the script and pauses half a second. The wait allows two minutes for the kernel
    // and the cells.
    const QJsonObject ran = s().wait_for("web", {}, [&](const QJsonObject& w) {
        if (scored.match(w.value("text").toString()).hasMatch()) return true;
        s().must("js", {{"code", run_all}});
        QThread::msleep(500);
        return false;
    }, 120000);
    const QRegularExpressionMatch score = scored.match(ran.value("text").toString());
    ASSERT_TRUE(score.hasMatch()) << dump(ran).left(3000).toStdString();
    // The notebook prints a fraction and the dialog a percentage. A score of 0.966667 becomes
    // 9666.67, rounds to 9667 and gives 96.67. The tolerance absorbs floating-point noise, but a
    // difference of 0.01 still fails.
    EXPECT_NEAR(std::round(score.captured(1).toDouble() * 10000) / 100, shown_accuracy, 0.006)
        << score.captured(0).toStdString();
    go_to_sheet();
    const QJsonObject grid = s().wait_grid([](const QJsonObject& g) { return columns_of(g).contains("target_predicted"); });
    const QJsonObject all = s().full_grid();
    // At least 135 of the 150 rows must carry the right label, in line with the accuracy checked
    // above but counted on the worksheet itself.
    EXPECT_GE(agreement(column_values(all, "target_predicted"), column_values(all, "target")), 0.9)
        << dump(grid).toStdString();
}

// Needs the registration made from the result dialog and the target_predicted column that came
// with it.
TEST_F(ModelRoad, CtrlPPredictsWithTheRegisteredModel) {
    s().must("action", {{"name", "predict"}});
    s().wait_modal("PredictDialog");
    EXPECT_EQ(text("model_path_label"), "Model URI:");
    s().must("click", {{"name", "pick_model_path_tool_button"}});
    s().wait_modal("SearchModelsDialog");
    s().must("click", {{"name", "search_button"}});
    // The wait ignores spaces around the name, but the entry itself ends in two. It is therefore
    // selected below by the text the tree returned, not by the plain model name.
    const QJsonObject listed = s().wait_for("rows", {{"name", "results_tree"}}, [](const QJsonObject& r) {
        const QJsonArray rows = r.value("rows").toArray();
        return !rows.isEmpty() && json_strings(rows.at(0)).value(0).trimmed() == "Iris.csv Target";
    });
    const QJsonArray rows = listed.value("rows").toArray();
    ASSERT_FALSE(rows.isEmpty()) << dump(listed).toStdString();
    EXPECT_EQ(json_strings(rows.at(0)).value(0), "Iris.csv Target  ") << dump(listed).toStdString();
    s().must("item", {{"name", "results_tree"}, {"path", QJsonArray{json_strings(rows.at(0)).value(0)}}});
    QString version;
    // Requiring a space after the 1, or nothing else at all, keeps versions such as 10 or 12 from
    // matching.
    for (const QString& item : json_strings(s().must("find", {{"name", "v_to_use_combo"}}).value("items")))
        if (item.trimmed().startsWith("1 ") || item.trimmed() == "1") version = item;
    ASSERT_FALSE(version.isEmpty()) << dump(s().must("find", {{"name", "v_to_use_combo"}})).toStdString();
    s().must("set", {{"name", "v_to_use_combo"}, {"value", version}});
    s().must("click", {{"text", "OK"}});
    s().wait_modal("PredictDialog");
    EXPECT_EQ(text("model_path_line_edit"), "models:/Iris.csv Target/1");
    s().must("click", {{"name", "load_model_button"}});
    wait_feature_rows(4);
    // The build's preparation worksheet opens beside it.
    s().must("click", {{"name", "open_model_ws_button"}});
    EXPECT_TRUE(s().wait_until([&] { return dump(s().must("tabs")).contains("prepare Iris.csv Target"); }))
        << dump(s().must("tabs")).toStdString();
    // A name of its own puts this column beside target_predicted, so the two can be compared.
    s().must("set", {{"name", "predicted_label_name_line_edit"}, {"value", "predicted_iris"}});
    s().must("click", {{"text", "OK"}});
    ASSERT_TRUE(s().wait_no_modal());
    go_to_sheet();
    s().wait_grid([](const QJsonObject& g) { return columns_of(g).contains("predicted_iris"); });
    const QJsonObject all = s().full_grid();
    QString error;
    const QStringList own = stored_predict("models:/Iris.csv Target/1", all, &error);
    // An empty list means the Python side failed, and its error output is printed here. Stopping
    // now avoids two long mismatches that would hide the cause.
    ASSERT_EQ(own.size(), 150) << error.toStdString();
    // Both columns must equal the stored model's output row by row and as exact text, so the
    // prediction made at once and the one made through the registry also equal each other.
    EXPECT_EQ(column_values(all, "predicted_iris"), own);
    EXPECT_EQ(column_values(all, "target_predicted"), own);
}

TEST_F(ModelRoad, ALocalCopyOfTheConfPredictsThroughLocalComputer) {
    const QString conf = QDir::homePath() + "/walk/model.conf";
    // QFile::copy neither creates folders nor overwrites a file, so the folder is made first and a
    // model.conf left from an earlier run would fail the assert.
    QDir().mkpath(QFileInfo(conf).path());
    ASSERT_TRUE(QFile::copy(node_home() + "/models/iris_csv_target/v1/model.conf", conf));
    s().must("action", {{"name", "predict"}});
    s().wait_modal("PredictDialog");
    s().must("set", {{"name", "model_location_combo"}, {"value", "Local computer"}});
    s().must("set", {{"name", "model_path_line_edit"}, {"value", conf}});
    s().must("click", {{"name", "load_model_button"}});
    wait_feature_rows(4);
    s().must("set", {{"name", "predicted_label_name_line_edit"}, {"value", "from_conf"}});
    s().must("click", {{"text", "OK"}});
    ASSERT_TRUE(s().wait_no_modal());
    s().wait_grid([](const QJsonObject& g) { return columns_of(g).contains("from_conf"); });
    const QJsonObject all = s().full_grid();
    // The previous test matched predicted_iris to the stored model's own output, so equality here
    // ties the local copy to that same result.
    EXPECT_EQ(column_values(all, "from_conf"), column_values(all, "predicted_iris"));
}

TEST_F(ModelRoad, TheWorksheetSavesAndReopensWithItsPredictionSteps) {
    const QString path = QDir::homePath() + "/walk/iris_models.ws";
    ASSERT_TRUE(s().save_worksheet_as(path));
    const int tabs_before = s().must("tabs").value("tabs").toArray().size();
    // The path is supplied before the open action, which is what asks for it.
    s().answer_prompt(path);
    s().must("action", {{"name", "action_main_open_0"}});
    const QJsonObject tabs = s().wait_for("tabs", {}, [&](const QJsonObject& t) {
        return t.value("tabs").toArray().size() == tabs_before + 1;
    });
    ASSERT_EQ(tabs.value("tabs").toArray().size(), tabs_before + 1) << dump(tabs).toStdString();
    // The file's own tab, not the worksheet it was saved from.
    EXPECT_EQ(tabs.value("current").toInt(), tabs_before) << dump(tabs).toStdString();
    // from_conf was the last column added before saving. Its presence together with all 150 rows
    // marks the reopened sheet as ready for the other two checks.
    const QJsonObject grid = s().wait_grid([](const QJsonObject& g) {
        return columns_of(g).contains("from_conf") && g.value("row_count").toInt() == 150;
    });
    EXPECT_TRUE(columns_of(grid).contains("predicted_iris"));
    EXPECT_TRUE(columns_of(grid).contains("target_predicted"));
}

TEST_F(ModelRoad, ARegressionOnATextTargetEndsInOneBox) {
    go_to_sheet();
    open_build_dialog("target");
    // Set after the target, because choosing a target fills in the modeling type itself,
    // Classification for this column.
    s().must("set", {{"name", "modeling_type_combo"}, {"value", "Regression"}});
    s().must("click", {{"text", "OK"}});
    ASSERT_TRUE(s().wait_no_modal());
    const QJsonObject box = wait_box("Could not build model");
    ASSERT_FALSE(box.isEmpty()) << dump(new_boxes()).toStdString();
    // Passes on the message as it was shown, since the full text is not known before the box
    // appears.
    provoke(box.value("msg").toString());
    EXPECT_TRUE(box.value("msg").toString().contains("A regression needs a numeric target"));
    // Nothing follows: no notice, no result dialog, no further box.
    QThread::msleep(6000);
    EXPECT_EQ(new_boxes().size(), 1) << dump(new_boxes()).toStdString();
    EXPECT_FALSE(s().must("modal").value("found").toBool());
}
