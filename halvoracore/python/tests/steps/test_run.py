"""The runner: unknown kinds, the steps that hand over to the languages, code and node-only steps, failures in a list."""
import pandas as pd
import pytest

from hlv_engine import api, steps
from hlv_engine.errors import EngineError
from step_support import fails, run, step


def test_filter_formula_code_need_their_evaluators(df):
    fails(df, "RUN_FILTER", "empty", FILTER_EXPRESSION="   ")
    fails(df, "RUN_FORMULA", "no name", NEW_COLUMN_NAME="", FORMULA_EXPRESSION="ADD(col[n], 1)")
    fails(df, "NODE_PREDICT", "cloud node", NEW_COLUMN_NAME="p", COLUMN_LIST=[])
    with pytest.raises(EngineError, match="Unknown step kind"):
        api.run_step(df, step("MAGIC"))
    assert api.is_node_only(step("NODE_PREDICT")) and not api.is_node_only(step("SORT"))
    assert api.step_carries_code(step("RUN_CODE", CODE_BLOCK=""))
    assert api.step_carries_code(step("RUN_FORMULA", UDF_DEF_CODE_LIST=["def f(x): return x"]))
    assert not api.step_carries_code(step("RUN_FORMULA", FORMULA_EXPRESSION="ADD(1, 2)"))
    # blank entries are no code: the C++ side reads the list the same way
    assert not api.step_carries_code(step("RUN_FORMULA", UDF_DEF_CODE_LIST=["", "  "]))


def test_every_kind_of_the_table_runs_and_names_its_failures(df):
    assert [k["kind"] for k in api.step_kinds()] == list(steps.STEP_FUNCTIONS)
    fails(df, "SPLIT_COLUMN", "^Split column failed: the delimiter is empty$", COLUMN_NAME="t", SPLIT_USING="",
          NUMBER_OF_SPLITS=-1)


def test_run_steps_goes_on_after_a_failure_and_stops_at_code(df):
    steps = [step("DELETE_COLUMNS", COLUMN_LIST=["zz"]), step("DELETE_COLUMNS", COLUMN_LIST=["t"]),
             step("RUN_CODE", CODE_BLOCK="", CODE_BLOCK_IS_ENCODED=False), step("DELETE_COLUMNS", COLUMN_LIST=["i"])]
    r = api.run_steps(df, steps, stop_at_code=True)
    assert [x["success"] for x in r["results"]] == [False, True]
    assert r["results"][0]["msg"] == "Delete columns failed: column 'zz' not found"
    assert r["applied"] == [steps[1]] and r["pending"] == steps[2:]
    assert list(r["df"].columns) == ["n", "i", "f"]


def test_empty_frame_and_all_missing_column():
    empty = pd.DataFrame({"a": pd.Series([], dtype=float), "b": pd.Series([], dtype=object)})
    for kind, params in [("ONE_HOT", dict(COLUMN_NAME="b", COLUMN_PREFIX="b")),
                         ("CATEGORICAL_MAP", dict(COLUMN_NAME="b", COLUMN_SUFFIX="c")),
                         ("SPLIT_COLUMN", dict(COLUMN_NAME="b", SPLIT_USING=",", NUMBER_OF_SPLITS=-1)),
                         ("GROUP_BY", dict(COLUMN_LIST=["b"], GROUP_BY_AGG_DICT={"a": ["sum", "mad"]})),
                         ("CHANGE_COLUMN_TYPE", dict(COLUMN_NAME="b", COLUMN_TYPE="Integer"))]:
        assert len(run(empty, kind, **params)) == 0
    nulls = pd.DataFrame({"a": [None, None]}, dtype=object)
    assert run(nulls, "CHANGE_COLUMN_TYPE", COLUMN_NAME="a", COLUMN_TYPE="Decimal")["a"].isna().all()
    assert run(nulls, "ONE_HOT", COLUMN_NAME="a", COLUMN_PREFIX="a").shape == (2, 1)

