#pragma once
// One explorer per database kind: its configuration class and sample query.
#include "sql_sources/relational_explorer.h"

class RedshiftExplorer : public RelationalExplorer {
public:
    RedshiftExplorer(QWidget* parent_widget, QVBoxLayout* parent_v_layout, PreviewManager* preview_manager,
          halvoracore::APIManager* api_manager, RuntimeContext* runtime_context, ExploreTaskPtr explore_task);
    QString get_sample_sql(const QString& table_name = QString(), int total_rows = 1000) const override;
};

class AthenaExplorer : public RelationalExplorer {
public:
    AthenaExplorer(QWidget* parent_widget, QVBoxLayout* parent_v_layout, PreviewManager* preview_manager,
          halvoracore::APIManager* api_manager, RuntimeContext* runtime_context, ExploreTaskPtr explore_task);
    QString get_sample_sql(const QString& table_name = QString(), int total_rows = 1000) const override;
};

class SnowflakeExplorer : public RelationalExplorer {
public:
    SnowflakeExplorer(QWidget* parent_widget, QVBoxLayout* parent_v_layout, PreviewManager* preview_manager,
          halvoracore::APIManager* api_manager, RuntimeContext* runtime_context, ExploreTaskPtr explore_task);
    QString get_sample_sql(const QString& table_name = QString(), int total_rows = 1000) const override;
};

class HiveHadoopExplorer : public RelationalExplorer {
public:
    HiveHadoopExplorer(QWidget* parent_widget, QVBoxLayout* parent_v_layout, PreviewManager* preview_manager,
          halvoracore::APIManager* api_manager, RuntimeContext* runtime_context, ExploreTaskPtr explore_task);
    QString get_sample_sql(const QString& table_name = QString(), int total_rows = 1000) const override;
};

class PostgreSQLExplorer : public RelationalExplorer {
public:
    PostgreSQLExplorer(QWidget* parent_widget, QVBoxLayout* parent_v_layout, PreviewManager* preview_manager,
          halvoracore::APIManager* api_manager, RuntimeContext* runtime_context, ExploreTaskPtr explore_task);
};

class MYSQLExplorer : public RelationalExplorer {
public:
    MYSQLExplorer(QWidget* parent_widget, QVBoxLayout* parent_v_layout, PreviewManager* preview_manager,
          halvoracore::APIManager* api_manager, RuntimeContext* runtime_context, ExploreTaskPtr explore_task);
};

class SqLiteExplorer : public RelationalExplorer {
public:
    SqLiteExplorer(QWidget* parent_widget, QVBoxLayout* parent_v_layout, PreviewManager* preview_manager,
          halvoracore::APIManager* api_manager, RuntimeContext* runtime_context, ExploreTaskPtr explore_task);
};

class MSSQLExplorer : public RelationalExplorer {
public:
    MSSQLExplorer(QWidget* parent_widget, QVBoxLayout* parent_v_layout, PreviewManager* preview_manager,
          halvoracore::APIManager* api_manager, RuntimeContext* runtime_context, ExploreTaskPtr explore_task);
    QString get_sample_sql(const QString& table_name = QString(), int total_rows = 1000) const override;
};

class OracleExplorer : public RelationalExplorer {
public:
    OracleExplorer(QWidget* parent_widget, QVBoxLayout* parent_v_layout, PreviewManager* preview_manager,
          halvoracore::APIManager* api_manager, RuntimeContext* runtime_context, ExploreTaskPtr explore_task);
    QString get_sample_sql(const QString& table_name = QString(), int total_rows = 1000) const override;
};

class ElasticSearchExplorer : public RelationalExplorer {
public:
    ElasticSearchExplorer(QWidget* parent_widget, QVBoxLayout* parent_v_layout, PreviewManager* preview_manager,
          halvoracore::APIManager* api_manager, RuntimeContext* runtime_context, ExploreTaskPtr explore_task);
    QString get_sample_sql(const QString& table_name = QString(), int total_rows = 1000) const override;
};

class AWSElasticSearchExplorer : public RelationalExplorer {
public:
    AWSElasticSearchExplorer(QWidget* parent_widget, QVBoxLayout* parent_v_layout, PreviewManager* preview_manager,
          halvoracore::APIManager* api_manager, RuntimeContext* runtime_context, ExploreTaskPtr explore_task);
    QString get_sample_sql(const QString& table_name = QString(), int total_rows = 1000) const override;
};

class CustomExplorer : public RelationalExplorer {
public:
    CustomExplorer(QWidget* parent_widget, QVBoxLayout* parent_v_layout, PreviewManager* preview_manager,
          halvoracore::APIManager* api_manager, RuntimeContext* runtime_context, ExploreTaskPtr explore_task);
};
