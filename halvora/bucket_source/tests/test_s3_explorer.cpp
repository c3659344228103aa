// The S3 explorer's sections and the configuration it answers with.
#include <gtest/gtest.h>

#include <QLineEdit>
#include <QVBoxLayout>
#include <QWidget>

#include <halvoracore/sources/api_base.h>
#include <halvoracore/node_api/api_manager.h>

#include "bucket_source/s3_explorer.h"
#include "fold_box/collapsible_box.h"
#include "frame_fixture.h"
#include "peek_panel/preview_manager.h"

using namespace halvoracore;

TEST_F(FrameTest, S3ExplorerAnswersWithItsFormAndTheKey) {
    QWidget page;
    auto* column = new QVBoxLayout(&page);
    column->addStretch(100);
    PreviewManager preview(&page, ctx.get(), column, {});
    APIManager api(ctx->cloud_manager.get());
    QString key;
    ctx->get_explorer_selected_key = [&key] { return key; };
    S3Explorer s3(&page, column, &preview, &api, ctx.get(), ExploreTask::make(ExploreMode::LOAD));
    EXPECT_EQ(s3.conn_type, HLVConn::S3);
    EXPECT_EQ(s3.get_conn_conf().second, "Conn Conf is not ready");

    s3.display();
    EXPECT_EQ(column->itemAt(0)->widget(), s3.properties_widget_box);
    EXPECT_EQ(column->itemAt(1)->widget(), s3.navigate_widget_box);
    s3.create_widgets_and_event_handlers();  // nothing twice
    EXPECT_EQ(column->count(), 3);

    const struct { const char* id; const char* secret; const char* bucket; const char* key; ExploreMode mode; const char* error; } cases[] = {
        {"", "s", "b", "a.csv", ExploreMode::LOAD, "Please select or enter AWS access key id"},
        {"k", "", "b", "a.csv", ExploreMode::LOAD, "Please select or enter AWS secret key id"},
        {"k", "s", "", "a.csv", ExploreMode::LOAD, "Please select or enter an S3 bucket"},
        {"k", "s", "b", "a.xlsx", ExploreMode::LOAD, "Please select ['.csv', '.parquet'] files or a directory only"},
        {"k", "s", "b", "", ExploreMode::LOAD, "Please select ['.csv', '.parquet'] files or a directory only"},
        {"k", "s", "b", "dir/", ExploreMode::LOAD, ""},
        {"k", "s", "b", "d/a.parquet", ExploreMode::LOAD, ""},
        {"k", "s", "b", "out.csv", ExploreMode::SAVE, ""},
        {"k", "s", "b", "models/m.conf", ExploreMode::SELECT_PATH, ""},
        {"k", "s", "b", "", ExploreMode::SELECT_PATH, "Please select or enter an object key"},
    };
    for (const auto& c : cases) {
        s3.update_explore_task(ExploreTask::make(c.mode));
        s3.access_key_id_line_edit->setText(c.id);
        s3.secret_access_key_line_edit->setText(c.secret);
        s3.bucket_line_edit->setText(c.bucket);
        key = c.key;
        auto [conf, error] = s3.get_conn_conf();
        EXPECT_EQ(error, c.error) << c.key;
        EXPECT_EQ(conf == nullptr, *c.error != 0) << c.key;
        if (!conf) continue;
        auto* s3conf = static_cast<S3ConnConf*>(conf.get());
        EXPECT_EQ(s3conf->s3_bucket, c.bucket);
        EXPECT_EQ(s3conf->s3_keys, QStringList{c.key});
        EXPECT_EQ(s3conf->aws_access_key_id, c.id);
    }
    s3.hide();
    EXPECT_TRUE(s3.properties_widget_box->isHidden());
    EXPECT_TRUE(s3.navigate_widget_box->isHidden());
    ctx->get_explorer_selected_key = nullptr;
}
