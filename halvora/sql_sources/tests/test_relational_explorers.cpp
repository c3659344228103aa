// The database explorers without a node: the generated form of every kind
// and of a small made-up configuration, the two sections in the explorer
// column, the sample queries and the form's check.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QEvent>
#include <QFile>
#include <QRegularExpression>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QToolButton>
#include <QSpacerItem>
#include <QVBoxLayout>
#include <QWidget>

#include <halvoracore/base/log_manager.h>
#include <halvoracore/cloud/api_manager.h>
#include <halvoracore/settings/core_conf.h>
#include <halvoracore/sources/api_base.h>
#include <halvoracore/settings/credential_store.h>

#include "enabled_spy.h"
#include "common_widgets/hlv_sql_text_edit.h"
#include "fold_box/collapsible_box.h"
#include "frame_fixture.h"
#include "peek_panel/preview_manager.h"
#include "sql_sources/relational_explorers.h"
#include "sql_sources/relational_widget.h"
#include "sql_sources/sql_query_widget.h"
#include "test_support.h"

using namespace halvoracore;

namespace {

// Stores the UIMap as a QVariant under the key "ui_map", where field.ui_map() finds it. A field
// built with an empty map has no such entry and yields an empty optional.
ConnConfField ui_field(const QString& name, UIMap m) {
    return ConnConfField{name, QVariantMap{{QStringLiteral("ui_map"), QVariant::fromValue(m)}}};
}

// Five fields: the second has no form metadata, the fourth is not shown.
class FiveFieldConf : public RelationalConnConf {
public:
    FiveFieldConf() : RelationalConnConf(HLVConn::CUSTOM_DB, true, QString(), {}) {}
    QString class_name() const override { return QStringLiteral("FiveFieldConf"); }

protected:
    // The three shown fields take different branches of the form: alpha has a default and a tip,
    // of which the default must win; gamma is optional with a tip alone; epsilon is a password
    // with a default.
    QVector<ConnConfField> kind_fields() const override {
        UIMap a;
        a.visible_name = "Alpha";
        a.default_value = "alpha-default";
        a.tip = "alpha tip";
        UIMap c;
        c.visible_name = "Gamma";
        c.is_required = false;
        c.tip = "gamma tip";
        UIMap d;
        d.visible_name = "Delta";
        // Delta has a visible name, so it is this flag and not missing metadata that keeps it off
        // the form.
        d.auto_display = false;
        UIMap e;
        e.visible_name = "Secret";
        e.is_password = true;
        e.default_value = "s3cret";
        return {ui_field("alpha", a), ConnConfField{"beta", {}}, ui_field("gamma", c), ui_field("delta", d),
                ui_field("epsilon", e)};
    }
};

// The -1 defaults stand for an item that is not in the grid. Expected rows and columns start at 0,
// so a missing item fails the comparison.
struct Cell {
    int row = -1, column = -1;
    Qt::Alignment alignment;
};

// Looks an item up by identity, since a cell may hold more than one item: the destination label
// and the fixed spacer share theirs.
Cell cell_of(QGridLayout* grid, QLayoutItem* wanted) {
    for (int i = 0; i < grid->count(); ++i) {
        if (grid->itemAt(i) != wanted) continue;
        int r, c, rs, cs;
        // Positions are available by index, which is why the loop counts. The span checks below
        // apply to each item found, so no caller has to repeat them.
        grid->getItemPosition(i, &r, &c, &rs, &cs);
        EXPECT_EQ(rs, 1);
        EXPECT_EQ(cs, 1);
        return {r, c, wanted->alignment()};
    }
    return {};
}

// A layout stores items that wrap widgets, so the wrapping item is found first and then passed to
// the other overload. A widget outside the grid gives row and column -1.
Cell cell_of(QGridLayout* grid, QWidget* w) {
    for (int i = 0; i < grid->count(); ++i)
        if (grid->itemAt(i)->widget() == w) return cell_of(grid, grid->itemAt(i));
    return {};
}

// Gives each test one shared column, as explorers of several kinds sit together in one layout.
// Tests build explorers with make() and compare the resulting forms through check_form().
class RelationalTest : public FrameTest {
protected:
    // The base fixture goes first because ctx, used for the preview manager and the API manager,
    // comes from it.
    void SetUp() override {
        FrameTest::SetUp();
        page = std::make_unique<QWidget>();
        column = new QVBoxLayout(page.get());
        // The stretch is there before any explorer, so sections that land at index 0 and 1 prove
        // that they were inserted in front of it and not appended.
        column->addStretch(100);
        preview = std::make_unique<PreviewManager>(page.get(), ctx.get(), column, std::function<void()>{});
        api = std::make_unique<APIManager>(ctx->cloud_manager.get());
    }
    // Takes down in reverse: the preview manager was given page and column, so it goes before the
    // page, which deletes its layout with it. The base fixture's teardown runs last.
    void TearDown() override {
        preview.reset();
        page.reset();
        FrameTest::TearDown();
    }
    // Works for any type with the explorers' common constructor signature. Load is the default
    // mode; a test of saving passes ExploreMode::SAVE.
    template <class T>
    std::unique_ptr<T> make(ExploreMode mode = ExploreMode::LOAD) {
        auto e = std::make_unique<T>(page.get(), column, preview.get(), api.get(), ctx.get(), ExploreTask::make(mode));
        e->get_name();
        return e;
    }
    // Mixed kinds fit in one vector because each unique_ptr converts to one of the base, whose
    // virtual destructor deletes the right type. A new kind must be added here to be covered by
    // the form test.
    std::vector<std::unique_ptr<RelationalExplorer>> every_kind() {
        std::vector<std::unique_ptr<RelationalExplorer>> all;
        all.push_back(make<SqLiteExplorer>());
        all.push_back(make<MYSQLExplorer>());
        all.push_back(make<PostgreSQLExplorer>());
        all.push_back(make<RedshiftExplorer>());
        all.push_back(make<SnowflakeExplorer>());
        all.push_back(make<MSSQLExplorer>());
        all.push_back(make<OracleExplorer>());
        all.push_back(make<HiveHadoopExplorer>());
        all.push_back(make<AthenaExplorer>());
        all.push_back(make<ElasticSearchExplorer>());
        all.push_back(make<AWSElasticSearchExplorer>());
        all.push_back(make<CustomExplorer>());
        return all;
    }

    // Rows 0..n-1 the shown fields, then the fixed block at n..n+3.
    void check_form(RelationalWidgetBase* ui, const QList<std::pair<QString, UIMap>>& shown, const std::string& what) {
        // Adds the kind's name to each failure message, since the same checks run for many forms.
        SCOPED_TRACE(what);
        const int n = shown.size();
        // The sizes are asserted and not merely expected, because the loop below indexes both
        // lists up to n. A failed assertion leaves this function, not the calling test.
        ASSERT_EQ(ui->dynamic_field_labels.size(), n);
        ASSERT_EQ(ui->dynamic_field_line_edits.size(), n);
        // The index stops on the button's row: with 3 shown fields, rows 0 to 2 are fields, 3 to 5
        // the fixed block and 6 the button.
        EXPECT_EQ(ui->grid_row_index, n + 3);
        EXPECT_EQ(ui->relational_vertical_layout->objectName(), "relational_vertical_layout");
        EXPECT_EQ(ui->relational_vertical_layout->contentsMargins(), QMargins(20, 10, 5, 5));
        // The grid is the sole item of the outer layout, so the margins checked above surround the
        // whole form.
        ASSERT_EQ(ui->relational_vertical_layout->count(), 1);
        EXPECT_EQ(ui->relational_vertical_layout->itemAt(0)->layout(), ui->fields_grid_layout);
        QGridLayout* grid = ui->fields_grid_layout;
        EXPECT_EQ(grid->objectName(), "fields_grid_layout");
        for (int k = 0; k < n; ++k) {
            const auto& [name, m] = shown[k];
            QLabel* label = ui->dynamic_field_labels[k];
            QLineEdit* edit = ui->dynamic_field_line_edits[k];
            EXPECT_EQ(label->objectName(), "dynamic_field_label_" + QString::number(k));
            EXPECT_EQ(edit->objectName(), "dynamic_field_line_edit_" + QString::number(k));
            EXPECT_EQ(label->text(), m.visible_name + (m.is_required ? " : " : " (Optional): "));
            EXPECT_EQ(edit->property("field_name").toString(), name);
            EXPECT_EQ(edit->text(), m.default_value.isEmpty() ? QString() : m.default_value);
            // The placeholder must stay empty when a default exists, even if the field has a tip.
            // The field name is streamed in because the trace names the form and not the row.
            EXPECT_EQ(edit->placeholderText(), m.default_value.isEmpty() ? m.tip : QString()) << name.toStdString();
            EXPECT_EQ(edit->echoMode(), m.is_password ? QLineEdit::Password : QLineEdit::Normal);
            EXPECT_EQ(edit->maximumSize(), QSize(500, 1000));
            EXPECT_EQ(label->sizePolicy().horizontalPolicy(), QSizePolicy::Fixed);
            EXPECT_EQ(label->sizePolicy().verticalPolicy(), QSizePolicy::Fixed);
            EXPECT_EQ(edit->sizePolicy().horizontalPolicy(), QSizePolicy::Expanding);
            EXPECT_EQ(edit->sizePolicy().verticalPolicy(), QSizePolicy::Fixed);
            EXPECT_EQ(edit->sizePolicy().horizontalStretch(), 1);
            const Cell lc = cell_of(grid, label), ec = cell_of(grid, edit);
            EXPECT_EQ(lc.row, k);
            EXPECT_EQ(lc.column, 0);
            EXPECT_EQ(lc.alignment, Qt::AlignLeft);
            EXPECT_EQ(ec.row, k);
            EXPECT_EQ(ec.column, 1);
            // An edit is placed without alignment, so it can fill its cell up to its maximum
            // width, while the label sticks to the left.
            EXPECT_EQ(ec.alignment, Qt::Alignment());
        }
        EXPECT_EQ(ui->target_table_label->text(), "Destination Table Name : ");
        EXPECT_EQ(cell_of(grid, ui->target_table_label).row, n);
        EXPECT_EQ(cell_of(grid, ui->target_table_label).alignment, Qt::AlignLeft);
        EXPECT_EQ(cell_of(grid, ui->target_table_line_edit).row, n);
        EXPECT_EQ(cell_of(grid, ui->target_table_line_edit).column, 1);
        EXPECT_TRUE(ui->target_table_line_edit->text().isEmpty());
        EXPECT_EQ(ui->target_table_line_edit->maximumSize(), QSize(500, 1000));
        // A spacer is a layout item and not a widget, so the overload that compares items is used.
        // It must share row n and column 0 with the destination label.
        const Cell spacer = cell_of(grid, static_cast<QLayoutItem*>(ui->vertical_fixed_spacer));
        EXPECT_EQ(spacer.row, n);
        EXPECT_EQ(spacer.column, 0);
        EXPECT_EQ(ui->vertical_fixed_spacer->sizeHint(), QSize(10, 10));
        EXPECT_EQ(ui->vertical_fixed_spacer->sizePolicy().horizontalPolicy(), QSizePolicy::Fixed);

        EXPECT_EQ(ui->save_for_future_use_label->text(), "Save for Future Use: ");
        EXPECT_EQ(cell_of(grid, ui->save_for_future_use_label).row, n + 1);
        EXPECT_EQ(cell_of(grid, ui->save_for_future_use_check_box).row, n + 1);
        EXPECT_EQ(cell_of(grid, ui->save_for_future_use_check_box).column, 1);
        EXPECT_FALSE(ui->save_for_future_use_check_box->isChecked());
        EXPECT_TRUE(ui->save_for_future_use_check_box->text().isEmpty());
        const Cell hs = cell_of(grid, static_cast<QLayoutItem*>(ui->horizontal_spacer));
        EXPECT_EQ(hs.row, n + 1);
        // Column 2 lies outside the label and edit columns, so the expanding spacer takes width
        // without moving either.
        EXPECT_EQ(hs.column, 2);
        EXPECT_EQ(ui->horizontal_spacer->sizePolicy().horizontalPolicy(), QSizePolicy::Expanding);

        EXPECT_EQ(ui->connection_name_label->text(), "Connection Name:");
        EXPECT_TRUE(ui->connection_name_label->isHidden());
        EXPECT_TRUE(ui->connection_name_line_edit->isHidden());
        EXPECT_EQ(cell_of(grid, ui->connection_name_label).row, n + 2);
        EXPECT_EQ(cell_of(grid, ui->connection_name_line_edit).row, n + 2);
        EXPECT_EQ(ui->connection_name_line_edit->maximumSize(), QSize(500, 1000));

        EXPECT_EQ(ui->test_connection_button->text(), "Test connection");
        EXPECT_EQ(ui->test_connection_button->objectName(), "test_connection_button");
        // Row n + 3 equals the final grid_row_index checked at the top, which ties the button to
        // the last row.
        EXPECT_EQ(cell_of(grid, ui->test_connection_button).row, n + 3);
        EXPECT_EQ(cell_of(grid, ui->test_connection_button).column, 0);
        // Qt's own policies where the form sets none.
        EXPECT_EQ(ui->target_table_line_edit->sizePolicy(), QLineEdit().sizePolicy());
        // Compared with newly built widgets and not with literal policies, so the expectation
        // follows whatever Qt gives such a widget.
        EXPECT_EQ(ui->test_connection_button->sizePolicy(), QPushButton().sizePolicy());
    }

    std::unique_ptr<QWidget> page;
    // Owned by page through Qt, so it is a plain pointer and goes when the page is reset.
    QVBoxLayout* column = nullptr;
    std::unique_ptr<PreviewManager> preview;
    std::unique_ptr<APIManager> api;
};

}  // namespace

// Compares each kind's form with the fields of its own configuration, so a field added to a kind
// is covered without a change here.
TEST_F(RelationalTest, EveryKindsFormFollowsItsDeclaredFields) {
    // isVisible() is true only when the ancestors are visible too, so the page is shown before the
    // checks below.
    page->show();
    for (const auto& e : every_kind()) {
        // display() is called without create_widgets_and_event_handlers(), so this also requires
        // it to produce the form by itself.
        e->display();
        QList<std::pair<QString, UIMap>> shown;
        // Repeats the form's own filter: metadata must exist and auto_display must be set.
        // Declaration order is kept, because check_form compares by position.
        for (const ConnConfField& f : e->conn_conf->fields())
            if (f.ui_map() && f.ui_map()->auto_display) shown << std::make_pair(f.name, *f.ui_map());
        // An empty list would let the loop in check_form pass without checking a field, and the
        // access to edit 0 below would have nothing to read.
        ASSERT_FALSE(shown.isEmpty());
        check_form(e->widget->ui.get(), shown, e->get_name().toStdString());
        // The section took the holder's layout over, widgets included.
        EXPECT_EQ(e->widget->objectName(), "RelationalWidgetBase");
        EXPECT_EQ(e->widget->layout(), nullptr);
        EXPECT_TRUE(e->widget->isHidden());
        // The layout object itself must be the one the form built, so the pointers kept in ui
        // still reach the form after the move.
        EXPECT_EQ(e->widget_box->content_area->layout(), e->widget->ui->relational_vertical_layout);
        EXPECT_TRUE(e->widget_box->content_area->isAncestorOf(e->widget->ui->test_connection_button));
        EXPECT_TRUE(e->widget->ui->test_connection_button->isVisible());
        EXPECT_TRUE(e->widget->ui->dynamic_field_line_edits[0]->isVisible());
        EXPECT_FALSE(e->widget->ui->connection_name_line_edit->isVisible());
        // Hidden before the next kind is displayed, so one connection form is on show at a time.
        e->hide();
    }
}

TEST_F(RelationalTest, FormOfAMadeUpConfigurationSkipsFieldsItDoesNotShow) {
    auto conf = std::make_shared<FiveFieldConf>();
    RelationalWidget holder(nullptr, conf);
    // Dereferences the optional metadata, so it may be asked only for fields that have some;
    // "beta" would not do. An unknown name gives a default UIMap.
    const auto find = [&](const QString& n) {
        for (const ConnConfField& f : conf->fields())
            if (f.name == n) return *f.ui_map();
        return UIMap();
    };
    // The expected list leaves out beta and delta, so n is 3 and gamma, declared third, must
    // appear in row 1 under the name dynamic_field_label_1.
    check_form(holder.ui.get(), {{"alpha", find("alpha")}, {"gamma", find("gamma")}, {"epsilon", find("epsilon")}},
               "five fields");
    EXPECT_EQ(holder.ui->dynamic_field_labels[1]->text(), "Gamma (Optional): ");
    EXPECT_EQ(holder.ui->dynamic_field_line_edits[2]->text(), "s3cret");  // masked, as given

    // A holder with a name keeps it; no field at all leaves the fixed rows 0 to 3.
    class NoFieldConf : public RelationalConnConf {
    public:
        NoFieldConf() : RelationalConnConf(HLVConn::CUSTOM_DB, true, QString(), {}) {}

    protected:
        // One field without metadata makes n equal 0, so the loop runs but adds nothing and the
        // fixed block begins at row 0.
        QVector<ConnConfField> kind_fields() const override { return {ConnConfField{"x", {}}}; }
    };
    QWidget named;
    // Named before setupUi runs, because setupUi gives a default name only to a holder whose
    // object name is empty.
    named.setObjectName("named_holder");
    RelationalWidgetBase ui;
    // Called without a RelationalWidget to show that setupUi works on any plain QWidget without a
    // layout. The widgets belong to named; ui merely points at them.
    ui.setupUi(&named, std::make_shared<NoFieldConf>());
    EXPECT_EQ(named.objectName(), "named_holder");
    EXPECT_EQ(named.layout(), ui.relational_vertical_layout);
    check_form(&ui, {}, "no field");
}

// Two explorers share one column here, which checks both where new sections are inserted and that
// switching between kinds reuses them.
TEST_F(RelationalTest, SectionsSitAtTheTopOfTheColumnOncePerKind) {
    page->show();
    auto pg = make<PostgreSQLExplorer>();
    auto lite = make<SqLiteExplorer>();
    pg->create_widgets_and_event_handlers();
    pg->display();
    EXPECT_EQ(pg->widget_box->toggle_button->text(), "PostgreSQL Connection");
    EXPECT_EQ(column->itemAt(0)->widget(), pg->widget_box);
    EXPECT_EQ(column->itemAt(1)->widget(), pg->sql_query_widget_box);
    // The connection section takes no spare height, while the query section weighs 1 against the
    // 100 of the fixture's stretch.
    EXPECT_EQ(column->stretch(0), 0);
    EXPECT_EQ(column->stretch(1), 1);
    EXPECT_EQ(column->itemAt(0)->alignment(), Qt::AlignTop);
    EXPECT_EQ(column->itemAt(1)->alignment(), Qt::AlignTop);
    // A kind built later goes in front; switching back builds nothing new.
    pg->hide();
    lite->create_widgets_and_event_handlers();
    lite->display();
    // The later kind takes indexes 0 and 1, which pushes the earlier pair to 2 and 3.
    EXPECT_EQ(column->itemAt(0)->widget(), lite->widget_box);
    EXPECT_EQ(column->itemAt(2)->widget(), pg->widget_box);
    // Counted after both kinds exist, so any section added by the switching below shows up as a
    // difference.
    const int items = column->count();
    // Typed text is the proof that the same editor survives: a rebuilt one would come back with
    // the sample query.
    pg->sql_query_widget->sql_query_text_edit->setPlainText("select 42");
    for (int i = 0; i < 3; ++i) {
        lite->hide();
        // Called again in each round on purpose, since a repeated call must neither build sections
        // nor connect signals a second time.
        pg->create_widgets_and_event_handlers();
        pg->display();
        pg->hide();
        lite->create_widgets_and_event_handlers();
        lite->display();
    }
    EXPECT_EQ(column->count(), items);
    // Two explorers with two sections each make 4 boxes; the preview manager's own box adds one if
    // it exists.
    EXPECT_EQ(page->findChildren<CollapsibleBox*>().size(), 4 + (preview->widget_box ? 1 : 0));
    EXPECT_EQ(pg->sql_query_widget->sql_query_text_edit->toPlainText(), "select 42");
    // One click, one check: the button was connected once.
    {
        halvora_test::MsgBoxRecording boxes;
        // The same digits go into each field, so a numeric one such as the port can be read.
        // Whatever the check decides, one click must end in one message; a second connection would
        // make two.
        for (QLineEdit* e : pg->widget->ui->dynamic_field_line_edits) e->setText("5432");
        pg->widget->ui->test_connection_button->click();
        EXPECT_EQ(boxes.boxes().size(), 1);
    }

    // The query widget: one fixed policy for both, the font one point up, the button below.
    SQLQueryWidget* q = pg->sql_query_widget;
    EXPECT_EQ(q->objectName(), "sql_query_widget");
    EXPECT_EQ(q->vertical_layout->objectName(), "vertical_layout");
    EXPECT_EQ(q->sql_query_text_edit->sizePolicy().horizontalPolicy(), QSizePolicy::Fixed);
    EXPECT_EQ(q->sql_query_text_edit->sizePolicy().verticalPolicy(), QSizePolicy::Fixed);
    EXPECT_EQ(q->run_query_button->sizePolicy().horizontalPolicy(), QSizePolicy::Fixed);
    EXPECT_EQ(q->run_query_button->sizePolicy().verticalPolicy(), QSizePolicy::Fixed);
    EXPECT_EQ(q->sql_query_text_edit->maximumSize(), QSize(800, 150));
    EXPECT_EQ(q->sql_query_text_edit->font().pointSize(), QFont().pointSize() + 1);
    EXPECT_EQ(q->run_query_button->text(), "Run Query");
    ASSERT_EQ(q->vertical_layout->count(), 2);
    EXPECT_EQ(q->vertical_layout->itemAt(0)->widget(), q->sql_query_text_edit);
    EXPECT_EQ(q->vertical_layout->itemAt(1)->widget(), q->run_query_button);
    EXPECT_EQ(q->vertical_layout->itemAt(1)->alignment(), Qt::Alignment());
    // The cast gives null for any other kind of layout, and the assertion stops the test before
    // the pointer is used.
    auto* v = qobject_cast<QVBoxLayout*>(pg->sql_query_widget_box->content_area->layout());
    ASSERT_TRUE(v);
    EXPECT_EQ(v->objectName(), "sql_query_v_layout");
    EXPECT_EQ(v->contentsMargins(), QMargins(15, 5, 10, 0));
}

// Checks the exact text of each kind's sample, once from get_sample_sql() and once from the editor
// that is filled with it.
TEST_F(RelationalTest, SampleQueriesPerKind) {
    const QString limit_lower = "select * \nfrom table1 \n-- where col1 > 1 and col2 > 2 \nlimit 1000";
    const struct {
        std::unique_ptr<RelationalExplorer> e;
        QString sql;
        // Counts written by hand beside the text, as a second check on the trailing blanks that
        // are easy to lose. For Hive, the first line has 11 characters with its newline and the
        // second 14, which makes 25.
        int lines, chars;
    } cases[] = {
        {make<SqLiteExplorer>(), limit_lower, 4, 65},
        {make<MYSQLExplorer>(), limit_lower, 4, 65},
        {make<PostgreSQLExplorer>(), limit_lower, 4, 65},
        {make<CustomExplorer>(), limit_lower, 4, 65},
        {make<RedshiftExplorer>(), "SELECT * \nFROM public.sales \n-- WHERE col1 > 1 AND col2 > 2 \nLIMIT 1000", 4, 71},
        {make<SnowflakeExplorer>(), "SELECT * \nFROM ITEM \n-- WHERE col1 > 1 AND col2 > 2 \nLIMIT 1000", 4, 63},
        {make<MSSQLExplorer>(), "SELECT TOP 1000 * \nFROM user_details \n-- WHERE col1 > 1 AND col2 > 2 ", 3, 69},
        {make<OracleExplorer>(), "SELECT  * \nFROM user_details \nWHERE ROWNUM <= 1000 ", 3, 51},
        {make<HiveHadoopExplorer>(), "SELECT  * \nFROM student  ", 2, 25},
        {make<AthenaExplorer>(), "SELECT  * \nFROM userdata2_parquet  ", 2, 35},
        {make<ElasticSearchExplorer>(), "SELECT  * \nFROM \"\"  ", 2, 20},
        {make<AWSElasticSearchExplorer>(), "SELECT  * \nFROM books  ", 2, 23},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.e->get_name().toStdString());
        EXPECT_EQ(c.e->get_sample_sql(), c.sql);
        EXPECT_EQ(c.e->get_sample_sql().size(), c.chars);
        // Lines are counted by the newlines between them, so one newline means two lines.
        EXPECT_EQ(c.e->get_sample_sql().count('\n') + 1, c.lines);
        c.e->create_widgets_and_event_handlers();
        // The editor must already hold the sample for the default table and row count once the
        // widgets are created.
        EXPECT_EQ(c.e->sql_query_widget->sql_query_text_edit->toPlainText(), c.sql);
    }
    // Plain names go in as given; any other part of a name goes in the
    // dialect's quotes, so no listed name can end the query.
    const struct {
        // An index into cases above, for example 2 for PostgreSQL and 6 for MSSQL, so reordering
        // that table changes which kind a name is tested with.
        int kind;
        QString table, from;
    } names[] = {
        {2, "public.my table", "public.\"my table\""},
        {2, "x; DROP TABLE victim; --", "\"x; DROP TABLE victim; --\""},
        {1, "a`b", "`a``b`"},
        {6, "dbo.users", "dbo.users"},
        {6, "dbo.a]b", "dbo.[a]]b]"},
        {7, "o\"k", "\"o\"\"k\""},
        {8, "x.y", "x.y"},
        {10, "a\"b", "\"a\"\"b\""},
        {11, "logs-2024.01", "\"logs-2024.01\""},
    };
    for (const auto& n : names) {
        SCOPED_TRACE(n.table.toStdString());
        // Case is ignored because some kinds write "from" and others "FROM". The blank after the
        // name makes sure the quoted name ends there, so a longer one does not pass.
        EXPECT_TRUE(cases[n.kind].e->get_sample_sql(n.table, 5).contains("FROM " + n.from + " ", Qt::CaseInsensitive));
    }
    // Checks the row count as well: the 5 that is passed must replace the default 1000 in the
    // limit line.
    EXPECT_EQ(cases[2].e->get_sample_sql("public.my table", 5),
              "select * \nfrom public.\"my table\" \n-- where col1 > 1 and col2 > 2 \nlimit 5");
}

// Every kind's whole text for names the kinds quote differently: empty, plain,
// dotted with a space, and holding each kind's quote characters.
TEST_F(RelationalTest, SampleQueryTextForEveryKindAndName) {
    // The last name contains a dot between a"b and c`d]e, so it shows both how a name is split and
    // which characters are doubled inside the quotes.
    const QStringList tables = {"", "orders", "db.my t", "a\"b.c`d]e"};
    // Parts are quoted one by one and only where needed, so db stays bare beside "my t". Within
    // quotes the double quote is doubled, while the backtick and bracket stay as they are.
    const QStringList dq = {"\"\"", "orders", "db.\"my t\"", "\"a\"\"b\".\"c`d]e\""};
    const QStringList bt = {"``", "orders", "db.`my t`", "`a\"b`.`c``d]e`"};
    // Square brackets have different ends, and only the closing one is doubled: c`d]e becomes
    // [c`d]]e].
    const QStringList br = {"[]", "orders", "db.[my t]", "[a\"b].[c`d]]e]"};
    // The name is not split at its dot, so db.my t becomes one quoted name, while a plain orders
    // still goes in bare.
    const QStringList dq_whole = {"\"\"", "orders", "\"db.my t\"", "\"a\"\"b.c`d]e\""};
    // Differs from the list above in one entry: even the plain name orders is put in quotes.
    const QStringList dq_always = {"\"\"", "\"orders\"", "\"db.my t\"", "\"a\"\"b.c`d]e\""};
    const QString lower = "select * \nfrom {T} \n-- where col1 > 1 and col2 > 2 \nlimit {R}";
    const QString upper = "SELECT * \nFROM {T} \n-- WHERE col1 > 1 AND col2 > 2 \nLIMIT {R}";
    const QString top = "SELECT TOP {R} * \nFROM {T} \n-- WHERE col1 > 1 AND col2 > 2 ";
    const QString rownum = "SELECT  * \nFROM {T} \nWHERE ROWNUM <= {R} ";
    // Has no {R}, so for the kinds that use it the row count must leave the text unchanged.
    const QString plain = "SELECT  * \nFROM {T}  ";
    const struct {
        std::unique_ptr<RelationalExplorer> e;
        QString text;
        QStringList quoted;
    } cases[] = {
        {make<SqLiteExplorer>(), lower, dq},
        {make<MYSQLExplorer>(), lower, bt},
        {make<PostgreSQLExplorer>(), lower, dq},
        {make<CustomExplorer>(), lower, dq},
        {make<RedshiftExplorer>(), upper, dq},
        {make<SnowflakeExplorer>(), upper, dq},
        {make<MSSQLExplorer>(), top, br},
        {make<OracleExplorer>(), rownum, dq},
        {make<HiveHadoopExplorer>(), plain, bt},
        {make<AthenaExplorer>(), plain, dq},
        {make<ElasticSearchExplorer>(), plain, dq_always},
        {make<AWSElasticSearchExplorer>(), plain, dq_whole},
    };
    for (const auto& c : cases) {
        for (int i = 0; i < tables.size(); ++i) {
            // Zero must be written like any other count, and 123456 must appear without digit
            // grouping.
            for (int rows : {0, 7, 123456}) {
                SCOPED_TRACE((c.e->get_name() + " " + tables[i] + " " + QString::number(rows)).toStdString());
                // replace() changes its string in place, so a copy of the template is used. The
                // row count goes in before the table, so text that comes from a name is not
                // searched for {R}.
                const QString want = QString(c.text).replace("{R}", QString::number(rows)).replace("{T}", c.quoted[i]);
                EXPECT_EQ(c.e->get_sample_sql(tables[i], rows), want);
            }
        }
    }
}

// Follows one form from valid to invalid and through each button, then checks what save mode
// passes on to the configuration.
TEST_F(RelationalTest, TheCheckNamesTheFieldAndKeepsTheLastGoodConfiguration) {
    halvora_test::MsgBoxRecording boxes;
    page->show();
    auto pg = make<PostgreSQLExplorer>();
    pg->display();
    // The edit is found through its "field_name" property, so the test does not depend on the
    // order of the kind's fields.
    QLineEdit* host = nullptr;
    for (QLineEdit* e : pg->widget->ui->dynamic_field_line_edits)
        if (e->property("field_name") == "host") host = e;
    ASSERT_TRUE(host);
    for (QLineEdit* e : pg->widget->ui->dynamic_field_line_edits) e->setText(e == host ? "db.example" : "5432");
    auto [good, none] = pg->get_conn_conf();
    ASSERT_TRUE(good) << none.toStdString();
    // An accepted form makes its configuration the explorer's own, the same object that the caller
    // receives.
    EXPECT_EQ(pg->conn_conf, good);
    auto [again, none2] = pg->get_conn_conf();
    EXPECT_NE(again, good);  // a fresh object every time

    // Emptying one field makes the form invalid while the other fields keep good values, so the
    // error has to name the host.
    host->clear();
    auto [conf, error] = pg->get_conn_conf();
    EXPECT_FALSE(conf);
    EXPECT_EQ(error, "Host field is not valid.\nError: Please enter a value");
    // The failed check must leave the configuration of the second successful call in place, not
    // clear it or put a half-read one there.
    EXPECT_EQ(pg->conn_conf, again);
    ASSERT_EQ(boxes.boxes().size(), 1);
    EXPECT_TRUE(boxes.boxes()[0]["user_error"].toBool());
    // The text shown and the text returned are the same, so a caller that showed the returned
    // error would show it twice; shows_own_errors() tells it not to.
    EXPECT_EQ(boxes.boxes()[0]["msg"].toString(), error);

    // Run Query on the invalid form: one box, no job.
    boxes.clear();
    pg->sql_query_widget->run_query_button->click();
    EXPECT_EQ(boxes.boxes().size(), 1);
    EXPECT_TRUE(ctx->thread_manager->dynamic_threads().isEmpty());

    // The test button on the invalid form: logged first, disabled before the box.
    boxes.clear();
    QFile log(log_manager_glbl.log_file_path());
    // The size before the click marks where new log text begins, so earlier entries cannot satisfy
    // the search below.
    const qint64 before = log.size();
    EnabledSpy spy(&boxes);
    pg->widget->ui->test_connection_button->installEventFilter(&spy);
    pg->widget->ui->test_connection_button->click();
    pg->widget->ui->test_connection_button->removeEventFilter(&spy);
    // Each pair is the enabled state and the number of boxes shown so far. The button is disabled
    // at 0 boxes and enabled again at 1, so it stays disabled until the message has been shown.
    EXPECT_EQ(spy.seen, (QList<QPair<bool, int>>{{false, 0}, {true, 1}}));
    ASSERT_TRUE(log.open(QIODevice::ReadOnly));
    log.seek(before);
    EXPECT_TRUE(log.readAll().contains("Testing connection for PostgreSQL"));
    EXPECT_TRUE(pg->widget->ui->test_connection_button->isEnabled());
    // The QPointer is still null, so the invalid form did not start a worker.
    EXPECT_FALSE(pg->test_relational_conn_thread);

    // Save mode: a time-stamped destination that reaches the configuration.
    auto lite = make<SqLiteExplorer>(ExploreMode::SAVE);
    lite->display();
    EXPECT_TRUE(lite->sql_query_widget_box->isHidden());
    EXPECT_TRUE(QRegularExpression("^table_\\d{6}_\\d{6}$").match(lite->widget->ui->target_table_line_edit->text()).hasMatch());
    // Replaces the generated name to show that the edit's current text, and not the first
    // suggestion, ends up in target_table_name.
    lite->widget->ui->target_table_line_edit->setText("sales_2021");
    lite->widget->ui->save_for_future_use_check_box->setChecked(true);
    auto [saved, none3] = lite->get_conn_conf();
    ASSERT_TRUE(saved) << none3.toStdString();
    // get_conn_conf() returns a pointer to the general configuration type; the cast is valid
    // because this explorer's factory makes a relational one.
    auto* rel = static_cast<RelationalConnConf*>(saved.get());
    // This test never typed the path, so it shows that a default in the form reaches the
    // configuration like typed text.
    EXPECT_EQ(rel->value("database"), "/home/ubuntu/halvora/samples/halvora.sqlite");
    EXPECT_EQ(rel->target_table_name, "sales_2021");
    EXPECT_TRUE(rel->persist_credentials);
    // The query is carried over although its section is hidden in save mode, because the editor
    // exists and still holds its text.
    EXPECT_EQ(rel->sql_query, lite->sql_query_widget->sql_query_text_edit->toPlainText());
    lite->hide();
    EXPECT_TRUE(lite->widget_box->isHidden());
}

// The form is left at its defaults, which pass the check, so the single message must come from the
// missing node and not from a field.
TEST_F(RelationalTest, ConnectionTestWithoutANodeStartsNothing) {
    halvora_test::MsgBoxRecording boxes;
    auto lite = make<SqLiteExplorer>();
    lite->display();
    lite->widget->ui->test_connection_button->click();
    ASSERT_EQ(boxes.boxes().size(), 1);
    EXPECT_EQ(boxes.boxes()[0]["msg"].toString(), "You must select a cloud node for this operation");
    EXPECT_FALSE(lite->test_relational_conn_thread);
    // The button must be usable again after this early end, or the user could not retry once a
    // node is selected.
    EXPECT_TRUE(lite->widget->ui->test_connection_button->isEnabled());
}

// What make sources stores opens the forms filled in, the password masked;
// "Save for Future Use: " keeps the password's reference in the store's file.
TEST_F(RelationalTest, StoredConnectionsFillTheFormAndSavingKeepsThePassword) {
    // The password goes into the credential store, and the stored connection below carries only
    // the returned reference.
    const QString ref = CredentialStore::instance().put({{"password", "st0red-pw"}}, false);
    // Has to happen before the explorer's form is built, because the edits take their starting
    // text from the stored values.
    core_conf_glbl.set_stored_connection(HLVConn::POSTGRESQL, {{"host", "127.0.0.1"}, {"port", "55432"},
                                                              {"database", "halvora"}, {"user_name", "halvora"},
                                                              {"credential_ref", ref}});
    auto pg = make<PostgreSQLExplorer>();
    pg->display();
    // Keyed by field name for the direct lookups below; a name the form lacks would give a null
    // pointer.
    QMap<QString, QLineEdit*> edits;
    for (QLineEdit* e : pg->widget->ui->dynamic_field_line_edits) edits[e->property("field_name").toString()] = e;
    EXPECT_EQ(edits["host"]->text(), "127.0.0.1");
    EXPECT_EQ(edits["port"]->text(), "55432");
    EXPECT_EQ(edits["password"]->text(), "st0red-pw");
    EXPECT_EQ(edits["password"]->echoMode(), QLineEdit::Password);
    // displayText() is what the user sees, and it must differ from text(), which holds the real
    // password.
    EXPECT_NE(edits["password"]->displayText(), "st0red-pw");
    // The configuration is global, so the entry is emptied for later tests. The form that is
    // already built keeps its text and is used again below.
    core_conf_glbl.set_stored_connection(HLVConn::POSTGRESQL, {});

    auto lite = make<SqLiteExplorer>();
    lite->display();
    EXPECT_EQ(lite->widget->ui->dynamic_field_labels[0]->text(), "Database File : ");
    // SQLite has no stored connection in this test, so its edit must show the kind's own default.
    EXPECT_EQ(lite->widget->ui->dynamic_field_line_edits[0]->text(), "/home/ubuntu/halvora/samples/halvora.sqlite");

    edits["password"]->setText("k33p-me");
    // The unticked round comes first, so the file cannot already hold a reference written by a
    // ticked one.
    for (bool keep : {false, true}) {
        pg->widget->ui->save_for_future_use_check_box->setChecked(keep);
        auto [conf, error] = pg->get_conn_conf();
        ASSERT_TRUE(conf) << error.toStdString();
        const QString kept_ref = conf->to_dict().to_map().value("credential_ref").toString();
        // A reference must exist in both rounds; the check box decides whether it reaches the
        // file, not whether it is made.
        ASSERT_FALSE(kept_ref.isEmpty());
        QFile store(CredentialStore::file_path());
        // A file that cannot be opened counts as empty. That suits the unticked round, where
        // nothing needs to have been written, and fails the ticked one.
        const QByteArray stored = store.open(QIODevice::ReadOnly) ? store.readAll() : QByteArray();
        EXPECT_EQ(stored.contains(kept_ref.toUtf8()), keep);
    }
}
