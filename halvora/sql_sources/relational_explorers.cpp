/*
 * Binds the shared explorer base to one database kind per constructor, through a configuration
 * factory and a connection type. The base constructor runs first and receives the factory as a
 * std::function; the body then sets conn_type, so anything that runs inside the base constructor
 * cannot see this value yet. Form, query editor and connection test are inherited, which leaves
 * the configuration class and the HLVConn value as the two things that differ. They describe the
 * same kind and have to be changed together.
 */
#include "sql_sources/relational_explorers.h"

#include <utility>

using namespace halvoracore;

// The factory is a lambda and not a finished object, so the base can ask for a new configuration
// whenever it needs one. The shared_ptr to the kind's class converts to the shared_ptr of
// RelationalConnConf that ConnConfClass returns.
RedshiftExplorer::RedshiftExplorer(QWidget* parent_widget, QVBoxLayout* parent_v_layout, PreviewManager* preview_manager,
    APIManager* api_manager, RuntimeContext* runtime_context, ExploreTaskPtr explore_task)
    : RelationalExplorer(parent_widget, parent_v_layout, preview_manager, api_manager, runtime_context,
                         std::move(explore_task), [] { return std::make_shared<RedshiftConnConf>(true); }) {
    // Set in the body because a member initializer list cannot name an inherited member.
    conn_type = HLVConn::REDSHIFT;
}

// explore_task arrives by value and is moved into the base, so the body must not read the
// parameter any more.
AthenaExplorer::AthenaExplorer(QWidget* parent_widget, QVBoxLayout* parent_v_layout, PreviewManager* preview_manager,
    APIManager* api_manager, RuntimeContext* runtime_context, ExploreTaskPtr explore_task)
    : RelationalExplorer(parent_widget, parent_v_layout, preview_manager, api_manager, runtime_context,
                         std::move(explore_task), [] { return std::make_shared<AthenaConnConf>(true); }) {
    conn_type = HLVConn::ATHENA;
}

// The lambda captures nothing, so the factory stays usable after the constructor's parameters are
// gone.
SnowflakeExplorer::SnowflakeExplorer(QWidget* parent_widget, QVBoxLayout* parent_v_layout, PreviewManager* preview_manager,
    APIManager* api_manager, RuntimeContext* runtime_context, ExploreTaskPtr explore_task)
    : RelationalExplorer(parent_widget, parent_v_layout, preview_manager, api_manager, runtime_context,
                         std::move(explore_task), [] { return std::make_shared<SnowflakeConnConf>(true); }) {
    conn_type = HLVConn::SNOWFLAKE;
}

HiveHadoopExplorer::HiveHadoopExplorer(QWidget* parent_widget, QVBoxLayout* parent_v_layout, PreviewManager* preview_manager,
    APIManager* api_manager, RuntimeContext* runtime_context, ExploreTaskPtr explore_task)
    : RelationalExplorer(parent_widget, parent_v_layout, preview_manager, api_manager, runtime_context,
                         std::move(explore_task), [] { return std::make_shared<HiveHadoopConnConf>(true); }) {
    conn_type = HLVConn::HIVE_HADOOP;
}

// Differs from Redshift in the sample text as well: the tests expect a lower-case query here and
// an upper-case one there.
PostgreSQLExplorer::PostgreSQLExplorer(QWidget* parent_widget, QVBoxLayout* parent_v_layout, PreviewManager* preview_manager,
    APIManager* api_manager, RuntimeContext* runtime_context, ExploreTaskPtr explore_task)
    : RelationalExplorer(parent_widget, parent_v_layout, preview_manager, api_manager, runtime_context,
                         std::move(explore_task), [] { return std::make_shared<PostgreSQLConnConf>(true); }) {
    conn_type = HLVConn::POSTGRESQL;
}

// The tests expect names quoted with backticks for this kind, so a`b becomes `a``b` in the sample
// query.
MYSQLExplorer::MYSQLExplorer(QWidget* parent_widget, QVBoxLayout* parent_v_layout, PreviewManager* preview_manager,
    APIManager* api_manager, RuntimeContext* runtime_context, ExploreTaskPtr explore_task)
    : RelationalExplorer(parent_widget, parent_v_layout, preview_manager, api_manager, runtime_context,
                         std::move(explore_task), [] { return std::make_shared<MYSQLConnConf>(true); }) {
    conn_type = HLVConn::MYSQL;
}

SqLiteExplorer::SqLiteExplorer(QWidget* parent_widget, QVBoxLayout* parent_v_layout, PreviewManager* preview_manager,
    APIManager* api_manager, RuntimeContext* runtime_context, ExploreTaskPtr explore_task)
    : RelationalExplorer(parent_widget, parent_v_layout, preview_manager, api_manager, runtime_context,
                         std::move(explore_task), [] { return std::make_shared<SqLiteConnConf>(true); }) {
    conn_type = HLVConn::SQLITE;
}

// The sample query limits rows with TOP in its first line, where most other kinds end with a limit
// line or none.
MSSQLExplorer::MSSQLExplorer(QWidget* parent_widget, QVBoxLayout* parent_v_layout, PreviewManager* preview_manager,
    APIManager* api_manager, RuntimeContext* runtime_context, ExploreTaskPtr explore_task)
    : RelationalExplorer(parent_widget, parent_v_layout, preview_manager, api_manager, runtime_context,
                         std::move(explore_task), [] { return std::make_shared<MSSQLConnConf>(true); }) {
    conn_type = HLVConn::MSSQL;
}

// Rows are limited by a ROWNUM condition, so this sample has a live WHERE line and not a commented
// one.
OracleExplorer::OracleExplorer(QWidget* parent_widget, QVBoxLayout* parent_v_layout, PreviewManager* preview_manager,
    APIManager* api_manager, RuntimeContext* runtime_context, ExploreTaskPtr explore_task)
    : RelationalExplorer(parent_widget, parent_v_layout, preview_manager, api_manager, runtime_context,
                         std::move(explore_task), [] { return std::make_shared<OracleConnConf>(true); }) {
    conn_type = HLVConn::ORACLE;
}

ElasticSearchExplorer::ElasticSearchExplorer(QWidget* parent_widget, QVBoxLayout* parent_v_layout, PreviewManager* preview_manager,
    APIManager* api_manager, RuntimeContext* runtime_context, ExploreTaskPtr explore_task)
    : RelationalExplorer(parent_widget, parent_v_layout, preview_manager, api_manager, runtime_context,
                         std::move(explore_task), [] { return std::make_shared<ElasticSearchConnConf>(true); }) {
    conn_type = HLVConn::ELASTIC_SEARCH;
}

// A dotted name that needs quotes is quoted as a whole: logs-2024.01 becomes "logs-2024.01", not
// two quoted parts.
AWSElasticSearchExplorer::AWSElasticSearchExplorer(QWidget* parent_widget, QVBoxLayout* parent_v_layout, PreviewManager* preview_manager,
    APIManager* api_manager, RuntimeContext* runtime_context, ExploreTaskPtr explore_task)
    : RelationalExplorer(parent_widget, parent_v_layout, preview_manager, api_manager, runtime_context,
                         std::move(explore_task), [] { return std::make_shared<AWSElasticSearchConnConf>(true); }) {
    conn_type = HLVConn::AWS_ELASTIC_SEARCH;
}

// The configuration class is CustomDBConnConf, so its name does not follow from the explorer's as
// it does for the other kinds.
CustomExplorer::CustomExplorer(QWidget* parent_widget, QVBoxLayout* parent_v_layout, PreviewManager* preview_manager,
    APIManager* api_manager, RuntimeContext* runtime_context, ExploreTaskPtr explore_task)
    : RelationalExplorer(parent_widget, parent_v_layout, preview_manager, api_manager, runtime_context,
                         std::move(explore_task), [] { return std::make_shared<CustomDBConnConf>(true); }) {
    conn_type = HLVConn::CUSTOM_DB;
}
