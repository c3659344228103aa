"""The ".dp" step-command text: every step kind round-trips exactly, bad lines
come back as (line, message) and never as an exception."""
import base64
import math

import pandas as pd
import pytest

from hlv_native import parse_dp, write_dp


def step(kind, **params):
    return {"step_type": kind, "step_params": params}


CODE = "def some_operation(df):\n    \n    df['new_column'] = df['some_column'] * 2\n\n    return df\n"
UDF = "def udf_twice(x: float) -> float:\n    \"\"\"Twice 'x'.\"\"\"\n    return 2 * x\n"

# One or more steps per kind, with the awkward values each can carry.
EVERY_KIND = [
    step("SORT", COLUMN_LIST=["c", "a", "c"], ASCENDING_LIST=[True, False, True]),
    step("SORT", COLUMN_LIST=[], ASCENDING_LIST=[]),
    step("RUN_FILTER", FILTER_EXPRESSION="col[age] > 30 and\ncol[city] == 'O\\'Brien'"),
    step("RUN_FILTER", FILTER_EXPRESSION='col[t] == "a\\\\b" or col[Straße] != BLANK\r\n\t'),
    step("RUN_FORMULA", NEW_COLUMN_NAME=" new ", FORMULA_EXPRESSION="UDF_TWICE(col[a]) + ROUND(col[b], 2)",
         UDF_DEF_CODE_LIST=[UDF, UDF]),
    step("RUN_FORMULA", NEW_COLUMN_NAME="x", FORMULA_EXPRESSION="CONCAT('日本', col[a])"),
    step("RUN_CODE", CODE_BLOCK=base64.b64encode(CODE.encode()).decode(), CODE_BLOCK_IS_ENCODED=True),
    step("RUN_CODE", CODE_BLOCK="", CODE_BLOCK_IS_ENCODED=True),
    step("RUN_CODE", CODE_BLOCK=CODE, CODE_BLOCK_IS_ENCODED=False),
    step("UPDATE_COLUMN", COLUMN_NAME="n", OLD_VALUE=None, NEW_VALUE=2.5),
    step("UPDATE_COLUMN", COLUMN_NAME="n", OLD_VALUE=3, NEW_VALUE=-12345678901234567890123),
    step("UPDATE_COLUMN", COLUMN_NAME="t", OLD_VALUE="02134", NEW_VALUE="\u2028\x85\x00\ufeff\x7f\"'"),
    step("UPDATE_COLUMN", COLUMN_NAME="f", OLD_VALUE=0.1, NEW_VALUE=1e300),
    step("UPDATE_COLUMN", COLUMN_NAME="f", OLD_VALUE=-0.0, NEW_VALUE=float("inf")),
    step("UPDATE_COLUMN", COLUMN_NAME="d", OLD_VALUE=pd.Timestamp("2021-03-04 10:15:00.000000001"),
         NEW_VALUE=pd.Timestamp("1969-12-31 23:59:59.5", tz="Europe/Paris")),
    step("UPDATE_COLUMN", COLUMN_NAME="d", OLD_VALUE=pd.Timestamp("2021-03-04", tz="UTC"),
         NEW_VALUE=pd.Timedelta("-1 days 00:00:01.25")),
    step("UPDATE_COLUMN", COLUMN_NAME="b", OLD_VALUE=True, NEW_VALUE=False),
    step("HANDLE_MISSING", HANDLE_MISSING_TECHNIQUE="custom", COLUMN_LIST=["a"], HANDLE_MISSING_CUSTOM_VALUE="0"),
    step("HANDLE_MISSING", HANDLE_MISSING_TECHNIQUE="delete", COLUMN_LIST=[], HANDLE_MISSING_CUSTOM_VALUE=None),
    step("CHANGE_COLUMN_TYPE", COLUMN_NAME="a", COLUMN_TYPE="Date Time"),
    step("SPLIT_COLUMN", COLUMN_NAME="a", SPLIT_USING="", NUMBER_OF_SPLITS=-1),
    step("ONE_HOT", COLUMN_NAME="a", COLUMN_PREFIX=""),
    step("CATEGORICAL_MAP", COLUMN_NAME="a", COLUMN_SUFFIX="category"),
    step("GROUP_BY", COLUMN_LIST=["city"], GROUP_BY_AGG_DICT={"price": ["mean", "sum"], "age": ["max"]}),
    step("RENAME_COLUMN", FROM_COLUMN_NAME="a b", TO_COLUMN_NAME=""),
    step("DELETE_COLUMNS", COLUMN_LIST=["x", "y"]),
    step("JOIN", CONN_CONF={"in_memory_ws_uuid": "0b7c"}, RIGHT_WS_UUID="0b7c", LEFT_KEY_COLUMN_NAME="",
         RIGHT_KEY_COLUMN_NAME="", JOIN_TECHNIQUE="cross", JOIN_SUFFIX_FOR_OVERLAP="_right",
         JOIN_SUMMARY_COLUMN=True),
    step("JOIN", CONN_CONF={"conn_conf_type": "S3ConnConf", "bucket": "b", "credential_ref": "c-1"},
         RIGHT_WS_UUID="u", LEFT_KEY_COLUMN_NAME="k", RIGHT_KEY_COLUMN_NAME="k", JOIN_TECHNIQUE="left",
         JOIN_SUFFIX_FOR_OVERLAP="", JOIN_SUMMARY_COLUMN=False,
         NODE_ENG_CONF={"eng_conf_type": "DaskEngConf", "workers": 2, "options": {"a": [1, 2.0, None]}}),
    step("NODE_PREDICT", NODE_MODEL_MLFLOW_TRACKING_URI=None, NODE_MODEL_MLFLOW_MODEL_URI="models:/m/1",
         NEW_COLUMN_NAME="prediction", COLUMN_LIST=["a", ""]),
    step("NODE_PREDICT", NODE_MODEL_CONF_PATH="/home/ubuntu/m.json", NEW_COLUMN_NAME="p", COLUMN_LIST=[]),
]


def same(a, b):
    """Equal, types included (1 is not 1.0, True is not 1), NaN equal to NaN."""
    if type(a) is not type(b):
        return False
    if isinstance(a, float):
        return (math.isnan(a) and math.isnan(b)) or (a == b and math.copysign(1, a) == math.copysign(1, b))
    if isinstance(a, (list, tuple)):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if isinstance(a, dict):
        return list(a) == list(b) and all(same(a[k], b[k]) for k in a)
    if isinstance(a, pd.Timestamp):
        return a.value == b.value and str(a.tz) == str(b.tz)
    return a == b


def test_every_step_kind_round_trips_exactly():
    text = write_dp(EVERY_KIND)
    steps, errors = parse_dp(text)
    assert errors == []
    assert len(steps) == len(EVERY_KIND)
    for given, back in zip(EVERY_KIND, steps):
        assert same(given, back), (given, back)
    # One command per line, plus a review comment above each code step.
    lines = text.splitlines()
    assert len(lines) == len(EVERY_KIND) + 4
    assert write_dp(steps) == text


def test_steps_that_run_code_are_marked_for_review():
    text = write_dp([step("RUN_FILTER", FILTER_EXPRESSION="col[a] > 1"),
                     step("RUN_FORMULA", NEW_COLUMN_NAME="x", FORMULA_EXPRESSION="UDF_TWICE(1)",
                          UDF_DEF_CODE_LIST=[UDF]),
                     step("RUN_FORMULA", NEW_COLUMN_NAME="x", FORMULA_EXPRESSION="ROUND(1)"),
                     step("RUN_CODE", CODE_BLOCK="", CODE_BLOCK_IS_ENCODED=True)])
    lines = text.splitlines()
    marker = "# Runs your own Python code: review it before running"
    assert [ln for ln in lines if ln.startswith("#")] == [marker, marker]
    assert lines[1] == marker and lines[2].startswith("RUN_FORMULA")
    assert lines[4] == marker and lines[5].startswith("RUN_CODE")


def test_hand_written_text_reads_like_the_written_one():
    text = ("\ufeff# steps typed by hand\r\n"
            "\r\n"
            "   SORT   COLUMN_LIST = [ \"a\" ] ;ASCENDING_LIST=[True];\r"
            "RUN_FILTER FILTER_EXPRESSION=\"col[\\u00e9] == '\\ud83d\\ude00'\"\n"
            "UPDATE_COLUMN COLUMN_NAME=\"n\"; OLD_VALUE=None; NEW_VALUE=-1.5e-3")
    steps, errors = parse_dp(text)
    assert errors == []
    assert steps == [step("SORT", COLUMN_LIST=["a"], ASCENDING_LIST=[True]),
                     step("RUN_FILTER", FILTER_EXPRESSION="col[é] == '😀'"),
                     step("UPDATE_COLUMN", COLUMN_NAME="n", OLD_VALUE=None, NEW_VALUE=-0.0015)]


GOOD = 'DELETE_COLUMNS COLUMN_LIST=["a"]'
SECRET_CONF = '{"conn_conf_type": "S3ConnConf", "aws_secret_access_key": "abc"}'

# (bad line, part of its message); each is placed between two good lines.
BAD_LINES = [
    ('LOAD CONN_CONF={"conn_conf_type": "LocalFileConnConf"}', "LOAD steps cannot be given as commands"),
    ("SAVE", "SAVE steps cannot be given as commands"),
    ('SORTT COLUMN_LIST=["a"]', "Unknown step kind 'SORTT'"),
    ("sort", "Unknown step kind 'sort'"),
    ('DELETE_COLUMNS COLUMNS=["a"]', "DELETE_COLUMNS takes no parameter COLUMNS at column 16"),
    ('RENAME_COLUMN FROM_COLUMN_NAME="a"', "RENAME_COLUMN needs the parameter TO_COLUMN_NAME"),
    ('DELETE_COLUMNS COLUMN_LIST=["a"]; COLUMN_LIST=["b"]', "Parameter COLUMN_LIST is given twice"),
    ('DELETE_COLUMNS COLUMN_LIST=["a"', "Expected ',' or ']' in the list"),
    ('RUN_FILTER FILTER_EXPRESSION="col[a] > 1', "The text has no closing quote at column 30"),
    ("RUN_FILTER FILTER_EXPRESSION='col[a] > 1'", "Expected a value"),
    ("RENAME_COLUMN FROM_COLUMN_NAME=a; TO_COLUMN_NAME=\"b\"", "Unknown value 'a'"),
    ('RENAME_COLUMN FROM_COLUMN_NAME="a" TO_COLUMN_NAME="b"', "Expected ';' between parameters"),
    ('RENAME_COLUMN FROM_COLUMN_NAME="\\q"; TO_COLUMN_NAME="b"', "Unknown escape \\q"),
    ('RENAME_COLUMN FROM_COLUMN_NAME="\\ud800"; TO_COLUMN_NAME="b"', "lone surrogate"),
    ('RENAME_COLUMN FROM_COLUMN_NAME="a\tb"; TO_COLUMN_NAME="b"', "control character"),
    ('RUN_CODE CODE_BLOCK="def f(df): return df"; CODE_BLOCK_IS_ENCODED=true', "not the Base64 form"),
    ('RUN_CODE CODE_BLOCK="//79"; CODE_BLOCK_IS_ENCODED=true', "not the Base64 form"),
    ('RUN_CODE CODE_BLOCK="ZGVm"; CODE_BLOCK_IS_ENCODED="yes"', "must be true or false"),
    ('JOIN CONN_CONF=' + SECRET_CONF + '; RIGHT_WS_UUID="u"; LEFT_KEY_COLUMN_NAME=""; '
     'RIGHT_KEY_COLUMN_NAME=""; JOIN_TECHNIQUE="cross"', "holds a secret (aws_secret_access_key)"),
    ('UPDATE_COLUMN COLUMN_NAME="d"; OLD_VALUE=Timestamp("2021-02-30T00:00:00"); NEW_VALUE=null',
     "Timestamp expects"),
    ('UPDATE_COLUMN COLUMN_NAME="d"; OLD_VALUE=Timestamp("2021-02-03T00:00:00", "Europe/Paris"); NEW_VALUE=null',
     "written in UTC, ending in Z"),
    ('UPDATE_COLUMN COLUMN_NAME="d"; OLD_VALUE=Timedelta("1 day"); NEW_VALUE=null', "Timedelta expects"),
    ('UPDATE_COLUMN COLUMN_NAME="d"; OLD_VALUE=007; NEW_VALUE=null', "does not start with 0"),
    ('UPDATE_COLUMN COLUMN_NAME="d"; OLD_VALUE=1e999; NEW_VALUE=null', "too large"),
    ('GROUP_BY COLUMN_LIST=[]; GROUP_BY_AGG_DICT={"a": [], "a": []}', 'The key "a" is given twice'),
    ("DELETE_COLUMNS COLUMN_LIST=" + "[" * 100 + "]" * 100, "nested too deeply"),
]


@pytest.mark.parametrize("line,message", BAD_LINES)
def test_a_bad_line_is_reported_with_its_number(line, message):
    steps, errors = parse_dp("\n".join([GOOD, "# note", line, GOOD]))
    assert steps == [step("DELETE_COLUMNS", COLUMN_LIST=["a"])] * 2
    assert len(errors) == 1
    assert errors[0][0] == 3
    assert message in errors[0][1]


def test_line_numbers_follow_every_kind_of_line_end():
    steps, errors = parse_dp("\ufeffX\r\nY\rZ\n\nW")
    assert steps == []
    assert [n for n, _ in errors] == [1, 2, 3, 5]


def test_random_bytes_never_raise():
    import random
    rng = random.Random(7)
    pieces = ['SORT', ' ', 'COLUMN_LIST', '=', '[', ']', '"', '\\', ';', '\n', 'Timestamp(', '{', '}',
              ':', ',', '1', '-', 'é', '\r', 'true']
    for _ in range(300):
        text = "".join(rng.choice(pieces) for _ in range(rng.randrange(30)))
        steps, errors = parse_dp(text)
        assert isinstance(steps, list) and isinstance(errors, list)


@pytest.mark.parametrize("steps,message", [
    ([step("LOAD", CONN_CONF={})], "LOAD steps are not written as commands"),
    ([step("SAVE")], "SAVE steps are not written as commands"),
    ([step("NOPE")], "Unknown step kind 'NOPE'"),
    ([step("DELETE_COLUMNS")], "DELETE_COLUMNS needs the parameter COLUMN_LIST"),
    ([step("DELETE_COLUMNS", COLUMN_LIST=[], EXTRA=1)], "DELETE_COLUMNS takes no parameter EXTRA"),
    ([step("JOIN", CONN_CONF={"conn_conf_type": "PgConnConf", "password": "hunter2"}, RIGHT_WS_UUID="u",
           LEFT_KEY_COLUMN_NAME="", RIGHT_KEY_COLUMN_NAME="", JOIN_TECHNIQUE="cross")],
     "holds a secret (password)"),
    ([step("UPDATE_COLUMN", COLUMN_NAME="a", OLD_VALUE=object(), NEW_VALUE=1)], "type object cannot be written"),
    ([step("UPDATE_COLUMN", COLUMN_NAME="a", OLD_VALUE={1: 2}, NEW_VALUE=1)], "mapping keys must be texts"),
    (["SORT"], "Step 1 is not a step dict"),
])
def test_write_refuses_what_the_text_cannot_hold(steps, message):
    with pytest.raises(ValueError, match=message.replace("(", r"\(").replace(")", r"\)")):
        write_dp(steps)


def test_a_configuration_with_only_a_credential_reference_is_written():
    conf = {"conn_conf_type": "S3ConnConf", "aws_secret_access_key": None, "credential_ref": "c-1"}
    s = step("JOIN", CONN_CONF=conf, RIGHT_WS_UUID="u", LEFT_KEY_COLUMN_NAME="", RIGHT_KEY_COLUMN_NAME="",
             JOIN_TECHNIQUE="cross")
    assert parse_dp(write_dp([s])) == ([s], [])
    # A column named like a secret is no secret.
    g = step("GROUP_BY", COLUMN_LIST=["password"], GROUP_BY_AGG_DICT={"password": ["count"]})
    assert parse_dp(write_dp([g])) == ([g], [])
