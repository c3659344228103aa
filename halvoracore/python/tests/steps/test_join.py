"""JOIN: every technique, the right side's forms, and its refusals."""
import pandas as pd
import pytest

from step_support import fails, run


@pytest.fixture
def right():
    return pd.DataFrame({"t": ["a", "b", "z"], "i": [1, 2, 3], "r": ["ra", "rb", "rz"]})


@pytest.mark.parametrize("how,rows", [("inner", 3), ("left", 5), ("right", 4), ("outer", 6), ("cross", 15)])
def test_join_techniques(df, right, how, rows):
    keys = {} if how == "cross" else {"LEFT_KEY_COLUMN_NAME": "t", "RIGHT_KEY_COLUMN_NAME": "t"}
    if how == "cross":
        keys = {"LEFT_KEY_COLUMN_NAME": "", "RIGHT_KEY_COLUMN_NAME": ""}
    out = run(df, "JOIN", {"frames": {"u1": right}}, CONN_CONF={"in_memory_ws_uuid": "u1"}, RIGHT_WS_UUID="u1",
              JOIN_TECHNIQUE=how, JOIN_SUFFIX_FOR_OVERLAP="", JOIN_SUMMARY_COLUMN=True, **keys)
    assert len(out) == rows
    assert "i_right" in out.columns and out.columns[-1] == "_merge"
    assert isinstance(out.index, pd.RangeIndex) and out.index.start == 0


def test_join_right_side_and_errors(df, right):
    conf = {"conn_conf_type": "InMemoryConnConf", "ws_uuid": "u9", "df": right}
    out = run(df, "JOIN", CONN_CONF=conf, RIGHT_WS_UUID="u9", LEFT_KEY_COLUMN_NAME="t",
              RIGHT_KEY_COLUMN_NAME="t", JOIN_TECHNIQUE="inner", JOIN_SUFFIX_FOR_OVERLAP="_r",
              JOIN_SUMMARY_COLUMN=False)
    assert list(out.columns) == ["n", "t", "i", "f", "i_r", "r"]
    base = dict(CONN_CONF={"in_memory_ws_uuid": "gone"}, RIGHT_WS_UUID="gone", LEFT_KEY_COLUMN_NAME="t",
                RIGHT_KEY_COLUMN_NAME="t", JOIN_TECHNIQUE="inner", JOIN_SUFFIX_FOR_OVERLAP="",
                JOIN_SUMMARY_COLUMN=False)
    fails(df, "JOIN", r"Sales \(2\).*not open", {"frames": {}, "ws_names": {"gone": "Sales (2)"}}, **base)
    fails(df, "JOIN", "unknown join technique", {"frames": {"gone": right}}, **dict(base, JOIN_TECHNIQUE="semi"))
    fails(df, "JOIN", "right column 'q' not found", {"frames": {"gone": right}}, **dict(base, RIGHT_KEY_COLUMN_NAME="q"))
    clash = df.assign(i_right=1)
    fails(clash, "JOIN", "twice", {"frames": {"gone": right}}, **base)



@pytest.mark.parametrize("left_key,right_key,refusal", [
    ("i", "t", r"Join failed: the key columns have different types \(i is a whole number, t is text\); "
               r"convert one of them first"),
    ("f", "i", r"\(f is true/false, i is a whole number\)"),
    ("n", "i", None),  # decimals and whole numbers join as numbers
    ("t", "r", None),
])
def test_join_keys_of_different_types_are_refused_in_the_users_terms(df, right, left_key, right_key, refusal):
    base = dict(CONN_CONF={"in_memory_ws_uuid": "u1"}, RIGHT_WS_UUID="u1", LEFT_KEY_COLUMN_NAME=left_key,
                RIGHT_KEY_COLUMN_NAME=right_key, JOIN_TECHNIQUE="left", JOIN_SUFFIX_FOR_OVERLAP="_r",
                JOIN_SUMMARY_COLUMN=False)
    if refusal:
        fails(df, "JOIN", refusal, {"frames": {"u1": right}}, **base)
    else:
        assert len(run(df, "JOIN", {"frames": {"u1": right}}, **base)) == 5
