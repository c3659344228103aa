"""The client libraries of the sources, imported once by a worker before it
takes requests: imported first inside request threads running at once, boto3
and SQLAlchemy with their drivers could leave those threads waiting on each
other's import locks for good."""
import importlib
import logging

log = logging.getLogger("hlv_engine.worker")

# What the S3 and database readers reach for on their first call. What this
# machine lacks is skipped: its kinds then say so when asked, as before.
_MODULES = (
    "boto3", "boto3.session", "boto3.s3.transfer", "s3transfer.manager", "s3transfer.download",
    "s3transfer.upload", "botocore.session", "botocore.config", "botocore.exceptions", "botocore.client",
    "botocore.parsers", "botocore.serialize", "botocore.httpsession", "botocore.auth", "botocore.signers",
    "botocore.retries.standard", "botocore.retries.special", "botocore.retries.adaptive",
    "sqlalchemy", "sqlalchemy.engine", "sqlalchemy.pool", "sqlparse", "pandas.io.sql",
    "psycopg2", "psycopg2.extensions", "psycopg2.sql", "psycopg", "psycopg.sql", "psycopg.pq", "pymysql", "pymysql.cursors", "pymssql", "oracledb",
    "elasticsearch",
    "hlv_engine.frame.sampling", "hlv_engine.io.csv_fast", "hlv_engine.io.parquet",
    "hlv_engine.sources.parquet_footer", "hlv_engine.sources.sql_text", "hlv_engine.sources.relational", "hlv_engine.sources.s3",
)
# SQLAlchemy loads a URL's dialect module on its first engine.
_DIALECTS = ("postgresql.psycopg2", "mysql.pymysql", "sqlite.pysqlite", "mssql.pymssql", "oracle.cx_oracle")


def import_all():
    """Imports every client library this machine has; returns the names it
    could not import."""
    missing = []
    for name in _MODULES:
        try:
            importlib.import_module(name)
        except ImportError:
            missing.append(name)
    for name in _DIALECTS if "sqlalchemy" not in missing else ():
        try:
            from sqlalchemy.dialects import registry
            registry.load(name)
        except Exception:  # noqa: BLE001 -- the kind says what is missing when it is asked
            missing.append(name)
    if missing:
        log.info("Client libraries not on this machine: %s", ", ".join(missing))
    return missing
