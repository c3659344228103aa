#include "sql_sources/relational_explorers.h"

#include <utility>

using namespace halvoracore;

RedshiftExplorer::RedshiftExplorer(QWidget* parent_widget, QVBoxLayout* parent_v_layout, PreviewManager* preview_manager,
    APIManager* api_manager, RuntimeContext* runtime_context, ExploreTaskPtr explore_task)
    : RelationalExplorer(parent_widget, parent_v_layout, preview_manager, api_manager, runtime_context,
                         std::move(explore_task), [] { return std::make_shared<RedshiftConnConf>(true); }) {
    conn_type = HLVConn::REDSHIFT;
}

QString RedshiftExplorer::get_sample_sql(const QString& table_name, int total_rows) const {
    Q_UNUSED(total_rows);
    return limit_query(quoted_table(table_name.isNull() ? QStringLiteral("public.sales") : table_name, '"', '"'), total_rows, true);
}

AthenaExplorer::AthenaExplorer(QWidget* parent_widget, QVBoxLayout* parent_v_layout, PreviewManager* preview_manager,
    APIManager* api_manager, RuntimeContext* runtime_context, ExploreTaskPtr explore_task)
    : RelationalExplorer(parent_widget, parent_v_layout, preview_manager, api_manager, runtime_context,
                         std::move(explore_task), [] { return std::make_shared<AthenaConnConf>(true); }) {
    conn_type = HLVConn::ATHENA;
}

QString AthenaExplorer::get_sample_sql(const QString& table_name, int total_rows) const {
    Q_UNUSED(total_rows);
    return plain_query(quoted_table(table_name.isNull() ? QStringLiteral("userdata2_parquet") : table_name, '"', '"'));
}

SnowflakeExplorer::SnowflakeExplorer(QWidget* parent_widget, QVBoxLayout* parent_v_layout, PreviewManager* preview_manager,
    APIManager* api_manager, RuntimeContext* runtime_context, ExploreTaskPtr explore_task)
    : RelationalExplorer(parent_widget, parent_v_layout, preview_manager, api_manager, runtime_context,
                         std::move(explore_task), [] { return std::make_shared<SnowflakeConnConf>(true); }) {
    conn_type = HLVConn::SNOWFLAKE;
}

QString SnowflakeExplorer::get_sample_sql(const QString& table_name, int total_rows) const {
    Q_UNUSED(total_rows);
    return limit_query(quoted_table(table_name.isNull() ? QStringLiteral("ITEM") : table_name, '"', '"'), total_rows, true);
}

HiveHadoopExplorer::HiveHadoopExplorer(QWidget* parent_widget, QVBoxLayout* parent_v_layout, PreviewManager* preview_manager,
    APIManager* api_manager, RuntimeContext* runtime_context, ExploreTaskPtr explore_task)
    : RelationalExplorer(parent_widget, parent_v_layout, preview_manager, api_manager, runtime_context,
                         std::move(explore_task), [] { return std::make_shared<HiveHadoopConnConf>(true); }) {
    conn_type = HLVConn::HIVE_HADOOP;
}

QString HiveHadoopExplorer::get_sample_sql(const QString& table_name, int total_rows) const {
    Q_UNUSED(total_rows);
    return plain_query(quoted_table(table_name.isNull() ? QStringLiteral("student") : table_name, '`', '`'));
}

PostgreSQLExplorer::PostgreSQLExplorer(QWidget* parent_widget, QVBoxLayout* parent_v_layout, PreviewManager* preview_manager,
    APIManager* api_manager, RuntimeContext* runtime_context, ExploreTaskPtr explore_task)
    : RelationalExplorer(parent_widget, parent_v_layout, preview_manager, api_manager, runtime_context,
                         std::move(explore_task), [] { return std::make_shared<PostgreSQLConnConf>(true); }) {
    conn_type = HLVConn::POSTGRESQL;
}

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

MSSQLExplorer::MSSQLExplorer(QWidget* parent_widget, QVBoxLayout* parent_v_layout, PreviewManager* preview_manager,
    APIManager* api_manager, RuntimeContext* runtime_context, ExploreTaskPtr explore_task)
    : RelationalExplorer(parent_widget, parent_v_layout, preview_manager, api_manager, runtime_context,
                         std::move(explore_task), [] { return std::make_shared<MSSQLConnConf>(true); }) {
    conn_type = HLVConn::MSSQL;
}

QString MSSQLExplorer::get_sample_sql(const QString& table_name, int total_rows) const {
    Q_UNUSED(total_rows);
    return "SELECT TOP " + QString::number(total_rows) + " * \nFROM " + quoted_table(table_name.isNull() ? QStringLiteral("user_details") : table_name, '[', ']') + " \n-- WHERE col1 > 1 AND col2 > 2 ";
}

OracleExplorer::OracleExplorer(QWidget* parent_widget, QVBoxLayout* parent_v_layout, PreviewManager* preview_manager,
    APIManager* api_manager, RuntimeContext* runtime_context, ExploreTaskPtr explore_task)
    : RelationalExplorer(parent_widget, parent_v_layout, preview_manager, api_manager, runtime_context,
                         std::move(explore_task), [] { return std::make_shared<OracleConnConf>(true); }) {
    conn_type = HLVConn::ORACLE;
}

QString OracleExplorer::get_sample_sql(const QString& table_name, int total_rows) const {
    Q_UNUSED(total_rows);
    return "SELECT  * \nFROM " + quoted_table(table_name.isNull() ? QStringLiteral("user_details") : table_name, '"', '"') + " \nWHERE ROWNUM <= " + QString::number(total_rows) + " ";
}

ElasticSearchExplorer::ElasticSearchExplorer(QWidget* parent_widget, QVBoxLayout* parent_v_layout, PreviewManager* preview_manager,
    APIManager* api_manager, RuntimeContext* runtime_context, ExploreTaskPtr explore_task)
    : RelationalExplorer(parent_widget, parent_v_layout, preview_manager, api_manager, runtime_context,
                         std::move(explore_task), [] { return std::make_shared<ElasticSearchConnConf>(true); }) {
    conn_type = HLVConn::ELASTIC_SEARCH;
}

QString ElasticSearchExplorer::get_sample_sql(const QString& table_name, int total_rows) const {
    Q_UNUSED(total_rows);
    return plain_query("\"" + QString(table_name).replace('"', QStringLiteral("\"\"")) + "\"");
}

AWSElasticSearchExplorer::AWSElasticSearchExplorer(QWidget* parent_widget, QVBoxLayout* parent_v_layout, PreviewManager* preview_manager,
    APIManager* api_manager, RuntimeContext* runtime_context, ExploreTaskPtr explore_task)
    : RelationalExplorer(parent_widget, parent_v_layout, preview_manager, api_manager, runtime_context,
                         std::move(explore_task), [] { return std::make_shared<AWSElasticSearchConnConf>(true); }) {
    conn_type = HLVConn::AWS_ELASTIC_SEARCH;
}

QString AWSElasticSearchExplorer::get_sample_sql(const QString& table_name, int total_rows) const {
    Q_UNUSED(total_rows);
    return plain_query(quoted_table(table_name.isNull() ? QStringLiteral("books") : table_name, '"', '"', false));
}

CustomExplorer::CustomExplorer(QWidget* parent_widget, QVBoxLayout* parent_v_layout, PreviewManager* preview_manager,
    APIManager* api_manager, RuntimeContext* runtime_context, ExploreTaskPtr explore_task)
    : RelationalExplorer(parent_widget, parent_v_layout, preview_manager, api_manager, runtime_context,
                         std::move(explore_task), [] { return std::make_shared<CustomDBConnConf>(true); }) {
    conn_type = HLVConn::CUSTOM_DB;
}
