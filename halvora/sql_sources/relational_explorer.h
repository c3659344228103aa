#pragma once
// Base of the database explorers: a connection section with the form that
// the kind's configuration declares, a "SQL Query" section, and the
// connection test through a worker on the ready node.
#include <QPointer>
#include <QString>
#include <functional>
#include <memory>
#include <utility>

#include <halvoracore/sources/api_base.h>

#include "common_widgets/hlv_thread.h"
#include "source_contracts/i_explore_connections.h"

class CollapsibleBox;
class QVBoxLayout;
class RelationalWidget;
class SQLQueryWidget;

// Tests a database configuration through a worker on a node.
class TestRelationalConnThread : public HLVThread {
    Q_OBJECT
public:
    TestRelationalConnThread(QObject* parent, RuntimeContext* runtime_context, halvoracore::APIManager* api_manager,
                             IExploreConnections::WebSocketClientPtr webs_client, halvoracore::ConnConfPtr conn_conf,
                             FinishHandler on_finished = {}, const QString& success_msg = QString(),
                             const QString& error_msg = QString());

    halvoracore::APIManager* api_manager;
    IExploreConnections::WebSocketClientPtr webs_client;
    halvoracore::ConnConfPtr conn_conf;

protected:
    void _run() override;
};

class RelationalExplorer : public IExploreConnections {
public:
    // A new configuration of the kind, validation bypassed.
    using ConnConfClass = std::function<std::shared_ptr<halvoracore::RelationalConnConf>()>;

    RelationalExplorer(QWidget* parent_widget, QVBoxLayout* parent_v_layout, PreviewManager* preview_manager,
                       halvoracore::APIManager* api_manager, RuntimeContext* runtime_context,
                       ExploreTaskPtr explore_task, ConnConfClass conn_conf_class);
    ~RelationalExplorer() override;

    void create_widgets_and_event_handlers() override;
    void display() override;
    void hide() override;
    void refresh_ui() override {}
    void reload() override {}
    void show_ui() override {}
    void display_default_data() override {}
    void on_preview_ready(const QString&, qint64) override {}
    std::pair<ConnConfPtr, QString> get_conn_conf() override;
    // get_conn_conf has shown the form's error already.
    bool shows_own_errors() const override { return true; }

    // (field name or its visible name, error text); both null when the form
    // is valid, and then the form's configuration is the explorer's.
    std::pair<QString, QString> update_conn_conf();
    // The kind's sample query for a table (the kind's own when null); the
    // kinds differ only in their row of the table in the source.
    QString get_sample_sql(const QString& table_name = QString(), int total_rows = 1000) const;

    void _on_run_query();
    void _on_test_connection();
    void _on_test_connection_finished();

    ConnConfClass conn_conf_class;
    std::shared_ptr<halvoracore::RelationalConnConf> conn_conf;
    CollapsibleBox* widget_box = nullptr;
    RelationalWidget* widget = nullptr;
    CollapsibleBox* sql_query_widget_box = nullptr;
    SQLQueryWidget* sql_query_widget = nullptr;
    QVBoxLayout* sql_query_v_layout = nullptr;
    QPointer<TestRelationalConnThread> test_relational_conn_thread;
};
