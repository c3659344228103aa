"""What a read says when it is refused, on each server the suite starts: a
statement refused before it ran says so and why, a server's own refusal is
one sentence with the server's message, and SQLite's own authorizer holds a
read to reading whatever our check of the text lets through, the settings
of the worker's whole process included."""
import hashlib
import json
import os
import re
import sqlite3
import time
import uuid

import pytest
import sqlalchemy

from hlv_engine import limits
from hlv_engine.sources import SourceError, read_bounds, relational, sql_text, sqlite_authorizer

from worker_support import WorkerProc

ONLY = "only a query that returns rows can be previewed or loaded"
KINDS = {"postgresql": ("postgresql+psycopg2", "PostgreSQLConnConf"), "mysql": ("mysql+pymysql", "MYSQLConnConf")}


@pytest.fixture(scope="module")
def servers(local_sources):
    out = {}
    for key, (driver, kind) in KINDS.items():
        s = local_sources.server(key)
        engine = sqlalchemy.create_engine(sqlalchemy.engine.URL.create(
            driver, username=s["user"], password=s["password"], host=s["host"], port=s["port"],
            database=s["database"]), poolclass=sqlalchemy.pool.NullPool)
        conf = {"conn_conf_type": kind, "host": s["host"], "port": str(s["port"]), "database": s["database"],
                "user_name": s["user"], "credential_ref": "r"}
        out[key] = (engine, conf, {"r": {"password": s["password"]}}, "%s:%d" % (s["host"], s["port"]))
    yield out
    for engine, *_ in out.values():
        engine.dispose()


def _victim(engine):
    with engine.begin() as c:
        c.exec_driver_sql("DROP TABLE IF EXISTS victim")
        c.exec_driver_sql("CREATE TABLE victim (i int)")
        c.exec_driver_sql("INSERT INTO victim VALUES (1), (2), (3)")


def _lite_file(path):
    db = sqlite3.connect(path)
    db.executescript("CREATE TABLE victim (i int PRIMARY KEY, j text); CREATE INDEX victim_j ON victim (j);"
                     "INSERT INTO victim VALUES (1, 'a'), (2, 'b'), (3, 'c');")
    db.close()


@pytest.fixture
def lite(tmp_path):
    path = str(tmp_path / "lite.sqlite")
    _lite_file(path)
    return path, {"conn_conf_type": "SqLiteConnConf", "database": path}


def _digest(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def _reads(conf, cred):
    """The loads of a worksheet: the whole result and its top rows."""
    yield lambda: relational.load_frame(conf, cred)
    yield lambda: relational.load_frame(conf, cred, None, "TOP", 5)


# (text, the whole sentence; {where} is the server's address or the file)
SENTENCES = {
    "sqlite": [
        ("INSERT INTO victim VALUES (9, 'x')", "An INSERT changes the database, so it was not run: " + ONLY),
        ("analyze", "An ANALYZE changes the database, so it was not run: " + ONLY),
        ("REINDEX", "A REINDEX changes the database, so it was not run: " + ONLY),
        ("ATTACH 'other.db' AS o", "An ATTACH statement is not a query, so it was not run: " + ONLY),
        ("PRAGMA hard_heap_limit = 200000", "SQLite at {where} did not run the query: PRAGMA hard_heap_limit is a "
                                            "setting of the whole worker process, which a query may neither set nor read"),
        ("SELECT * FROM no_such_table", "SQLite at {where} refused the query: no such table: no_such_table"),
    ],
    "postgresql": [
        ("DO $$BEGIN NULL; END$$", "A DO statement is not a query, so it was not run: " + ONLY),
        ("CALL p()", "A CALL statement is not a query, so it was not run: " + ONLY),
        ("PREPARE q AS SELECT 1", "A PREPARE statement is not a query, so it was not run: " + ONLY),
        ("SET search_path = nowhere", "A SET statement is not a query, so it was not run: " + ONLY),
        ("UPDATE victim SET i = 0", "An UPDATE changes the database, so it was not run: " + ONLY),
        ("SELECT * FROM no_such_table", 'PostgreSQL at {where} refused the query: relation "no_such_table" does not '
                                        'exist'),
        ("SELECT 1 / 0 AS x", "PostgreSQL at {where} refused the query: division by zero"),
    ],
    "mysql": [
        ("DO SLEEP(0)", "A DO statement is not a query, so it was not run: " + ONLY),
        ("CALL p()", "A CALL statement is not a query, so it was not run: " + ONLY),
        ("PREPARE q FROM 'SELECT 1'", "A PREPARE statement is not a query, so it was not run: " + ONLY),
        ("SET @x = 1", "A SET statement is not a query, so it was not run: " + ONLY),
        ("INSERT INTO victim VALUES (9)", "An INSERT changes the database, so it was not run: " + ONLY),
        ("SET STATEMENT sql_mode = '' FOR SELECT 1", "SET STATEMENT sets sql_mode here, so it was not run: a query "
                                                     "may set only max_statement_time this way"),
        ("SET STATEMENT max_statement_time = 1 FOR DELETE FROM victim",
         "A DELETE changes the database, so it was not run: " + ONLY),
        ("SELECT * FROM no_such_table", "MySQL at {where} refused the query: Table 'halvora.no_such_table' doesn't "
                                        "exist"),
    ],
}
# With our check of the text out of the way: what the server itself says.
SERVER_SAYS = {
    "sqlite": [("INSERT INTO victim VALUES (9, 'x')", "SQLite at {where} did not run the query: its INSERT on victim "
                                                      "changes the database")],
    "postgresql": [("DELETE FROM victim", 'PostgreSQL at {where} refused the query: syntax error at or near '
                                          '"DELETE"')],
    "mysql": [("INSERT INTO victim VALUES (9)", "MySQL at {where} refused the query: Cannot execute statement in a "
                                                "READ ONLY transaction"),
              # ran, and gave no result at all
              ("SET @x = 1", "The query returned no rows: " + ONLY)],
}
CASES = [(k, table, i) for table in ("ours", "server") for k in ("sqlite", "postgresql", "mysql")
         for i in range(len((SENTENCES if table == "ours" else SERVER_SAYS)[k]))]


@pytest.mark.parametrize("key, table, i", CASES, ids=["%s-%s-%d" % c for c in CASES])
def test_each_refusal_is_one_sentence_saying_why(servers, lite, monkeypatch, key, table, i):
    text, sentence = (SENTENCES if table == "ours" else SERVER_SAYS)[key][i]
    if key == "sqlite":
        path, conf = lite
        cred, where, before = {}, path, _digest(path)
    else:
        engine, conf, cred, where = servers[key]
        _victim(engine)
    if table == "server":
        monkeypatch.setattr(sql_text, "one_statement", lambda t, rules: t.strip())
    for read in _reads(dict(conf, sql_query=text), cred):
        with pytest.raises(SourceError) as caught:
            read()
        assert str(caught.value) == sentence.format(where=where)
    if key == "sqlite":
        assert _digest(path) == before and os.listdir(os.path.dirname(path)) == ["lite.sqlite"]
    else:
        with engine.connect() as c:
            assert c.exec_driver_sql("SELECT count(*) FROM victim").scalar() == 3


# ---- SQLite's own authorizer, our check of the text out of the way ----
# (One word alone is still read as a table's name, so never run.)

PROCESS_FORMS = ["PRAGMA {p} = 100000", "PRAGMA {p}(100000)", "PRAGMA main.{p} = 100000", "PRAGMA {p}"]
DENIED = [
    ("ATTACH '{dir}/other.db' AS o", "it opens another database file"),
    ("DETACH DATABASE o", "it detaches a database"),
    ("VACUUM INTO '{dir}/copy.db'", "it opens another database file"),
    ("VACUUM main", "it opens another database file"),
    ("UPDATE victim SET j = 'y'", "its UPDATE on victim changes the database"),
    ("DELETE FROM victim", "its DELETE on victim changes the database"),
    ("CREATE TEMP TABLE made_here (i)", "it changes the database's schema"),
    ("CREATE TEMP VIEW made_here AS SELECT 1", "it changes the database's schema"),
    ("ANALYZE victim", "it changes the database's schema"),
    ("REINDEX victim_j", "its REINDEX on victim_j changes the database"),
    ("BEGIN TRANSACTION", "it begins or ends a transaction"),
    ("COMMIT TRANSACTION", "it begins or ends a transaction"),
    ("SAVEPOINT s", "it begins or ends a transaction"),
    ("PRAGMA cache_size = 5", "PRAGMA cache_size is not one of the pragmas a query may use"),
    ("PRAGMA query_only = 0", "PRAGMA query_only is not one of the pragmas"),
    ("PRAGMA writable_schema = ON", "PRAGMA writable_schema is not one of the pragmas"),
    ("PRAGMA journal_mode", "PRAGMA journal_mode is not one of the pragmas"),
    ("PRAGMA Cache_Size(5)", "PRAGMA cache_size is not one of the pragmas"),
    ("SELECT * FROM pragma_cache_size", "PRAGMA cache_size is not one of the pragmas"),
    ("PRAGMA user_version = 5", "PRAGMA user_version with a value sets it"),
    ("PRAGMA page_size(1024)", "PRAGMA page_size with a value sets it"),
] + [(form.format(p=p), "PRAGMA %s is a setting of the whole worker process" % p)
     for p in sorted(sqlite_authorizer.PROCESS_WIDE_PRAGMAS) for form in PROCESS_FORMS] + [
    # the table-valued forms SQLite has for these two
    ("SELECT * FROM pragma_hard_heap_limit", "PRAGMA hard_heap_limit is a setting of the whole worker process"),
    ("SELECT * FROM pragma_soft_heap_limit", "PRAGMA soft_heap_limit is a setting of the whole worker process"),
]


@pytest.mark.parametrize("text, why", DENIED, ids=[d[0] for d in DENIED])
def test_sqlite_itself_denies_all_but_reads_before_the_statement_runs(lite, monkeypatch, text, why):
    path, conf = lite
    folder = os.path.dirname(path)
    before = _digest(path)
    monkeypatch.setattr(sql_text, "one_statement", lambda t, rules: t.strip())
    for read in _reads(dict(conf, sql_query=text.format(dir=folder)), {}):
        with pytest.raises(SourceError) as caught:
            read()
        assert str(caught.value).startswith("SQLite at %s did not run the query: %s" % (path, why))
    assert _digest(path) == before and os.listdir(folder) == ["lite.sqlite"]
    # nothing the statement set stays with the connection either
    assert relational.load_frame(dict(conf, sql_query="SELECT count(*) AS n FROM victim"), {})["n"][0] == 3


# A read pragma's argument where it takes one: what it reads.
PRAGMA_ARGUMENT = {"index_info": "victim_j", "index_xinfo": "victim_j"}


@pytest.mark.parametrize("name", sorted(sqlite_authorizer.READ_PRAGMAS))
def test_each_read_pragma_reads_and_none_sets_a_value(lite, name):
    path, conf = lite
    if name in sqlite_authorizer.READ_PRAGMAS_WITH_ARGUMENT:
        texts = ["PRAGMA %s(%s)" % (name, PRAGMA_ARGUMENT.get(name, "victim"))]
    else:
        texts = ["PRAGMA %s" % name, "PRAGMA main.%s" % name]
    for text in texts:
        frame = relational.load_frame(dict(conf, sql_query=text), {})
        assert len(frame.columns) >= 1, text
    if name in sqlite_authorizer.READ_PRAGMAS_WITHOUT_ARGUMENT:
        for text in ("PRAGMA %s = 2" % name, "PRAGMA %s(2)" % name):
            with pytest.raises(SourceError, match=re.escape("PRAGMA %s with a value sets it" % name)):
                relational.load_frame(dict(conf, sql_query=text), {})


def test_sqlite_tables_read_by_name_and_through_table_functions(lite):
    path, conf = lite
    # A bare name is read through SQLAlchemy's reflection, whose pragmas are read pragmas.
    assert relational.load_frame(dict(conf, sql_query="victim"), {})["j"].tolist() == ["a", "b", "c"]
    for text in ("SELECT name FROM pragma_table_info('victim') ORDER BY cid",
                 "SELECT value AS name FROM json_each('[\"i\", \"j\"]')"):
        assert relational.load_frame(dict(conf, sql_query=text), {})["name"].tolist() == ["i", "j"], text


# ---- through the worker: its process, and its one line of loads ----

READ_BACK = """
def read_back(df):
    import json, sqlite3
    db = sqlite3.connect(":memory:")
    out = {}
    for name in %(names)r:
        row = db.execute("PRAGMA %%s" %% name).fetchone()
        out[name] = None if row is None else row[0]
    db.close()
    with open(%(out)r, "w") as f:
        json.dump(out, f)
    return df
"""


def _worker_home(tmp_path):
    home = tmp_path / "home"
    home.mkdir()
    _lite_file(str(home / "lite.sqlite"))
    (home / "t.csv").write_text("i\n1\n2\n")
    return home


LITE_ON_NODE = {"conn_conf_type": "SqLiteConnConf", "database": "/home/ubuntu/lite.sqlite"}
CSV_ON_NODE = {"conn_conf_type": "NodeFileConnConf", "file_path": "/home/ubuntu/t.csv"}


def test_process_wide_pragmas_set_on_one_request_never_reach_the_next(tmp_path):
    home = _worker_home(tmp_path)
    names = sorted(sqlite_authorizer.PROCESS_WIDE_PRAGMAS)
    w = WorkerProc(home)

    def settings(tag):
        out = tmp_path / ("%s.json" % tag)
        code = {"step_type": "RUN_CODE", "step_params": {
            "CODE_BLOCK": READ_BACK % {"names": names, "out": str(out)}, "CODE_BLOCK_IS_ENCODED": False}}
        assert w.call("RunStepsRequest", {"step_dict_list": json.dumps([code])})[0]["payload"]["op_result"]["success"]
        _, issues = w.wait_free()
        assert issues == []
        return json.loads(out.read_text())

    try:
        assert w.call("LoadDataRequest", {"conn_conf": CSV_ON_NODE})[0]["payload"]["op_result"]["success"]
        before = settings("before")
        values = {"hard_heap_limit": "200000", "soft_heap_limit": "100000", "temp_store_directory": "'%s'" % tmp_path,
                  "data_store_directory": "'%s'" % tmp_path}
        for name in names:
            for form in ("PRAGMA {p} = {v}", "PRAGMA {p}({v})", "PRAGMA main.{p} = {v}"):
                text = form.format(p=name, v=values[name])
                msg, _ = w.call("PreviewRequest", {"conn_conf": dict(LITE_ON_NODE, sql_query=text)})
                res = msg["payload"]["op_result"]
                assert not res["success"] and res["msg"] == (
                    "SQLite at /home/ubuntu/lite.sqlite did not run the query: PRAGMA %s is a setting of the whole "
                    "worker process, which a query may neither set nor read" % name), (text, res)
        assert settings("after") == before
        msg, _ = w.call("PreviewRequest", {"conn_conf": dict(LITE_ON_NODE, sql_query="SELECT count(*) AS n FROM victim")})
        assert msg["payload"]["csv_str"].splitlines() == ["n", "3"], msg
    finally:
        w.close()


ENDLESS = "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count(*) AS n FROM c"
HUNG = {"sqlite": ENDLESS, "postgresql": "SELECT pg_sleep(600) AS s", "mysql": "SELECT SLEEP(600) AS s"}
SHOWN = {"sqlite": "SQLite", "postgresql": "PostgreSQL", "mysql": "MySQL"}


def test_a_load_reaching_a_worker_still_loading_is_answered_at_once(servers, tmp_path):
    home = _worker_home(tmp_path)
    workers = {}
    try:
        # One worker per server, each held by a hung load, at the same time.
        for key in HUNG:
            w = workers[key] = WorkerProc(home, env={"HALVORA_LIMIT_SQL_LOAD_TIME_LIMIT_SEC": "2"})
            conf, cred = (LITE_ON_NODE, {}) if key == "sqlite" else servers[key][1:3]
            w.hung = w.send("LoadDataRequest", {"conn_conf": dict(conf, sql_query=HUNG[key]), "credentials": cred})
            w.second = w.send("LoadDataRequest", {"conn_conf": CSV_ON_NODE})
        for key, w in workers.items():
            msg, _ = w.receive()
            assert msg["id"] == w.second, key  # not behind the hung load
            res = msg["payload"]["op_result"]
            assert not res["success"]
            assert re.fullmatch(r'This worksheet is still loading the %s query "[^"]*", since \d\d:\d\d:\d\d '
                                r'\(\d+ s ago\): a second load would wait for it, so it was not started; load again '
                                r'when that one has ended' % SHOWN[key], res["msg"]), res
        for key, w in workers.items():
            msg, _ = w.receive()
            assert msg["id"] == w.hung
            assert "sql_load_time_limit_sec of 2 s" in msg["payload"]["op_result"]["msg"], msg
            # Once the first has ended, a load runs again.
            msg, _ = w.call("LoadDataRequest", {"conn_conf": CSV_ON_NODE})
            assert msg["payload"]["op_result"]["success"] and msg["payload"]["row_count"] == 2, msg
    finally:
        for w in workers.values():
            w.close()


# ---- MariaDB's SET STATEMENT … FOR: a read, under our own bound ----

@pytest.fixture
def small_limits():
    limits.set_limits({read_bounds.PREVIEW_LIMIT: 1, read_bounds.LOAD_LIMIT: 1})
    yield
    limits.set_limits({read_bounds.PREVIEW_LIMIT: None, read_bounds.LOAD_LIMIT: None})


def test_set_statement_max_statement_time_is_a_read_and_our_bound_still_ends_it(servers, small_limits):
    engine, conf, cred, _ = servers["mysql"]
    read = lambda text: relational.load_frame(dict(conf, sql_query=text), cred)  # noqa: E731
    assert read("SET STATEMENT max_statement_time = 5 FOR SELECT 7 AS seven")["seven"].tolist() == [7]
    mark = uuid.uuid4().hex
    with pytest.raises(SourceError, match="the time limit %s of 1 s and was cancelled" % read_bounds.LOAD_LIMIT):
        read("SET STATEMENT max_statement_time = 0 FOR SELECT SLEEP(600), '%s' AS m" % mark)
    # cancelled on the server too, within the grace a cancel has
    end = time.monotonic() + read_bounds.CANCEL_GRACE_SEC
    while True:
        with engine.connect() as c:
            left = c.exec_driver_sql("SELECT count(*) FROM information_schema.PROCESSLIST WHERE INFO LIKE %s AND "
                                     "ID <> CONNECTION_ID()", ("%" + mark + "%",)).scalar()
        if not left or time.monotonic() > end:
            break
        time.sleep(0.05)
    assert left == 0
