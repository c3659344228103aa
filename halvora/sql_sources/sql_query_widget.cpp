#include "sql_sources/sql_query_widget.h"

#include <QPushButton>
#include <QVBoxLayout>

#include "common_widgets/hlv_sql_text_edit.h"

SQLQueryWidget::SQLQueryWidget(QWidget* parent, std::shared_ptr<halvoracore::ConnConf> conn_conf,
                               ExploreTaskPtr explore_task)
    : QWidget(parent), conn_conf(std::move(conn_conf)), explore_task(std::move(explore_task)) {
    vertical_layout = new QVBoxLayout(this);
    vertical_layout->setObjectName(QStringLiteral("vertical_layout"));
    sql_query_text_edit = new HLVSQLTextEdit(this);
    sql_query_text_edit->setObjectName(QStringLiteral("sql_query_text_edit"));
    sql_query_text_edit->setMaximumSize(QUERY_BOX_MAX_WIDTH, QUERY_BOX_MAX_HEIGHT);
    vertical_layout->addWidget(sql_query_text_edit);
    run_query_button = new QPushButton(QStringLiteral("Run Query"), this);
    run_query_button->setObjectName(QStringLiteral("run_query_button"));
    vertical_layout->addWidget(run_query_button, 0, Qt::AlignLeft);
}
