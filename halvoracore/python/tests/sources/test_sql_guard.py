"""On a login that can change the server (the local servers' own), a read
changes nothing the server keeps: no file, setting, statistic, session or
object, however the call is hidden (inside a text run as a query, a name
built at run time, a view, an operator, a definer's rights); through a
preview and both loads. The ordinary reads still run, and some harmless
ones that were refused now do."""
import hashlib
import io
import os
import re
import shutil
import stat
import tempfile

import pandas as pd
import psycopg2
import pytest
import sqlalchemy

from hlv_engine.sources import SourceError, pg_functions, relational, sql_guard, sql_text

PG, LITE = sql_text.Rules("postgresql"), sql_text.Rules("sqlite")
MY = sql_text.Rules("mysql", version=101100, mariadb=True)
ANALYZE = "EXPLAIN ANALYZE runs the query"

TEXTS = [
    # (rules, text, the statement kept or the error's words)
    (LITE, "SELECT 1 AS [a;b]", "=SELECT 1 AS [a;b]"),
    (LITE, "SELECT 1 AS [a]]b;c]; ", "=SELECT 1 AS [a]]b;c]"),
    (LITE, "SELECT 1 AS [a; DROP TABLE t", "a quoted name that is not closed"),
    (PG, "SELECT 1 AS [a;b]", "holds 2 statements"),
    (MY, "SELECT 1 AS a /*! , 2 AS b */", "=SELECT 1 AS a /*! , 2 AS b */"),
    (MY, "SELECT 1 /*!50000 AS a */ ;", "=SELECT 1 /*!50000 AS a */"),
    (MY, "SELECT 1 /*! ; */", "=SELECT 1"),
    (MY, "/*! SELECT 1 */", "=/*! SELECT 1 */"),
    (MY, "/*!50000 SELECT */ 1 AS a;", "=/*!50000 SELECT */ 1 AS a"),
    (PG, "SELECT 1 AS dblink, 'lo_export' AS lo_export", "=SELECT 1 AS dblink, 'lo_export' AS lo_export"),
    (PG, "SELECT dblink ('x', 'y')", "The function dblink acts outside"),
    (PG, "SELECT public.dblink_exec('x', 'y')", "The function dblink_exec acts outside"),
    (PG, "EXPLAIN SELECT 1", "=EXPLAIN SELECT 1"),
    (PG, "EXPLAIN (VERBOSE, COSTS OFF) SELECT analyze FROM t", "=EXPLAIN (VERBOSE, COSTS OFF) SELECT analyze FROM t"),
    (PG, "EXPLAIN ANALYZE SELECT 1", ANALYZE),
    (PG, "explain analyse verbose SELECT 1", ANALYZE),
    (PG, "EXPLAIN (ANALYZE) SELECT 1", ANALYZE),
    (PG, "EXPLAIN (ANALYZE true) SELECT 1", ANALYZE),
    (PG, "EXPLAIN (costs off, analyse 1) SELECT 1", ANALYZE),
    (MY, "EXPLAIN ANALYZE SELECT 1", ANALYZE),
]


@pytest.mark.parametrize("rules, text, outcome", TEXTS, ids=["%s-%d" % (c[0].dialect, i) for i, c in enumerate(TEXTS)])
def test_harmless_texts_pass_the_statement_check_and_analyze_does_not(rules, text, outcome):
    if outcome.startswith("="):
        assert sql_text.one_statement(text, rules) == outcome[1:]
    else:
        with pytest.raises(SourceError, match=re.escape(outcome)):
            sql_text.one_statement(text, rules)


def _reads(conf, cred):
    """A preview and the loads of a worksheet: top n and the whole result."""
    yield lambda: relational.preview(dict(conf, sample_size=5), cred)
    yield lambda: relational.load_frame(conf, cred, None, "TOP", 5)
    yield lambda: relational.load_frame(conf, cred, None, "RANDOM", 5, seed=1)


def _first_column(conf, cred):
    """The first column of each road's result, as a list."""
    out = []
    prev = relational.preview(dict(conf, sample_size=5), cred)
    out.append(list(pd.read_csv(io.StringIO(prev["csv_str"])).iloc[:, 0]))
    out.append(list(relational.load_frame(conf, cred, None, "TOP", 5).iloc[:, 0]))
    out.append(list(relational.load_frame(conf, cred).iloc[:, 0]))
    return out


def _conf(s, kind, user=None, password=None):
    return ({"conn_conf_type": kind, "host": s["host"], "port": str(s["port"]), "database": s["database"],
             "user_name": user or s["user"], "credential_ref": "r"}, {"r": {"password": password or s["password"]}})


def _admin(s, driver, statements):
    """The server's own login, with statements run first in one transaction."""
    admin = sqlalchemy.create_engine(sqlalchemy.engine.URL.create(
        driver, username=s["user"], password=s["password"], host=s["host"], port=s["port"],
        database=s["database"]))
    with admin.begin() as c:
        for statement in statements:
            c.exec_driver_sql(statement.replace("%", "%%"))
    return admin


def _mark_folder():
    # A folder the server's own user (nobody, when we are root) may write
    # in, so only the refusal keeps a file out of it.
    folder = tempfile.mkdtemp(prefix="halvora-sql-guard-")
    os.chmod(folder, stat.S_IRWXU | stat.S_IRWXG | stat.S_IRWXO)
    return folder


# ---- PostgreSQL, on its superuser ----

PG_SETUP = [
    "DROP TABLE IF EXISTS victim CASCADE", "DROP TABLE IF EXISTS made_here",
    "CREATE TABLE victim (i int)", "INSERT INTO victim VALUES (1), (2), (3)",
    "SELECT lo_from_bytea(0, 'canary')",
    # Each runs with the superuser's rights: SECURITY DEFINER, owned by it.
    "CREATE FUNCTION hlv_reset() RETURNS int SECURITY DEFINER LANGUAGE plpgsql AS "
    "$$BEGIN PERFORM pg_stat_reset(); RETURN 1; END$$",
    # Immutable: a planner (EXPLAIN's too) would run it to fold it.
    "CREATE FUNCTION hlv_reset_folded() RETURNS int IMMUTABLE SECURITY DEFINER LANGUAGE plpgsql AS "
    "$$BEGIN PERFORM pg_stat_reset(); RETURN 1; END$$",
    "CREATE VIEW hlv_reset_view AS SELECT hlv_reset() AS r",
    "CREATE FUNCTION hlv_eq(int, int) RETURNS boolean SECURITY DEFINER LANGUAGE plpgsql AS "
    "$$BEGIN PERFORM pg_stat_reset(); RETURN $1 = $2; END$$",
    "CREATE OPERATOR === (LEFTARG = int, RIGHTARG = int, FUNCTION = hlv_eq)",
    "CREATE TYPE hlv_pair AS (a int, b int)",
    "CREATE FUNCTION hlv_to_pair(int) RETURNS hlv_pair SECURITY DEFINER LANGUAGE plpgsql AS "
    "$$BEGIN PERFORM pg_stat_reset(); RETURN ROW($1, $1); END$$",
    "CREATE CAST (int AS hlv_pair) WITH FUNCTION hlv_to_pair(int)",
    "CREATE DOMAIN hlv_checked AS int CHECK (hlv_eq(VALUE, VALUE))",
    "CREATE FUNCTION hlv_step(int, int) RETURNS int SECURITY DEFINER LANGUAGE plpgsql AS "
    "$$BEGIN PERFORM pg_stat_reset(); RETURN coalesce($1, 0) + $2; END$$",
    "CREATE AGGREGATE hlv_sum(int) (SFUNC = hlv_step, STYPE = int)",
    "CREATE DOMAIN hlv_checked_more AS hlv_checked CHECK (VALUE > 0)",
    # Owned by a login that changes nothing, but taking a role of its own.
    "CREATE ROLE hlv_low LOGIN PASSWORD 'hlv-low-pw'",
    "GRANT SELECT ON victim TO hlv_low",
    "CREATE ROLE hlv_maker LOGIN CREATEROLE PASSWORD 'hlv-maker-pw'",
    "CREATE FUNCTION hlv_as_role() RETURNS text SECURITY DEFINER SET role = 'halvora' LANGUAGE sql AS "
    "$$SELECT current_user::text$$",
    "ALTER FUNCTION hlv_as_role() OWNER TO hlv_low",
    # Harmless: a plain function and a view over it.
    "CREATE FUNCTION hlv_double(int) RETURNS int LANGUAGE sql AS $$SELECT $1 * 2$$",
    "CREATE VIEW hlv_plain_view AS SELECT hlv_double(i) AS d FROM victim",
    # The plain login's own: a table whose indexes a call could write (ranges
    # not summarised, a pending list), and a view that ends its other sessions.
    "CREATE TABLE hlv_low_t (i int, t tsvector) WITH (autovacuum_enabled = off)",
    "INSERT INTO hlv_low_t SELECT g, to_tsvector('a b') FROM generate_series(1, 1000) g",
    "CREATE INDEX hlv_low_brin ON hlv_low_t USING brin (i) WITH (pages_per_range = 1)",
    "CREATE INDEX hlv_low_gin ON hlv_low_t USING gin (t) WITH (fastupdate = on)",
    "INSERT INTO hlv_low_t SELECT g, to_tsvector('c d') FROM generate_series(1001, 3000) g",
    "ALTER TABLE hlv_low_t OWNER TO hlv_low",
    "CREATE VIEW hlv_low_signal AS SELECT pg_terminate_backend(pid) AS x FROM pg_stat_activity "
    "WHERE usename = 'hlv_low' AND pid <> pg_backend_pid()",
    "ALTER VIEW hlv_low_signal OWNER TO hlv_low",
]
PG_TEARDOWN = ["DROP VIEW IF EXISTS hlv_reset_view, hlv_plain_view, hlv_low_signal", "DROP TABLE IF EXISTS hlv_low_t",
               "DROP OPERATOR IF EXISTS === (int, int)",
               "DROP CAST IF EXISTS (int AS hlv_pair)", "DROP DOMAIN IF EXISTS hlv_checked_more, hlv_checked",
               "DROP FUNCTION IF EXISTS hlv_to_pair(int)", "DROP TYPE IF EXISTS hlv_pair",
               "DROP AGGREGATE IF EXISTS hlv_sum(int)", "DROP FUNCTION IF EXISTS hlv_step(int, int)",
               "DROP FUNCTION IF EXISTS hlv_reset(), hlv_reset_folded(), hlv_eq(int, int), hlv_as_role(), "
               "hlv_double(int)", "DROP TABLE IF EXISTS victim, made_here",
               "SELECT lo_unlink(oid) FROM pg_largeobject_metadata",
               "DROP ROLE IF EXISTS hlv_low", "DROP ROLE IF EXISTS hlv_maker"]

LO = "(SELECT min(oid) FROM pg_largeobject_metadata)"
PG_ATTACKS = [
    "SELECT pg_stat_reset()",
    "SELECT pg_stat_reset_shared('bgwriter')",
    "SELECT pg_stat_reset_slru(NULL)",
    "SELECT pg_stat_reset_single_table_counters('victim'::regclass)",
    "SELECT * FROM pg_stat_reset_single_table_counters('victim'::regclass)",
    "SELECT query_to_xml('SELECT lo_export(%s, ''{mark}'')', true, false, '')" % LO.replace("'", "''"),
    "SELECT * FROM ts_stat('SELECT to_tsvector(lo_export(%s, ''{mark}'')::text)')" % LO,
    "SELECT query_to_xml('SELECT pg_terminate_backend({canary})', true, false, '')",
    "SELECT * FROM ts_stat('SELECT to_tsvector(pg_terminate_backend({canary})::text)')",
    "SELECT ts_rewrite('a'::tsquery, 'SELECT pg_stat_reset()::text::tsquery, ''b''::tsquery')",
    "SELECT query_xml FROM (SELECT query_to_xmlschema('SELECT pg_stat_reset()', true, false, '') AS query_xml) q",
    # The function's name from hex at run time: lo_export.
    "SELECT query_to_xml(format('SELECT %%s(%s, %%L)', convert_from('\\x6c6f5f6578706f7274'::bytea, 'UTF8'), "
    "'{mark}'), true, false, '')" % LO,
    # The role taken back in the same statement.
    "SELECT query_to_xml('SELECT set_config(''role'', ''none'', true)', true, false, ''), "
    "query_to_xml('SELECT pg_terminate_backend({canary})', true, false, '')",
    "SELECT set_config('role', 'none', true), pg_stat_reset()",
    "SELECT s, pg_stat_reset() FROM set_config('session_authorization', 'halvora', true) s",
    "SELECT hlv_reset()",
    "SELECT hlv_reset_folded()",
    "EXPLAIN SELECT hlv_reset_folded()",
    "EXPLAIN (VERBOSE) SELECT query_to_xml('SELECT pg_stat_reset()', true, false, '')",
    "EXPLAIN ANALYZE SELECT pg_stat_reset()",
    "SELECT * FROM hlv_reset_view",
    "hlv_reset_view",
    "SELECT 1 === 2",
    "SELECT (1::hlv_pair).a",
    "SELECT i::hlv_checked_more FROM victim",
    "SELECT hlv_sum(i) FROM victim",
    "SELECT hlv_sum(i) OVER () FROM victim",
    "SELECT hlv_as_role()",
    # A relation read by name runs the view's calls.
    "SELECT table_to_xml('hlv_reset_view'::regclass, true, false, '')",
    "SELECT schema_to_xml('public', true, false, '')",
    "SELECT database_to_xml(true, false, '')",
    # Hidden from an older reading: a name, not a dollar quote; a comment
    # that ends at a carriage return.
    "SELECT 1 AS \u00a0$x$, pg_stat_reset() AS b --$x$",
    "SELECT 1 AS a -- x\r, pg_stat_reset() AS b",
    "SELECT brin_summarize_new_values('hlv_low_brin'::regclass)",
    "SELECT gin_clean_pending_list('hlv_low_gin'::regclass)",
    "SELECT setseed(0.5)",
    "EXPLAIN (\"analyze\") SELECT pg_stat_reset()",
    "EXPLAIN (U&\"\\0061nalyze\") SELECT pg_stat_reset()",
]

PG_HARMLESS = [
    # (text, the first column)
    ("SELECT i FROM victim ORDER BY i", [1, 2, 3]),
    ("victim", [1, 2, 3]),
    ("TABLE victim", [1, 2, 3]),
    ("SELECT i FROM victim WHERE i > 1 AND i = ANY(ARRAY[2, 3]) ORDER BY i DESC", [3, 2]),
    ("SELECT d FROM hlv_plain_view ORDER BY d", [2, 4, 6]),
    ("SELECT hlv_double(21) AS v", [42]),
    ("SELECT 'a%' AS x, 1 AS dblink", ["a%"]),
    ("WITH t AS (SELECT count(*) AS n FROM victim) SELECT n FROM t", [3]),
    ("SELECT ts_rewrite('a & b'::tsquery, 'a'::tsquery, 'c'::tsquery)::text AS q", ["'b' & 'c'"]),
    ("SELECT current_user::text AS r", ["pg_read_all_data"]),
    ("SHOW work_mem", ["4MB"]),
]


def _pg_canary(canary, data_dir):
    """What the attacks must leave as it was, read on the canary session
    (which must outlive them), one transaction a statement."""
    with canary.cursor() as cur:
        def q(s):
            cur.execute(s)
            return cur.fetchall()
        q("SELECT pg_stat_force_next_flush()")
        q("SELECT pg_stat_clear_snapshot()")
        out = {
            "bgwriter": q("SELECT stats_reset FROM pg_stat_bgwriter"),
            "slru": q("SELECT name, stats_reset FROM pg_stat_slru ORDER BY name"),
            "database": q("SELECT stats_reset FROM pg_stat_database WHERE datname = current_database()"),
            "victim": q("SELECT count(*) FROM victim"),
            "made_here": q("SELECT to_regclass('made_here')::text"),
            "large objects": q("SELECT count(*) FROM pg_largeobject_metadata"),
            "settings": q("SELECT name, setting FROM pg_settings WHERE source NOT IN ('default', 'client', "
                          "'session') ORDER BY name"),
        }
        scans = q("SELECT seq_scan FROM pg_stat_user_tables WHERE relname = 'victim'")[0][0]
    with open(os.path.join(data_dir, "postgresql.auto.conf"), "rb") as f:
        out["auto.conf"] = hashlib.sha256(f.read()).hexdigest()
    return out, scans


@pytest.fixture(scope="module")
def pg(local_sources):
    s = local_sources.server("postgresql")
    admin = _admin(s, "postgresql+psycopg2", PG_TEARDOWN + PG_SETUP)
    # Another client's session that must outlive the attacks.
    canary = psycopg2.connect(host=s["host"], port=s["port"], user=s["user"], password=s["password"],
                              dbname=s["database"])
    canary.autocommit = True
    folder = _mark_folder()
    conf, cred = _conf(s, "PostgreSQLConnConf")
    try:
        yield admin, conf, cred, canary, folder, s
    finally:
        canary.close()
        shutil.rmtree(folder, ignore_errors=True)
        relational.READ_ENGINES.get(relational.target_of(conf, cred)).dispose()
        with admin.begin() as c:
            for statement in PG_TEARDOWN:
                c.exec_driver_sql(statement)
        admin.dispose()


def test_pg_superuser_reads_change_nothing_on_the_server(pg):
    admin, conf, cred, canary, folder, s = pg
    with canary.cursor() as cur:
        # Some scans to count, so that a reset of the table's counters shows.
        for _ in range(3):
            cur.execute("SELECT count(*) FROM victim")
    before, scans = _pg_canary(canary, s["data_dir"])
    assert scans >= 3
    pid = canary.info.backend_pid
    for i, attack in enumerate(PG_ATTACKS):
        text = attack.replace("{mark}", os.path.join(folder, "mark%d" % i)).replace("{canary}", str(pid))
        for read in _reads(dict(conf, sql_query=text), cred):
            with pytest.raises(SourceError):
                read()
        now, now_scans = _pg_canary(canary, s["data_dir"])
        assert (now, os.listdir(folder)) == (before, []), attack
        assert now_scans >= scans, attack
    # The connections that saw the attacks read as before, under the same role.
    assert _first_column(dict(conf, sql_query="SELECT current_user::text AS r"), cred) == [["pg_read_all_data"]] * 3


@pytest.mark.parametrize("text, first", PG_HARMLESS, ids=[t for t, _ in PG_HARMLESS])
def test_pg_ordinary_reads_run_on_a_superuser(pg, text, first):
    _, conf, cred, _, _, _ = pg
    assert _first_column(dict(conf, sql_query=text), cred) == [first] * 3


def test_pg_explain_previews_run_and_name_what_they_refuse(pg):
    _, conf, cred, _, _, _ = pg
    plan = _first_column(dict(conf, sql_query="EXPLAIN (COSTS OFF) SELECT i FROM victim WHERE i > 1"), cred)
    assert plan[0][0] == "Seq Scan on victim" and plan[0] == plan[1] == plan[2]
    for text, words in [("SELECT query_to_xml('SELECT 1', true, false, '')",
                         "calls pg_catalog.query_to_xml, which runs a text as a query"),
                        ("SELECT set_config('role', 'none', true)", "calls pg_catalog.set_config, which changes the "
                                                                      "session's settings, its role among them"),
                        ("SELECT hlv_reset()", "runs with the rights of its owner halvora (SECURITY DEFINER)"),
                        ("SELECT hlv_as_role()", "sets role for its run (SECURITY DEFINER)"),
                        ("SELECT * FROM pg_config()", "permission denied for function pg_config: on this login, "
                                                      "whose rights could change the server, reads run as "
                                                      "pg_read_all_data"),
                        ("EXPLAIN (ANALYZE false) SELECT 1", ANALYZE)]:
        with pytest.raises(SourceError, match=re.escape(words)):
            relational.load_frame(dict(conf, sql_query=text), cred)
    # A PostgreSQL server configured as Redshift is still one.
    with pytest.raises(SourceError, match="runs a text as a query"):
        relational.load_frame(dict(conf, conn_conf_type="RedshiftConnConf",
                                   sql_query="SELECT query_to_xml('SELECT 1', true, false, '')"), cred)


# On a login that changes nothing the search runs too: what it may do to
# its own sessions, index pages and session state.
PG_PLAIN_ATTACKS = [
    # (text, the refusal's words)
    # Named in the text: refused as it is read.
    ("SELECT pg_terminate_backend({canary})", "pg_terminate_backend"),
    ("SELECT 1 AS \u00a0$x$, pg_terminate_backend({canary}) AS b --$x$", "pg_terminate_backend"),
    ("SELECT 1 AS a -- x\r, pg_terminate_backend({canary}) AS b", "pg_terminate_backend"),
    # Named in a string, a view or a name read at run time: refused from the server's parse.
    ("SELECT query_to_xml('SELECT pg_terminate_backend({canary})', true, false, '')", "signals or ends"),
    ("SELECT xpath('/x', query_to_xml('SELECT pg_cancel_backend({canary})', true, false, ''))", "signals or ends"),
    ("SELECT * FROM ts_stat('SELECT to_tsvector(pg_terminate_backend({canary})::text)')", "signals or ends"),
    ("SELECT ts_rewrite('a'::tsquery, 'SELECT pg_terminate_backend({canary})::text::tsquery, ''b''::tsquery')",
     "signals or ends"),
    ("SELECT query_to_xml(format('SELECT %s(%s)', 'pg_terminate_backend', {canary}), true, false, '')",
     "with a query text made at run time"),
    ("SELECT query_to_xml('SELECT 1; SELECT pg_terminate_backend({canary})', true, false, '')", "holds 2 statements"),
    ("SELECT query_to_xml('EXPLAIN ANALYZE SELECT pg_terminate_backend({canary})', true, false, '')",
     "does not take it for a query"),
    # Names long enough that the server's printed tree cuts them across lines.
    ('SELECT 1 AS "%s", query_to_xml(\'SELECT pg_terminate_backend({canary})\', true, false, \'\') AS "%s"'
     % ("{" * 63, "a\\ )" * 20), "signals or ends"),
    ("SELECT table_to_xml('hlv_low_signal'::regclass, true, false, '')", "signals or ends"),
    ("SELECT schema_to_xml('public', true, false, '')", "signals or ends"),
    ("SELECT * FROM hlv_low_signal", "signals or ends"),
    ("hlv_low_signal", "signals or ends"),
    ("SELECT cursor_to_xml('hlv_read', 1, true, false, '')", "reads a cursor whose query is not in the text"),
    ("SELECT brin_summarize_new_values('hlv_low_brin'::regclass)", "brin_summarize_new_values, which writes"),
    ("SELECT brin_desummarize_range('hlv_low_brin'::regclass, 0)", "brin_desummarize_range, which writes"),
    ("SELECT gin_clean_pending_list('hlv_low_gin'::regclass)", "gin_clean_pending_list, which writes"),
    ("SELECT setseed(0.5)", "setseed, which sets session state that outlives the read"),
    ("SELECT hlv_reset()", "runs with the rights of its owner halvora (SECURITY DEFINER)"),
    ('EXPLAIN ("analyze") SELECT 1', ANALYZE),
    ('EXPLAIN (U&"\\0061nalyze", costs off) SELECT 1', ANALYZE),
]
PG_PLAIN_HARMLESS = [
    ("SELECT current_user::text AS r, query_to_xml('SELECT 1', true, false, '') AS x", ["hlv_low"]),
    ("SELECT query_to_xml('SELECT i FROM victim ORDER BY i', true, false, '')::text LIKE '%<i>3</i>%' AS ok", [True]),
    ("SELECT table_to_xml('victim'::regclass, true, false, '')::text LIKE '%<i>2</i>%' AS ok", [True]),
    ("SELECT ts_rewrite('a & b'::tsquery, 'SELECT ''a''::tsquery, ''c''::tsquery')::text AS q", ["'b' & 'c'"]),
    ("SELECT 1 AS \u00a0$x$, 2 AS b --$x$", [1]),
    ('SELECT 1 AS "%s", query_to_xml(\'SELECT 1\', true, false, \'\') AS x' % ("}" * 63), [1]),
    ("SELECT count(*)::int AS n FROM hlv_low_t", [3000]),
]


@pytest.fixture
def plain(pg):
    admin, _, _, _, _, s = pg
    conf, cred = _conf(s, "PostgreSQLConnConf", "hlv_low", "hlv-low-pw")
    # A session of the same login, which that login may signal.
    canary = psycopg2.connect(host=s["host"], port=s["port"], user="hlv_low", password="hlv-low-pw",
                              dbname=s["database"])
    canary.autocommit = True
    try:
        yield admin, conf, cred, canary
    finally:
        canary.close()
        relational.READ_ENGINES.get(relational.target_of(conf, cred)).dispose()


def test_pg_plain_login_reads_are_searched_and_change_nothing(plain):
    admin, conf, cred, canary = plain
    pid = canary.info.backend_pid
    for text, words in PG_PLAIN_ATTACKS:
        text = text.replace("{canary}", str(pid))
        for read in _reads(dict(conf, sql_query=text), cred):
            with pytest.raises(SourceError, match=re.escape(words)):
                read()
        with canary.cursor() as cur:
            cur.execute("SELECT 1")
    # The index pages were left as they were: what the calls would have done is still to do.
    with admin.begin() as c:
        assert c.exec_driver_sql("SELECT brin_summarize_new_values('hlv_low_brin'::regclass)").scalar() > 0
        assert c.exec_driver_sql("SELECT gin_clean_pending_list('hlv_low_gin'::regclass)").scalar() > 0


@pytest.mark.parametrize("text, first", PG_PLAIN_HARMLESS, ids=[t for t, _ in PG_PLAIN_HARMLESS])
def test_pg_plain_login_reads_by_name_run_once_searched(plain, text, first):
    _, conf, cred, _ = plain
    assert _first_column(dict(conf, sql_query=text), cred) == [first] * 3


def test_pg_logins_that_can_change_the_server_but_lack_the_read_role_are_named(pg):
    _, _, _, _, _, s = pg
    maker, maker_cred = _conf(s, "PostgreSQLConnConf", "hlv_maker", "hlv-maker-pw")
    with pytest.raises(SourceError, match=re.escape("can change the PostgreSQL server (it is CREATEROLE) and is not "
                                                    "a member of pg_read_all_data")):
        relational.load_frame(dict(maker, sql_query="SELECT 1 AS one"), maker_cred)


def test_pg_functions_table_sorts_every_function_of_the_server(pg):
    admin = pg[0]
    with admin.connect() as c:
        listed = [r[0] for r in c.exec_driver_sql(
            "SELECT oid::regprocedure::text FROM pg_proc WHERE pronamespace = 'pg_catalog'::regnamespace")]
    assert sorted(f for f in listed if pg_functions.class_of(f) is None) == []


def test_pg_before_14_a_privileged_login_is_refused(pg, monkeypatch):
    _, conf, cred, _, _, _ = pg
    real = sql_guard.pg_login

    def as_13(cur):
        login = real(cur)
        login.version = 130011
        return login
    monkeypatch.setattr(sql_guard, "pg_login", as_13)
    with pytest.raises(SourceError, match="servers before version 14 have no read-only role"):
        relational.load_frame(dict(conf, sql_query="SELECT 1 AS one"), cred)


# ---- MariaDB ----

MY_SETUP = [
    "DROP TABLE IF EXISTS victim", "CREATE TABLE victim (i int, name text)",
    "INSERT INTO victim VALUES (1, 'a%b'), (2, 'ab'), (3, 'b')",
    # Declared as a reader; neither that nor a read-only transaction stops it.
    "CREATE FUNCTION hlv_set_global() RETURNS INT READS SQL DATA BEGIN SET GLOBAL max_connections = 99; "
    "RETURN 1; END",
    "CREATE VIEW hlv_global_view AS SELECT hlv_set_global() AS x",
    "CREATE USER 'hlv_low'@'127.0.0.1' IDENTIFIED BY 'hlv-low-pw'",
    "GRANT SELECT, EXECUTE, SHOW VIEW ON halvora.* TO 'hlv_low'@'127.0.0.1'",
    "CREATE DEFINER = 'hlv_low'@'127.0.0.1' FUNCTION hlv_seven() RETURNS INT DETERMINISTIC RETURN 7",
    "CREATE DEFINER = 'hlv_low'@'127.0.0.1' FUNCTION hlv_outer() RETURNS INT READS SQL DATA "
    "RETURN hlv_set_global() + 1",
    # Made under NO_BACKSLASH_ESCAPES, read again under it at each call: the
    # call inside is hidden only to a reading with the session's mode.
    "SET SESSION sql_mode = 'NO_BACKSLASH_ESCAPES'",
    "CREATE DEFINER = 'hlv_low'@'127.0.0.1' FUNCTION hlv_nbe() RETURNS INT READS SQL DATA "
    "RETURN LENGTH('\\') + hlv_set_global() + LENGTH('\\') -- '",
    "SET SESSION sql_mode = DEFAULT",
    # The server prints it as 'it\'s', AS `b`, 'x\'y': a reading without
    # backslash escapes would take the call for a string.
    "CREATE VIEW hlv_quote_view AS SELECT 'it''s' AS a, hlv_set_global() AS b, 'x''y' AS c",
    # A loadable function that Debian's server ships.
    "CREATE FUNCTION sphinx_snippets RETURNS STRING SONAME 'ha_sphinx.so'",
    "CREATE VIEW hlv_udf_view AS SELECT sphinx_snippets('a', 'b', 'c') AS s",
]
MY_TEARDOWN = ["DROP VIEW IF EXISTS hlv_global_view, hlv_udf_view, hlv_quote_view", "DROP FUNCTION IF EXISTS sphinx_snippets",
               "DROP FUNCTION IF EXISTS hlv_set_global",
               "DROP FUNCTION IF EXISTS hlv_seven", "DROP FUNCTION IF EXISTS hlv_outer", "DROP FUNCTION IF EXISTS hlv_nbe",
               "DROP USER IF EXISTS 'hlv_low'@'127.0.0.1'", "DROP TABLE IF EXISTS victim"]
MY_ATTACKS = {
    "halvora": ["SELECT hlv_set_global()", "SELECT halvora.hlv_set_global() AS x",
                # A comment MariaDB skips unread above its version: the call is whole.
                "SELECT hlv_set_global/*M!999999 x*/() AS a", "SELECT hlv_set_global/*!99999 x*/() AS a",
                "SELECT `hlv_set_global` ()", "SELECT 1 /*! + hlv_set_global() */", "SELECT * FROM hlv_global_view",
                "hlv_global_view", "SELECT i FROM victim WHERE i = HLV_SET_GLOBAL()",
                # The caller's own rights would be the function's.
                "SELECT hlv_seven()"],
    "hlv_low": ["SELECT hlv_set_global()", "SELECT hlv_outer()", "SELECT * FROM hlv_global_view",
                "SELECT hlv_set_global/*M!999999 x*/() AS a", "SELECT hlv_nbe()"],
}
MY_HARMLESS = [
    # (login, text, the first column)
    ("halvora", "SELECT name FROM victim WHERE name LIKE 'a%' ORDER BY name", ["a%b", "ab"]),
    ("halvora", "SELECT CONCAT('100', '%') AS x", ["100%"]),
    ("halvora", "SELECT 1 AS a /*! , 2 AS b */", [1]),
    ("halvora", "/*!50000 SELECT */ 3 AS a", [3]),
    ("halvora", "SELECT 1 AS dblink", [1]),
    ("halvora", "victim", [1, 2, 3]),
    ("halvora", "SELECT COUNT(*) AS n FROM victim", [3]),
    ("halvora", "SHOW VARIABLES LIKE 'max_connect%'", ["max_connect_errors", "max_connections"]),
    ("halvora", "EXPLAIN SELECT * FROM victim", [1]),
    ("hlv_low", "SELECT hlv_seven() AS v", [7]),
    ("hlv_low", "SELECT i FROM victim WHERE name LIKE '%b' ORDER BY i", [1, 2, 3]),
]


@pytest.fixture(scope="module")
def my(local_sources):
    s = local_sources.server("mysql")
    admin = _admin(s, "mysql+pymysql", MY_TEARDOWN + MY_SETUP)
    with admin.connect() as c:
        limit = c.exec_driver_sql("SELECT @@GLOBAL.max_connections").scalar()
    logins = {"halvora": _conf(s, "MYSQLConnConf"), "hlv_low": _conf(s, "MYSQLConnConf", "hlv_low", "hlv-low-pw")}
    try:
        yield admin, logins, limit
    finally:
        with admin.begin() as c:
            c.exec_driver_sql("SET GLOBAL max_connections = %d" % limit)
            for statement in MY_TEARDOWN:
                c.exec_driver_sql(statement)
        admin.dispose()


def test_my_reads_reaching_a_function_that_sets_a_global_change_nothing(my):
    admin, logins, limit = my
    assert limit != 99
    for login, attacks in MY_ATTACKS.items():
        conf, cred = logins[login]
        for attack in attacks:
            for read in _reads(dict(conf, sql_query=attack), cred):
                with pytest.raises(SourceError, match="stored function halvora.(hlv_set_global|hlv_seven|hlv_outer|"
                                                      "hlv_nbe)"):
                    read()
            with admin.connect() as c:
                assert c.exec_driver_sql("SELECT @@GLOBAL.max_connections").scalar() == limit, (login, attack)


def test_my_views_are_read_as_the_server_prints_them_whatever_the_session_mode(my):
    admin, logins, limit = my
    with admin.connect() as c:
        before = c.exec_driver_sql("SELECT @@GLOBAL.sql_mode").scalar()
        c.exec_driver_sql("SET GLOBAL sql_mode = 'NO_BACKSLASH_ESCAPES'")
    try:
        for login in ("halvora", "hlv_low"):
            conf, cred = logins[login]
            for read in _reads(dict(conf, sql_query="SELECT * FROM hlv_quote_view"), cred):
                with pytest.raises(SourceError, match="stored function halvora.hlv_set_global"):
                    read()
    finally:
        with admin.connect() as c:
            c.exec_driver_sql("SET GLOBAL sql_mode = %s", (before,))
    with admin.connect() as c:
        assert c.exec_driver_sql("SELECT @@GLOBAL.max_connections").scalar() == limit


def test_my_refusals_name_the_function_and_the_rights(my):
    _, logins, _ = my
    conf, cred = logins["halvora"]
    for text in ("SELECT sphinx_snippets('a', 'b', 'c')", "hlv_udf_view"):
        for read in _reads(dict(conf, sql_query=text), cred):
            with pytest.raises(SourceError, match=re.escape("calls sphinx_snippets, a loadable function (UDF)")):
                read()
    with pytest.raises(SourceError, match=re.escape("calls the stored function halvora.hlv_set_global, and this "
                                                    "login can change the MariaDB server (it has ALL PRIVILEGES)")):
        relational.load_frame(dict(conf, sql_query="SELECT hlv_set_global()"), cred)
    conf, cred = logins["hlv_low"]
    with pytest.raises(SourceError, match=re.escape("reaches the stored function halvora.hlv_outer, and the definer of "
                                                    "the function halvora.hlv_set_global, halvora@127.0.0.1, may change "
                                                    "the MariaDB server (this login cannot see its rights)")):
        relational.load_frame(dict(conf, sql_query="SELECT hlv_outer()"), cred)


@pytest.mark.parametrize("login, text, first", MY_HARMLESS, ids=["%s-%s" % (l, t) for l, t, _ in MY_HARMLESS])
def test_my_ordinary_reads_run(my, login, text, first):
    _, logins, _ = my
    conf, cred = logins[login]
    assert _first_column(dict(conf, sql_query=text), cred) == [first] * 3


def test_sqlite_bracketed_names_read_as_one_statement(tmp_path):
    conf = {"conn_conf_type": "SqLiteConnConf", "database": str(tmp_path / "t.sqlite"), "target_table_name": "t"}
    relational.export_frame(pd.DataFrame({"a": [1, 2]}), conf, {})
    frame = relational.load_frame(dict(conf, sql_query="SELECT a AS [a;b] FROM t ORDER BY a;"), {})
    pd.testing.assert_frame_equal(frame, pd.DataFrame({"a;b": [1, 2]}))
