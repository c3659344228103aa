"""The quick pivot equals pandas' pivot_table, whether the group kernel
summarises the groups or pandas does, and says in the user's words what it
cannot pivot."""
import numpy as np
import pandas as pd
import pandas.testing as pdt
import pytest

from hlv_engine import api
from hlv_engine.analysis import pivot

NAN = float("nan")
AGGS = ["mean", "sum", "median", "min", "max", "std", "var", "prod"]


def pandas_pivot(df, value, index, columns, agg, method):
    out = pd.pivot_table(df, values=value, index=index, columns=columns, aggfunc=getattr(np, agg)).reset_index()
    out.columns = out.columns.astype(str)
    if columns is None:
        out = out.rename(columns={value: method + " of " + value})
    return out


def sales(n=400):
    rng = np.random.default_rng(2)
    price = rng.normal(size=n) * 100
    price[rng.random(n) < 0.15] = NAN
    return pd.DataFrame({
        "region": rng.choice(["north", "süd", None, ""], n),
        "year": rng.integers(2019, 2023, n),
        "month": pd.to_datetime(rng.integers(0, 3, n) * 31, unit="D").where(rng.random(n) > 0.1),
        "price": price,
        "units": rng.integers(-3, 40, n),
        "kind": pd.Categorical(rng.choice(["a", "b"], n), categories=["a", "b", "c"]),
        "mixed": rng.choice(np.array(["x", 1, 2.5], dtype=object), n),
    })


CASES = [
    # (value, index, columns, by the kernel)
    ("price", ["region"], None, True),
    ("price", ["region", "year"], None, True),
    ("units", ["year"], "region", True),
    ("price", ["month", "region"], "year", True),
    ("units", ["region"], "month", True),
    ("price", ["kind"], None, False),
    ("units", ["year"], "kind", False),
    ("price", ["mixed"], None, False),
]


@pytest.mark.parametrize("value,index,columns,native", CASES)
@pytest.mark.parametrize("agg", AGGS)
def test_pivot_equals_pivot_table(value, index, columns, native, agg):
    df = sales()
    method = {"mean": "Average", "min": "Minimum"}.get(agg, agg.title())
    try:
        expected = pandas_pivot(df, value, index, columns, agg, method)
    except Exception as e:  # noqa: BLE001  (the same failure, in the user's words)
        with pytest.raises(api.PivotError, match="could not be computed"):
            api.quick_pivot(df, value, index, columns, agg, method)
        assert type(e).__name__
        return
    pdt.assert_frame_equal(api.quick_pivot(df, value, index, columns, agg, method), expected, check_exact=True)
    assert (pivot._pivot(df, value, index, columns, agg) is not None) == native


def test_pivot_of_texts_and_refusals():
    df = sales()
    for agg in ("min", "max"):
        pdt.assert_frame_equal(api.quick_pivot(df, "region", ["year"], None, agg, "Maximum"),
                               pandas_pivot(df, "region", ["year"], None, agg, "Maximum"), check_exact=True)
    for value, index, columns, agg, msg in [
        ("region", ["year"], None, "mean", "Average needs numbers, but 'region' holds text, which cannot be averaged"),
        ("month", ["year"], None, "sum", "Sum needs numbers, but 'month' holds a date, which cannot be added up"),
        ("price", ["nope"], "gone", "sum", "The worksheet has no column 'nope', 'gone'"),
        ("price", ["price"], None, "sum", "'price' cannot be summarised and group the rows at once"),
    ]:
        with pytest.raises(api.PivotError, match=msg):
            api.quick_pivot(df, value, index, columns, agg, "Average" if agg == "mean" else "Sum")


def test_pivot_of_many_rows():
    rng = np.random.default_rng(4)
    n = 2_000_000
    df = pd.DataFrame({"key": rng.integers(0, 300, n), "few": rng.choice(["a", "b", "c", None], n),
                       "f": rng.normal(size=n)})
    for agg in ("mean", "sum", "std"):
        pdt.assert_frame_equal(api.quick_pivot(df, "f", ["key"], "few", agg, agg),
                               pandas_pivot(df, "f", ["key"], "few", agg, agg), check_exact=True)
