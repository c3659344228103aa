/*
 * Holds the editor and button next to the configuration and task they belong to; the constructor
 * connects no signal, so whoever owns the widget has to connect run_query_button.
 */
#pragma once
// The query editor of a database explorer with its "Run Query" button.
#include <QWidget>
#include <memory>

#include "source_contracts/explore_task.h"

class HLVSQLTextEdit;
class QPushButton;
class QVBoxLayout;
namespace halvoracore {
class ConnConf;
}

class SQLQueryWidget : public QWidget {
    Q_OBJECT
public:
    // Upper limits in pixels for the editor, not sizes it must reach.
    static constexpr int QUERY_BOX_MAX_WIDTH = 800;
    static constexpr int QUERY_BOX_MAX_HEIGHT = 150;

    SQLQueryWidget(QWidget* parent, std::shared_ptr<halvoracore::ConnConf> conn_conf, ExploreTaskPtr explore_task);

    std::shared_ptr<halvoracore::ConnConf> conn_conf;
    ExploreTaskPtr explore_task;
    QVBoxLayout* vertical_layout;
    HLVSQLTextEdit* sql_query_text_edit;
    QPushButton* run_query_button;
};
