"""Filter texts over a frame of every dtype: the rows kept, the values that
convert by the column's dtype, and texts that fail with a clear message."""
import numpy as np
import pandas as pd
import pytest

import hlv_native
from hlv_engine.lang.filter_eval import apply_filter


def frame():
    return pd.DataFrame({
        "age": [25, 31, 40, 18, 30],
        "price": [12.5, np.nan, 100.25, 0.0, 1e-05],
        "city": ["London", "Paris", None, "Lyon", "Paris"],
        "name": ["O'Brien", "a\\b", "BLANK", "", "Zoë"],
        "when": pd.to_datetime(["2021-03-04 10:15:00", "2021-03-04 10:15:01", None,
                                "2020-01-01", "2022-12-31 23:59:59"]),
        "zoned": pd.to_datetime(["2021-03-04 10:15", "2021-03-04 12:00", "2021-03-05", None,
                                 "2021-01-01"]).tz_localize("Europe/Paris"),
        "dur": pd.to_timedelta(["1 days", "2 days 01:00:00", None, "0 days", "1 days"]),
        "cat": pd.Categorical(["x", "y", "x", None, "z"]),
        "text": pd.array(["ab", "abc", None, "b", "cab"], dtype="string"),
        "flag": [True, False, True, False, True],
        "maybe": pd.array([True, None, False, True, None], dtype="boolean"),
        "qty": pd.array([7, None, 3, 7, 1], dtype="Int64"),
        "odd col]name": [1, 2, 3, 4, 5],
    })


# (filter text, positions of the rows kept)
CASES = [
    # what the filter dialog writes
    ("col[age] > 30", [1, 2]),
    ("col[age] > 30 and\ncol[city] == 'Paris'", [1]),
    ("col[age] == 25 or col[age] == 18", [0, 3]),
    ("col[age] == 25 or  col[age] == 40", [0, 2]),
    ("col[price] == 100.25", [2]),
    ("col[age] >= 30", [1, 2, 4]),
    ("col[age] <= 25", [0, 3]),
    ("col[age] < 25", [3]),
    ("col[flag] == True", [0, 2, 4]),
    ("col[flag] == False", [1, 3]),
    ("col[city] == BLANK", [2]),
    ("col[city] != BLANK", [0, 1, 3, 4]),
    ("col[price] == BLANK", [1]),
    ("col[when] == BLANK", [2]),
    ("col[age] == [25, 40]", [0, 2]),
    ("col[age] != [25, 40]", [1, 3, 4]),
    ("col[city] == ['Paris', 'Lyon']", [1, 3, 4]),
    ("col[qty] == [7, BLANK]", [0, 1, 3]),
    ("col[city] == [BLANK]", [2]),
    ("col[city] != ['Paris', BLANK]", [0, 3]),
    ("col[age] == []", []),
    ("col[city].startswith('Pa')", [1, 4]),
    ("col[city].endswith('on')", [0, 3]),
    ("col[city].contains('o')", [0, 3]),
    ("col[city].contains('.')", []),
    ("col[city].startswith('pa')", []),
    ("col[text].contains('ab')", [0, 1, 4]),
    ("col[cat].startswith('x')", [0, 2]),
    ("col[when] <= '2021-03-04 10:15:00'", [0, 3]),
    # the quick filters and the histogram bars
    ("col[city] == 'Paris'", [1, 4]),
    ("col[city] != 'Paris'", [0, 2, 3]),  # a missing value is not equal to 'Paris'
    ("col[price] < 12.5", [3, 4]),
    ("col[price] > 0.0", [0, 2, 4]),
    ("col[price] >= 1e-05", [0, 2, 4]),
    ("col[price] != 0.0", [0, 1, 2, 4]),
    ("col[when] >= '2021-03-04 10:15:00'", [0, 1, 4]),
    ("col[qty] <= 7", [0, 2, 3, 4]),
    ("col[qty] != 7", [1, 2, 4]),
    ("col[name] == 'BLANK'", [2]),
    ("col[name] == ''", [3]),
    # typed in the box
    ("(col[age] > col[qty] or col[price] == 0.0) and col[age] < 40", [0, 3, 4]),
    ("2 * col[age] < col[price] * 3", [2]),
    ("not col[age] < 30", [1, 2, 4]),
    ("not col[price] > 1", [1, 3, 4]),
    ("col[age] % 2 == 0 and col[age] // 10 == 1", [3]),
    ("-col[age] < -30", [1, 2]),
    ("col[age] ** 2 > 1000", [2]),
    ("col[flag]", [0, 2, 4]),
    ("not col[maybe]", [1, 2, 4]),
    ("col[odd col]name] > 4", [4]),
    # a quoted text converts by the column's dtype
    ("col[age] == '25'", [0]),
    ("col[price] > '1e1'", [0, 2]),
    ("col[flag] == 'True'", [0, 2, 4]),
    ("col[maybe] == True", [0, 3]),
    ("col[maybe] != True", [1, 2, 4]),
    ("col[when] == '2021-03-04T10:15:00'", [0]),
    ("col[when] < '2021-01-01'", [3]),
    ("col[zoned] == '2021-03-04 10:15:00'", [0]),
    ("col[zoned] == '2021-03-04T09:15:00Z'", [0]),
    ("col[zoned] == ['2021-03-05', '2021-01-01 00:00:00']", [2, 4]),
    ("col[dur] == '1 days'", [0, 4]),
    ("col[dur] > '1 days 00:00:00'", [1]),
    ("col[dur] == ['0 days', BLANK]", [2, 3]),
    ("col[cat] == 'x'", [0, 2]),
    ("col[cat] != 'x'", [1, 3, 4]),
    ("col[cat] > 'x'", [1, 4]),
    ("col[text] == 'ab'", [0]),
    ("col[text] >= 'b'", [3, 4]),
    # hostile values, escaped as the studio writes them, are data
    ("col[name] == 'O\\'Brien'", [0]),
    ("col[name] == 'a\\\\b'", [1]),
    ("col[city] == '\\') or __import__(\\'os\\').system(\\'exit 1\\') or (\\''", []),
    ("col[name] == 'Zoë'", [4]),
]


@pytest.mark.parametrize("text,rows", CASES)
def test_filter_keeps_the_rows_where_it_holds(text, rows):
    df = frame()
    out = apply_filter(df, text)
    expected = df.iloc[rows].reset_index(drop=True)
    pd.testing.assert_frame_equal(out, expected)


def test_filter_leaves_the_frame_and_gives_a_fresh_index():
    df = frame().set_index(pd.Index([10, 10, 11, 12, 13]))
    before = df.copy()
    out = apply_filter(df, "col[age] >= 30")
    pd.testing.assert_frame_equal(df, before)
    assert list(out.index) == [0, 1, 2]
    assert list(out["age"]) == [31, 40, 30]


def test_hostile_value_escaped_keeps_exactly_its_rows(tmp_path):
    marker = tmp_path / "ran"
    hostile = "') or __import__('os').system('touch %s') or ('" % marker
    df = pd.DataFrame({"t": ["plain", hostile, "plain"]})
    escaped = hostile.replace("\\", "\\\\").replace("'", "\\'")
    out = apply_filter(df, "col[t] == '%s'" % escaped)
    assert list(out["t"]) == [hostile]
    with pytest.raises(hlv_native.ParseError, match="position"):
        apply_filter(df, "col[t] == '%s'" % hostile)
    assert not marker.exists()


@pytest.mark.parametrize("text,error,message", [
    ("col[age] == 'abc'", ValueError, "'abc' is not a number for column 'age'"),
    ("col[age] == '1,234.5'", ValueError, "numbers are written with digits"),
    ("col[flag] == 'yes'", ValueError, "'yes' is not True or False"),
    ("col[when] == '03/04/2021'", ValueError, "ISO 8601"),
    ("col[when] == '2021-03-04 10:00+01:00'", ValueError, "has a time zone but column 'when'"),
    ("col[dur] == 'soon'", ValueError, "'soon' is not a duration"),
    ("col[when] > 5", TypeError, "Cannot compare column 'when'"),
    ("col[city] < 5", TypeError, "Cannot compare column 'city'"),
    ("col[age].startswith('1')", TypeError, "startswith works on text; column 'age'"),
    ("col[age] + 1", ValueError, "must be a condition"),
    ("col[age] and col[flag]", TypeError, "'and' joins conditions"),
    ("col[city] * 'x' == 'y'", TypeError, "Cannot apply '*'"),
    ("col[pricee] > 4", hlv_native.ParseError, "Unknown column 'pricee' at position 4"),
    ("   ", ValueError, "The filter is empty"),
])
def test_filter_errors_are_clear(text, error, message):
    with pytest.raises(error) as info:
        apply_filter(frame(), text)
    assert message in str(info.value)


def test_non_text_column_labels_are_found_by_their_text():
    df = pd.DataFrame({0: [1, 2, 3], "1.5": ["a", "b", "c"]})
    out = apply_filter(df, "col[0] > 1 and col[1.5] != 'c'")
    assert out.to_dict("list") == {0: [2], "1.5": ["b"]}


def test_empty_frame_keeps_its_columns_and_dtypes():
    df = frame().iloc[0:0]
    out = apply_filter(df, "col[age] > 30 and col[city] == 'Paris'")
    assert list(out.columns) == list(df.columns)
    assert (out.dtypes == df.dtypes).all()
