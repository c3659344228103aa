"""Exports to MariaDB: what is read back equals the frame, and a failure
names its row and leaves no table."""
import datetime

import numpy as np
import pandas as pd
import pytest
import sqlalchemy

from hlv_engine.sources import SourceError, relational


@pytest.fixture(scope="module")
def mariadb(local_sources):
    s = local_sources.server("mysql")
    engine = sqlalchemy.create_engine(sqlalchemy.engine.URL.create(
        "mysql+pymysql", username=s["user"], password=s["password"], host=s["host"], port=s["port"],
        database=s["database"]))
    conf = {"conn_conf_type": "MYSQLConnConf", "host": s["host"], "port": str(s["port"]), "database": s["database"],
            "user_name": s["user"], "credential_ref": "r"}
    yield engine, conf, {"r": {"password": s["password"]}}
    engine.dispose()


def _export(mariadb, df, name):
    engine, conf, cred = mariadb
    with engine.begin() as c:
        c.exec_driver_sql("DROP TABLE IF EXISTS `%s`" % name)
    return relational.export_frame(df, dict(conf, target_table_name=name), cred)


def _exists(mariadb, name):
    return sqlalchemy.inspect(mariadb[0]).has_table(name)


def _texts_near_packet(engine):
    # Short rows, then rows near TEXT's 64 KB, as many as make more than one
    # statement: the short ones first make the first statement too large.
    packet = int(pd.read_sql("select @@max_allowed_packet as p", engine)["p"][0])
    count = 100 + min(packet, 16 << 20) // 30000 + 20
    return pd.DataFrame({"k": range(count), "t": [("é\\'\"%d" % i).ljust(30000 if i >= 100 else 10, "x")
                                                  for i in range(count)]})


def test_values_read_back_equal_the_frame(mariadb):
    engine = mariadb[0]
    texts = ["plain", "it's", 'say "hi"', "back\\slash\\", "\\'", "Zoë ☃ 𝄞 中文", "", None, "line\nbreak\ttab\0nul",
             "%s %(x)s {0}"]
    n = len(texts)
    df = pd.DataFrame({
        "i": np.arange(n, dtype="int64") * (1 << 40) - 3,
        "f": [0.1, float("nan"), 1e300, -0.0, 1 / 3, 2.5, 1e-300, None, 7.0, -1.5],
        "ok": [k % 3 == 0 for k in range(n)],
        "s": texts,
        "ts": [datetime.datetime(2024, 2, 29, 23, 59, 58), pd.NaT] + [datetime.datetime(2000, 1, 1 + k)
                                                                             for k in range(n - 2)],
        "ni": pd.array([1, None] + list(range(n - 2)), dtype="Int64"),
    })
    assert _export(mariadb, df, "round_trip") == "round_trip"
    back = pd.read_sql("select * from round_trip", engine)
    expected = df.astype({"ok": "int64"})
    pd.testing.assert_frame_equal(back, expected, check_dtype=False)

    big = _texts_near_packet(engine)
    _export(mariadb, big, "big_texts")
    pd.testing.assert_frame_equal(pd.read_sql("select * from big_texts order by k", engine), big)


@pytest.mark.parametrize("bad, where, text", [
    # Past the first packet, so the row number counts the batches before.
    ("\udcff", -3, "Incorrect string value: '\\xFF'"),
    ("\ud800", 4, "surrogates not allowed"),
    ({"a": 1}, 2, "can not be used as parameter"),
    (float("inf"), 5, "inf can not be used"),
], ids=["server-refuses-bytes", "lone-surrogate", "dict-value", "infinite-float"])
def test_a_failure_names_its_row_and_leaves_no_table(mariadb, bad, where, text):
    engine = mariadb[0]
    df = _texts_near_packet(engine)
    df["f"] = 1.5
    where = where if where > 0 else len(df) + where
    df.at[where - 1, "f" if isinstance(bad, float) else "t"] = bad
    with pytest.raises(SourceError) as e:
        _export(mariadb, df, "half_done")
    assert "stopped at row %d:" % where in str(e.value) and text in str(e.value), str(e.value)
    assert " at row" not in str(e.value).split(":", 1)[1]
    assert not _exists(mariadb, "half_done")


def test_texts_read_back_equal_when_the_server_takes_backslashes_as_text(mariadb):
    engine, conf, cred = mariadb
    pooled = relational.ENGINES.get(relational.target_of(conf, cred))
    with engine.begin() as c:
        mode = c.exec_driver_sql("SELECT @@GLOBAL.sql_mode").scalar()
        c.exec_driver_sql("SET GLOBAL sql_mode = CONCAT(@@GLOBAL.sql_mode, ',NO_BACKSLASH_ESCAPES')")
    # New sessions take the global mode.
    pooled.dispose()
    engine.dispose()
    try:
        texts = ["back\\slash\\", "\\'", "it's", 'q"\\"', "\\n not a break"]
        # Texts only, and texts beside missing values.
        df = pd.DataFrame({"s": texts, "m": texts[:-1] + [None]})
        _export(mariadb, df, "backslashes")
        pd.testing.assert_frame_equal(pd.read_sql("select * from backslashes", engine), df)
    finally:
        with engine.begin() as c:
            c.exec_driver_sql("SET GLOBAL sql_mode = %s", (mode,))
        pooled.dispose()
        engine.dispose()
