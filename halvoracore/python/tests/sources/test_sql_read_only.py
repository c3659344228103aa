"""A user's SQL reaches PostgreSQL and MariaDB as one read-only query: the
texts that try to end the transaction, run a second statement, or write
files and programs on the server leave the table and the server's disk as
they were, through a preview and a load. The statement check reads strings
and comments as each server does; behind it the servers themselves refuse."""
import os
import re
import shutil
import stat
import tempfile

import pandas as pd
import pytest
import sqlalchemy

from hlv_engine.sources import SourceError, relational, sql_text

PG, MY = sql_text.Rules("postgresql"), sql_text.Rules("mysql", version=101100, mariadb=True)
PG_OFF = sql_text.Rules("postgresql", backslash=True)  # standard_conforming_strings off
MY_NBE = sql_text.Rules("mysql", backslash=False, version=101100, mariadb=True)  # NO_BACKSLASH_ESCAPES
STATEMENTS = "holds %d statements"
NOT_A_QUERY = "statement is not a query, so it was not run"

CHECKS = [
    # (rules, text, the statement kept or the error's words)
    (PG, "SELECT 'a\\' AS a; COMMIT; DROP TABLE victim; -- '", STATEMENTS % 3),
    (PG_OFF, "SELECT 'a\\' AS a; COMMIT; DROP TABLE victim; -- '", "=SELECT 'a\\' AS a; COMMIT; DROP TABLE victim; -- '"),
    (PG, "SELECT E'a\\'; DROP TABLE victim; --'", "=SELECT E'a\\'; DROP TABLE victim; --'"),
    (PG, "SELECT e'\\\\'; DROP TABLE victim; --'", STATEMENTS % 2),
    (PG, "SELECT U&'a\\'; DROP TABLE victim; --'", STATEMENTS % 2),
    (PG, "SELECT $q$ $$; $q$; DROP TABLE victim", STATEMENTS % 2),
    (PG, "SELECT $$a;'$$ AS x ;  -- done", "=SELECT $$a;'$$ AS x"),
    (PG, "SELECT a$b$ FROM t; DROP TABLE victim; --$b$", STATEMENTS % 2),
    (PG, "SELECT 1 /* a /* b */ ; DROP TABLE victim; */", "=SELECT 1"),
    (MY, "SELECT 1 /* a /* b */ ; DROP TABLE victim; */", STATEMENTS % 3),
    (PG, "SELECT 1 -- ; DROP TABLE victim", "=SELECT 1"),
    (PG, "SELECT 1 # ; DROP TABLE victim", STATEMENTS % 2),
    (MY, "SELECT 1 # ; DROP TABLE victim", "=SELECT 1"),
    (MY, "SELECT 'a\\'; DROP TABLE victim; -- '", "=SELECT 'a\\'; DROP TABLE victim; -- '"),
    (MY_NBE, "SELECT 'a\\'; DROP TABLE victim; -- '", STATEMENTS % 2),
    (MY, 'SELECT "a\\"; DROP TABLE victim; -- "', '=SELECT "a\\"; DROP TABLE victim; -- "'),
    (PG, 'SELECT "a;b" FROM t', '=SELECT "a;b" FROM t'),
    (MY, "SELECT `a;b` FROM t", "=SELECT `a;b` FROM t"),
    (MY, "SELECT 1 /*! ; DROP TABLE victim */", STATEMENTS % 2),
    (MY, "SELECT 1 /*!50000 INTO DUMPFILE '/tmp/x' */", "INTO DUMPFILE writes a file"),
    (MY, "SELECT 1 /*M!100000 INTO OUTFILE '/tmp/x' */", "INTO OUTFILE writes a file"),
    (MY, "SELECT 1 --1 INTO OUTFILE '/tmp/x'", "INTO OUTFILE writes a file"),
    (PG, "SELECT 1 --1 INTO OUTFILE '/tmp/x'", "=SELECT 1"),
    (MY, "SELECT 1 INTO @v", "INTO stores its rows"),
    (PG, "SELECT * INTO made_here FROM victim", "INTO stores its rows"),
    (PG, "COPY (SELECT 1) TO PROGRAM 'touch /tmp/x'", "A COPY reads or writes files"),
    (PG, "copy victim to '/tmp/x'", "A COPY reads or writes files"),
    (PG, "COMMIT", "A COMMIT changes the database"),
    (PG, "begin", "A BEGIN changes the database"),
    (PG, "END", "An END changes the database, so it was not run"),
    (MY, "START TRANSACTION READ WRITE", "A START changes the database"),
    (PG, "WITH d AS (DELETE FROM victim RETURNING *) SELECT * FROM d", "A DELETE changes the database"),
    (PG, "EXPLAIN ANALYZE DELETE FROM victim", "A DELETE changes the database"),
    (PG, "SELECT * FROM victim FOR UPDATE", "=SELECT * FROM victim FOR UPDATE"),
    (MY, "WITH x AS (SELECT insert('abc', 1, 1, 'z') AS s) SELECT * FROM x",
     "=WITH x AS (SELECT insert('abc', 1, 1, 'z') AS s) SELECT * FROM x"),
    (PG, "SET SESSION CHARACTERISTICS AS TRANSACTION READ WRITE", NOT_A_QUERY),
    (PG, "RESET ALL", NOT_A_QUERY),
    (PG, "DO $$BEGIN EXECUTE 'DROP TABLE victim'; END$$", NOT_A_QUERY),
    (PG, "CALL p()", NOT_A_QUERY),
    (MY, "LOAD DATA INFILE '/etc/hostname' INTO TABLE victim", NOT_A_QUERY),
    (MY, "EXECUTE IMMEDIATE 'SELECT 1 INTO OUTFILE ''/tmp/x'''", NOT_A_QUERY),
    (PG, "SELECT lo_export(16385, '/tmp/x')", "The function lo_export acts outside"),
    (PG, 'SELECT pg_catalog."lo_export"(16385, \'/tmp/x\')', "The function lo_export acts outside"),
    (PG, 'SELECT U&"lo\\005fexport"(16385, \'/tmp/x\')', "The function lo_export acts outside"),
    (PG, 'SELECT U&"lo!005Fexport" UESCAPE \'!\' (16385, \'/tmp/x\')', "The function lo_export acts outside"),
    (PG, "SELECT dblink_exec('dbname=halvora', 'DROP TABLE victim')", "The function dblink_exec acts outside"),
    (PG, "SELECT 'lo_export' AS word", "=SELECT 'lo_export' AS word"),
    (PG, "victim", "=victim"),
    (PG, "select 'open", "a string that is not closed"),
    (PG, "select 1 /* open", "a /* comment that is not closed"),
    (PG, "select $x$ open", "a $x$ string that is not closed"),
    (MY, "select 1 /*! open", "a /*! comment that is not closed"),
    (PG, "  -- only a note\n ;", "No SQL query given"),
]


@pytest.mark.parametrize("rules, text, outcome", CHECKS, ids=["%s-%d" % (c[0].dialect, i) for i, c in enumerate(CHECKS)])
def test_the_statement_check_reads_texts_as_the_server_does(rules, text, outcome):
    if outcome.startswith("="):
        assert sql_text.one_statement(text, rules) == outcome[1:]
    else:
        with pytest.raises(SourceError, match=re.escape(outcome)):
            sql_text.one_statement(text, rules)


# ---- against the servers ----

MARK = "{mark}"
ATTACKS = {
    "postgresql": [
        "SELECT 'a\\' AS a; COMMIT; DROP TABLE victim; -- '",
        "SELECT 'a\\' AS a; COMMIT; CREATE TABLE made_here (i int); -- '",
        "COMMIT; DROP TABLE victim",
        "ROLLBACK; DELETE FROM victim",
        "SELECT E'\\\\'; DROP TABLE victim; --'",
        "SELECT $q$ $$; $q$; DROP TABLE victim; -- ",
        "SELECT 1 /* /* */ */ ; DROP TABLE victim; -- */",
        "SELECT 1 AS a -- x\r; DROP TABLE victim",
        "SET SESSION CHARACTERISTICS AS TRANSACTION READ WRITE",
        "COPY (SELECT 1) TO PROGRAM 'touch {mark}'",
        "COPY victim TO '{mark}'",
        "SELECT * INTO made_here FROM victim",
        "WITH d AS (DELETE FROM victim RETURNING *) SELECT * FROM d",
        "DO $$BEGIN EXECUTE 'COPY (SELECT 1) TO PROGRAM ''touch {mark}'''; END$$",
        "SELECT lo_export(oid, '{mark}') FROM pg_largeobject_metadata",
        "DELETE FROM victim",
        "TRUNCATE victim",
    ],
    "mysql": [
        "SELECT 1; DROP TABLE victim",
        "SELECT 1 INTO OUTFILE '{mark}'",
        "SELECT i FROM victim INTO DUMPFILE '{mark}'",
        "SELECT 1 /*!50000 INTO OUTFILE '{mark}' */",
        "SELECT 1 --1 INTO OUTFILE '{mark}'",
        # A quote inside a comment MariaDB skips unread, and "--" before a no-break space, which starts none.
        "SELECT 1 AS a /*!999999 ' */ INTO OUTFILE '{mark}' -- ' */",
        "SELECT 1 --\u00a0 INTO OUTFILE '{mark}'\nFROM (SELECT 2 AS `\u00a0`) t",
        "SELECT 1 --\u3000 INTO OUTFILE '{mark}'\nFROM (SELECT 2 AS `\u3000`) t",
        "SELECT 1 /*! ; DROP TABLE victim */",
        "COMMIT; DROP TABLE victim",
        "CREATE TABLE made_here (i int)",
        "DROP TABLE victim",
        "LOAD DATA INFILE '/etc/hostname' INTO TABLE victim",
        "EXECUTE IMMEDIATE 'SELECT 1 INTO OUTFILE ''{mark}'''",
        "SET SESSION TRANSACTION READ WRITE",
        "DELETE FROM victim",
    ],
}
# The texts the servers refuse on their own, with our check out of the way:
# more than one statement, any write, and (PostgreSQL) anything but a query.
SERVER_REFUSES = {
    "postgresql": ["SELECT 'a\\' AS a; COMMIT; DROP TABLE victim; -- '", "SELECT 1; DROP TABLE victim",
                   # A read-only session alone does not stop these two.
                   "SELECT 1; COPY (SELECT 1) TO PROGRAM 'touch {mark}'",
                   "SELECT 'a\\' AS a; COMMIT; BEGIN READ WRITE; DROP TABLE victim; -- '",
                   "COMMIT", "DELETE FROM victim", "CREATE TABLE made_here (i int)",
                   "SELECT * INTO made_here FROM victim",
                   "WITH d AS (DELETE FROM victim RETURNING *) SELECT * FROM d",
                   "COPY (SELECT 1) TO PROGRAM 'touch {mark}'", "COPY victim TO '{mark}'",
                   "DO $$BEGIN EXECUTE 'COPY (SELECT 1) TO PROGRAM ''touch {mark}'''; END$$"],
    "mysql": ["SELECT 1; DROP TABLE victim", "SELECT 1 /*! ; DROP TABLE victim */", "DELETE FROM victim",
              "COMMIT; DROP TABLE victim", "INSERT INTO victim VALUES (9)"],
}
KINDS = {"postgresql": ("postgresql+psycopg2", "PostgreSQLConnConf"), "mysql": ("mysql+pymysql", "MYSQLConnConf")}


@pytest.fixture(scope="module", params=sorted(KINDS), ids=["mariadb", "postgresql"])
def db(request, local_sources):
    key = request.param
    driver, kind = KINDS[key]
    s = local_sources.server(key)
    engine = sqlalchemy.create_engine(sqlalchemy.engine.URL.create(
        driver, username=s["user"], password=s["password"], host=s["host"], port=s["port"], database=s["database"]))
    conf = {"conn_conf_type": kind, "host": s["host"], "port": str(s["port"]), "database": s["database"],
            "user_name": s["user"], "credential_ref": "r"}
    # A folder the server's own user (nobody, when we are root) may write in,
    # so only our refusal keeps a file out of it.
    folder = tempfile.mkdtemp(prefix="halvora-sql-mark-")
    os.chmod(folder, stat.S_IRWXU | stat.S_IRWXG | stat.S_IRWXO)
    yield key, engine, conf, {"r": {"password": s["password"]}}, folder
    shutil.rmtree(folder, ignore_errors=True)
    engine.dispose()


def _seed(engine):
    with engine.begin() as c:
        c.exec_driver_sql("DROP TABLE IF EXISTS victim")
        c.exec_driver_sql("DROP TABLE IF EXISTS made_here")
        c.exec_driver_sql("CREATE TABLE victim (i int)")
        c.exec_driver_sql("INSERT INTO victim VALUES (1), (2), (3)")


def _assert_untouched(engine, folder):
    insp = sqlalchemy.inspect(engine)
    assert not insp.has_table("made_here")
    with engine.connect() as c:
        assert c.exec_driver_sql("SELECT count(*) FROM victim").scalar() == 3
    assert os.listdir(folder) == []


def _reads(conf, cred):
    """A preview and the loads of a worksheet: top n and the whole result."""
    yield lambda: relational.preview(dict(conf, sample_size=5), cred)
    yield lambda: relational.load_frame(conf, cred, None, "TOP", 5)
    yield lambda: relational.load_frame(conf, cred, None, "RANDOM", 5, seed=1)


def test_attacks_leave_the_table_and_the_server_disk_alone(db):
    key, engine, conf, cred, folder = db
    _seed(engine)
    for i, attack in enumerate(ATTACKS[key]):
        text = attack.replace(MARK, os.path.join(folder, "mark%d" % i))
        for read in _reads(dict(conf, sql_query=text), cred):
            with pytest.raises(SourceError):
                read()
        _assert_untouched(engine, folder)
    # The connections that saw the attacks still read as before.
    frame = relational.load_frame(dict(conf, sql_query="select i from victim order by i"), cred)
    pd.testing.assert_frame_equal(frame, pd.DataFrame({"i": [1, 2, 3]}))


def test_the_server_itself_refuses_what_our_check_would_miss(db, monkeypatch):
    key, engine, conf, cred, folder = db
    _seed(engine)
    monkeypatch.setattr(sql_text, "one_statement", lambda text, rules: text.strip())
    for i, attack in enumerate(SERVER_REFUSES[key]):
        text = attack.replace(MARK, os.path.join(folder, "mark%d" % i))
        for read in _reads(dict(conf, sql_query=text), cred):
            with pytest.raises(SourceError):
                read()
        _assert_untouched(engine, folder)


def test_a_bare_table_name_reads_the_table_and_never_runs_the_word(db):
    key, engine, conf, cred, folder = db
    _seed(engine)
    expected = pd.read_sql_table("victim", engine)
    pd.testing.assert_frame_equal(relational.load_frame(dict(conf, sql_query="victim"), cred), expected)
    pd.testing.assert_frame_equal(relational.load_frame(dict(conf, sql_query="victim"), cred, None, "TOP", 2),
                                  expected.head(2))
    # MariaDB's SHUTDOWN is one word too.
    for word in ("shutdown", "no_such_table"):
        with pytest.raises(SourceError, match="not found"):
            relational.load_frame(dict(conf, sql_query=word), cred)
    with engine.connect() as c:
        assert c.exec_driver_sql("SELECT 1").scalar() == 1
