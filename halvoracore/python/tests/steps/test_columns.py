"""Steps on whole columns: delete, rename, change type, one-hot, categorical map, split."""
import numpy as np
import pandas as pd
import pandas.testing as pdt
import pytest

from codegen_support import MIXED_DATES
from step_support import fails, run


def test_delete_and_rename(df):
    out = run(df, "DELETE_COLUMNS", COLUMN_LIST=["t", "i", "t"])
    assert list(out.columns) == ["n", "f"]
    pdt.assert_index_equal(out.index, df.index)
    fails(df, "DELETE_COLUMNS", "'zz' not found", COLUMN_LIST=["zz"])

    out = run(df, "RENAME_COLUMN", FROM_COLUMN_NAME="t", TO_COLUMN_NAME="text ")
    assert list(out.columns) == ["n", "text ", "i", "f"]
    fails(df, "RENAME_COLUMN", "already exists", FROM_COLUMN_NAME="t", TO_COLUMN_NAME="n")
    fails(df, "RENAME_COLUMN", "empty", FROM_COLUMN_NAME="t", TO_COLUMN_NAME="  ")
    fails(df, "RENAME_COLUMN", "not found", FROM_COLUMN_NAME="x", TO_COLUMN_NAME="y")


def test_duplicate_and_integer_labels():
    dup = pd.DataFrame([[1, 2, 3]], columns=["a", "a", 5])
    out = run(dup, "RENAME_COLUMN", FROM_COLUMN_NAME="a", TO_COLUMN_NAME="b")
    assert list(out.columns) == ["b", "a", 5]
    assert list(run(dup, "DELETE_COLUMNS", COLUMN_LIST=["a"]).columns) == [5]
    fails(dup, "SORT", "more than once", COLUMN_LIST=["a"], ASCENDING_LIST=[True])
    # an integer label is named by its text
    out = run(dup, "CHANGE_COLUMN_TYPE", COLUMN_NAME="5", COLUMN_TYPE="Text")
    assert out.iloc[0, 2] == "3" and list(out.columns) == ["a", "a", 5]


@pytest.mark.parametrize("values,kind,expected,dtype", [
    ([1.5, None, 3.0], "Text", ["1.5", None, "3.0"], "object"),
    (["1", " 2 ", "3.0"], "Integer", [1, 2, 3], "int64"),
    ([1.0, None, 3.0], "Integer", [1, pd.NA, 3], "Int64"),
    ([True, False], "Integer", [1, 0], "int64"),
    (["1.5", "2", None], "Decimal", [1.5, 2.0, np.nan], "float64"),
    (["2021-03-04 10:15:00", None], "Date Time", [pd.Timestamp("2021-03-04 10:15"), pd.NaT], "datetime64[ns]"),
    (["Yes", "false", "1", "T"], "Boolean", [True, False, True, True], "bool"),
    (["true", None], "Boolean", [True, pd.NA], "boolean"),
])
def test_change_type(values, kind, expected, dtype):
    src = pd.DataFrame({"c": values})
    out = run(src, "CHANGE_COLUMN_TYPE", COLUMN_NAME="c", COLUMN_TYPE=kind)
    assert str(out["c"].dtype) == dtype
    pdt.assert_series_equal(out["c"], pd.Series(expected, name="c", dtype=dtype))


@pytest.mark.parametrize("values,kind,bad", [
    (["1", "x"], "Integer", "'x' \\(row 2\\)"),
    ([1.0, 2.5], "Integer", "2.5"),
    (["a"], "Decimal", "'a'"),
    (["2021-01-01", "not a date"], "Date Time", "not a date"),
    ([1, 2], "Date Time", "int64"),
    (["maybe"], "Boolean", "maybe"),
    ([2, 0], "Boolean", "2"),
])
def test_change_type_values_that_do_not_convert_fail(values, kind, bad):
    fails(pd.DataFrame({"c": values}), "CHANGE_COLUMN_TYPE", bad, COLUMN_NAME="c", COLUMN_TYPE=kind)


@pytest.mark.parametrize("values, expected", MIXED_DATES)
def test_date_times_of_several_formats_in_one_column_are_each_parsed(values, expected):
    src = pd.DataFrame({"c": values})
    out = run(src, "CHANGE_COLUMN_TYPE", COLUMN_NAME="c", COLUMN_TYPE="Date Time")
    pdt.assert_series_equal(out["c"], pd.to_datetime(pd.Series(values, name="c", dtype=object)))
    assert out["c"].tolist() == expected


@pytest.mark.parametrize("values, bad", [
    (["11/04/2023", "2023-11-04", "soon", "soon"], "value 'soon' \\(row 3\\)"),
    (["2023-11-04", "   "], "value '   ' \\(row 2\\)"),
    (["2023-11-04", True, 1], "value True \\(row 2\\)"),
    (["99999-01-01"], "value '99999-01-01' \\(row 1\\)"),
    (["2023-11-04 10:00+01:00", "2023-11-05 10:00+02:00"], "mixes time zones"),
    (["2023-11-04 10:00+01:00", "2023-11-05"], "mixes time zones"),
])
def test_date_times_pandas_cannot_parse_fail_naming_the_value(values, bad):
    fails(pd.DataFrame({"c": values}), "CHANGE_COLUMN_TYPE", bad, COLUMN_NAME="c", COLUMN_TYPE="Date Time")


def test_change_type_keeps_time_zone_and_unknown_type_fails():
    src = pd.DataFrame({"c": ["2021-03-04 10:15:00+01:00", "2021-03-05 00:00:00+01:00"]})
    out = run(src, "CHANGE_COLUMN_TYPE", COLUMN_NAME="c", COLUMN_TYPE="Date Time")
    assert out["c"].dt.tz is not None
    fails(src, "CHANGE_COLUMN_TYPE", "unknown type", COLUMN_NAME="c", COLUMN_TYPE="Money")


def test_one_hot(df):
    out = run(df, "ONE_HOT", COLUMN_NAME="t", COLUMN_PREFIX="t")
    assert list(out.columns) == ["n", "t", "i", "f", "t_a", "t_b", "t_c"]
    assert out["t_a"].tolist() == [0, 1, 0, 1, 0] and out["t_a"].dtype == np.uint8
    assert list(run(df, "ONE_HOT", COLUMN_NAME="t", COLUMN_PREFIX="").columns)[4:] == ["_a", "_b", "_c"]
    fails(out, "ONE_HOT", "already exists", COLUMN_NAME="t", COLUMN_PREFIX="t")


def test_categorical_map(df):
    out = run(df, "CATEGORICAL_MAP", COLUMN_NAME="t", COLUMN_SUFFIX="category")
    assert out["t_category"].tolist() == [1, 0, -1, 0, 2]
    assert out["t_category"].dtype == np.int64
    assert "t_" in run(df, "CATEGORICAL_MAP", COLUMN_NAME="t", COLUMN_SUFFIX="").columns


def test_split():
    src = pd.DataFrame({"s": ["a,b,c", "d", None, "e,,f"], "n": [1.5, 2.0, 3.0, 4.0]})
    out = run(src, "SPLIT_COLUMN", COLUMN_NAME="s", SPLIT_USING=",", NUMBER_OF_SPLITS=-1)
    assert list(out.columns) == ["s", "n", "s_1", "s_2", "s_3"]
    assert out["s_1"].tolist()[:2] == ["a", "d"] and out["s_2"].tolist()[3] == ""
    assert out["s_2"][1] is None and pd.isna(out["s_1"][2])
    out = run(src, "SPLIT_COLUMN", COLUMN_NAME="n", SPLIT_USING=".", NUMBER_OF_SPLITS=-1)
    assert out["n_1"].tolist() == ["1", "2", "3", "4"]
    out = run(src, "SPLIT_COLUMN", COLUMN_NAME="s", SPLIT_USING=",", NUMBER_OF_SPLITS=1)
    assert out["s_2"][0] == "b,c"
    fails(src, "SPLIT_COLUMN", "delimiter is empty", COLUMN_NAME="s", SPLIT_USING="", NUMBER_OF_SPLITS=-1)

