"""Every filter text the studio's filter dialog writes (tests/data/
filter_texts_from_dialogs.txt, checked against the dialog by its C++ tests)
parses, and keeps the expected rows of one small frame of every dtype the
dialog quotes differently."""
import json
import pathlib

import numpy as np
import pandas as pd
import pytest

import hlv_native
from hlv_engine.lang.filter_eval import apply_filter

DATA = pathlib.Path(__file__).resolve().parents[4] / "tests" / "data" / "filter_texts_from_dialogs.txt"


def load_cases():
    cases = []
    for line in DATA.read_text(encoding="utf-8").splitlines():
        if line.strip() and not line.startswith("#"):
            cases.append(json.loads(line))
    return cases


CASES = load_cases()


def frame():
    return pd.DataFrame({
        "age": pd.Series([30, 45, 12, 7, 60], dtype="int64"),
        "price ]x": [12.5, 3.0, np.nan, 7.25, 100.0],
        "city": pd.Series(["London", "O'Brien", None, "a\\b", "[x]"], dtype="object"),
        "it's": pd.Series(["red", "blue", "red", None, "green"], dtype="category"),
        "s": pd.Series(["or __import__('os')", "x", None, "y", "x"], dtype="string"),
        "flag": [True, False, True, True, False],
        "when": pd.to_datetime(["2021-03-04 10:15:00", "2020-01-01", None, "2022-06-30 23:59:59",
                                "2021-03-04 10:15:00"]),
        "dur": pd.to_timedelta(["1 days", "2 hours", None, "5 seconds", "1 days"]),
    })


def test_the_fixture_columns_are_those_the_texts_name():
    labels = [str(c) for c in frame().columns]
    for case in CASES:
        assert case["columns"] == labels, case["id"]


@pytest.mark.parametrize("case", CASES, ids=[c["id"] for c in CASES])
def test_every_dialog_text_parses(case):
    tree = hlv_native.parse_filter(case["text"], case["columns"])
    assert tree[0] in ("cmp", "method", "and", "or", "not")


@pytest.mark.parametrize("case", CASES, ids=[c["id"] for c in CASES])
def test_every_dialog_text_keeps_the_expected_rows(case):
    df = frame()
    got = apply_filter(df, case["text"])
    want = df.iloc[case["rows"]]
    pd.testing.assert_frame_equal(got.reset_index(drop=True), want.reset_index(drop=True))
