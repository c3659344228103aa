// The database explorers: sample queries per kind, the generated form, its
// validation, and the sections by task mode.
#include <gtest/gtest.h>

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>
#include <QWidget>

#include <halvoracore/sources/api_base.h>
#include <halvoracore/node_api/api_manager.h>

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

class RelationalTest : public FrameTest {
protected:
    void SetUp() override {
        FrameTest::SetUp();
        page = std::make_unique<QWidget>();
        column = new QVBoxLayout(page.get());
        preview = std::make_unique<PreviewManager>(page.get(), ctx.get(), column, std::function<void()>{});
        api = std::make_unique<APIManager>(ctx->cloud_manager.get());
    }
    void TearDown() override {
        preview.reset();
        page.reset();
        FrameTest::TearDown();
    }
    template <class T>
    std::unique_ptr<T> make(ExploreMode mode = ExploreMode::LOAD) {
        auto e = std::make_unique<T>(page.get(), column, preview.get(), api.get(), ctx.get(), ExploreTask::make(mode));
        e->get_name();
        return e;
    }

    std::unique_ptr<QWidget> page;
    QVBoxLayout* column = nullptr;
    std::unique_ptr<PreviewManager> preview;
    std::unique_ptr<APIManager> api;
};

}  // namespace

TEST_F(RelationalTest, SampleQueriesPerKind) {
    const QString limit_lower = "select * \nfrom table1 \n-- where col1 > 1 and col2 > 2 \nlimit 1000";
    const struct { std::unique_ptr<RelationalExplorer> e; QString sql; } cases[] = {
        {make<PostgreSQLExplorer>(), limit_lower},
        {make<MYSQLExplorer>(), limit_lower},
        {make<SqLiteExplorer>(), limit_lower},
        {make<CustomExplorer>(), limit_lower},
        {make<RedshiftExplorer>(), "SELECT * \nFROM public.sales \n-- WHERE col1 > 1 AND col2 > 2 \nLIMIT 1000"},
        {make<SnowflakeExplorer>(), "SELECT * \nFROM ITEM \n-- WHERE col1 > 1 AND col2 > 2 \nLIMIT 1000"},
        {make<MSSQLExplorer>(), "SELECT TOP 1000 * \nFROM user_details \n-- WHERE col1 > 1 AND col2 > 2 "},
        {make<OracleExplorer>(), "SELECT  * \nFROM user_details \nWHERE ROWNUM <= 1000 "},
        {make<HiveHadoopExplorer>(), "SELECT  * \nFROM student  "},
        {make<AthenaExplorer>(), "SELECT  * \nFROM userdata2_parquet  "},
        {make<AWSElasticSearchExplorer>(), "SELECT  * \nFROM books  "},
        {make<ElasticSearchExplorer>(), "SELECT  * \nFROM \"\"  "},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.e->get_sample_sql(), c.sql) << c.e->get_name().toStdString();
        c.e->create_widgets_and_event_handlers();
        EXPECT_EQ(c.e->sql_query_widget->sql_query_text_edit->toPlainText(), c.sql);
    }
    EXPECT_EQ(cases[0].e->get_sample_sql("sales", 5), "select * \nfrom sales \n-- where col1 > 1 and col2 > 2 \nlimit 5");
}

TEST_F(RelationalTest, FormIsBuiltFromTheDeclaredFieldsAndValidated) {
    halvora_test::MsgBoxRecording boxes;
    auto pg = make<PostgreSQLExplorer>();
    pg->display();
    ASSERT_TRUE(pg->widget);
    QStringList names;
    for (QLineEdit* edit : pg->widget->ui->dynamic_field_line_edits) {
        names << edit->property("field_name").toString();
        for (const ConnConfField& f : pg->conn_conf->fields())
            if (f.name == names.last() && f.ui_map()->is_password) EXPECT_EQ(edit->echoMode(), QLineEdit::Password);
    }
    QStringList declared;
    for (const ConnConfField& f : pg->conn_conf->fields())
        if (f.ui_map() && f.ui_map()->auto_display) declared << f.name;
    EXPECT_EQ(names, declared);
    EXPECT_EQ(column->itemAt(0)->widget(), pg->widget_box);
    EXPECT_EQ(column->itemAt(1)->widget(), pg->sql_query_widget_box);
    // A load shows the query and hides the destination table.
    EXPECT_FALSE(pg->sql_query_widget_box->isHidden());
    EXPECT_TRUE(pg->widget->ui->target_table_line_edit->isHidden());

    const auto before = pg->conn_conf;
    for (QLineEdit* edit : pg->widget->ui->dynamic_field_line_edits) edit->clear();
    auto [conf, error] = pg->get_conn_conf();
    EXPECT_FALSE(conf);
    EXPECT_TRUE(error.contains(" field is not valid.\nError: ")) << error.toStdString();
    EXPECT_EQ(pg->conn_conf, before);
    ASSERT_EQ(boxes.boxes().size(), 1);
    EXPECT_TRUE(boxes.boxes()[0]["user_error"].toBool());
    EXPECT_EQ(boxes.boxes()[0]["msg"].toString(), error);

    auto lite = make<SqLiteExplorer>(ExploreMode::SAVE);
    lite->display();
    EXPECT_TRUE(lite->sql_query_widget_box->isHidden());
    EXPECT_TRUE(lite->widget->ui->target_table_line_edit->text().startsWith("table_"));
    lite->widget->ui->dynamic_field_line_edits.first()->setText("/tmp/x.db");
    lite->widget->ui->target_table_line_edit->setText("sales_2021");
    auto [saved, none] = lite->get_conn_conf();
    ASSERT_TRUE(saved) << none.toStdString();
    auto* rel = static_cast<RelationalConnConf*>(saved.get());
    EXPECT_EQ(rel->value("database"), "/tmp/x.db");
    EXPECT_EQ(rel->target_table_name, "sales_2021");
    EXPECT_EQ(rel->sql_query, lite->sql_query_widget->sql_query_text_edit->toPlainText());

    lite->hide();
    EXPECT_TRUE(lite->widget_box->isHidden());
}

TEST_F(RelationalTest, ConnectionTestWithoutANodeSaysWhy) {
    halvora_test::MsgBoxRecording boxes;
    auto lite = make<SqLiteExplorer>();
    lite->display();
    lite->widget->ui->dynamic_field_line_edits.first()->setText("/tmp/x.db");
    lite->_on_test_connection();
    ASSERT_EQ(boxes.boxes().size(), 1);
    EXPECT_EQ(boxes.boxes()[0]["msg"].toString(), "You must select a cloud node for this operation");
    EXPECT_FALSE(lite->test_relational_conn_thread);
    EXPECT_TRUE(lite->widget->ui->test_connection_button->isEnabled());
}
