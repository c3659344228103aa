"""UPDATE_COLUMN: which cells match, and the column's type after the change."""
import re

import numpy as np
import pandas as pd
import pytest

from step_support import fails, run


@pytest.mark.parametrize("values,old,new,expected,dtype", [
    (["02134", "x", None], "x", "02134", ["02134", "02134", None], "object"),     # text stays text
    ([1, 2, 1], 1, 7, [7, 2, 7], "int64"),
    ([1.0, 2.0, np.nan], None, 5, [1.0, 2.0, 5.0], "float64"),                 # None matches missing
    ([1, 2], 2, None, [1, pd.NA], "Int64"),
    ([1, 2], 2, 2.5, [1.0, 2.5], "float64"),
    ([True, 1, "1"], 1, "one", [True, "one", "1"], "object"),                 # a number matches only numbers
    ([True, False], False, True, [True, True], "bool"),
])
def test_update_column(values, old, new, expected, dtype):
    out = run(pd.DataFrame({"c": values}), "UPDATE_COLUMN", COLUMN_NAME="c", OLD_VALUE=old, NEW_VALUE=new)
    assert str(out["c"].dtype) == dtype
    assert out["c"].tolist() == pd.Series(expected, dtype=dtype).tolist()


def test_update_column_refusals_and_types():
    ints = pd.DataFrame({"c": np.array([1, 2], dtype="int8")})
    fails(ints, "UPDATE_COLUMN", "300 is outside", COLUMN_NAME="c", OLD_VALUE=1, NEW_VALUE=300)
    fails(ints, "UPDATE_COLUMN", "'abc' is not a number", COLUMN_NAME="c", OLD_VALUE=1, NEW_VALUE="abc")
    big = str(10 ** 20)
    for values, told in [([1], f"'{big}' is too large for the whole-number column 'c'"),
                         ([1.5], f"'{big}' is too large a whole number for column 'c'; write it as a decimal"),
                         ([True], f"'{big}' is not True or False")]:
        fails(pd.DataFrame({"c": values}), "UPDATE_COLUMN", re.escape(told), COLUMN_NAME="c", OLD_VALUE=values[0],
              NEW_VALUE=big)
    ts = pd.Timestamp("2021-03-04 10:15:00.000000001", tz="Europe/Paris")
    src = pd.DataFrame({"d": [ts, ts + pd.Timedelta(1)], "k": pd.Categorical(["a", "b"])})
    out = run(src, "UPDATE_COLUMN", COLUMN_NAME="d", OLD_VALUE=ts, NEW_VALUE="2020-01-01 00:00")
    assert out["d"][0] == pd.Timestamp("2020-01-01", tz="Europe/Paris") and out["d"][1] == src["d"][1]
    out = run(src, "UPDATE_COLUMN", COLUMN_NAME="k", OLD_VALUE="a", NEW_VALUE="new")
    assert out["k"].tolist() == ["new", "b"] and out["k"].dtype == "category"
    assert run(src, "UPDATE_COLUMN", COLUMN_NAME="k", OLD_VALUE="zz", NEW_VALUE="q") is src

