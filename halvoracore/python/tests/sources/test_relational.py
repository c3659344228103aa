"""The database client of the node against PostgreSQL and MariaDB: frames
equal to pandas.read_sql, and the samplings equal to head, tail and sample."""
import datetime

import pandas as pd
import pytest
import sqlalchemy

from hlv_engine.sources import SourceError, relational

TYPES = {
    "postgresql": """CREATE TABLE typed (i integer, b bigint, n numeric(10,3), t text, ok boolean, d date,
                     ts timestamptz)""",
    "mysql": """CREATE TABLE typed (i int, b bigint, n decimal(10,3), t text, ok boolean, d date, ts timestamp NULL)""",
}


def _admin(s, driver):
    return sqlalchemy.create_engine(sqlalchemy.engine.URL.create(
        driver, username=s["user"], password=s["password"], host=s["host"], port=s["port"], database=s["database"]))


@pytest.fixture(scope="module", params=[("postgresql", "postgresql+psycopg2", "PostgreSQLConnConf"),
                                        ("mysql", "mysql+pymysql", "MYSQLConnConf")], ids=["postgresql", "mariadb"])
def server(request, local_sources):
    key, driver, kind = request.param
    s = local_sources.server(key)
    engine = _admin(s, driver)
    with engine.begin() as c:
        c.exec_driver_sql("DROP TABLE IF EXISTS typed")
        c.exec_driver_sql(TYPES[key])
        for k in range(40):
            c.execute(sqlalchemy.text("INSERT INTO typed VALUES (:i, :b, :n, :t, :ok, :d, :ts)"),
                      {"i": k, "b": 2 ** 40 + k, "n": k / 8, "t": None if k % 5 == 0 else "v%d" % k,
                       "ok": k % 2 == 0, "d": datetime.date(2024, 1, 1 + k % 28),
                       "ts": datetime.datetime(2024, 1, 1, 12, k % 60, tzinfo=datetime.timezone.utc)})
    conf = {"conn_conf_type": kind, "host": s["host"], "port": str(s["port"]), "database": s["database"],
            "user_name": s["user"], "credential_ref": "r", "sql_query": "select * from typed order by i"}
    yield engine, conf, {"r": {"password": s["password"]}}
    engine.dispose()


def test_loads_equal_read_sql_for_each_type_and_sampling(server):
    engine, conf, cred = server
    expected = pd.read_sql(conf["sql_query"], engine)
    pd.testing.assert_frame_equal(relational.load_frame(conf, cred), expected)
    pd.testing.assert_frame_equal(relational.load_frame(conf, cred, None, "TOP", 7), expected.head(7))
    # Samples are renumbered from 0, as every sampling of the engine is.
    pd.testing.assert_frame_equal(relational.load_frame(conf, cred, None, "BOTTOM", 5),
                                  expected.tail(5).reset_index(drop=True))
    pd.testing.assert_frame_equal(relational.load_frame(conf, cred, None, "RANDOM", 6, seed=3),
                                  relational.load_frame(conf, cred, None, "RANDOM", 6, seed=3))
    assert len(relational.load_frame(conf, cred, None, "RANDOM", 6, seed=3)) == 6
    prev = relational.preview(dict(conf, sample_size=1000), cred)
    # The whole result ended inside the sample: its size is known.
    assert prev["selection_stats"]["total_rows"] == len(expected)


def test_a_statement_without_rows_is_named_and_an_empty_result_is_not(server):
    engine, conf, cred = server
    statement = "set time zone 'UTC'" if engine.dialect.name == "postgresql" else "set @x = 1"
    for n in (5, None):
        with pytest.raises(SourceError, match="^A SET statement is not a query, so it was not run: only a query that "
                                              "returns rows"):
            relational.read_query(dict(conf, sql_query=statement), cred, n=n)
    empty, _ = relational.read_query(dict(conf, sql_query="select * from typed where i < 0"), cred, n=5)
    assert len(empty) == 0 and "ts" in empty.columns


@pytest.mark.parametrize("name", ["plain.sqlite", "with space #1?x%41.sqlite"])
def test_sqlite_files_open_read_only_and_take_exports_whatever_their_name(tmp_path, name):
    path = tmp_path / name
    frame = pd.DataFrame({"a": [1, 2, 3], "b": ["x", "y", "z"]})
    conf = {"conn_conf_type": "SqLiteConnConf", "database": str(path), "sql_query": "select * from t",
            "target_table_name": "t"}
    with pytest.raises(SourceError, match="no database file"):
        relational.test_connection(conf, {})
    assert not path.exists()
    relational.export_frame(frame, conf, {})
    assert path.exists() and not (tmp_path / "plain.sqlite?mode=rwc").exists()
    relational.test_connection(conf, {})
    pd.testing.assert_frame_equal(relational.load_frame(conf, {}), frame)
    with pytest.raises(SourceError):
        relational.load_frame(dict(conf, sql_query="delete from t"), {})
    assert len(relational.load_frame(conf, {})) == 3
