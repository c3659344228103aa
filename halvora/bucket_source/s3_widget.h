#pragma once
// The S3 explorer's properties form: account, typed keys, bucket and Browse,
// and the keys the tree selection installs.
#include <QStringList>
#include <QWidget>
#include <memory>

#include "source_contracts/explore_task.h"

class Ui_S3WidgetBase;
namespace halvoracore {
class Logger;
}

class S3Widget : public QWidget {
    Q_OBJECT
public:
    S3Widget(QWidget* parent_widget, ExploreTaskPtr explore_task);
    ~S3Widget() override;

    halvoracore::Logger* logger;
    std::unique_ptr<Ui_S3WidgetBase> ui;
    ExploreTaskPtr explore_task;
    // Replaced whole at each selection, never changed in place.
    QStringList s3_keys;
};
