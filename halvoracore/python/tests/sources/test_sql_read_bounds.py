"""Every read of a user's query ends in bounded time and leaves its
connection clean, against the real servers on a superuser login: a hung
query is cancelled on the server at its limit, when its request is
cancelled and when the worker stops; hung reads never starve the worker;
no lock, variable or setting a query takes reaches the next read."""
import signal
import sqlite3
import threading
import time
import uuid

import pytest
import sqlalchemy

from hlv_engine import limits
from hlv_engine.sources import SourceError, read_bounds, relational

from cancel_support import cancel_midway
from worker_support import WorkerProc

KINDS = {"postgresql": ("postgresql+psycopg2", "PostgreSQLConnConf"), "mysql": ("mysql+pymysql", "MYSQLConnConf")}
ENDLESS_CTE = "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count(*), '{m}' FROM c"
HUNG = {
    "postgresql": ["SELECT pg_sleep(600), '{m}'", ENDLESS_CTE],
    "mysql": ["SELECT SLEEP(600), '{m}'", "SELECT BENCHMARK(100000000000, MD5('{m}'))"],
    "sqlite": [ENDLESS_CTE],
}


class Server:
    def __init__(self, key, s):
        driver, kind = KINDS[key]
        self.key = key
        self.admin = sqlalchemy.create_engine(sqlalchemy.engine.URL.create(
            driver, username=s["user"], password=s["password"], host=s["host"], port=s["port"],
            database=s["database"]), poolclass=sqlalchemy.pool.NullPool)
        self.conf = {"conn_conf_type": kind, "host": s["host"], "port": str(s["port"]), "database": s["database"],
                     "user_name": s["user"], "credential_ref": "r"}
        self.cred = {"r": {"password": s["password"]}}

    def running(self, mark):
        """How many statements holding mark run on the server, ours aside.
        PostgreSQL runs a query in the FETCH of its cursor: every such FETCH
        counts, since these tests read one after another."""
        q = ("SELECT count(*) FROM pg_stat_activity WHERE state = 'active' AND pid <> pg_backend_pid() "
             "AND (query LIKE :m OR query LIKE 'FETCH % FROM hlv_read')") if self.key == "postgresql" else \
            ("SELECT count(*) FROM information_schema.PROCESSLIST WHERE INFO LIKE :m AND ID <> CONNECTION_ID()")
        with self.admin.connect() as c:
            return c.execute(sqlalchemy.text(q), {"m": "%" + mark + "%"}).scalar()

    def gone(self, mark, within=1.0):
        end = time.monotonic() + within
        while self.running(mark):
            if time.monotonic() > end:
                return False
            time.sleep(0.05)
        return True

    def started(self, mark, n=1, within=10.0):
        end = time.monotonic() + within
        while self.running(mark) < n:
            assert time.monotonic() < end, "the statement never started on the server"
            time.sleep(0.05)


@pytest.fixture(scope="module")
def servers(local_sources):
    out = {k: Server(k, local_sources.server(k)) for k in KINDS}
    yield out
    for s in out.values():
        s.admin.dispose()


@pytest.fixture(scope="module")
def plain_pg_login(servers):
    """(conf, credentials) of a PostgreSQL login with no right beyond its own."""
    server = servers["postgresql"]
    with server.admin.begin() as c:
        c.exec_driver_sql("DROP ROLE IF EXISTS hlv_bounds_plain")
        c.exec_driver_sql("CREATE ROLE hlv_bounds_plain LOGIN PASSWORD 'hlv-bounds-pw'")
    yield dict(server.conf, user_name="hlv_bounds_plain"), {"r": {"password": "hlv-bounds-pw"}}
    with server.admin.begin() as c:
        c.exec_driver_sql("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE usename = 'hlv_bounds_plain'")
        c.exec_driver_sql("DROP ROLE IF EXISTS hlv_bounds_plain")


@pytest.fixture
def sqlite_conf(tmp_path):
    path = str(tmp_path / "s.sqlite")
    sqlite3.connect(path).execute("CREATE TABLE t (i int)").connection.close()
    return {"conn_conf_type": "SqLiteConnConf", "database": path}


@pytest.fixture
def small_limits():
    limits.set_limits({read_bounds.PREVIEW_LIMIT: 1, read_bounds.LOAD_LIMIT: 1})
    yield
    limits.set_limits({read_bounds.PREVIEW_LIMIT: None, read_bounds.LOAD_LIMIT: None})


@pytest.fixture
def client_cancel_only(monkeypatch):
    """The server-side limits far off: only the client's cancel can end a statement."""
    monkeypatch.setattr(read_bounds.Read, "server_ms", lambda self: 600_000)


CASES = [(k, i) for k in ("postgresql", "mysql", "sqlite") for i in range(len(HUNG[k]))]


@pytest.mark.parametrize("key, i", CASES, ids=["%s-%d" % c for c in CASES])
def test_a_hung_read_is_cancelled_on_the_server_at_its_limit(servers, sqlite_conf, small_limits,
                                                             client_cancel_only, key, i):
    mark = uuid.uuid4().hex
    base = sqlite_conf if key == "sqlite" else servers[key].conf
    cred = None if key == "sqlite" else servers[key].cred
    conf = dict(base, sql_query=HUNG[key][i].format(m=mark), sample_size=5)
    reads = [(read_bounds.PREVIEW_LIMIT, lambda: relational.preview(conf, cred)),
             (read_bounds.LOAD_LIMIT, lambda: relational.load_frame(conf, cred, None, "TOP", 5))]
    for name, read in reads:
        began = time.monotonic()
        with pytest.raises(SourceError, match="the time limit %s of 1 s and was cancelled" % name):
            read()
        assert time.monotonic() - began < 1 + read_bounds.CANCEL_GRACE_SEC
        if key != "sqlite":
            assert servers[key].gone(mark)
    assert read_bounds.running() == 0


@pytest.mark.parametrize("key", sorted(KINDS))
def test_a_read_whose_cancel_is_lost_is_shut_and_its_connection_never_reused(servers, small_limits,
                                                                             client_cancel_only, monkeypatch, key):
    server = servers[key]
    monkeypatch.setattr(read_bounds.Read, "_cancel_one", lambda self, entry: None)
    mark = uuid.uuid4().hex
    conf = dict(server.conf, sql_query=HUNG[key][0].format(m=mark), sample_size=5)
    began = time.monotonic()
    with pytest.raises(SourceError, match="the time limit %s of 1 s" % read_bounds.PREVIEW_LIMIT):
        relational.preview(conf, server.cred)
    assert time.monotonic() - began < 1 + read_bounds.CANCEL_GRACE_SEC + 1
    # The server sees its client gone (MariaDB's SLEEP looks every 5 s).
    assert server.gone(mark, within=7)
    assert relational.load_frame(dict(server.conf, sql_query="SELECT 2 AS two"), server.cred)["two"][0] == 2


def test_the_servers_own_limits_are_set_for_the_statement(servers, small_limits):
    pg = relational.load_frame(dict(servers["postgresql"].conf,
                                    sql_query="SELECT current_setting('statement_timeout') AS t, "
                                              "current_setting('transaction_read_only') AS ro"), servers["postgresql"].cred)
    assert pg["ro"][0] == "on"
    assert 0 < int(pg["t"][0].rstrip("ms")) <= 1500
    my = relational.load_frame(dict(servers["mysql"].conf, sql_query="SELECT @@max_statement_time AS t"),
                               servers["mysql"].cred)
    assert 0 < my["t"][0] <= 1.5


@pytest.mark.parametrize("key", sorted(KINDS))
def test_a_cancelled_request_leaves_no_statement_running(servers, client_cancel_only, key):
    server = servers[key]
    mark = uuid.uuid4().hex
    conf = dict(server.conf, sql_query=HUNG[key][0].format(m=mark), sample_size=5)
    seen = {}

    def watch():
        server.started(mark)
        seen["ran"] = True

    t = threading.Thread(target=watch)
    t.start()
    assert cancel_midway(lambda: relational.preview(conf, server.cred), delay=1.5) == "cancelled"
    t.join()
    assert seen.get("ran")
    assert server.gone(mark)
    assert read_bounds.running() == 0


def _preview(server, text):
    return {"conn_conf": dict(server.conf, sql_query=text, sample_size=5), "credentials": server.cred}


def test_more_hung_reads_than_threads_still_let_the_next_request_answer(servers, tmp_path):
    marks = [uuid.uuid4().hex for _ in range(12)]
    w = WorkerProc(tmp_path, env={"HALVORA_LIMIT_SQL_PREVIEW_TIME_LIMIT_SEC": "6"})
    try:
        keys = ["postgresql", "mysql"]
        hung = [w.send("PreviewRequest", _preview(servers[keys[k % 2]], HUNG[keys[k % 2]][0].format(m=m)))
                for k, m in enumerate(marks)]
        for k, m in enumerate(marks):
            servers[keys[k % 2]].started(m, n=len(marks) // 2 if keys[k % 2] == "postgresql" else 1)
        began = time.monotonic()
        ids = {w.send("PreviewRequest", _preview(servers["postgresql"], "SELECT 7 AS seven")): "pg",
               w.send("PreviewRequest", _preview(servers["mysql"], "SELECT 7 AS seven")): "my",
               w.send("GetWSStateRequest"): "state"}
        answers = {}
        while len(answers) < len(ids) + len(hung):
            msg, _ = w.receive()
            answers[msg["id"]] = (msg["payload"], time.monotonic() - began)
            if msg["id"] in ids:
                # Every hung read is still running: none has met its limit yet.
                assert len([i for i in answers if i in hung]) == 0
        for rid, what in ids.items():
            payload, _ = answers[rid]
            assert payload["op_result"]["success"], payload
            if what != "state":
                assert payload["csv_str"].splitlines() == ["seven", "7"]
        for rid in hung:
            res = answers[rid][0]["op_result"]
            assert not res["success"] and "sql_preview_time_limit_sec of 6 s" in res["msg"], res
        for k, m in enumerate(marks):
            assert servers[keys[k % 2]].gone(m)
    finally:
        w.close()


def test_a_hung_read_of_a_step_holds_no_other_request(servers, tmp_path):
    (tmp_path / "left.csv").write_text("i\n1\n")
    mark = uuid.uuid4().hex
    pg = servers["postgresql"]
    join = {"step_type": "JOIN", "step_params": {
        "CONN_CONF": dict(pg.conf, sql_query=HUNG["postgresql"][0].format(m=mark)), "RIGHT_WS_UUID": "right",
        "LEFT_KEY_COLUMN_NAME": "i", "RIGHT_KEY_COLUMN_NAME": "i", "JOIN_TECHNIQUE": "inner",
        "JOIN_SUFFIX_FOR_OVERLAP": "_right", "JOIN_SUMMARY_COLUMN": False}}
    w = WorkerProc(tmp_path, env={"HALVORA_LIMIT_SQL_LOAD_TIME_LIMIT_SEC": "4"})
    try:
        msg, _ = w.call("LoadDataRequest", {"conn_conf": {"conn_conf_type": "NodeFileConnConf",
                                                          "file_path": "/home/ubuntu/left.csv"}})
        assert msg["payload"]["op_result"]["success"], msg
        w.wait_free()
        msg, _ = w.call("RunStepsRequest", {"step_dict_list": [join], "credentials": pg.cred})
        assert msg["payload"]["op_result"]["success"], msg
        pg.started(mark)
        msg, _ = w.call("GetWSStateRequest")
        assert msg["payload"]["busy"]
        state, issues = w.wait_free(timeout=30)
        assert [s["step_type"] for s in state["step_dict_list"]] == ["LOAD"]
        assert len(issues) == 1 and "sql_load_time_limit_sec of 4 s" in issues[0]["msg"], issues
        assert pg.gone(mark)
    finally:
        w.close()


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGKILL], ids=["stopped", "killed"])
def test_a_stopped_worker_leaves_no_statement_running(servers, tmp_path, sig):
    # Killed, the worker cancels nothing itself: PostgreSQL sees its client gone.
    keys = ["postgresql", "mysql"] if sig == signal.SIGTERM else ["postgresql"]
    marks = {k: uuid.uuid4().hex for k in keys}
    w = WorkerProc(tmp_path)
    try:
        for k in keys:
            w.send("PreviewRequest", _preview(servers[k], HUNG[k][0].format(m=marks[k])))
        for k in keys:
            servers[k].started(marks[k])
        w.p.send_signal(sig)
        w.p.wait(10)
        for k in keys:
            assert servers[k].gone(marks[k], within=3), k
    finally:
        if w.p.poll() is None:
            w.p.kill()
            w.p.wait()


# (kind, what a read takes, what a later read of the same connection sees, as it should)
LEFT_BEHIND = [
    ("postgresql", "SELECT pg_advisory_lock(1)", None),
    ("postgresql", "SELECT set_config('search_path', 'nowhere', false)",
     ("SELECT current_setting('search_path') AS v", '"$user", public')),
    ("postgresql", "SELECT set_config('statement_timeout', '0', false), set_config('default_transaction_read_only', "
                   "'off', false)", ("SELECT current_setting('default_transaction_read_only') AS v", "on")),
    ("mysql", "SELECT GET_LOCK('hlv_held', 0)", None),
    ("mysql", "SELECT @left := 5", ("SELECT @left AS v", None)),
]


@pytest.mark.parametrize("key, take, later", LEFT_BEHIND, ids=["%s-%d" % (c[0], i) for i, c in enumerate(LEFT_BEHIND)])
def test_a_read_leaves_nothing_held_on_its_connection(servers, plain_pg_login, monkeypatch, key, take, later):
    server = servers[key]
    # One engine of our own: its one pooled connection serves every read here.
    monkeypatch.setattr(relational, "READ_ENGINES", relational._Engines(read_only=True))
    conf, cred = server.conf, server.cred
    if "set_config" in take:
        # a login that may change the server is refused set_config outright;
        # a plain one may call it, and its connection must come back clean
        with pytest.raises(SourceError, match="set_config"):
            relational.load_frame(dict(conf, sql_query=take), cred)
        conf, cred = plain_pg_login
    read = lambda text: relational.load_frame(dict(conf, sql_query=text), cred)  # noqa: E731
    session = "SELECT pg_backend_pid() AS s" if key == "postgresql" else "SELECT CONNECTION_ID() AS s"
    first = read(session)["s"][0]
    read(take)
    if later is not None:
        assert read(later[0])["v"][0] == later[1]
    if key == "postgresql":
        assert read(session)["s"][0] == first  # PostgreSQL's connection is pooled, and clean
        with server.admin.connect() as c:
            assert c.exec_driver_sql("SELECT count(*) FROM pg_locks WHERE locktype = 'advisory'").scalar() == 0
    else:
        with server.admin.connect() as c:
            assert c.exec_driver_sql("SELECT IS_FREE_LOCK('hlv_held')").scalar() == 1


@pytest.mark.parametrize("key", sorted(KINDS))
def test_setup_hooks_run_inside_the_read_and_may_refuse_it(servers, monkeypatch, key):
    server = servers[key]
    setting = ("SET LOCAL application_name = 'hooked'", "SELECT current_setting('application_name') AS v") \
        if key == "postgresql" else ("SET @hooked = 'hooked'", "SELECT @hooked AS v")
    seen = []

    def hook(session, statement):
        assert session.kind == key
        seen.append(statement)
        session.execute(setting[0])
        if "refuse" in (statement or ""):
            raise SourceError("refused by the hook")

    monkeypatch.setattr(read_bounds, "SETUP_HOOKS", [hook])
    read = lambda text: relational.load_frame(dict(server.conf, sql_query=text), server.cred)  # noqa: E731
    assert read(setting[1])["v"][0] == "hooked"
    assert seen == [setting[1]]
    with pytest.raises(SourceError, match="refused by the hook"):
        read("SELECT 'refuse' AS v")
    monkeypatch.setattr(read_bounds, "SETUP_HOOKS", [])
    assert read(setting[1])["v"][0] != "hooked"
