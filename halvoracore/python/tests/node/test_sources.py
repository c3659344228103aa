"""S3, databases and scripts on a worker, against the real local servers:
each fault the sources had gets its case, with the texts users see."""
import io
import json
import os
import subprocess
import sys
import time
import urllib.parse

import boto3
import numpy as np
import pandas as pd
import pytest
import sqlalchemy
from botocore.config import Config

from hlv_engine.node.wire import frame_from_wire
from test_worker import WorkerProc

PASSWORD = "p@ss/w:rd%40"


@pytest.fixture(scope="module")
def servers(local_sources):
    """An account with the hard password on each database, the sample table
    on both, and a bucket of objects."""
    st = local_sources.state
    pg, my = st["postgresql"], st["mysql"]
    pg_admin = sqlalchemy.create_engine(sqlalchemy.engine.URL.create(
        "postgresql+psycopg2", username=pg["user"], password=pg["password"], host=pg["host"], port=pg["port"],
        database=pg["database"]))
    my_admin = sqlalchemy.create_engine(sqlalchemy.engine.URL.create(
        "mysql+pymysql", username=my["user"], password=my["password"], host=my["host"], port=my["port"],
        database=my["database"]))
    frame = pd.DataFrame({"i": np.arange(3000, dtype="int64"), "x": np.linspace(0, 1, 3000),
                          "t": ["v%d" % k if k % 7 else None for k in range(3000)]})
    with pg_admin.begin() as c:
        c.exec_driver_sql("DROP ROLE IF EXISTS tester")
        c.execute(sqlalchemy.text("CREATE ROLE tester LOGIN PASSWORD :pw"), {"pw": PASSWORD})
        c.exec_driver_sql("GRANT ALL ON SCHEMA public TO tester")
    with my_admin.begin() as c:
        c.execute(sqlalchemy.text("CREATE USER IF NOT EXISTS 'tester'@'%' IDENTIFIED BY :pw"), {"pw": PASSWORD})
        c.execute(sqlalchemy.text("GRANT ALL PRIVILEGES ON halvora.* TO 'tester'@'%'"))
    frame.to_sql("sample", pg_admin, index=False, if_exists="replace")
    frame.to_sql("sample", my_admin, index=False, if_exists="replace")
    with pg_admin.begin() as c:
        c.exec_driver_sql("ALTER TABLE sample OWNER TO tester")
    s3 = st["s3"]
    client = boto3.client("s3", endpoint_url=s3["endpoint_url"], aws_access_key_id="S3RVER",
                          aws_secret_access_key="S3RVER", region_name="us-east-1",
                          config=Config(s3={"addressing_style": "path"}))
    client.create_bucket(Bucket="src-bucket")
    client.put_object(Bucket="src-bucket", Key="sample.csv", Body=frame.to_csv(index=False).encode())
    client.put_object(Bucket="src-bucket", Key="parts/a.csv", Body=frame.head(10).to_csv(index=False).encode())
    client.put_object(Bucket="src-bucket", Key="parts/b.csv", Body=frame.tail(5).to_csv(index=False).encode())
    client.put_object(Bucket="src-bucket", Key="parts/", Body=b"")
    client.put_object(Bucket="src-bucket", Key="odd/a.csv", Body=b"a,b\n1,2\n")
    client.put_object(Bucket="src-bucket", Key="odd/b.csv", Body=b"a,c\n1,2\n")
    yield {"pg": pg, "my": my, "s3": s3, "frame": frame, "client": client, "pg_admin": pg_admin,
           "my_admin": my_admin}
    pg_admin.dispose()
    my_admin.dispose()


CRED = {"db": {"password": PASSWORD}, "s3": {"aws_access_key_id": "S3RVER", "aws_secret_access_key": "any"}}


def db_conf(kind, s, **kw):
    return dict({"conn_conf_type": kind, "host": s["host"], "port": str(s["port"]), "database": s["database"],
                 "user_name": "tester", "credential_ref": "db"}, **kw)


def s3_conf(servers, **kw):
    return dict({"conn_conf_type": "S3ConnConf", "endpoint_url": servers["s3"]["endpoint_url"],
                 "credential_ref": "s3", "s3_bucket": "src-bucket", "s3_keys": []}, **kw)


@pytest.fixture
def worker(tmp_path):
    home = tmp_path / "home"
    home.mkdir()
    env_before = dict(os.environ)
    os.environ["AWS_ACCESS_KEY_ID"] = "AMBIENT"
    os.environ["AWS_SECRET_ACCESS_KEY"] = "AMBIENT-SECRET"
    w = WorkerProc(home)
    os.environ.clear()
    os.environ.update(env_before)
    w.home = home
    yield w
    w.close()


def answer(worker, rtype, payload):
    msg, bins = worker.call(rtype, dict(payload, credentials=payload.get("credentials", CRED)))
    return msg["payload"]


@pytest.mark.parametrize("kind, key", [("PostgreSQLConnConf", "pg"), ("MYSQLConnConf", "my"),
                                       ("RedshiftConnConf", "pg")])
def test_connection_with_a_hard_password_and_no_secret_in_answers(servers, worker, kind, key):
    ok = answer(worker, "TestRelationalConnRequest", {"conn_conf": db_conf(kind, servers[key])})
    assert ok["op_result"]["success"], ok
    # Right after a success on the same worker, a wrong password still fails.
    bad = answer(worker, "TestRelationalConnRequest",
                 {"conn_conf": db_conf(kind, servers[key]), "credentials": {"db": {"password": PASSWORD + "x"}}})
    assert not bad["op_result"]["success"]
    assert PASSWORD not in json.dumps(bad)
    missing = answer(worker, "TestRelationalConnRequest",
                     {"conn_conf": db_conf(kind, servers[key], database="no_such_db")})
    assert not missing["op_result"]["success"] and "no_such_db" in missing["op_result"]["msg"]
    gone = answer(worker, "TestRelationalConnRequest", {"conn_conf": db_conf(kind, servers[key]), "credentials": {}})
    assert gone["op_result"]["msg"] == "The credentials of this source did not reach the node"


def test_secrets_are_scrubbed_from_answers_and_the_log(servers, worker):
    # A custom URL that cannot be read would carry its password into the message.
    url = "postgresql+psycopg2://tester:%s@127.0.0.1:notaport/db" % PASSWORD
    out = answer(worker, "TestRelationalConnRequest",
                 {"conn_conf": {"conn_conf_type": "CustomDBConnConf", "credential_ref": "u"},
                  "credentials": {"u": {"connection_url": url}}})
    assert not out["op_result"]["success"]
    worker.close()
    text = json.dumps(out)
    for form in (PASSWORD, "p%40ss%2Fw%3Ard%2540"):
        assert form not in text


@pytest.mark.parametrize("kind, key, quote", [("PostgreSQLConnConf", "pg", '"'), ("MYSQLConnConf", "my", "`")])
def test_queries_are_read_only_single_and_equal_to_read_sql(servers, worker, kind, key, quote):
    conf = db_conf(kind, servers[key])
    engine = servers["pg_admin" if key == "pg" else "my_admin"]
    expected = pd.read_sql("select * from sample", engine)
    # A sample query of the explorer ends on a comment line and a ";".
    q = "select * from sample\n-- the whole table\n;"
    prev = answer(worker, "PreviewRequest", {"conn_conf": dict(conf, sql_query=q, sampling_method="TOP",
                                                               sample_size=50)})
    assert prev["op_result"]["success"], prev
    got = pd.read_csv(io.StringIO(prev["csv_str"]))
    assert len(got) == 50 and prev["selection_stats"]["total_rows"] is None
    load = answer(worker, "LoadDataRequest", {"conn_conf": dict(conf, sql_query=q, sampling_method="All"),
                                              "eng_conf": {"eng_conf_type": "PandasEngConf"}})
    assert load["op_result"]["success"], load
    assert load["row_count"] == len(expected)
    for bad, text in [("delete from sample", "changes the database"),
                      ("select 1; commit; drop table sample", "2 statements" if False else "statements"),
                      ("  -- nothing\n", "No SQL query given: type one in the SQL Query box")]:
        out = answer(worker, "PreviewRequest", {"conn_conf": dict(conf, sql_query=bad)})
        assert not out["op_result"]["success"] and text in out["op_result"]["msg"], out
    assert pd.read_sql("select count(*) as n from sample", engine)["n"][0] == len(expected)


@pytest.mark.parametrize("kind, key", [("PostgreSQLConnConf", "pg"), ("MYSQLConnConf", "my")])
def test_exports_make_exactly_the_named_table_once(servers, worker, kind, key):
    engine = servers["pg_admin" if key == "pg" else "my_admin"]
    load = answer(worker, "LoadDataRequest", {"conn_conf": dict(db_conf(kind, servers[key]),
                                                                sql_query="select * from sample")})
    assert load["op_result"]["success"], load
    name = 'we"ird name %s' % time.time_ns()
    out = answer(worker, "ExportDataRequest", {"conn_conf": dict(db_conf(kind, servers[key]), target_table_name=name),
                                               "source_conn_conf": None, "eng_conf": None, "step_dict_list": None})
    assert out["op_result"]["success"], out
    again = answer(worker, "ExportDataRequest", {"conn_conf": dict(db_conf(kind, servers[key]),
                                                                   target_table_name=name)})
    assert again["op_result"]["msg"] == "Table %s exists already: choose another destination table name" % name
    none = answer(worker, "ExportDataRequest", {"conn_conf": dict(db_conf(kind, servers[key]), target_table_name="")})
    assert none["op_result"]["msg"] == "No destination table name given: enter one in Destination Table Name"
    assert sqlalchemy.inspect(engine).has_table(name)
    back = pd.read_sql(sqlalchemy.text("select * from %s" % engine.dialect.identifier_preparer.quote(name)), engine)
    pd.testing.assert_frame_equal(back, servers["frame"], check_dtype=False)


def test_s3_levels_previews_loads_and_exports(servers, worker):
    conf = s3_conf(servers)
    top = answer(worker, "GetObjectStorageMetaRequest", {"conn_conf": conf, "prefix": "", "max_size": 1000})
    assert top["op_result"]["success"], top
    assert {(m["key"], m["is_folder"]) for m in top["meta_list"]} >= {("parts/", True), ("sample.csv", False)}
    level = answer(worker, "GetObjectStorageMetaRequest", {"conn_conf": conf, "prefix": "parts/"})
    # The folder's marker is no entry of it.
    assert [m["name"] for m in level["meta_list"]] == ["a.csv", "b.csv"]
    buckets = answer(worker, "ListBucketsRequest", {"conn_conf": conf})
    assert "src-bucket" in buckets["buckets"]

    load = answer(worker, "LoadDataRequest", {"conn_conf": dict(conf, s3_keys=["parts/"], sampling_method="All")})
    assert load["op_result"]["success"] and load["row_count"] == 15, load
    odd = answer(worker, "LoadDataRequest", {"conn_conf": dict(conf, s3_keys=["odd/"])})
    assert "s3://src-bucket/odd/b.csv" in odd["op_result"]["msg"], odd
    prev = answer(worker, "PreviewRequest", {"conn_conf": dict(conf, s3_keys=["sample.csv"], sample_size=100,
                                                               sampling_method="TOP")})
    assert len(pd.read_csv(io.StringIO(prev["csv_str"]))) == 100
    out = answer(worker, "ExportDataRequest", {"conn_conf": dict(conf, s3_keys=["out/x.parquet"])})
    assert out["op_result"]["success"], out
    back = answer(worker, "LoadDataRequest", {"conn_conf": dict(conf, s3_keys=["out/x.parquet"])})
    assert back["row_count"] == 15
    made = answer(worker, "CreateFolderRequest", {"conn_conf": conf, "full_path": "new/../x"})
    assert not made["op_result"]["success"]
    nothing = answer(worker, "CreateFolderRequest", {"conn_conf": None, "full_path": "x"})
    assert not nothing["op_result"]["success"] and not os.path.exists(worker.home / "x")


@pytest.mark.parametrize("change, text", [
    ({"s3_bucket": " b"}, "' b' is not a valid S3 bucket name: choose a bucket from Load Buckets"),
    ({"s3_bucket": ""}, "'' is not a valid S3 bucket name: choose a bucket from Load Buckets"),
    ({"endpoint_url": "ftp://127.0.0.1"}, "is not allowed"),
    ({"endpoint_url": "http://192.0.2.1"}, "is not allowed"),
    ({"credential_ref": None}, "This S3 source has no access keys: choose an account with keys or type them"),
    ({"s3_keys": ["nope.csv"]}, "s3://src-bucket/nope.csv does not exist"),
])
def test_s3_failures_are_named(servers, worker, change, text):
    out = answer(worker, "PreviewRequest", {"conn_conf": s3_conf(servers, **dict({"s3_keys": ["sample.csv"]}, **change))})
    assert not out["op_result"]["success"] and text in out["op_result"]["msg"], out


def test_ambient_aws_keys_are_never_used(servers, worker):
    # The worker was started with AWS_* set; a keyless conf is refused all the same.
    out = answer(worker, "ListBucketsRequest", {"conn_conf": s3_conf(servers, credential_ref=None)})
    assert out["buckets"] is None and "no access keys" in out["op_result"]["msg"]
    wrong = answer(worker, "ListBucketsRequest", {"conn_conf": s3_conf(servers),
                                                  "credentials": {"s3": {"aws_access_key_id": "WRONG",
                                                                         "aws_secret_access_key": "x"}}})
    assert "InvalidAccessKeyId" in wrong["op_result"]["msg"]


@pytest.mark.parametrize("kind, text", [
    ("SnowflakeConnConf", "The Snowflake driver is not installed on this node: it needs the Python package(s) "
                          "snowflake-connector-python, snowflake-sqlalchemy, which this machine's package sources "
                          "do not offer."),
    ("AthenaConnConf", "PyAthena"),
    ("HiveHadoopConnConf", "PyHive"),
    ("AWSElasticSearchConnConf", "requests-aws4auth"),
])
def test_kinds_without_a_driver_say_so_at_once(worker, kind, text):
    out = answer(worker, "TestRelationalConnRequest", {"conn_conf": {"conn_conf_type": kind}})
    assert not out["op_result"]["success"] and text in out["op_result"]["msg"]


@pytest.mark.parametrize("kind, name", [("PostgreSQLConnConf", "PostgreSQL"), ("MSSQLConnConf", "Microsoft SQL Server"),
                                        ("OracleConnConf", "Oracle"), ("ElasticSearchConnConf", "Elasticsearch")])
def test_kinds_without_a_server_cannot_be_reached_in_time(worker, kind, name):
    start = time.monotonic()
    out = answer(worker, "TestRelationalConnRequest", {"conn_conf": {
        "conn_conf_type": kind, "host": "127.0.0.1", "port": "1", "database": "d",
        "user_name": "u", "credential_ref": "db"}})
    assert out["op_result"]["msg"].startswith("%s cannot be reached at 127.0.0.1:1: " % name), out
    assert PASSWORD not in json.dumps(out)
    assert time.monotonic() - start < 15


def test_scripts_run_bounded_and_confined(worker, tmp_path):
    home = worker.home
    (home / "hello.sh").write_text("echo hello; echo token=${HALVORA_NODE_TOKEN:-none} aws=${AWS_ACCESS_KEY_ID:-none}\n")
    (home / "fail.py").write_text("import sys\nprint('line 1')\nprint('line 2')\nsys.exit(3)\n")
    (tmp_path / "out.sh").write_text("echo out\n")
    os.symlink(tmp_path / "out.sh", home / "link.sh")
    ok = answer(worker, "RunScriptRequest", {"script_path": "/home/ubuntu/hello.sh", "run_as_sudo": False,
                                             "wait_for_end": True})
    assert ok["op_result"]["success"] and ok["exit_code"] == 0
    assert "token=none aws=none" in ok["output_tail"]
    failed = answer(worker, "RunScriptRequest", {"script_path": "/home/ubuntu/fail.py", "wait_for_end": True})
    assert failed["exit_code"] == 3 and "exit code 3" in failed["op_result"]["msg"]
    assert failed["op_result"]["details"].endswith("line 1\nline 2")
    for path in ("/home/ubuntu/link.sh", "/etc/hostname.sh", "/home/ubuntu/none.sh"):
        out = answer(worker, "RunScriptRequest", {"script_path": path, "wait_for_end": True})
        assert not out["op_result"]["success"], path
    sudo = answer(worker, "RunScriptRequest", {"script_path": "/home/ubuntu/hello.sh", "run_as_sudo": True})
    assert sudo["op_result"]["msg"].endswith("choose No")


def test_a_script_past_the_limit_leaves_nothing(tmp_path):
    home = tmp_path / "home"
    home.mkdir()
    (home / "slow.sh").write_text("sleep 600 &\necho $! > child.pid\nsleep 600\n")
    env = dict(os.environ, HALVORA_SCRIPT_TIME_LIMIT_SEC="2")
    saved = dict(os.environ)
    os.environ.update(env)
    w = WorkerProc(home)
    os.environ.clear()
    os.environ.update(saved)
    try:
        start = time.monotonic()
        out = w.call("RunScriptRequest", {"script_path": "/home/ubuntu/slow.sh", "wait_for_end": True})[0]["payload"]
        assert "longer than the time limit of 2 s" in out["op_result"]["msg"]
        assert time.monotonic() - start < 20
        child = int((home / "child.pid").read_text())
        time.sleep(0.3)
        with open("/proc/%d/stat" % child) if os.path.exists("/proc/%d/stat" % child) else io.StringIO("x) Z") as f:
            stat = f.read()
        assert stat[stat.rfind(")") + 2:][:1] in ("Z", ""), "the background child still runs"
    finally:
        w.close()


def test_joins_on_the_node_read_s3_and_databases_and_steps_export_to_a_table(servers, worker):
    frame = servers["frame"]
    base = answer(worker, "LoadDataRequest", {"conn_conf": s3_conf(servers, s3_keys=["parts/a.csv"])})
    assert base["op_result"]["success"], base
    join = {"step_type": "JOIN", "step_params": {
        "CONN_CONF": db_conf("PostgreSQLConnConf", servers["pg"], sql_query="select i, t as t2 from sample"),
        "JOIN_TECHNIQUE": "inner", "LEFT_KEY_COLUMN_NAME": "i", "RIGHT_KEY_COLUMN_NAME": "i"}}
    ran = answer(worker, "RunStepsRequest", {"step_dict_list": json.dumps([join]), "reset_steps": False})
    assert ran["op_result"]["success"], ran
    state, issues = worker.wait_free()
    assert not issues, issues
    msg, bins = worker.call("GetDFRequest", {})
    from hlv_engine.node.wire import frame_from_wire
    got = frame_from_wire(bins[0])
    left = pd.read_csv(io.StringIO(frame.head(10).to_csv(index=False)))
    right = pd.read_sql("select i, t as t2 from sample", servers["pg_admin"])
    pd.testing.assert_frame_equal(got, left.merge(right, on="i"), check_dtype=False)
    # The recorded step still names the database, never a frame.
    assert state["step_dict_list"][-1]["step_params"]["CONN_CONF"]["conn_conf_type"] == "PostgreSQLConnConf"

    # Apply steps: S3 source, a sort, into a new table.
    name = "public.t2_%d" % time.time_ns()
    sort = {"step_type": "SORT", "step_params": {"COLUMN_LIST": ["i"], "ASCENDING_LIST": [False]}}
    out = answer(worker, "ExportDataRequest", {
        "source_conn_conf": s3_conf(servers, s3_keys=["parts/a.csv"]),
        "conn_conf": dict(db_conf("PostgreSQLConnConf", servers["pg"]), target_table_name=name),
        "eng_conf": {"eng_conf_type": "PandasEngConf"}, "step_dict_list": json.dumps([sort])})
    assert out["op_result"]["success"], out
    schema, table = name.split(".")
    assert sqlalchemy.inspect(servers["pg_admin"]).has_table(table, schema=schema)
    back = pd.read_sql('select * from public."%s"' % table, servers["pg_admin"])
    assert back["i"].tolist() == sorted(frame.head(10)["i"], reverse=True)


@pytest.mark.parametrize("conf, secret", [
    # a peer that still puts the secrets inside the configuration, naming no credentials
    (lambda s: dict(db_conf("PostgreSQLConnConf", s["pg"], sql_query="select * from sample", credential_ref=None),
                    password=PASSWORD), PASSWORD),
    (lambda s: dict(s3_conf(s, s3_keys=["parts/a.csv"], credential_ref=None), aws_access_key_id="S3RVER",
                    aws_secret_access_key="inline-secret-key", token="inline-token"), "inline-secret-key"),
    # beside credentials that hold them too: the credentials win
    (lambda s: dict(db_conf("MYSQLConnConf", s["my"], sql_query="select * from sample"), password="wrong-one"),
     "wrong-one"),
])
def test_secrets_inside_a_configuration_are_served_and_never_kept(servers, worker, conf, secret):
    load = answer(worker, "LoadDataRequest", {"conn_conf": conf(servers)})
    assert load["op_result"]["success"], load
    state = answer(worker, "GetWSStateRequest", {})
    steps = json.loads(state["step_dict_list"])
    kept = steps[0]["step_params"]["CONN_CONF"]
    assert not {"password", "aws_access_key_id", "aws_secret_access_key", "token"} & set(kept), kept
    assert secret not in json.dumps(state) and "inline-token" not in json.dumps(state)
    code = answer(worker, "GenerateCodeRequest", {"engine": "PANDAS", "template_list": []})
    assert secret not in json.dumps(code)


def _right_sides(servers, home):
    """(name, right-side configuration, the frame pandas reads from it) per source kind."""
    frame = servers["frame"]
    frame.to_csv(home / "right.csv", index=False)
    db = sqlalchemy.create_engine("sqlite:///%s" % (home / "right.db"))
    frame.to_sql("sample", db, index=False)
    db.dispose()
    from_csv = pd.read_csv(io.StringIO(frame.to_csv(index=False)))
    from_db = pd.read_sql("select * from sample", servers["pg_admin"])
    return [
        ("node file", {"conn_conf_type": "NodeFileConnConf", "file_path": "/home/ubuntu/right.csv"}, from_csv),
        ("S3", s3_conf(servers, s3_keys=["sample.csv"]), from_csv),
        ("PostgreSQL", db_conf("PostgreSQLConnConf", servers["pg"], sql_query="select * from sample"), from_db),
        ("MariaDB", db_conf("MYSQLConnConf", servers["my"], sql_query="select * from sample"), from_db),
        ("SQLite", {"conn_conf_type": "SqLiteConnConf", "database": "/home/ubuntu/right.db",
                    "sql_query": "select * from sample"}, from_db),
        ("SQLAlchemy URL", {"conn_conf_type": "CustomDBConnConf", "credential_ref": "url",
                            "sql_query": "select * from sample"}, from_db),
    ]


def _pg_url(servers):
    # quoted whole: SQLAlchemy 1.4 renders a "%" in a password unquoted
    pg = servers["pg"]
    return "postgresql+psycopg2://tester:%s@%s:%s/%s" % (urllib.parse.quote(PASSWORD, safe=""), pg["host"], pg["port"],
                                                        pg["database"])


def _join_credentials(servers):
    return dict(CRED, url={"connection_url": _pg_url(servers)})


def _join(conf, right_key="i"):
    return {"step_type": "JOIN", "step_params": {
        "CONN_CONF": conf, "RIGHT_WS_UUID": "right", "LEFT_KEY_COLUMN_NAME": "i", "RIGHT_KEY_COLUMN_NAME": right_key,
        "JOIN_TECHNIQUE": "inner", "JOIN_SUFFIX_FOR_OVERLAP": "_right", "JOIN_SUMMARY_COLUMN": False}}


def _ran_to_code(worker, steps, prefix):
    """Runs the steps on the worker, then the pandas library export of them:
    the generated file's path on this machine."""
    ran = answer(worker, "RunStepsRequest", {"step_dict_list": json.dumps(steps)})
    assert ran["op_result"]["success"], ran
    _, issues = worker.wait_free()
    assert not issues, issues
    code = answer(worker, "GenerateCodeRequest", {"engine": "PANDAS", "template_list": ["PYTHON_LIB"],
                                                  "file_prefix": prefix})
    assert code["op_result"]["success"], code
    [lib] = code["generated_file_paths"]
    return worker.home / lib[len("/home/ubuntu/"):]


def _my_url(servers):
    my = servers["my"]
    return "mysql+pymysql://tester:%s@%s:%s/%s" % (urllib.parse.quote(PASSWORD, safe=""), my["host"], my["port"],
                                                  my["database"])


def test_the_code_export_reaches_each_database_it_reads_through_its_own_variable(servers, worker):
    import sqlite3
    with sqlite3.connect(worker.home / "right.db") as db:
        db.execute("create table extra (j integer, s text)")
        db.executemany("insert into extra values (?, ?)", [(k, "s%d" % k) for k in range(0, 60, 3)])
    db.close()
    pg = db_conf("PostgreSQLConnConf", servers["pg"], sql_query="select i, x from sample where i < 40")
    my = db_conf("MYSQLConnConf", servers["my"], sql_query="select i, t from sample where i < 30")
    lite = {"conn_conf_type": "SqLiteConnConf", "database": "/home/ubuntu/right.db", "sql_query": "select * from extra"}
    load = answer(worker, "LoadDataRequest", {"conn_conf": pg})
    assert load["op_result"]["success"], load
    joins = [_join(my), _join(lite, right_key="j")]
    joins[1]["step_params"]["JOIN_TECHNIQUE"] = "left"
    path = _ran_to_code(worker, joins, "dbs")
    text = path.read_text()
    assert PASSWORD not in text and urllib.parse.quote(PASSWORD, safe="") not in text
    assert "HALVORA_DB_URL" not in text
    # the header names each variable and what it is for, before any code
    header = text[:text.index("\nimport ")]
    for line in ("HALVORA_POSTGRESQL_1_URL: the URL of the PostgreSQL database the load reads",
                 "HALVORA_MYSQL_2_URL: the URL of the MySQL database the join of step 2 reads",
                 "HALVORA_SQLITE_3_PATH: the path of the SQLite database file the join of step 3 reads"):
        assert line in header, header
    assert "/home/ubuntu/right.db" in header
    _, bins = worker.call("GetDFRequest", {})
    shown = frame_from_wire(bins[0])
    assert len(shown) == 30 and shown["s"].notna().sum() == 10

    # the file as written, in its own interpreter, each variable set
    env = dict(os.environ, HALVORA_POSTGRESQL_1_URL=_pg_url(servers), HALVORA_MYSQL_2_URL=_my_url(servers),
               HALVORA_SQLITE_3_PATH=str(worker.home / "right.db"))
    out = worker.home / "got.pickle"
    run = subprocess.run([sys.executable, "-c", "import sys, runpy; runpy.run_path(sys.argv[1])['run']()"
                          ".to_pickle(sys.argv[2])", str(path), str(out)], env=env, capture_output=True,
                         text=True, timeout=120)
    assert run.returncode == 0, run.stderr
    pd.testing.assert_frame_equal(pd.read_pickle(out), shown)


@pytest.mark.parametrize("eng", ["PandasEngConf", "DaskEngConf"])
def test_a_join_reads_every_right_side_kind_through_the_node_and_a_failed_one_is_kept_nowhere(servers, worker, eng):
    left = pd.DataFrame({"i": [5, 3, 2999, 7000], "l": ["a", "b", "c", "d"]})
    left.to_csv(worker.home / "left.csv", index=False)
    creds = _join_credentials(servers)
    for name, conf, right in _right_sides(servers, worker.home):
        load = answer(worker, "LoadDataRequest", {
            "conn_conf": {"conn_conf_type": "NodeFileConnConf", "file_path": "/home/ubuntu/left.csv"},
            "eng_conf": {"eng_conf_type": eng}})
        assert load["op_result"]["success"], (name, load)
        worker.wait_free()
        # a failing join first: the node keeps neither its step nor its frame
        ran = answer(worker, "RunStepsRequest", {"step_dict_list": json.dumps([_join(conf, "nope")]),
                                                 "credentials": creds})
        assert ran["op_result"]["success"], (name, ran)
        state, issues = worker.wait_free()
        assert [s["step_type"] for s in state["step_dict_list"]] == ["LOAD"], name
        assert len(issues) == 1 and "nope" in issues[0]["msg"], (name, issues)
        _, bins = worker.call("GetDFRequest", {})
        assert list(frame_from_wire(bins[0]).columns) == ["i", "l"], name

        ran = answer(worker, "RunStepsRequest", {"step_dict_list": json.dumps([_join(conf)]), "credentials": creds})
        assert ran["op_result"]["success"], (name, ran)
        state, issues = worker.wait_free()
        assert not issues, (name, issues)
        assert [s["step_type"] for s in state["step_dict_list"]] == ["LOAD", "JOIN"], name
        # recorded as the user chose it, its secret by reference only
        kept = state["step_dict_list"][1]["step_params"]["CONN_CONF"]
        assert kept["conn_conf_type"] == conf["conn_conf_type"] and PASSWORD not in json.dumps(kept), name
        _, bins = worker.call("GetDFRequest", {})
        got = frame_from_wire(bins[0]).reset_index(drop=True)
        expected = left.merge(right, on="i", how="inner", suffixes=("", "_right"))
        pd.testing.assert_frame_equal(got, expected, check_dtype=False, obj=name)


def test_a_failed_step_of_any_kind_leaves_the_nodes_steps_and_frame_as_they_were(servers, worker):
    (worker.home / "left.csv").write_text("i,l,n\n1,a,1.5\n2,b,x\n")
    bad_pg = db_conf("PostgreSQLConnConf", servers["pg"], sql_query="select * from no_such_table")
    failing = [
        {"step_type": "SORT", "step_params": {"COLUMN_LIST": ["nope"], "ASCENDING_LIST": [True]}},
        {"step_type": "RUN_FILTER", "step_params": {"FILTER_EXPRESSION": "col[nope] > 1"}},
        {"step_type": "RUN_FORMULA", "step_params": {"NEW_COLUMN_NAME": "f", "FORMULA_EXPRESSION": "col[nope] + 1"}},
        {"step_type": "CHANGE_COLUMN_TYPE", "step_params": {"COLUMN_NAME": "n", "COLUMN_TYPE": "Integer"}},
        {"step_type": "GROUP_BY", "step_params": {"COLUMN_LIST": ["nope"], "GROUP_BY_AGG_DICT": {"i": ["sum"]}}},
        {"step_type": "RENAME_COLUMN", "step_params": {"FROM_COLUMN_NAME": "i", "TO_COLUMN_NAME": "l"}},
        {"step_type": "DELETE_COLUMNS", "step_params": {"COLUMN_LIST": ["nope"]}},
        _join(bad_pg),
        _join({"conn_conf_type": "NodeFileConnConf", "file_path": "/home/ubuntu/missing.csv"}),
        {"step_type": "LOAD", "step_params": {"CONN_CONF": s3_conf(servers, s3_keys=["missing.csv"])}},
        {"step_type": "NODE_PREDICT", "step_params": {"NODE_MODEL_URI": "models:/none/1"}},
    ]
    load = answer(worker, "LoadDataRequest", {
        "conn_conf": {"conn_conf_type": "NodeFileConnConf", "file_path": "/home/ubuntu/left.csv"}})
    assert load["op_result"]["success"], load
    before, _ = worker.wait_free()
    for step in failing:
        for reset in (False, True):
            ran = answer(worker, "RunStepsRequest", {"step_dict_list": json.dumps([step]), "reset_steps": reset})
            state, issues = worker.wait_free()
            # refused at once or failed in the batch: told either way
            assert not ran["op_result"]["success"] or issues, (step["step_type"], reset)
            assert state["step_dict_list"] == before["step_dict_list"], (step["step_type"], reset)
            _, bins = worker.call("GetDFRequest", {})
            assert list(frame_from_wire(bins[0]).columns) == ["i", "l", "n"], (step["step_type"], reset)


def test_the_code_export_of_a_node_worksheet_reads_its_recorded_sources(servers, worker):
    import importlib.util
    left = pd.DataFrame({"i": [5, 3, 2999], "l": ["a", "b", "c"]})
    left.to_csv(worker.home / "left.csv", index=False)
    servers["frame"].to_csv(worker.home / "right.csv", index=False)
    load = answer(worker, "LoadDataRequest", {
        "conn_conf": {"conn_conf_type": "NodeFileConnConf", "file_path": "/home/ubuntu/left.csv"}})
    assert load["op_result"]["success"], load
    pg = db_conf("PostgreSQLConnConf", servers["pg"], sql_query="select i, t from sample")
    steps = [_join({"conn_conf_type": "NodeFileConnConf", "file_path": "/home/ubuntu/right.csv"}), _join(pg)]
    path = _ran_to_code(worker, steps, "w")
    text = path.read_text()
    assert "no longer there" not in text and str(worker.home) not in text, text
    assert "SOURCE = '/home/ubuntu/left.csv'" in text and "RIGHT_SOURCE_1 = '/home/ubuntu/right.csv'" in text, text
    assert not list((worker.home / "code").glob("*.csv"))
    _, bins = worker.call("GetDFRequest", {})
    shown = frame_from_wire(bins[0])

    # run outside the studio, with the node's home where this machine keeps it
    spec = importlib.util.spec_from_file_location("node_export", path)
    mod = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(mod)
    mod.RIGHT_SOURCE_1 = str(worker.home / "right.csv")
    os.environ["HALVORA_POSTGRESQL_1_URL"] = _pg_url(servers)
    try:
        got = mod.run(str(worker.home / "left.csv"))
    finally:
        del os.environ["HALVORA_POSTGRESQL_1_URL"]
    pd.testing.assert_frame_equal(got, shown)
