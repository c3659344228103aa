"""Databases on a node through SQLAlchemy: connection tests, query previews
and loads that run read-only, are rolled back and end within their time
limit (read_bounds), and exports into a new table in one transaction.

URLs are built from their parts (never joined from texts), passwords come
from the request's credentials only, and engines are shared by the worker's
threads per (URL, user, password), so a wrong password never reuses an
engine made with the right one."""
import atexit
import hashlib
import os
import sys
import threading
import urllib.parse
import time

import pandas as pd

from . import SourceError, conf_types as ct, db_values, read_bounds, secrets_of, sql_guard, sql_text

IDLE_SEC = 600

# conn_conf_type: (display name, SQLAlchemy driver name)
SERVER_KINDS = {
    ct.POSTGRESQL: ("PostgreSQL", "postgresql+psycopg2"),
    ct.REDSHIFT: ("AWS Redshift", "postgresql+psycopg2"),
    ct.MYSQL: ("MySQL", "mysql+pymysql"),
    ct.MSSQL: ("Microsoft SQL Server", "mssql+pymssql"),
    ct.ORACLE: ("Oracle", "oracle+cx_oracle"),
}
# Kinds whose drivers this machine's package sources do not have.
NO_DRIVER = {
    ct.SNOWFLAKE: ("Snowflake", "snowflake-connector-python, snowflake-sqlalchemy"),
    ct.HIVE_HADOOP: ("Hive Hadoop", "PyHive, thrift-sasl"),
    ct.ATHENA: ("AWS Athena", "PyAthena"),
    ct.AWS_ELASTIC_SEARCH: ("AWS Elasticsearch", "requests-aws4auth"),
}
SQLITE = ct.SQLITE
CUSTOM = ct.CUSTOM_DB
ELASTIC = ct.ELASTIC_SEARCH
RELATIONAL = set(SERVER_KINDS) | set(NO_DRIVER) | {SQLITE, CUSTOM, ELASTIC}


def is_relational(conn_conf):
    return isinstance(conn_conf, dict) and conn_conf.get("conn_conf_type") in RELATIONAL


def display_name(kind):
    if kind in SERVER_KINDS:
        return SERVER_KINDS[kind][0]
    if kind in NO_DRIVER:
        return NO_DRIVER[kind][0]
    return {SQLITE: "SQLite", CUSTOM: "Custom Database", ELASTIC: "Elasticsearch"}.get(kind, kind)


def _oracle_as_cx():
    # SQLAlchemy 1.4 knows Oracle through cx_Oracle; the thin oracledb driver
    # speaks the same interface.
    if "cx_Oracle" not in sys.modules:
        import oracledb
        oracledb.version = "8.3.0"
        sys.modules["cx_Oracle"] = oracledb


def _secret(conn_conf, credentials, name):
    ref = conn_conf.get("credential_ref")
    if not ref:
        return None
    return secrets_of(ref, credentials).get(name)


def _port(conn_conf, kind):
    text = str(conn_conf.get("port") or "").strip()
    try:
        port = int(text)
    except ValueError:
        raise SourceError("%s: the port '%s' is not a number" % (display_name(kind), text)) from None
    if not 0 < port < 65536:
        raise SourceError("%s: the port %d is not from 1 to 65535" % (display_name(kind), port))
    return port


class Target:
    """Where a configuration connects: a URL, its connect arguments, and what
    a failure names."""

    def __init__(self, url, connect_args, where, kind):
        self.url = url
        self.connect_args = connect_args
        self.where = where
        self.kind = kind


def target_of(conn_conf, credentials, paths=None, timeout=10, writable=False):
    import sqlalchemy
    from sqlalchemy.engine import URL
    kind = (conn_conf or {}).get("conn_conf_type")
    if kind in NO_DRIVER:
        name, pkgs = NO_DRIVER[kind]
        raise SourceError("The %s driver is not installed on this node: it needs the Python package(s) %s, which "
                          "this machine's package sources do not offer." % (name, pkgs))
    if kind == SQLITE:
        return _sqlite_target(conn_conf, paths, writable)
    if kind == CUSTOM:
        text = _secret(conn_conf, credentials, "connection_url") or conn_conf.get("connection_url") or ""
        try:
            url = sqlalchemy.engine.make_url(text)
        except Exception:  # noqa: BLE001 -- its text would carry the password
            raise SourceError("The SQLAlchemy URL of this source cannot be read: write it as "
                              "dialect+driver://user:password@host/database") from None
        if url.get_backend_name() == "sqlite":
            return _sqlite_target({"database": url.database or ""}, paths, writable)
        try:
            url.get_dialect()
        except Exception:  # noqa: BLE001
            raise SourceError("The driver for '%s' is not installed on this node" % url.drivername) from None
        return Target(url, {}, "%s:%s" % (url.host, url.port), kind)
    if kind in SERVER_KINDS:
        name, driver = SERVER_KINDS[kind]
        if kind == ct.ORACLE:
            _oracle_as_cx()
        host = (conn_conf.get("host") or "").strip()
        if not host:
            raise SourceError("%s: no host given" % name)
        port = _port(conn_conf, kind)
        password = _secret(conn_conf, credentials, "password")
        database = conn_conf.get("database") or None
        query = {}
        if kind == ct.ORACLE and database:
            query = {"service_name": database}
            database = None
        url = URL.create(driver, username=conn_conf.get("user_name") or None, password=password, host=host,
                         port=port, database=database, query=query)
        args = {}
        if driver.startswith("postgresql"):
            args = {"connect_timeout": timeout}
        elif driver.startswith("mysql"):
            args = {"connect_timeout": timeout, "read_timeout": None}
            args.pop("read_timeout")
        elif driver.startswith("mssql"):
            args = {"login_timeout": timeout, "timeout": 0}
        return Target(url, args, "%s:%d" % (host, port), kind)
    if kind == ELASTIC:
        host = (conn_conf.get("host") or "").strip()
        if not host:
            raise SourceError("Elasticsearch: no host given")
        port = _port(conn_conf, kind)
        return Target(None, {"host": host, "port": port, "user": conn_conf.get("user_name") or None,
                             "password": _secret(conn_conf, credentials, "password"), "timeout": timeout},
                      "%s:%d" % (host, port), kind)
    raise SourceError("The source kind %s is not a database" % (kind or "(none)"))


def _sqlite_target(conn_conf, paths, writable):
    from sqlalchemy.engine import URL
    node_path = (conn_conf.get("database") or "").strip()
    if not node_path:
        raise SourceError("SQLite: no database file given")
    local = paths.to_local(node_path) if paths is not None else node_path
    if not writable:
        try:
            with open(local, "rb") as f:
                head = f.read(16)
        except OSError:
            raise SourceError("SQLite: there is no database file %s on this node" % node_path) from None
        # A file of 0 bytes is what SQLite takes for an empty database.
        if head and head != b"SQLite format 3\x00":
            raise SourceError("SQLite: %s is not an SQLite database file" % node_path)
    mode = "rwc" if writable else "ro"
    # The URI's options go in the URL's query: inside the database part
    # SQLAlchemy takes the whole text for a relative file name. The path is
    # percent-encoded, so "?", "#" and "%" in it stay part of the name.
    url = URL.create("sqlite", database="file:" + urllib.parse.quote(os.path.abspath(local), safe="/"),
                     query={"mode": mode, "uri": "true"})
    return Target(url, {}, node_path, SQLITE)


class _Engines:
    def __init__(self, fresh_connections=False, read_only=False):
        self._lock = threading.Lock()
        self._by_key = {}
        self._fresh = fresh_connections
        self._read_only = read_only

    def get(self, target):
        import sqlalchemy
        key = hashlib.sha256((target.url.render_as_string(hide_password=False) + "\0" +
                              repr(sorted(target.connect_args.items()))).encode()).hexdigest()
        now = time.monotonic()
        with self._lock:
            for k in [k for k, (_, used) in self._by_key.items() if now - used > IDLE_SEC]:
                self._by_key.pop(k)[0].dispose()
            hit = self._by_key.get(key)
            if hit:
                self._by_key[key] = (hit[0], now)
                return hit[0]
        if self._fresh:
            # The test rolls back itself and the connection is closed next:
            # a second rollback on return would only cost a round trip.
            engine = sqlalchemy.create_engine(target.url, connect_args=target.connect_args,
                                              poolclass=sqlalchemy.pool.NullPool, pool_reset_on_return=None)
        else:
            engine = sqlalchemy.create_engine(target.url, connect_args=target.connect_args, pool_pre_ping=True)
        if self._read_only and target.url.get_backend_name() == "postgresql":
            sqlalchemy.event.listen(engine, "connect", _read_only_session)
        with self._lock:
            self._by_key[key] = (engine, now)
        return engine


def _read_only_session(dbapi_conn, _record):
    cur = dbapi_conn.cursor()
    cur.execute("SET SESSION CHARACTERISTICS AS TRANSACTION READ ONLY")
    cur.close()
    dbapi_conn.commit()


ENGINES = _Engines()
# PostgreSQL sessions that read a user's query: read-only from their start.
READ_ENGINES = _Engines(read_only=True)
# Connection tests open a new connection each time, without making the engine anew.
TEST_ENGINES = _Engines(fresh_connections=True)
# MariaDB reads too: a session a query has touched (GET_LOCK, user
# variables) is closed, never handed to a later read.
MYSQL_READ_ENGINES = _Engines(fresh_connections=True)


def server_text(orig):
    """The first line of the server's own message in a driver's error:
    pymysql and pymssql carry it as (code, message), the others as their text."""
    args = getattr(orig, "args", ())
    if len(args) >= 2 and isinstance(args[0], int) and isinstance(args[1], (str, bytes)):
        text = args[1].decode("utf-8", "replace") if isinstance(args[1], bytes) else args[1]
    else:
        text = str(orig)
    text = text.strip()
    return text.splitlines()[0].strip() if text else type(orig).__name__


def _db_error(target, e, refused=None):
    """The user's text for a driver failure, named by the kind the user
    chose; refused names what the server would not do ("the query"). The
    worker scrubs secrets from it."""
    orig = getattr(e, "orig", None) or e
    text = server_text(orig)
    name = display_name(target.kind)
    low = text.lower()
    if any(w in low for w in ("could not connect", "can't connect", "connection refused", "timeout expired",
                              "timed out", "no route to host", "name or service not known",
                              "could not translate host", "unable to connect", "connection timed out",
                              "adaptive server is unavailable")):
        return SourceError("%s cannot be reached at %s: %s" % (name, target.where, text))
    if refused:
        return SourceError("%s at %s refused %s: %s" % (name, target.where, refused, text))
    return SourceError("%s at %s: %s" % (name, target.where, text))


# ---- Elasticsearch, through its SQL API ----

def _elastic(target):
    import elasticsearch
    a = target.connect_args
    auth = (a["user"], a["password"] or "") if a["user"] else None
    return elasticsearch.Elasticsearch([{"host": a["host"], "port": a["port"], "scheme": "http"}], http_auth=auth,
                                       timeout=a["timeout"], max_retries=0, retry_on_timeout=False)


def _elastic_error(target, e):
    import elasticsearch
    if isinstance(e, elasticsearch.exceptions.ConnectionError):
        reason = str(getattr(e, "info", e))
        reason = reason.split(">: ", 1)[-1]  # urllib3 names its connection object first
        return SourceError("Elasticsearch cannot be reached at %s: %s" % (target.where, reason))
    return SourceError("Elasticsearch at %s: %s" % (target.where, e))


def _elastic_query(target, sql, n):
    es = _elastic(target)
    try:
        body = {"query": sql}
        if n is not None:
            body["fetch_size"] = int(n)
        out = es.sql.query(body=body)
        rows = list(out.get("rows") or [])
        cursor = out.get("cursor")
        while cursor and (n is None or len(rows) < n):
            out = es.sql.query(body={"cursor": cursor})
            rows += out.get("rows") or []
            cursor = out.get("cursor")
        if cursor:
            es.sql.clear_cursor(body={"cursor": cursor})
        cols = [c["name"] for c in (out.get("columns") or [])] if "columns" in out else None
        return rows if n is None else rows[:n], cols, not cursor
    except Exception as e:  # noqa: BLE001
        raise _elastic_error(target, e) from None
    finally:
        es.close()


def test_connection(conn_conf, credentials, paths=None, timeout=10):
    """A fresh connection and one round trip."""
    target = target_of(conn_conf, credentials, paths, timeout)
    if target.kind == ELASTIC:
        es = _elastic(target)
        try:
            es.info()
        except Exception as e:  # noqa: BLE001
            raise _elastic_error(target, e) from None
        finally:
            es.close()
        return
    engine = TEST_ENGINES.get(target)
    try:
        with engine.connect() as conn:
            trans = conn.begin()
            conn.exec_driver_sql("SELECT 1 FROM DUAL" if target.kind == ct.ORACLE else "SELECT 1").fetchall()
            trans.rollback()
    except SourceError:
        raise
    except Exception as e:  # noqa: BLE001
        raise _db_error(target, e) from None


NO_ROWS = sql_text.NO_ROWS


def one_statement(sql_query, backend=None):
    """The query as one statement that returns rows, by the rules of the
    backend's plain configuration; the read path checks again with the
    rules its connection reports."""
    return sql_text.one_statement(sql_query, sql_text.Rules(sql_text.dialect_of(backend)))


def _table_rows(conn, name, n, early_end=None, time_spans=False):
    """A bare table name is read as pandas.read_sql_table reads it: only
    the SQL that SQLAlchemy writes reaches the server, never the text."""
    import sqlalchemy
    if not sqlalchemy.inspect(conn).has_table(name):
        raise SourceError("Table %s not found" % name)
    table = sqlalchemy.Table(name, sqlalchemy.MetaData(), autoload_with=conn)
    for c in table.columns:
        if isinstance(c.type, sqlalchemy.Float) or (conn.dialect.name == "sqlite" and
                                                    isinstance(c.type, sqlalchemy.Numeric)):
            # Doubles (and SQLite keeps every number as one): a Decimal would only add digits.
            c.type.asdecimal = False
        elif time_spans and isinstance(c.type, sqlalchemy.Time):
            # SQLAlchemy would turn MariaDB's time spans into times of day, -01:00:00 into 23:00.
            c.type = sqlalchemy.types.NullType()
    stream = conn if n is None else conn.execution_options(stream_results=True)
    result = stream.execute(sqlalchemy.select(table))
    rows = result.fetchall() if n is None else result.fetchmany(max(1, int(n)))
    df = db_values.by_column_types(db_values.frame_of(rows, list(result.keys()), time_spans), table)
    if n is None:
        return df, True
    return _first_chunk(df, n, early_end)


def _first_chunk(df, n, early_end):
    exhausted = len(df) < n
    # Before the stream is let go: closing it would read the rest first.
    if not exhausted and early_end is not None:
        early_end()
    return df, exhausted


def _is_redshift(target, pg2):
    # Redshift has neither the catalogs nor the roles the guard asks for; it
    # reports the version it forked from, so a PostgreSQL server named
    # Redshift in a configuration is still guarded.
    return target.kind == ct.REDSHIFT and pg2.server_version < 90000


def _pg_guard_table(target, conn, quoted, name):
    """A view's calls are the query's: the table is checked as its SELECT *."""
    import psycopg2
    dbapi = conn.connection.dbapi_connection
    if _is_redshift(target, dbapi):
        return
    with dbapi.cursor() as cur:
        try:
            sql_guard.pg_guard(dbapi, cur, "SELECT * FROM " + quoted, sql_text.Rules("postgresql"))
        except psycopg2.errors.UndefinedTable:
            raise SourceError("Table %s not found" % name) from None


def read_query(conn_conf, credentials, paths=None, n=None, timeout=10, limit_name=read_bounds.LOAD_LIMIT):
    """(frame, exhausted): the query's first n rows (all for None) as
    pandas.read_sql gives them, read in a read-only transaction that is
    rolled back; streamed, so a large result is not fetched whole. The
    read ends within the limit limit_name (see read_bounds)."""
    target = target_of(conn_conf, credentials, paths, timeout)
    text = conn_conf.get("sql_query")
    if not (text or "").strip():
        raise SourceError(sql_text.NO_QUERY)
    if target.kind == ELASTIC:
        rows, cols, exhausted = _elastic_query(target, one_statement(text), n)
        return pd.DataFrame.from_records(rows, columns=cols), exhausted
    backend = target.url.get_backend_name()
    if backend == "postgresql" and target.url.get_driver_name() == "psycopg2":
        read = _read_postgres
    elif backend in ("mysql", "mariadb"):
        read = _read_mysql
    else:
        read = _read_other
    return read_bounds.run(lambda bound: read(bound, target, text, n), limit_name, _where(target))


def _where(target):
    return "%s at %s" % (display_name(target.kind), target.where)


def _read_other(bound, target, text, n):
    backend = target.url.get_backend_name()
    rules = sql_text.Rules(sql_text.dialect_of(backend))
    sql = sql_text.one_statement(text, rules)
    engine = ENGINES.get(target)
    session = read_bounds.sqlite if backend == "sqlite" else read_bounds.other
    try:
        with engine.connect() as conn, session(bound, conn, sql):
            return _read_rows(conn, sql, n, rules)
    except SourceError:
        raise
    except Exception as e:  # noqa: BLE001
        raise _no_rows_or(target, e) from None


def _no_rows_or(target, e):
    """A statement that ran and gave no result at all, or the server's refusal."""
    import sqlalchemy
    if isinstance(e, sqlalchemy.exc.ResourceClosedError):
        return SourceError(NO_ROWS)
    return _db_error(target, e, "the query")


def _read_rows(conn, sql, n, rules, early_end=None, time_spans=False):
    name = sql_text.table_name(sql, rules)
    if name is not None:
        return _table_rows(conn, name, n, early_end, time_spans)
    if n is None:
        result = conn.exec_driver_sql(sql)
        cols = list(result.keys())
        return db_values.frame_of(result.fetchall(), cols, time_spans), True
    result = conn.execution_options(stream_results=True).exec_driver_sql(sql)
    cols = list(result.keys())
    df = db_values.frame_of(result.fetchmany(max(1, int(n))), cols, time_spans)
    return _first_chunk(df, n, early_end)


def _read_mysql(bound, target, text, n):
    from pymysql.constants import CLIENT
    engine = MYSQL_READ_ENGINES.get(target)
    conn = None
    try:
        conn = engine.connect()
        dbapi = conn.connection.dbapi_connection
        # Without this flag the server itself refuses a second statement;
        # a custom URL could have asked for it.
        if getattr(dbapi, "client_flag", 0) & CLIENT.MULTI_STATEMENTS:
            raise SourceError("This connection allows several statements per query: remove client_flag from its "
                              "URL to preview or load a query")
        mode, version, charset = conn.exec_driver_sql(
            "SELECT @@SESSION.sql_mode, VERSION(), @@SESSION.character_set_client").fetchone()
        rules = sql_text.mysql_rules(mode, version, charset)
        sql = sql_text.one_statement(text, rules)
        sql_guard.my_guard(lambda q, params: conn.exec_driver_sql(q, params).fetchall(), sql, rules)

        def early_end():
            # Rows still on their way are dropped with the connection;
            # pymysql must not try to read them afterwards.
            result = getattr(dbapi, "_result", None)
            if result is not None:
                result.unbuffered_active = False
            conn.invalidate()

        # Without parameters the driver leaves a "%" of the text alone.
        with read_bounds.mysql(bound, conn, engine, sql):
            return _read_rows(conn.execution_options(no_parameters=True), sql, n, rules, early_end,
                              time_spans=True)
    except SourceError:
        raise
    except Exception as e:  # noqa: BLE001
        raise _no_rows_or(target, e) from None
    finally:
        if conn is not None:
            conn.close()


# ---- PostgreSQL ----
#
# psycopg2 sends every query in the simple protocol, where the server runs
# each statement of a text in turn. So the server first parses the very
# DECLARE that will carry the user's text through psycopg 3, in the
# extended protocol: there it refuses more than one statement, and DECLARE
# takes nothing but a query (no COPY, DO, CALL or SET). Only a text the
# server accepted that way is sent, unchanged, on a read-only session.
# Debian's psycopg 3 is its pure-Python build, some ten times slower than
# psycopg2 to fetch rows, so the rows come through psycopg2.

_DECLARE = 'DECLARE "hlv_read" CURSOR WITHOUT HOLD FOR '


class _PgConnections:
    """Idle connections per (URL, user, password) that only parse texts;
    each call takes one for itself and gives it back."""

    def __init__(self):
        self._lock = threading.Lock()
        self._idle = {}

    @staticmethod
    def _key(target):
        return hashlib.sha256((target.url.render_as_string(hide_password=False) + "\0" +
                               repr(sorted(target.connect_args.items()))).encode()).hexdigest()

    def take(self, target):
        key = self._key(target)
        now = time.monotonic()
        stale = []
        conn = None
        with self._lock:
            for conns in self._idle.values():
                stale += [c for c, used in conns if now - used > IDLE_SEC]
                conns[:] = [(c, used) for c, used in conns if now - used <= IDLE_SEC]
            if self._idle.get(key):
                conn = self._idle[key].pop()[0]
        for c in stale:
            c.close()
        if conn is not None and not conn.closed:
            return conn
        return _pg_connect(target)

    def give_back(self, target, conn):
        if conn.closed:
            return
        with self._lock:
            self._idle.setdefault(self._key(target), []).append((conn, time.monotonic()))

    def close_all(self):
        with self._lock:
            conns = [c for idle in self._idle.values() for c, _ in idle]
            self._idle.clear()
        for c in conns:
            c.close()


PG_CONNECTIONS = _PgConnections()
# Closed before the interpreter's teardown, which psycopg's finaliser does not survive.
atexit.register(PG_CONNECTIONS.close_all)


def _pg_connect(target):
    import psycopg
    url = target.url
    args = {k: v for k, v in url.query.items() if isinstance(v, str)}
    args.update(host=url.host, port=url.port, user=url.username, password=url.password, dbname=url.database,
                connect_timeout=target.connect_args.get("connect_timeout", 10))
    conn = psycopg.connect(**{k: v for k, v in args.items() if v is not None}, autocommit=True)
    try:
        conn.execute("SET SESSION CHARACTERISTICS AS TRANSACTION READ ONLY")
    except BaseException:
        conn.close()
        raise
    return conn


def _server_parses_one(bound, target, statement, settings):
    """The server's own parse of statement in the extended protocol, under
    the settings that decide how it reads a text; nothing runs."""
    import psycopg
    try:
        _parse_on(bound, PG_CONNECTIONS.take(target), target, statement, settings)
    except psycopg.OperationalError:
        # An idle connection the server has closed since: one new try.
        _parse_on(bound, _pg_connect(target), target, statement, settings)


def _parse_on(bound, conn, target, statement, settings):
    import psycopg
    from psycopg import sql as pgsql
    try:
        # A parse waits for the locks of the tables it names.
        with bound.cancelled_by(conn.cancel, lambda: read_bounds.shut_socket(conn.fileno())):
            for name, value in settings.items():
                if value is not None and conn.info.parameter_status(name) != value.encode():
                    conn.execute(pgsql.SQL("SET {} = {}").format(pgsql.Identifier(name), pgsql.Literal(value)))
            res = conn.pgconn.prepare(b"", statement.encode(conn.info.encoding))
        if conn.pgconn.status != psycopg.pq.ConnStatus.OK:
            raise psycopg.OperationalError("the connection was lost")
        if res.status == psycopg.pq.ExecStatus.FATAL_ERROR:
            text = res.error_message.decode(conn.info.encoding, "replace").strip()
            raise SourceError("%s at %s refused the query: %s" % (display_name(target.kind), target.where,
                                                                    text.split(":", 1)[-1].strip().splitlines()[0]))
    except psycopg.OperationalError:
        conn.close()
        raise
    finally:
        if bound.expired():
            conn.close()
        PG_CONNECTIONS.give_back(target, conn)


def _pg_frame(rows, cols):
    df = db_values.frame_of(rows, cols)
    # pandas.read_sql gives time-zone-aware columns in UTC.
    for i, dtype in enumerate(df.dtypes):
        if isinstance(dtype, pd.DatetimeTZDtype):
            df.isetitem(i, pd.to_datetime(df.iloc[:, i], utc=True))
    return df


def _read_postgres(bound, target, text, n):
    engine = READ_ENGINES.get(target)
    conn = None
    lowered = False
    try:
        conn = engine.connect()
        pg2 = conn.connection.dbapi_connection
        settings = {k: pg2.info.parameter_status(k) for k in ("standard_conforming_strings", "client_encoding")}
        sc = settings["standard_conforming_strings"]
        if sc is None:
            # Not reported: the text must read as one statement either way.
            rules_all = [sql_text.Rules("postgresql", backslash=b) for b in (False, True)]
        else:
            rules_all = [sql_text.Rules("postgresql", backslash=sc != "on")]
        for rules in rules_all:
            sql = sql_text.one_statement(text, rules)
        name = sql_text.table_name(sql, rules)
        if name is not None:
            with read_bounds.postgres(bound, conn, None):
                _pg_guard_table(target, conn, engine.dialect.identifier_preparer.quote(name), name)
                return _table_rows(conn, name, n)
        # EXPLAIN and SHOW run as they are; the server's parse still holds them to one statement.
        plain = sql_guard.pg_runs_outside_cursor(sql, rules)
        statement = sql if plain else _DECLARE + sql
        _server_parses_one(bound, target, statement, settings)
        with read_bounds.postgres(bound, conn, sql), pg2.cursor() as cur:
            if not _is_redshift(target, pg2):
                lowered = sql_guard.pg_guard(pg2, cur, sql, rules)
            cur.execute(statement)
            if plain:
                rows = cur.fetchall() if n is None else cur.fetchmany(max(1, int(n)))
            else:
                cur.execute("FETCH ALL FROM hlv_read" if n is None else
                            "FETCH FORWARD %d FROM hlv_read" % max(1, int(n)))
                rows = cur.fetchall()
            cols = [d.name for d in cur.description]
        return _pg_frame(rows, cols), n is None or len(rows) < n
    except SourceError:
        raise
    except Exception as e:  # noqa: BLE001
        raise sql_guard.pg_told(_db_error(target, e, "the query"), e, lowered) from None
    finally:
        if conn is not None:
            conn.close()


def preview(conn_conf, credentials, paths=None, timeout=10):
    from hlv_engine.frame import sampling
    from hlv_engine.io.preview_csv import preview_csv
    n = int(conn_conf.get("sample_size") or 1000)
    method = sampling.normalize_method(conn_conf.get("sampling_method") or "TOP")
    df, exhausted = read_query(conn_conf, credentials, paths, n=None if method in ("bottom", "random") else n,
                               timeout=timeout, limit_name=read_bounds.PREVIEW_LIMIT)
    total = len(df) if exhausted else None
    sample = sampling.sample_frame(df, method, n, conn_conf.get("random_seed"))
    csv_str = preview_csv(sample)
    size = len(csv_str.encode("utf-8"))
    return {"csv_str": csv_str,
            "selection_stats": {"sample_size_in_bytes": size,
                                "size_per_row": (size / len(sample)) if len(sample) else 0,
                                "total_size_in_bytes": 0, "total_rows": total}}


def load_frame(conn_conf, credentials, paths=None, method=None, n=None, seed=None, timeout=10):
    from hlv_engine.frame import sampling
    method = sampling.normalize_method(method)
    df, _ = read_query(conn_conf, credentials, paths, n=n if method == "top" else None, timeout=timeout)
    return sampling.sample_frame(df, method, n, seed)


# ---- export ----

def split_table_name(name):
    text = (name or "").strip()
    if not text:
        raise SourceError("No destination table name given: enter one in Destination Table Name")
    if "." in text:
        schema, table = text.split(".", 1)
        if not schema or not table:
            raise SourceError("'%s' is not a table name: write table or schema.table" % text)
        return schema, table
    return None, text


def export_frame(df, conn_conf, credentials, paths=None, timeout=10):
    """A new table holding the frame, in one transaction; none is left when it fails."""
    import sqlalchemy
    target = target_of(conn_conf, credentials, paths, timeout, writable=True)
    schema, table = split_table_name(conn_conf.get("target_table_name"))
    shown = "%s.%s" % (schema, table) if schema else table
    engine = ENGINES.get(target)
    backend = target.url.get_backend_name()
    try:
        if sqlalchemy.inspect(engine).has_table(table, schema=schema):
            raise SourceError("Table %s exists already: choose another destination table name" % shown)
        if backend == "postgresql":
            _export_postgres(engine, df, schema, table)
        elif backend in ("mysql", "mariadb") and target.url.get_driver_name() == "pymysql":
            _export_mysql(engine, df, schema, table, shown)
        else:
            created = False
            try:
                with engine.begin() as conn:
                    df.head(0).to_sql(table, conn, schema=schema, index=False)
                    created = True
                    df.to_sql(table, conn, schema=schema, index=False, if_exists="append", method="multi",
                              chunksize=10000)
            except BaseException:
                # MariaDB commits its DDL at once: the table goes by hand.
                if created and backend in ("mysql", "mariadb"):
                    with engine.begin() as conn:
                        conn.execute(sqlalchemy.schema.DropTable(sqlalchemy.Table(table, sqlalchemy.MetaData(),
                                                                                  schema=schema)))
                raise
    except SourceError:
        raise
    except Exception as e:  # noqa: BLE001
        raise _db_error(target, e) from None
    return shown


def _export_postgres(engine, df, schema, table):
    import io
    from psycopg2 import sql
    # The table as to_sql makes it, then COPY, in one transaction: a failure
    # rolls the table back with the rows.
    with engine.begin() as conn:
        df.head(0).to_sql(table, conn, schema=schema, index=False)
        buf = io.StringIO()
        df.to_csv(buf, index=False, header=False)
        buf.seek(0)
        raw = conn.connection
        name = sql.Identifier(schema, table) if schema else sql.Identifier(table)
        cols = sql.SQL(", ").join(sql.Identifier(str(c)) for c in df.columns)
        with raw.cursor() as cur:
            cur.copy_expert(sql.SQL("COPY {} ({}) FROM STDIN WITH (FORMAT csv)").format(name, cols), buf)


# A column's values as SQL literals: numbers by Python's own str/repr, all else
# by the driver's escaping (which follows the session's backslash mode).
def _mysql_literals(raw, col):
    import numpy as np
    values = col.to_numpy()
    kind = col.dtype.kind if isinstance(col.dtype, np.dtype) else ""
    if kind and kind in "iu":
        return list(map(str, values.tolist()))
    if kind == "b":
        return ["1" if v else "0" for v in values.tolist()]
    if kind == "f":
        bad = np.isinf(values)
        if bad.any():
            at = int(np.argmax(bad))
            raise _RowError(at, "%s can not be used with MySQL" % values[at])
        out = list(map(repr, values.astype(np.float64).tolist()))
        for i in np.flatnonzero(np.isnan(values)).tolist():
            out[i] = "NULL"
        return out
    if pd.api.types.is_datetime64_any_dtype(col.dtype):
        values = np.array(col.dt.to_pydatetime(), dtype=object)
        values[col.isna().to_numpy()] = None
    values = values.tolist() if hasattr(values, "tolist") else list(values)
    if pd.api.types.infer_dtype(values, skipna=False) == "string":
        quoted = raw.escape_string
        return ["'" + v + "'" for v in map(quoted, values)]
    out = []
    escape = raw.escape
    for i, v in enumerate(values):
        if v is None or v is pd.NaT or v is pd.NA or (isinstance(v, float) and v != v):
            out.append("NULL")
            continue
        if isinstance(v, np.generic):
            v = v.item()
        try:
            out.append(escape(v))
        except Exception as e:  # noqa: BLE001
            raise _RowError(i, str(e)) from None
    return out


class _RowError(Exception):
    def __init__(self, row, text):
        super().__init__(text)
        self.row = row


_MYSQL_ROWS = 50000


def _export_mysql(engine, df, schema, table, shown):
    """The table as to_sql makes it, then multi-row INSERTs as large as the
    server's max_allowed_packet lets them be, in one transaction. MariaDB
    commits DDL at once, so a failure drops the new table by hand."""
    import sqlalchemy
    created = False
    try:
        with engine.begin() as conn:
            df.head(0).to_sql(table, conn, schema=schema, index=False)
            created = True
            raw = conn.connection.dbapi_connection
            quote = engine.dialect.identifier_preparer.quote
            name = (quote(schema) + "." if schema else "") + quote(table)
            # The database's default character set may be narrower than the
            # frame's texts (latin1, or utf8mb3 without 4-byte characters).
            raw.query("ALTER TABLE %s CONVERT TO CHARACTER SET utf8mb4" % name)
            head = ("INSERT INTO %s (%s) VALUES " % (name, ", ".join(quote(str(c)) for c in df.columns))).encode()
            with raw.cursor() as cur:
                cur.execute("SELECT @@max_allowed_packet")
                packet = int(cur.fetchone()[0])
            # Some room for the protocol; beyond 16 MB the gain is nil.
            limit = max(min(packet - 1024, 16 << 20), 1024)
            send = _MysqlSender(raw, head, limit, packet - 1024, shown)
            pos = 0
            while pos < len(df):
                # As many rows as the next few suggest fit one statement;
                # a statement that comes out larger is split.
                probe = send.literals(df.iloc[pos:pos + 100], pos)
                each = max(1, len(",".join(map(",".join, probe)).encode("utf-8", "surrogatepass")) // len(probe[0]))
                rows = max(1, min(_MYSQL_ROWS, int(limit * 0.8) // each))
                send.rows(send.literals(df.iloc[pos:pos + rows], pos), pos)
                pos += rows
    except BaseException:
        if created:
            with engine.begin() as conn:
                conn.execute(sqlalchemy.schema.DropTable(sqlalchemy.Table(table, sqlalchemy.MetaData(),
                                                                          schema=schema)))
        raise


class _MysqlSender:
    def __init__(self, raw, head, limit, packet, shown):
        self.raw, self.head, self.limit, self.packet, self.shown = raw, head, limit, packet, shown

    def stopped(self, row, text):
        return SourceError("Export to %s stopped at row %d: %s" % (self.shown, row + 1, text))

    def literals(self, part, first):
        try:
            return [_mysql_literals(self.raw, part.iloc[:, k]) for k in range(part.shape[1])]
        except _RowError as e:
            raise self.stopped(first + e.row, e) from None

    def rows(self, cols, first):
        n = len(cols[0])
        try:
            body = ("(" + "),(".join(map(",".join, zip(*cols))) + ")").encode("utf-8", "surrogateescape")
        except UnicodeEncodeError:
            for i, parts in enumerate(zip(*cols)):
                try:
                    ",".join(parts).encode("utf-8", "surrogateescape")
                except UnicodeEncodeError as e:
                    raise self.stopped(first + i, e) from None
            raise
        if len(self.head) + len(body) > (self.limit if n > 1 else self.packet):
            if n == 1:
                raise self.stopped(first, "the row is larger than the server's max_allowed_packet (%d bytes)"
                                   % (self.packet + 1024))
            half = n // 2
            self.rows([c[:half] for c in cols], first)
            self.rows([c[half:] for c in cols], first + half)
            return
        self.send(self.head + body, first, n)

    def send(self, statement, first, n):
        import re
        import pymysql
        try:
            self.raw.query(statement)
        except pymysql.MySQLError as e:
            text = e.args[1] if len(e.args) > 1 else str(e)
            m = re.search(r"\bat row (\d+)", str(text))
            if m:
                # The server counts within the statement; the frame's row is told instead.
                text = (text[:m.start()] + text[m.end():]).rstrip()
                raise self.stopped(first + int(m.group(1)) - 1, text) from None
            raise SourceError("Export to %s stopped in rows %d to %d: %s" % (self.shown, first + 1, first + n,
                                                                              text)) from None
