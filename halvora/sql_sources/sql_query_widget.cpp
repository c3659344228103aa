/*
 * Builds a column of two widgets, the query editor above its run button, and keeps the
 * configuration and task handed in. Both children get a fixed size policy, and the editor is also
 * capped by the maximum size from the header.
 */
#include "sql_sources/sql_query_widget.h"

#include <QFont>
#include <QPushButton>
#include <QVBoxLayout>

#include "common_widgets/hlv_sql_text_edit.h"

SQLQueryWidget::SQLQueryWidget(QWidget* parent, std::shared_ptr<halvoracore::ConnConf> conn_conf,
                               ExploreTaskPtr explore_task)
    : QWidget(parent), conn_conf(std::move(conn_conf)), explore_task(std::move(explore_task)) {
    QSizePolicy fixed_size_policy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    fixed_size_policy.setHorizontalStretch(0);
    fixed_size_policy.setVerticalStretch(0);
    vertical_layout = new QVBoxLayout(this);
    vertical_layout->setObjectName(QStringLiteral("vertical_layout"));
    sql_query_text_edit = new HLVSQLTextEdit(this);
    sql_query_text_edit->setObjectName(QStringLiteral("sql_query_text_edit"));
    // After the editor's constructor, so it replaces the editor's own choice.
    QFont font;
    // A default QFont is the application's font, so the editor stays one point larger than the
    // rest of the interface: 9 points become 10.
    font.setPointSize(font.pointSize() + 1);
    sql_query_text_edit->setFont(font);
    // One policy object serves both widgets, so the flag is loaded again from each widget before
    // use.
    fixed_size_policy.setHeightForWidth(sql_query_text_edit->sizePolicy().hasHeightForWidth());
    sql_query_text_edit->setSizePolicy(fixed_size_policy);
    sql_query_text_edit->setMaximumSize(QUERY_BOX_MAX_WIDTH, QUERY_BOX_MAX_HEIGHT);
    vertical_layout->addWidget(sql_query_text_edit);
    run_query_button = new QPushButton(this);
    run_query_button->setObjectName(QStringLiteral("run_query_button"));
    run_query_button->setText(QStringLiteral("Run Query"));
    fixed_size_policy.setHeightForWidth(run_query_button->sizePolicy().hasHeightForWidth());
    run_query_button->setSizePolicy(fixed_size_policy);
    vertical_layout->addWidget(run_query_button);
}
