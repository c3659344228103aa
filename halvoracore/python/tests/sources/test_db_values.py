"""Values of PostgreSQL, MariaDB and SQLite as the server holds them, on
both roads: each cell of a load (by query and by table name) and of a
preview's CSV is compared with the server's own text of that cell."""
import csv
import decimal
import io

import numpy as np
import pandas as pd
import pytest
import sqlalchemy

from hlv_engine.frame.grid import bytes_text
from hlv_engine.sources import SourceError, relational

D = decimal.Decimal

# column: (SQL type, three SQL values, the loaded dtype (with the type of an
# object column's values), how cells compare)
# compare: "real" float64 whose values are the server's at its scale, "double"
# the double the server's text writes, "int"
# exact Python ints, "dec" Decimal with the server's digits, "bin" bytes, "text"
# the server's text.
PG = {
    "i_null": ("integer", ["42", "NULL", "-7"], "float64", "real"),
    "big_null": ("bigint", ["-9121942514766415310", "NULL", "9007199254740993"], "object int", "int"),
    "big": ("bigint", ["-9121942514766415310", "9007199254740993", "0"], "int64", "int"),
    "past_2_53": ("bigint", ["9007199254740993", "NULL", "1"], "object int", "int"),
    "at_2_53": ("bigint", ["9007199254740992", "NULL", "-9007199254740992"], "float64", "real"),
    "sum_like": ("numeric", ["-9121942514766415310", "NULL", "1"], "object Decimal", "dec"),
    "d17": ("numeric(17,3)", ["52392441565678.308", "99999999999999.999", "NULL"], "object Decimal", "dec"),
    "d18": ("numeric(18,1)", ["99000000000000001.0", "NULL", "0.5"], "object Decimal", "dec"),
    "d38": ("numeric(38,10)", ["12345678901234567890.1234567891", "0", "NULL"], "object Decimal", "dec"),
    "d_double": ("numeric(10,2)", ["1.25", "-0.10", "NULL"], "float64", "real"),
    "dbl": ("double precision", ["0.1234567890123", "NULL", "1e300"], "float64", "double"),
    "tm": ("time", ["'20:08:10'", "'00:00:00'", "NULL"], "object time", "text"),
    "ts": ("timestamp", ["'2008-12-30 00:00:00'", "NULL", "'2008-12-31 00:00:00'"], "datetime64[ns]", "text"),
    "bn": ("bytea", ["'duckdb'::bytea", "'\\x00ff5c'::bytea", "NULL"], "object bytes", "bin"),
    "tx": ("text", ["'a'", "''", "NULL"], "object str", "text"),
}
MY = {
    "i_null": ("int", ["42", "NULL", "-7"], "float64", "real"),
    "big_null": ("bigint", ["-9121942514766415310", "NULL", "9007199254740993"], "object int", "int"),
    "past_2_53": ("bigint", ["9007199254740993", "NULL", "1"], "object int", "int"),
    "at_2_53": ("bigint", ["9007199254740992", "NULL", "-9007199254740992"], "float64", "real"),
    "d17": ("decimal(17,3)", ["52392441565678.308", "NULL", "-0.001"], "object Decimal", "dec"),
    "d18": ("decimal(18,1)", ["99000000000000001.0", "0.5", "NULL"], "object Decimal", "dec"),
    "d38": ("decimal(38,10)", ["12345678901234567890.1234567891", "NULL", "0"], "object Decimal", "dec"),
    "d_double": ("decimal(10,3)", ["1.125", "NULL", "-2.500"], "float64", "real"),
    "dbl": ("double", ["0.1234567890123", "NULL", "1e300"], "float64", "double"),
    "span": ("time", ["'-01:00:00'", "'20:08:10'", "'838:59:59'"], "object str", "text"),
    "tm": ("time", ["'20:08:10'", "NULL", "'00:00:01'"], "object time", "text"),
    "dt": ("datetime", ["'2008-12-30 00:00:00'", "NULL", "'2008-12-31 00:00:00'"], "datetime64[ns]", "text"),
    "bn": ("varbinary(16)", ["'duckdb'", "x'00ff5c'", "NULL"], "object bytes", "bin"),
    "bl": ("blob", ["'duckdb'", "NULL", "x'0a'"], "object bytes", "bin"),
    "tx": ("varchar(10)", ["'a'", "''", "NULL"], "object str", "text"),
}
SERVERS = {
    # key, driver, kind, columns, the server's text of a cell, of a binary cell
    "postgresql": ("postgresql+psycopg2", "PostgreSQLConnConf", PG, "{}::text", "encode({}, 'hex')"),
    "mariadb": ("mysql+pymysql", "MYSQLConnConf", MY, "CAST({} AS CHAR)", "HEX({})"),
}


@pytest.fixture(scope="module", params=list(SERVERS))
def server(request, local_sources):
    driver, kind, cols, as_text, as_hex = SERVERS[request.param]
    s = local_sources.server("postgresql" if request.param == "postgresql" else "mysql")
    engine = sqlalchemy.create_engine(sqlalchemy.engine.URL.create(
        driver, username=s["user"], password=s["password"], host=s["host"], port=s["port"], database=s["database"]))
    with engine.begin() as c:
        c.exec_driver_sql("DROP TABLE IF EXISTS vals")
        c.exec_driver_sql("CREATE TABLE vals (k int, %s)" % ", ".join("%s %s" % (n, t[0]) for n, t in cols.items()))
        for k in range(3):
            sql = "INSERT INTO vals VALUES (%d, %s)" % (k, ", ".join(t[1][k] for t in cols.values()))
            c.exec_driver_sql(sql.replace("%", "%%"))
        exprs = [(as_hex if t[3] == "bin" else as_text).format(n) for n, t in cols.items()]
        answers = c.exec_driver_sql("SELECT %s FROM vals ORDER BY k" % ", ".join(exprs)).fetchall()
    conf = {"conn_conf_type": kind, "host": s["host"], "port": str(s["port"]), "database": s["database"],
            "user_name": s["user"], "credential_ref": "r", "sql_query": "SELECT * FROM vals ORDER BY k"}
    yield cols, answers, conf, {"r": {"password": s["password"]}}
    engine.dispose()


def _dtype(s):
    if s.dtype != object:
        return str(s.dtype)
    return "object " + "|".join(sorted({type(v).__name__ for v in s if v is not None}))


def _loaded_is(v, said, how):
    if said is None:
        return v is None or (not isinstance(v, (bytes, str)) and pd.isna(v))
    if how == "real":
        return isinstance(v, float) and relational.db_values.keeps_decimal(D(said), v)
    if how == "double":
        return isinstance(v, float) and v == float(said)
    if how == "int":
        return isinstance(v, (int, np.integer)) and not isinstance(v, bool) and v == int(said)
    if how == "dec":
        return isinstance(v, D) and v.as_tuple() == D(said).as_tuple()
    if how == "bin":
        return type(v) is bytes and v == bytes.fromhex(said)
    return str(v) == said


def _cell_is(cell, said, how):
    if said is None:
        return cell == ""
    if how == "real":
        return D(cell) == D(said)
    if how == "double":
        return float(cell) == float(said)
    if how == "bin":
        return cell == bytes_text(bytes.fromhex(said))
    return cell == said


def test_both_roads_give_the_servers_values(server):
    cols, answers, conf, cred = server
    by_query = relational.load_frame(conf, cred)
    by_table = relational.load_frame(dict(conf, sql_query="vals"), cred).sort_values("k", ignore_index=True)
    csv_str = relational.preview(dict(conf, sample_size=10), cred)["csv_str"]
    cells = list(csv.reader(io.StringIO(csv_str)))
    assert cells[0] == ["k"] + list(cols)
    for df in (by_query, by_table):
        assert {n: _dtype(df[n]) for n in cols} == {n: t[2] for n, t in cols.items()}
    for j, (name, (_type, _sql, _loaded, how)) in enumerate(cols.items()):
        for k in range(3):
            said = answers[k][j]
            for road, v in (("query", by_query[name][k]), ("table", by_table[name][k])):
                assert _loaded_is(v, said, how), (road, name, k, v, said)
            assert _cell_is(cells[k + 1][j + 1], said, how), ("preview", name, k, cells[k + 1][j + 1], said)
    # NULL and an empty text: apart in the load, one empty cell in the preview
    assert list(by_query["tx"]) == ["a", "", None]
    assert pd.read_csv(io.StringIO(csv_str))["tx"].isna().tolist() == [False, True, True]


def test_the_loaded_values_reopen_from_a_worksheet_file_and_cross_to_the_studio_unchanged(server, tmp_path):
    from hlv_engine import api
    from hlv_engine.node import wire
    _cols, _answers, conf, cred = server
    df = relational.load_frame(conf, cred)
    path = str(tmp_path / "vals.ws")
    api.save_ws(path, {"df": df, "original_df": df, "steps": []})
    for back in (api.read_ws(path)["df"], wire.frame_from_wire(wire.frame_to_wire(df))):
        pd.testing.assert_frame_equal(back, df)
        for name in df.columns:
            assert [type(v) for v in back[name]] == [type(v) for v in df[name]], name


def _sqlite(tmp_path, sql):
    return {"conn_conf_type": "SqLiteConnConf", "database": str(tmp_path / "db.sqlite"), "sql_query": sql}


def test_sqlite_keeps_integers_a_double_would_change(tmp_path):
    import sqlite3
    with sqlite3.connect(tmp_path / "db.sqlite") as c:
        c.execute("CREATE TABLE t (k int, big int, small int)")
        c.executemany("INSERT INTO t VALUES (?, ?, ?)", [(0, -9121942514766415310, 42), (1, None, None)])
    for sql in ("SELECT * FROM t ORDER BY k", "t"):
        df = relational.load_frame(_sqlite(tmp_path, sql), {})
        assert df["big"].tolist() == [-9121942514766415310, None] and str(df["small"].dtype) == "float64"
    csv_str = relational.preview(_sqlite(tmp_path, "SELECT * FROM t ORDER BY k"), {})["csv_str"]
    assert csv_str.splitlines()[1:] == ["0,-9121942514766415310,42.0", "1,,"]


def test_an_empty_sqlite_file_is_the_empty_database_sqlite_sees(tmp_path):
    (tmp_path / "db.sqlite").write_bytes(b"")
    pd.testing.assert_frame_equal(relational.load_frame(_sqlite(tmp_path, "SELECT 1 AS x"), {}),
                                  pd.DataFrame({"x": [1]}))
    with pytest.raises(SourceError, match="no such table: t"):
        relational.load_frame(_sqlite(tmp_path, "SELECT * FROM t"), {})
    (tmp_path / "db.sqlite").write_bytes(b"not a database file")
    with pytest.raises(SourceError, match="is not an SQLite database file"):
        relational.load_frame(_sqlite(tmp_path, "SELECT 1 AS x"), {})
