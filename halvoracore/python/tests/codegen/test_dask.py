"""The exported Dask code gives the engine's frame after compute(), up to row order; the node runs the same code."""

import dask.dataframe as dd
import pandas as pd
import pandas.testing as pdt
import pytest

from codegen_support import (all_cases, case_ids, engine_result, import_file, load_step, run_notebook, step,
                             write_sources)
from hlv_engine import codegen
from hlv_engine.node import dask_steps


@pytest.fixture(scope="module")
def sources(tmp_path_factory):
    return write_sources(str(tmp_path_factory.mktemp("src")))


def _rows(df):
    """The frame with its rows in one canonical order, for comparing up to row order."""
    df = df.reset_index(drop=True)
    key = df.astype(str)
    order = key.sort_values(by=list(key.columns), kind="stable").index
    return df.loc[order].reset_index(drop=True)


def assert_same_rows(got, expected):
    pdt.assert_frame_equal(_rows(got), _rows(expected))


@pytest.mark.parametrize("name", case_ids())
def test_dask_library_gives_the_engine_rows(sources, tmp_path, name):
    steps = [load_step(sources["csv"])] + dict(all_cases(sources))[name]
    expected = engine_result(steps)
    paths = codegen.generate(steps, "DASK", ["PYTHON_LIB", "JUPYTER"], "sales", str(tmp_path))
    lib = import_file(paths[0])
    result = lib.run()
    assert isinstance(result, dd.DataFrame)
    assert_same_rows(result.compute(), expected)
    assert_same_rows(run_notebook(paths[1])["df"].compute(), expected)


@pytest.mark.parametrize("method,size,seed", [("Top", 4, None), ("Bottom", 2, None), ("Random", 3, 7)])
def test_dask_load_repeats_the_sampling(sources, tmp_path, method, size, seed):
    steps = [load_step(sources["csv"], method, size, seed)]
    expected = engine_result(steps)
    lib = import_file(codegen.generate(steps, "DASK", ["PYTHON_LIB"], "s", str(tmp_path))[0])
    assert_same_rows(lib.run().compute(), expected)


def test_steps_that_need_the_whole_frame_say_so(sources, tmp_path):
    steps = [load_step(sources["csv"]),
             step("SORT", COLUMN_LIST=["city", "price"], ASCENDING_LIST=[True, False]),
             step("DELETE_COLUMNS", COLUMN_LIST=["tags"])]
    text = open(codegen.generate(steps, "DASK", ["PYTHON_LIB"], "s", str(tmp_path))[0], encoding="utf-8").read()
    sort_block = text[text.index("# 2) Sort"):text.index("# 3) Delete")]
    assert "computed as one pandas frame" in sort_block and "df.compute()" in sort_block
    delete_block = text[text.index("# 3) Delete"):]
    assert "compute" not in delete_block.split("return df")[0]


@pytest.mark.parametrize("name", ["sort", "delete", "group_by_all_aggs", "group_by_category_keys", "missing_average",
                                  "update_text", "custom_code", "join_left", "long_mixed_list"])
def test_node_runs_the_same_translation(sources, name):
    steps = [load_step(sources["csv"])] + dict(all_cases(sources))[name]
    expected = engine_result(steps)
    ddf = dd.from_pandas(pd.read_csv(sources["csv"]), npartitions=2)
    result = dask_steps.run_steps(ddf, steps)
    assert_same_rows(result.compute(), expected)


@pytest.fixture(scope="module")
def ties(tmp_path_factory):
    """Rows that tie on amount by the hundred, spread over six partitions."""
    import numpy as np
    rng = np.random.default_rng(5)
    n = 3000
    df = pd.DataFrame({"amount": rng.integers(0, 12, n).astype(float), "row": np.arange(n),
                       "city": rng.choice(np.array(["Paris", "Rome", "Oslo"], dtype=object), n)})
    df.loc[rng.choice(n, 40, replace=False), "amount"] = np.nan
    path = str(tmp_path_factory.mktemp("ties") / "ties.csv")
    df.to_csv(path, index=False)
    return path


@pytest.mark.parametrize("column,ascending", [("amount", True), ("amount", False), ("city", True), ("city", False)])
def test_dask_sort_keeps_the_worksheet_order_of_ties(ties, tmp_path, column, ascending):
    steps = [load_step(ties), step("SORT", COLUMN_LIST=[column], ASCENDING_LIST=[ascending])]
    expected = engine_result(steps)
    loaded = engine_result(steps[:1])
    lib = import_file(codegen.generate(steps, "DASK", ["PYTHON_LIB"], "ties", str(tmp_path))[0])
    for result in (lib.prepare(dd.from_pandas(loaded, npartitions=6)),
                   dask_steps.run_steps(dd.from_pandas(loaded, npartitions=6), steps)):
        assert result.npartitions > 1
        pdt.assert_frame_equal(result.compute().reset_index(drop=True), expected, check_exact=True)


@pytest.mark.parametrize("formula", __import__("test_pandas").FORMULAS)
def test_dask_formulas_give_the_engine_column(sources, tmp_path, formula):
    steps = [load_step(sources["csv"]), step("CHANGE_COLUMN_TYPE", COLUMN_NAME="when", COLUMN_TYPE="Date Time"),
             step("RUN_FORMULA", NEW_COLUMN_NAME="out", FORMULA_EXPRESSION=formula)]
    expected = engine_result(steps)
    lib = import_file(codegen.generate(steps, "DASK", ["PYTHON_LIB"], "f", str(tmp_path))[0])
    assert_same_rows(lib.run().compute(), expected)
