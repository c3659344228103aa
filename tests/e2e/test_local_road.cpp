// The worksheet road on this machine, walked on the real executable through
// the widgets, actions and keys a user works with. The steps build on each
// other: they run in order on one studio.
#include <gtest/gtest.h>

#include <QJsonDocument>
#include <algorithm>

#include "studio.h"

using e2e::json_strings;
using e2e::Studio;

namespace {

QString dump(const QJsonValue& v) {
    return v.isObject() ? QString::fromUtf8(QJsonDocument(v.toObject()).toJson(QJsonDocument::Compact))
                        : QString::fromUtf8(QJsonDocument(v.toArray()).toJson(QJsonDocument::Compact));
}

// The grid's header names without the sort arrows.
QStringList columns_of(const QJsonObject& grid) {
    QStringList out;
    for (QString c : json_strings(grid.value("columns"))) out << c.remove(QChar(0x2191)).remove(QChar(0x2193)).trimmed();
    return out;
}

QStringList column_values(const QJsonObject& grid, const QString& column) {
    const int at = columns_of(grid).indexOf(column);
    QStringList out;
    if (at < 0) return out;
    for (const QJsonValue& row : grid.value("rows").toArray()) out << row.toArray().at(at).toString();
    return out;
}

}  // namespace

class LocalRoad : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        studio = new Studio();
        if (!studio->start()) start_error = studio->error();
    }
    static void TearDownTestSuite() {
        if (studio && studio->running()) EXPECT_TRUE(studio->quit()) << "the studio did not close";
        delete studio;
        studio = nullptr;
    }
    void SetUp() override {
        if (!start_error.isEmpty()) GTEST_SKIP() << start_error.toStdString();
        if (!studio->running()) GTEST_SKIP() << "the studio has ended:\n" << studio->output().toStdString();
        boxes_before = studio->boxes().size();
    }
    // Every box this step showed that it did not provoke is a fault.
    void TearDown() override {
        if (!studio || !start_error.isEmpty()) return;
        const QJsonArray boxes = studio->boxes();
        for (int i = boxes_before + expected_boxes; i < boxes.size(); ++i)
            ADD_FAILURE() << "unexpected box: " << dump(boxes.at(i)).toStdString();
    }
    // The boxes this step showed.
    QJsonArray new_boxes() const {
        QJsonArray out;
        const QJsonArray boxes = studio->boxes();
        for (int i = boxes_before; i < boxes.size(); ++i) out << boxes.at(i);
        return out;
    }
    QJsonObject wait_grid(const std::function<bool(const QJsonObject&)>& pred, int count = 50) {
        return studio->wait_for("grid", {{"count", count}}, [&](const QJsonObject& g) {
            return studio->call("tab_ready").value("ready").toBool() && pred(g);
        });
    }

    static Studio* studio;
    static QString start_error;
    int boxes_before = 0;
    int expected_boxes = 0;
};
Studio* LocalRoad::studio = nullptr;
QString LocalRoad::start_error;

TEST_F(LocalRoad, FindsPreviewsAndLoadsBoston) {
    Studio& s = *studio;
    const QJsonObject tabs = s.must("tabs");
    ASSERT_EQ(json_strings(QJsonArray{tabs.value("tabs").toArray().at(0).toObject().value("text")}),
              QStringList{"Explore"});
    // The Explore tab opens on the sample folder.
    s.wait_for("item", {{"name", "navigate_tree_view"}, {"path", QJsonArray{"samples", "data", "boston.csv"}},
                        {"anywhere", true}},
               [](const QJsonObject&) { return true; });
    const QJsonObject preview = s.wait_for("grid", {{"name", "table_view"}, {"scope", "tab"}, {"count", 3}},
                                           [](const QJsonObject& g) { return g.value("row_count").toInt() > 0; });
    EXPECT_EQ(json_strings(preview.value("columns")).mid(0, 3), (QStringList{"CRIM", "ZN", "INDUS"}))
        << dump(preview).toStdString() << "\n"
        << s.must("text", {{"name", "preview_notice_label"}, {"scope", "tab"}}).value("text").toString().toStdString();

    s.must("click", {{"text", "Load"}, {"scope", "tab"}});
    s.wait_for("tabs", {}, [](const QJsonObject& t) { return t.value("tabs").toArray().size() == 2; });
    const QJsonObject grid = wait_grid([](const QJsonObject& g) { return g.value("row_count").toInt() == 506; });
    EXPECT_EQ(grid.value("row_count").toInt(), 506);
    EXPECT_EQ(columns_of(grid),
              (QStringList{"CRIM", "ZN", "INDUS", "CHAS", "NOX", "RM", "AGE", "DIS", "RAD", "TAX", "PTRATIO", "B",
                           "LSTAT", "MEDV"}));
    EXPECT_EQ(json_strings(grid.value("rows").toArray().at(0)).mid(0, 3),
              (QStringList{"0.00632", "18", "2.31"}));
    EXPECT_EQ(s.must("tabs").value("tabs").toArray().at(1).toObject().value("text").toString(), "boston");
}

TEST_F(LocalRoad, SortsAColumnPickedFromTheHeader) {
    Studio& s = *studio;
    s.must("header", {{"column", "RM"}});
    s.must("action", {{"name", "sort_asc"}});
    const QJsonObject grid = wait_grid([](const QJsonObject& g) {
        const QStringList rm = column_values(g, "RM");
        return !rm.isEmpty() && rm.first() == "3.561";
    });
    QStringList rm = column_values(grid, "RM");
    ASSERT_FALSE(rm.isEmpty()) << dump(grid).toStdString();
    QList<double> numbers;
    for (const QString& v : rm) numbers << v.toDouble();
    EXPECT_TRUE(std::is_sorted(numbers.begin(), numbers.end())) << rm.join(", ").toStdString();
    EXPECT_EQ(rm.first(), "3.561");
    EXPECT_EQ(grid.value("row_count").toInt(), 506);
    EXPECT_EQ(json_strings(grid.value("columns")).at(5), QString::fromUtf8("\u2193RM"));
}
