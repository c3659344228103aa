"""The type names configurations travel by ("conn_conf_type" of their dict
form), as the studio's table of connection kinds writes them."""

LOCAL_FILE = "LocalFileConnConf"
NODE_FILE = "NodeFileConnConf"
S3 = "S3ConnConf"
IN_MEMORY = "InMemoryConnConf"
REDSHIFT = "RedshiftConnConf"
ATHENA = "AthenaConnConf"
SNOWFLAKE = "SnowflakeConnConf"
HIVE_HADOOP = "HiveHadoopConnConf"
POSTGRESQL = "PostgreSQLConnConf"
MYSQL = "MYSQLConnConf"
SQLITE = "SqLiteConnConf"
MSSQL = "MSSQLConnConf"
ORACLE = "OracleConnConf"
ELASTIC_SEARCH = "ElasticSearchConnConf"
AWS_ELASTIC_SEARCH = "AWSElasticSearchConnConf"
CUSTOM_DB = "CustomDBConnConf"

# Member name -> type name, as the studio names its kinds.
BY_KIND = {k: v for k, v in globals().items() if k.isupper() and isinstance(v, str)}

