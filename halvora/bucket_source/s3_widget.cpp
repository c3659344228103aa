/*
 * Builds the S3 properties form from its Ui class and keeps its explore task.
 */
#include "bucket_source/s3_widget.h"

#include "halvoracore/base/log_manager.h"
#include "ui_bucket_source_widget.h"

S3Widget::S3Widget(QWidget* parent_widget, ExploreTaskPtr explore_task)
    : QWidget(parent_widget), logger(halvoracore::log_manager_glbl.get_logger()), ui(new Ui_S3WidgetBase) {
    ui->setupUi(this);
    this->explore_task = std::move(explore_task);
}

// Defined here because unique_ptr needs the complete Ui_S3WidgetBase to delete it.
S3Widget::~S3Widget() = default;
