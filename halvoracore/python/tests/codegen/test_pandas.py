"""The exported pandas code gives the worksheet engine's frame, dtypes and index included."""

import os

import pandas as pd
import pandas.testing as pdt
import pytest

from codegen_support import (MIXED_DATES, all_cases, case_ids, code_step, engine_result, load_step, run_library,
                             run_notebook, step, write_sources)
from hlv_engine import codegen


@pytest.fixture(scope="module")
def sources(tmp_path_factory):
    return write_sources(str(tmp_path_factory.mktemp("src")))


@pytest.mark.parametrize("name", case_ids())
@pytest.mark.parametrize("kind", ["csv", "xlsx"])
def test_library_and_notebook_give_the_engine_frame(sources, tmp_path, name, kind):
    case = dict(all_cases(sources))[name]
    steps = [load_step(sources[kind])] + case
    expected = engine_result(steps)
    paths = codegen.generate(steps, "PANDAS", ["PYTHON_LIB", "JUPYTER"], "sales " + name, str(tmp_path),
                             user_name="ann")
    lib = next(p for p in paths if p.endswith(".py"))
    nb = next(p for p in paths if p.endswith(".ipynb"))
    pdt.assert_frame_equal(run_library(lib), expected)
    pdt.assert_frame_equal(run_notebook(nb)["df"], expected)


@pytest.mark.parametrize("method,size,seed", [("Top", 4, None), ("Bottom", 4, None), ("Random", 3, 1234),
                                              ("All", None, None), ("Top", 100, None)])
@pytest.mark.parametrize("kind", ["csv", "xlsx"])
def test_the_load_repeats_the_sampling(sources, tmp_path, method, size, seed, kind):
    steps = [load_step(sources[kind], method, size, seed),
             step("SORT", COLUMN_LIST=["price"], ASCENDING_LIST=[True])]
    expected = engine_result(steps)
    path = codegen.generate(steps, "PANDAS", ["PYTHON_LIB"], "s", str(tmp_path))[0]
    mod = __import__("codegen_support").import_file(path)
    pdt.assert_frame_equal(mod.run(), expected)
    # SAMPLE = None processes every row
    mod.SAMPLE = None
    assert len(mod.prepare(mod.load())) == 6


def test_hand_written_expectations(sources, tmp_path):
    """Independent of the engine: a few results worked out by hand."""
    steps = [load_step(sources["csv"], "Top", 5),
             step("SORT", COLUMN_LIST=["price"], ASCENDING_LIST=[False]),
             step("DELETE_COLUMNS", COLUMN_LIST=["when", "flag", "tags"]),
             step("RENAME_COLUMN", FROM_COLUMN_NAME="qty", TO_COLUMN_NAME="n"),
             step("GROUP_BY", COLUMN_LIST=["city"], GROUP_BY_AGG_DICT={"price": ["sum"], "n": ["count"]})]
    path = codegen.generate(steps, "PANDAS", ["PYTHON_LIB"], "hand", str(tmp_path))[0]
    expected = pd.DataFrame({"city": ["London", "Paris", None], "price_sum": [19.75, 9.5, 3.0],
                             "n_count": [1, 2, 1]})
    pdt.assert_frame_equal(run_library(path), expected)


@pytest.mark.parametrize("values, expected", MIXED_DATES)
def test_date_times_of_several_formats_convert_as_in_the_worksheet(tmp_path, values, expected):
    path = str(tmp_path / "dates.csv")
    pd.DataFrame({"id": range(len(values)), "when": values}).to_csv(path, index=False)
    steps = [load_step(path), step("CHANGE_COLUMN_TYPE", COLUMN_NAME="when", COLUMN_TYPE="Date Time")]
    engine = engine_result(steps)
    assert engine["when"].tolist() == expected
    lib = codegen.generate(steps, "PANDAS", ["PYTHON_LIB"], "dates", str(tmp_path / "out"))[0]
    pdt.assert_frame_equal(run_library(lib), engine)


def test_source_gone_writes_the_data_beside_the_code(sources, tmp_path):
    gone = os.path.join(str(tmp_path), "gone.csv")
    frame = pd.read_csv(sources["csv"])
    frame["when"] = pd.to_datetime(frame["when"])
    steps = [load_step(gone), step("SORT", COLUMN_LIST=["qty"], ASCENDING_LIST=[True])]
    paths = codegen.generate(steps, "PANDAS", ["PYTHON_LIB"], "gone", str(tmp_path / "out"),
                             original_df=frame)
    assert paths[-1].endswith("_data.csv") and os.path.exists(paths[-1])
    text = open(paths[0], encoding="utf-8").read()
    assert "no longer there" in text
    expected = frame.sort_values("qty", kind="stable", ignore_index=True)
    pdt.assert_frame_equal(run_library(paths[0]), expected)


FORMULAS = [
    "ABS(col[price] - 10)", "SQRT(col[qty] - 3)", "POWER(col[qty], 2)", "EXP(col[id])", "LN(col[price] - 5)",
    "LOG10(col[price])", "SIGN(col[price] - 8)", "MOD(col[id], 4)", "MOD(col[id], col[qty] - 3)",
    "ROUND(col[price] / 3, 2)", "ROUNDUP(col[price], 0)", "ROUNDDOWN(col[price] / 3, 1)",
    "UPPER(col[city])", "LOWER(col[city])", "PROPER(col[tags])", "LEN(col[city])", "TRIM(col[city])",
    "LEFT(col[city], 3)", "RIGHT(col[city], 2)", "MID(col[city], 2, 3)", "SUBSTITUTE(col[tags], ',', ';')",
    "CONCAT(col[city], '-', col[tags])", "CONCAT(col[id], 'x')", "STARTSWITH(col[city], 'Lo')",
    "ENDSWITH(col[city], 's')", "CONTAINS(col[tags], ',')",
    "IF(col[price] > 5, 'high', 'low')", "IF(col[qty], col[price], 0)", "AND(col[price] > 5, col[qty] > 2)",
    "OR(col[price] > 10, ISBLANK(col[city]))", "NOT(col[qty] > 2)", "XOR(col[price] > 5, col[qty] > 2)",
    "ISBLANK(col[price])", "IFBLANK(col[city], 'none')", "COALESCE(col[price], col[qty], 0)",
    "ROUND(2.345, 2) + col[id]", "UPPER('abc') + col[city]", "YEAR(col[when]) * 100 + MONTH(col[when])",
    "DAY(col[when]) + HOUR(col[when]) + MINUTE(col[when]) + SECOND(col[when])",
    "col[price] * 2 + col[qty]", "col[city] + ' ' + col[tags]", "col[price] > 5",
    "CEILING(col[price], 2)", "FLOOR(col[price] / 3)", "FIND('o', col[city])", "SEARCH('L', col[city], 2)",
    "VALUE(col[id])", "ISNUMBER(col[qty])", "ISTEXT(col[city])", "MOVING_AVG(col[price], 2)",
    "MOVING_SUM(col[qty], 3)", "MOVING_MIN(col[price], 2)", "MOVING_MAX(col[price], 2)", "ZSCORE(col[price])",
    "RANK(col[price])", "RANK(col[qty], True)", "col[price] - COLUMN_MEAN(col[price])",
    "COLUMN_MEDIAN(col[qty]) + COLUMN_STD(col[qty])",
    "BETWEEN(col[price], 4, 10)", "IN(col[city], 'Paris', 'Berlin')", "IN(col[id], 2, col[qty])",
    "IFS(col[price] > 10, 'high', col[price] > 5, 'mid')", "REPLACE(col[city], 2, 2, '__')",
    "col[price] - PERCENTILE(col[price], 0.25)",
    "REGEXEXTRACT(col[tags], '([a-z]),')", "REGEXEXTRACT(col[city], 'o.')",
    "TEXT(col[when], 'yyyy-mm-dd hh:mm')", "TEXT(col[price], '#,##0.00')", "TEXT(col[qty] / 10, '0%')",
    "TEXT(col[id])", "WEEKDAY(col[when])", "WEEKDAY(col[when], 2) * 10 + WEEKDAY(col[when], 3)",
    "WEEKNUM(col[when])", "WEEKNUM(col[when], 2) * 100 + WEEKNUM(col[when], 21)",
    "DATE(2021, col[id] + 10, col[qty])", "DATEDIF('2020-02-29', col[when], 'Y')",
    "DATEDIF('2020-01-31', col[when], 'M')", "DATEDIF(col[when], '2021-03-07', 'D')",
    "DATEDIF('2019-05-06', col[when], 'YM')", "EDATE(col[when], 11)", "EOMONTH(col[when], -1)",
    "YEAR(DATEVALUE(TEXT(col[when], 'yyyy-mm-dd')))", "DATEVALUE(col[city])",
    "TEXT(col[when])", "TEXT(IF(col[id] > 3, col[when], EOMONTH(col[when], 0)))",
]


@pytest.mark.parametrize("formula", FORMULAS)
def test_formula_functions_give_the_engine_column(sources, tmp_path, formula):
    steps = [load_step(sources["csv"]), step("CHANGE_COLUMN_TYPE", COLUMN_NAME="when", COLUMN_TYPE="Date Time"),
             step("RUN_FORMULA", NEW_COLUMN_NAME="out", FORMULA_EXPRESSION=formula)]
    expected = engine_result(steps)
    lib = codegen.generate(steps, "PANDAS", ["PYTHON_LIB"], "f", str(tmp_path))[0]
    pdt.assert_frame_equal(run_library(lib), expected)


def test_join_with_an_open_worksheet_reads_its_own_source(sources, tmp_path):
    """The right side is the other worksheet as loaded: its LOAD source, never its later steps."""
    right_conf = load_step(sources["right"])["step_params"]["CONN_CONF"]
    right_loaded = pd.read_csv(sources["right"])
    join = step("JOIN", CONN_CONF={"in_memory_ws_uuid": "r1"}, RIGHT_WS_UUID="r1",
                LEFT_KEY_COLUMN_NAME="city", RIGHT_KEY_COLUMN_NAME="city", JOIN_TECHNIQUE="inner",
                JOIN_SUFFIX_FOR_OVERLAP="_r", JOIN_SUMMARY_COLUMN=False)
    steps = [load_step(sources["csv"]), join]
    context = {"frames": {"r1": right_loaded}}
    expected = engine_result(steps, context)
    with_source = codegen.generate(steps, "PANDAS", ["PYTHON_LIB"], "j", str(tmp_path / "a"),
                                   context=dict(context, sources={"r1": right_conf}))
    text = open(with_source[0], encoding="utf-8").read()
    assert "RIGHT_SOURCE_1 = %r" % sources["right"] in text
    pdt.assert_frame_equal(run_library(with_source[0]), expected)
    # without its source the loaded frame is written beside the code
    beside = codegen.generate(steps, "PANDAS", ["PYTHON_LIB"], "j", str(tmp_path / "b"), context=context)
    assert beside[-1].endswith("_right_1.csv")
    pdt.assert_frame_equal(run_library(beside[0]), expected)


def test_steps_are_numbered_as_the_steps_review_numbers_them(sources, tmp_path):
    """The review counts the load as step 1: the header and the export's errors say the same numbers."""
    import sqlite3
    db = str(tmp_path / "right.db")
    with sqlite3.connect(db) as con:
        con.execute("create table extra (city text, size integer)")
        con.executemany("insert into extra values (?, ?)", [("London", 9), ("Paris", 2)])
    con.close()
    # joined with an open worksheet loaded from that database
    right_conf = {"conn_conf_type": "SqLiteConnConf", "database": db, "sql_query": "select * from extra"}
    context = {"frames": {"r1": pd.DataFrame({"city": ["London", "Paris"], "size": [9, 2]})},
               "sources": {"r1": right_conf}}
    join = step("JOIN", CONN_CONF={"in_memory_ws_uuid": "r1"}, RIGHT_WS_UUID="r1",
                LEFT_KEY_COLUMN_NAME="city", RIGHT_KEY_COLUMN_NAME="city", JOIN_TECHNIQUE="left",
                JOIN_SUFFIX_FOR_OVERLAP="_r", JOIN_SUMMARY_COLUMN=False)
    steps = [load_step(sources["csv"]), step("SORT", COLUMN_LIST=["price"], ASCENDING_LIST=[True]), join]
    text = open(codegen.generate(steps, "PANDAS", ["PYTHON_LIB"], "n", str(tmp_path / "a"), context=context)[0],
                encoding="utf-8").read()
    header = text[:text.index("\nimport ")]
    assert "HALVORA_SQLITE_1_PATH: the path of the SQLite database file the join of step 3 reads" in header, header
    assert "step 2" not in header
    assert "    # 2) Sort by price (A to Z)\n" in text and "    # 3) Left join" in text, text

    broken = steps + [code_step("x = 1\n")]
    with pytest.raises(codegen.CodegenError, match=r"^Step 4 \("):
        codegen.generate(broken, "PANDAS", ["PYTHON_LIB"], "n", str(tmp_path / "b"), context=context)
    failing = steps[:2] + [step("RENAME_COLUMN", FROM_COLUMN_NAME="nope", TO_COLUMN_NAME="x"),
                           step("SORT", COLUMN_LIST=["id"], ASCENDING_LIST=[True])]
    with pytest.raises(codegen.CodegenError, match=r"^Step 3 \("):
        codegen.generate(failing, "PANDAS", ["PYTHON_LIB"], "n", str(tmp_path / "c"))


def test_sorting_lists_that_hold_missing_values_gives_the_engine_order(tmp_path):
    from hlv_engine import api
    path = str(tmp_path / "lists.pickle")
    frame = pd.DataFrame({"l": [[1, None], [1, 2], None, [0], [1], [None]], "k": [1, 0, 1, 0, 1, 0],
                          "row": range(6)})
    frame.to_pickle(path)
    for by, up in ((["l"], [False]), (["k", "l"], [True, True])):
        steps = [load_step(path), step("SORT", COLUMN_LIST=by, ASCENDING_LIST=up)]
        lib = codegen.generate(steps, "PANDAS", ["PYTHON_LIB"], "lists", str(tmp_path / by[0]), original_df=frame)[0]
        expected = api.run_step(frame, steps[1], {})["df"]
        pdt.assert_frame_equal(run_library(lib), expected, check_exact=True)


# Values a double or pandas.read_sql would change, per server: (column type, values of rows 0..2).
# The first two rows of "big" are exact as doubles: a load of them alone keeps float64.
DB_COLUMNS = {
    "postgresql": {"big": ("bigint", ["1", "NULL", "9007199254740993"]),
                   "i_null": ("integer", ["42", "NULL", "-7"]),
                   "amount": ("numeric(17,3)", ["52392441565678.308", "NULL", "-0.100"]),
                   "d_double": ("numeric(10,2)", ["1.25", "NULL", "-0.10"]),
                   "tm": ("time", ["'20:08:10'", "NULL", "'00:00:00'"]),
                   "tz": ("timestamptz", ["'2008-12-30 10:00:00+02'", "NULL", "'2008-12-31 00:00:00+00'"]),
                   "bn": ("bytea", ["'duckdb'::bytea", "'\\x00ff5c'::bytea", "NULL"]),
                   "tx": ("text", ["'50%'", "''", "NULL"])},
    "mariadb": {"big": ("bigint", ["1", "NULL", "9007199254740993"]),
                "i_null": ("int", ["42", "NULL", "-7"]),
                "amount": ("decimal(17,3)", ["52392441565678.308", "NULL", "-0.100"]),
                "d_double": ("decimal(10,3)", ["1.125", "NULL", "-2.500"]),
                "tm": ("time", ["'20:08:10'", "NULL", "'00:00:01'"]),
                "span": ("time", ["'-01:00:00'", "'20:08:10'", "'838:59:59'"]),
                "bn": ("varbinary(16)", ["'duckdb'", "x'00ff5c'", "NULL"]),
                "bl": ("blob", ["'duckdb'", "NULL", "x'0a'"]),
                "tx": ("varchar(10)", ["'50%'", "''", "NULL"])},
    # SQLite keeps every number as an integer or a double
    "sqlite": {"big": ("int", ["1", "NULL", "9007199254740993"]),
               "i_null": ("int", ["42", "NULL", "-7"]),
               "amount": ("numeric(17,3)", ["1.125", "NULL", "-0.1"]),
               "bn": ("blob", ["x'00ff5c'", "NULL", "x'0a'"]),
               "tx": ("text", ["'50%'", "''", "NULL"])},
}
DB_KINDS = {"postgresql": ("postgresql+psycopg2", "PostgreSQLConnConf"),
            "mariadb": ("mysql+pymysql", "MYSQLConnConf"), "sqlite": ("sqlite", "SqLiteConnConf")}


@pytest.fixture(scope="module", params=list(DB_COLUMNS))
def database(request, tmp_path_factory):
    import sqlalchemy
    driver, kind = DB_KINDS[request.param]
    cols = DB_COLUMNS[request.param]
    if request.param == "sqlite":
        path = str(tmp_path_factory.mktemp("sqlite") / "vals.db")
        url = sqlalchemy.engine.URL.create(driver, database=path)
        conf, cred, address = {"conn_conf_type": kind, "database": path}, {}, path
    else:
        s = request.getfixturevalue("local_sources").server(
            "postgresql" if request.param == "postgresql" else "mysql")
        url = sqlalchemy.engine.URL.create(driver, username=s["user"], password=s["password"], host=s["host"],
                                           port=s["port"], database=s["database"])
        conf = {"conn_conf_type": kind, "host": s["host"], "port": str(s["port"]), "database": s["database"],
                "user_name": s["user"], "credential_ref": "r"}
        cred, address = {"r": {"password": s["password"]}}, url.render_as_string(hide_password=False)
    engine = sqlalchemy.create_engine(url)
    with engine.begin() as c:
        c.exec_driver_sql("DROP TABLE IF EXISTS export_vals")
        c.exec_driver_sql("CREATE TABLE export_vals (k int, %s)" % ", ".join("%s %s" % (n, t) for n, (t, _v) in
                                                                               cols.items()))
        for k in range(3):
            values = ", ".join(v[k] for _t, v in cols.values())
            c.exec_driver_sql(("INSERT INTO export_vals VALUES (%d, %s)" % (k, values)).replace("%", "%%"))
    engine.dispose()
    yield conf, cred, address


@pytest.mark.parametrize("query, method, size", [
    ("SELECT * FROM export_vals ORDER BY k", "All", None),
    ("SELECT * FROM export_vals ORDER BY k", "Top", 2),
    ("export_vals", "All", None),
])
def test_a_database_load_gives_the_worksheet_values(database, tmp_path, monkeypatch, query, method, size):
    """Exact integers, decimals, times and bytes as the worksheet loads them, and a formula on
    the decimal column computed as the worksheet computes it."""
    import re
    from hlv_engine import api
    from hlv_engine.sources import relational
    conf, cred, url = database
    conf = dict(conf, sql_query=query, sampling_method=method, sample_size=size)
    loaded = relational.load_frame(conf, cred, method=method, n=size)
    formula = step("RUN_FORMULA", NEW_COLUMN_NAME="out", FORMULA_EXPRESSION="col[amount] * 2 + 0.5 - col[i_null]")
    expected = api.run_step(loaded, formula, {})["df"]
    if conf["conn_conf_type"] != "SqLiteConnConf":
        assert expected["out"].map(type).tolist()[0].__name__ == "Decimal"
    steps = [{"step_type": "LOAD", "step_params": {"CONN_CONF": conf}}, formula]
    paths = codegen.generate(steps, "PANDAS", ["PYTHON_LIB", "JUPYTER"], "db", str(tmp_path), original_df=loaded)
    text = open(paths[0], encoding="utf-8").read()
    assert "pd.read_sql" not in text
    monkeypatch.setenv(re.search(r'os\.environ\["(HALVORA_\w+_(?:URL|PATH))"\]', text).group(1), url)
    mod = __import__("codegen_support").import_file(paths[0])
    pdt.assert_frame_equal(mod.load(), loaded)
    pdt.assert_frame_equal(mod.run(), expected)
    pdt.assert_frame_equal(run_notebook(paths[1])["df"], expected)
    # Dask reads through the same pandas reader; the decimal formula runs on the computed frame
    lib = codegen.generate(steps, "DASK", ["PYTHON_LIB"], "db", str(tmp_path / "dask"), original_df=loaded)[0]
    pdt.assert_frame_equal(run_library(lib).compute(), expected)


DECIMAL_FORMULAS = ["col[d] * 2 + 0.5", "-col[d] + col[n]", "col[d] / 3", "col[d] - col[f]", "col[d] // 0.3",
                    "col[d] ** 2", "-col[none] + col[d]"]


@pytest.mark.parametrize("formula", DECIMAL_FORMULAS)
def test_a_decimal_column_computes_as_in_the_worksheet(tmp_path, formula):
    import decimal
    from hlv_engine import api
    D = decimal.Decimal
    frame = pd.DataFrame({"d": [D("52392441565678.308"), None, D("-0.10")], "n": [1, 2, 3],
                          "f": [0.1, float("nan"), 2.0], "none": [None, None, None]})
    path = str(tmp_path / "dec.pickle")
    frame.to_pickle(path)
    steps = [load_step(path), step("RUN_FORMULA", NEW_COLUMN_NAME="out", FORMULA_EXPRESSION=formula)]
    expected = api.run_step(frame, steps[1], {})["df"]
    assert expected["out"].dtype == object and {type(v).__name__ for v in expected["out"] if v is not None} <= {"Decimal"}
    lib = codegen.generate(steps, "PANDAS", ["PYTHON_LIB"], "dec", str(tmp_path), original_df=frame)[0]
    pdt.assert_frame_equal(run_library(lib), expected, check_exact=True)
    # filters compute the same way
    steps[1] = step("RUN_FILTER", FILTER_EXPRESSION="(%s) < 1" % formula)
    lib = codegen.generate(steps, "PANDAS", ["PYTHON_LIB"], "decf", str(tmp_path), original_df=frame)[0]
    pdt.assert_frame_equal(run_library(lib), api.run_step(frame, steps[1], {})["df"], check_exact=True)
