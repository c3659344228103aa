/*
 * Declares subclasses that add nothing but a constructor, so a caller picks a database kind by its
 * type while the behaviour stays in RelationalExplorer. The constructors share one signature,
 * which leaves out the base's configuration factory because each constructor supplies its own.
 * That common signature lets generic code build any of them, as make<T>() in the tests does. A new
 * kind needs a declaration here, its constructor in the source and its row in the base's query
 * table.
 */
#pragma once
// One explorer per database kind: its configuration class (its sample query
// is the kind's row in the base's table).
#include "sql_sources/relational_explorer.h"

class RedshiftExplorer : public RelationalExplorer {
public:
    // Takes the base's arguments in the base's order, without the trailing conn_conf_class.
    // Changing this list for one kind would break templates that construct the explorers alike.
    RedshiftExplorer(QWidget* parent_widget, QVBoxLayout* parent_v_layout, PreviewManager* preview_manager,
          halvoracore::APIManager* api_manager, RuntimeContext* runtime_context, ExploreTaskPtr explore_task);
};

class AthenaExplorer : public RelationalExplorer {
public:
    AthenaExplorer(QWidget* parent_widget, QVBoxLayout* parent_v_layout, PreviewManager* preview_manager,
          halvoracore::APIManager* api_manager, RuntimeContext* runtime_context, ExploreTaskPtr explore_task);
};

// No virtual is overridden here, so a call through a RelationalExplorer pointer behaves the same
// for each kind except where the base consults conn_type or the configuration.
class SnowflakeExplorer : public RelationalExplorer {
public:
    SnowflakeExplorer(QWidget* parent_widget, QVBoxLayout* parent_v_layout, PreviewManager* preview_manager,
          halvoracore::APIManager* api_manager, RuntimeContext* runtime_context, ExploreTaskPtr explore_task);
};

class HiveHadoopExplorer : public RelationalExplorer {
public:
    HiveHadoopExplorer(QWidget* parent_widget, QVBoxLayout* parent_v_layout, PreviewManager* preview_manager,
          halvoracore::APIManager* api_manager, RuntimeContext* runtime_context, ExploreTaskPtr explore_task);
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

// An instance can be deleted through a RelationalExplorer pointer, because the base declares its
// destructor as an override of a virtual one.
class SqLiteExplorer : public RelationalExplorer {
public:
    SqLiteExplorer(QWidget* parent_widget, QVBoxLayout* parent_v_layout, PreviewManager* preview_manager,
          halvoracore::APIManager* api_manager, RuntimeContext* runtime_context, ExploreTaskPtr explore_task);
};

class MSSQLExplorer : public RelationalExplorer {
public:
    MSSQLExplorer(QWidget* parent_widget, QVBoxLayout* parent_v_layout, PreviewManager* preview_manager,
          halvoracore::APIManager* api_manager, RuntimeContext* runtime_context, ExploreTaskPtr explore_task);
};

class OracleExplorer : public RelationalExplorer {
public:
    OracleExplorer(QWidget* parent_widget, QVBoxLayout* parent_v_layout, PreviewManager* preview_manager,
          halvoracore::APIManager* api_manager, RuntimeContext* runtime_context, ExploreTaskPtr explore_task);
};

// Kept apart from the AWS variant because the two have their own configuration classes and
// connection types, and their sample queries quote names differently.
class ElasticSearchExplorer : public RelationalExplorer {
public:
    ElasticSearchExplorer(QWidget* parent_widget, QVBoxLayout* parent_v_layout, PreviewManager* preview_manager,
          halvoracore::APIManager* api_manager, RuntimeContext* runtime_context, ExploreTaskPtr explore_task);
};

class AWSElasticSearchExplorer : public RelationalExplorer {
public:
    AWSElasticSearchExplorer(QWidget* parent_widget, QVBoxLayout* parent_v_layout, PreviewManager* preview_manager,
          halvoracore::APIManager* api_manager, RuntimeContext* runtime_context, ExploreTaskPtr explore_task);
};

class CustomExplorer : public RelationalExplorer {
public:
    CustomExplorer(QWidget* parent_widget, QVBoxLayout* parent_v_layout, PreviewManager* preview_manager,
          halvoracore::APIManager* api_manager, RuntimeContext* runtime_context, ExploreTaskPtr explore_task);
};
