/*
 * Checks how a layer's text pairs become typed plotting arguments, then runs the drawing thread on
 * small frames and inspects the resulting axes. The GraphDict tests call the two static conversion
 * functions directly and need no figure or thread. The drawer tests go through draw(), which makes
 * a fresh figure, runs one job to its end and returns it. Success, message and image are then read
 * from the job, and the drawn artists from the fixture's fig through eval_ax_text.
 */
#include <QSignalSpy>

#include "chart_fixture.h"
#include "chart_page/graph_drawer_thread.h"
#include "shared/app_def.h"

using halvora_test::wait_until;

namespace {

// These four set just the kind and the member that belongs to it. GraphValue's == compares all the
// members, so the others must keep their defaults on both sides.
GraphValue b(bool v) { GraphValue g; g.kind = GraphValue::Bool; g.flag = v; return g; }
GraphValue i(double v) { GraphValue g; g.kind = GraphValue::Int; g.number = v; return g; }
GraphValue r(double v) { GraphValue g; g.kind = GraphValue::Real; g.number = v; return g; }
GraphValue t(const char* v) { GraphValue g; g.kind = GraphValue::Text; g.text = v; return g; }

// A new figure for each drawing keeps artists from an earlier one out of the counts.
std::shared_ptr<ChartFigure> new_figure() {
    return ChartFigure::create(false, AppDef::GRAPH_FIG_SIZE_WIDTH, AppDef::GRAPH_FIG_SIZE_HEIGHT,
                               AppDef::GRAPH_MATPLOTLIB_CHUNK_SIZE);
}

}  // namespace

TEST(GraphDict, ValuesAreLoweredAndTyped) {
    struct Row {
        const char* value;
        GraphValue want;
    };
    // A number with no fraction becomes Int however it is written, so 20.0 and 2e1 both give 20.
    // Blanks around a number are ignored, but " true" keeps its blank and stays text. Single
    // underscores between digits are accepted as in Python. nan, inf and 1e400, which overflows a
    // double, stay text.
    const Row rows[] = {
        {"TRUE", b(true)},        {"False", b(false)},      {" true", t(" true")},   {"20", i(20)},
        {"20.0", i(20)},          {"2e1", i(20)},           {" 20 ", i(20)},         {"2.5", r(2.5)},
        {".5", r(0.5)},           {"5.", i(5)},             {"1e0", i(1)},           {"1_000", i(1000)},
        {"1__0", t("1__0")},      {"nan", t("nan")},        {"inf", t("inf")},       {"1e400", t("1e400")},
        {"1,5", t("1,5")},        {"Red", t("red")},        {"My Series", t("my series")},
        {"-3", i(-3)},            {"123456789012345678901234", i(123456789012345678901234.0)},
    };
    // convert_value expects lower case, so the test lowers the text first; that is how TRUE can
    // match.
    for (const Row& row : rows)
        EXPECT_EQ(GraphDrawerThread::convert_value(QString(row.value).toLower()), row.want) << row.value;
}

TEST(GraphDict, FeaturesFromTheStartThenZorderAndAlpha) {
    const GraphLayer layer{{"type", "plot"}, {"x", "a"}, {"y", "b"}, {"Color", "Red"}, {"linewidth", "2"},
                           {"color", "blue"}};
    // Index 3 skips type, x and y. Color and color are one name after lowering: the later value,
    // blue, wins but keeps the first one's place ahead of linewidth. The zorder and alpha passed
    // in come last.
    GraphParamDict d = GraphDrawerThread::_create_graph_dict(layer, 3, 5, 0.9);
    const GraphParamDict want{{"color", t("blue")}, {"linewidth", i(2)}, {"zorder", i(5)}, {"alpha", r(0.9)}};
    EXPECT_EQ(d, want);
    // the layer's own zorder and alpha win
    d = GraphDrawerThread::_create_graph_dict({{"type", "hist"}, {"x", "a"}, {"alpha", "0.3"}, {"zorder", "1"}}, 2,
                                              5, 0.9);
    // A hist layer has no y, so its features start at index 2. The given 5 and 0.9 are not
    // appended, because the pairs already name both.
    EXPECT_EQ(d, (GraphParamDict{{"alpha", r(0.3)}, {"zorder", i(1)}}));
}

class GraphDrawerTest : public ChartTest {
protected:
    // Runs a drawing to its end; the result stays in the thread.
    std::unique_ptr<GraphDrawerThread> draw(const QList<GraphLayer>& layers, bool legend = true) {
        // Kept in the fixture so that a test can inspect the axes after the job ends; the next
        // draw() replaces it.
        fig = new_figure();
        auto job = std::make_unique<GraphDrawerThread>(nullptr, ctx.get(), small_frame(), fig, legend, layers,
                                                       HLVThread::FinishHandler{}, QString(),
                                                       QStringLiteral("Could not draw graph"));
        job->start();
        // Blocks until the thread is done, so op_result and image can be read without a race.
        EXPECT_TRUE(job->wait(20000));
        QCoreApplication::processEvents();
        return job;
    }
    std::shared_ptr<ChartFigure> fig;
};

TEST_F(GraphDrawerTest, EachKindDrawsWithItsLabels) {
    struct Row {
        const char* name;
        QList<GraphLayer> layers;
        const char* xlabel;
        const char* ylabel;
        const char* check;  // evaluated on ax, must be True
    };
    // A lone plot layer or a hist gets a legend, while bar and plain scatter do not. Scatter
    // layers carry s and c even when empty. With both set there are two legends, and as matplotlib
    // keeps one legend per axes, the other is held as an extra artist; the check looks in both
    // places.
    const QList<Row> rows = {
        {"plot",
         {{{"type", "plot"}, {"x", "sales"}, {"y", "qty"}, {"color", "Red"}, {"linewidth", "2"}}},
         "sales",
         "qty",
         // drawn from the frame sorted by x, with the typed features
         "list(ax.lines[0].get_xdata()) == [1.0, 2.0, 3.0, 4.0, 5.0] and ax.lines[0].get_color() == 'red' "
         "and ax.lines[0].get_linewidth() == 2 and ax.lines[0].get_alpha() == 1.0 and ax.get_legend() is not None"},
        {"hist",
         {{{"type", "hist"}, {"x", "qty"}}},
         "qty",
         "",
         "len(ax.patches) > 0 and ax.get_legend() is not None"},
        {"bar", {{{"type", "bar"}, {"x", "region"}, {"y", "sales"}}}, "region", "sales",
         "len(ax.patches) == 5 and ax.get_legend() is None"},
        {"barh",
         {{{"type", "barh"}, {"x", "sales"}, {"y", "region"}}},
         "sales",
         "region",
         // bar lengths from sales along x
         "sorted(p.get_width() for p in ax.patches) == [1.0, 2.0, 3.0, 4.0, 5.0]"},
        {"scatter plain",
         {{{"type", "scatter"}, {"x", "sales"}, {"y", "qty"}, {"s", ""}, {"c", ""}}},
         "sales",
         "qty",
         "len(ax.collections) == 1 and ax.get_legend() is None"},
        {"scatter legends",
         {{{"type", "scatter"}, {"x", "sales"}, {"y", "qty"}, {"s", "qty"}, {"c", "grade"}}},
         "sales",
         "qty",
         "sorted(a.get_title().get_text() for a in ax.artists if hasattr(a, 'get_title')) == ['grade', 'qty'] "
         "or sorted(l.get_title().get_text() for l in ax.findobj(lambda o: type(o).__name__ == 'Legend')) "
         "== ['grade', 'qty']"},
    };
    for (const Row& row : rows) {
        auto job = draw(row.layers);
        // Stops at the first failed drawing, since the checks after it would inspect axes that
        // were not finished.
        ASSERT_TRUE(job->op_result.success) << row.name << " " << job->op_result.details.toStdString();
        EXPECT_FALSE(job->image.is_null()) << row.name;
        EXPECT_GT(inked_pixels(job->image), 20) << row.name;
        EXPECT_EQ(eval_ax_text(*fig, "ax.get_xlabel()"), row.xlabel) << row.name;
        EXPECT_EQ(eval_ax_text(*fig, "ax.get_ylabel()"), row.ylabel) << row.name;
        // eval_ax_text returns Python's str() of the result, so a passing check reads as the text
        // True.
        EXPECT_EQ(eval_ax_text(*fig, row.check), "True") << row.name;
    }
}

TEST_F(GraphDrawerTest, LaterLayersAreLighterAndUnlabelled) {
    auto job = draw({{{"type", "plot"}, {"x", "sales"}, {"y", "qty"}},
                     {{"type", "plot"}, {"x", "sales"}, {"y", "grade"}, {"label", "My Series"}}},
                    false);
    ASSERT_TRUE(job->op_result.success);
    // The second layer gets zorder 5 and alpha 0.9, where the first layer of a chart has alpha
    // 1.0. Its label is lowered like other feature values.
    EXPECT_EQ(eval_ax_text(*fig, "(ax.lines[1].get_zorder(), ax.lines[1].get_alpha(), ax.lines[1].get_label())"),
              "(5, 0.9, 'my series')");
    // With two layers the axes are given no x label, and the legend is absent because draw() was
    // told not to show it.
    EXPECT_EQ(eval_ax_text(*fig, "(ax.get_xlabel(), ax.get_legend())"), "('', None)");
}

TEST_F(GraphDrawerTest, FailuresKeepEarlierLayersAndSayWhy) {
    struct Row {
        const char* name;
        QList<GraphLayer> layers;
        const char* message;
        int lines_left;
    };
    // In the first row two plots are drawn before pie is refused, so two lines remain. The bar row
    // names data as a feature although the drawer passes it itself. The scatter row lacks the s
    // and c pairs.
    const QList<Row> rows = {
        {"unknown kind",
         {{{"type", "plot"}, {"x", "sales"}, {"y", "qty"}},
          {{"type", "plot"}, {"x", "sales"}, {"y", "grade"}},
          {{"type", "pie"}, {"x", "sales"}}},
         "Unknown chart type pie",
         2},
        {"data given twice", {{{"type", "bar"}, {"x", "region"}, {"y", "sales"}, {"data", "x"}}}, "data", 0},
        {"short layer", {{{"type", "scatter"}, {"x", "sales"}, {"y", "qty"}}}, "too few", 0},
    };
    for (const Row& row : rows) {
        auto job = draw(row.layers);
        EXPECT_FALSE(job->op_result.success) << row.name;
        // msg is the fixed text handed to the job, while the reason for the failure is in details.
        EXPECT_EQ(job->op_result.msg, "Could not draw graph") << row.name;
        EXPECT_TRUE(job->op_result.details.contains(row.message)) << row.name << ": " << job->op_result.details.toStdString();
        EXPECT_TRUE(job->image.is_null()) << row.name;  // not rendered
        // Labels and legend are missing even in the single-layer rows, so a failure ends the
        // drawing before they are set.
        EXPECT_EQ(eval_ax_text(*fig, "(len(ax.lines), ax.get_xlabel(), ax.get_legend())"),
                  "(" + std::to_string(row.lines_left) + ", '', None)")
            << row.name;
    }
}

TEST_F(GraphDrawerTest, AnEmptyListStillRenders) {
    // No layers is not an error: the empty axes are rendered and the job succeeds.
    auto job = draw({});
    EXPECT_TRUE(job->op_result.success);
    EXPECT_FALSE(job->image.is_null());
}
