// The shortest text of a double as each screen shows it: a filter's values as
// Python's str() writes them, a chart's limits without a fractional part on
// whole numbers, a node's total memory always with one (Qt's %g layout).
#include <gtest/gtest.h>

#include <QLineEdit>
#include <cmath>
#include <limits>

#include "chart_page/chart_tool_dialogs.h"
#include "hierarchy_model/hlv_cloud_node_hierarchy_model.h"
#include "prep_forms/filter_values.h"

namespace {

// Goes through the real dialog: the value is set as the image's lower x limit and read back from
// the line edit that shows it.
QString chart_limit_text(double value) {
    ChartImage image;
    image.x0 = value;
    ChartAxesDialog d(nullptr, image, [](const ChartView&, const ChartAxesSettings&) {});
    return d.x_min->text();
}

QString total_memory_text(double gb) {
    return HLVCloudNodeTreeElement(halvoracore::NodeState::RUNNING, true, "n", "i", "t", 2, 0, gb, std::nullopt, 1)
        .total_mem_text;
}

}  // namespace

TEST(NumberTexts, EachScreenKeepsItsLayout) {
    const double inf = std::numeric_limits<double>::infinity();
    const struct {
        // Minus zero has its own row because it must lose its sign in all three texts.
        double value;
        // Fixed notation holds up to 1e15 and gives way to an exponent at 1e16; on the small side
        // 0.0001 is still fixed and 1e-05 is not.
        const char* filter;
        const char* chart;
        // Here the choice depends on the number of digits as well as on size: 1e6 becomes "1e+06",
        // while the larger 1234567 stays "1234567.0". The ".0" is added only to whole numbers
        // written without an exponent.
        const char* memory;
    } rows[] = {
        {0.0, "0.0", "0", "0.0 GB"},
        {-0.0, "0.0", "0", "0.0 GB"},
        {16, "16.0", "16", "16.0 GB"},
        {-3, "-3.0", "-3", "-3.0 GB"},
        {7.5, "7.5", "7.5", "7.5 GB"},
        {0.1 + 0.2, "0.30000000000000004", "0.30000000000000004", "0.30000000000000004 GB"},
        {0.0001, "0.0001", "0.0001", "0.0001 GB"},
        {1e-05, "1e-05", "1e-05", "1e-05 GB"},
        {-1.5e-7, "-1.5e-07", "-1.5e-07", "-1.5e-07 GB"},
        {1e6, "1000000.0", "1000000", "1e+06 GB"},
        {1234567, "1234567.0", "1234567", "1234567.0 GB"},
        {1e15, "1000000000000000.0", "1000000000000000", "1e+15 GB"},
        {123456789012345.6, "123456789012345.6", "123456789012345.6", "123456789012345.6 GB"},
        {1e16, "1e+16", "1e+16", "1e+16 GB"},
        {123456789012345678.0, "1.2345678901234568e+17", "1.2345678901234568e+17", "123456789012345680.0 GB"},
        {1e100, "1e+100", "1e+100", "1e+100 GB"},
        {5e-324, "5e-324", "5e-324", "5e-324 GB"},
        {std::nan(""), "nan", "nan", "nan GB"},
        {inf, "inf", "inf", "inf GB"},
        {-inf, "-inf", "-inf", "-inf GB"},
    };
    for (const auto& r : rows) {
        // Names the failing row by its filter text, as the three checks share their lines across
        // all rows.
        SCOPED_TRACE(r.filter);
        EXPECT_EQ(filter_values::float_text(r.value), r.filter);
        // Infinities and NaN are not put through the chart dialog, so their chart column is not
        // compared.
        if (std::isfinite(r.value)) EXPECT_EQ(chart_limit_text(r.value), r.chart);
        EXPECT_EQ(total_memory_text(r.value), r.memory);
    }
}
