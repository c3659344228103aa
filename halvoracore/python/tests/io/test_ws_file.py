import decimal
import json
import os
import signal
import subprocess
import sys
import textwrap
import time
import zipfile

import numpy as np
import pandas as pd
import pandas.testing as pdt
import pytest

from hlv_engine import api
from hlv_engine.errors import EngineError
from hlv_engine.io import export

def roundtrip(tmp_path, df, **state):
    p = tmp_path / "w.ws"
    api.save_ws(str(p), dict({"df": df, "original_df": df, "steps": []}, **state))
    return api.read_ws(str(p)), p


TS = pd.Timestamp("2021-03-04 10:15:00.000000001")

COLUMNS = {
    "int": pd.Series([1, -2, 3], dtype="int64"),
    "int8": pd.Series([1, 2, 3], dtype="int8"),
    "uint": pd.Series([1, 2, 2 ** 64 - 1], dtype="uint64"),
    "float": pd.Series([1.5, np.nan, np.inf]),
    "bool": pd.Series([True, False, True]),
    "text": pd.Series(["a", None, "02134"], dtype=object),
    "datetime": pd.Series([TS, pd.NaT, TS]),
    "datetime_tz": pd.Series([TS, pd.NaT, TS]).dt.tz_localize("Europe/Paris"),
    "timedelta": pd.Series([pd.Timedelta(1), pd.NaT, pd.Timedelta("1 day")]),
    "category": pd.Series(pd.Categorical(["x", None, "y"], categories=["y", "x", "unused"])),
    "ordered_int_category": pd.Series(pd.Categorical([3, 1, 3], ordered=True)),
    "Int64": pd.Series([1, None, 3], dtype="Int64"),
    "boolean": pd.Series([True, None, False], dtype="boolean"),
    "string": pd.Series(["a", None, "c"], dtype="string"),
    "Float64": pd.Series([1.5, None, 2.0], dtype="Float64"),
    "mixed": pd.Series([1, "1", True], dtype=object),
    "mixed_more": pd.Series([2.5, TS.tz_localize("UTC"), None], dtype=object),
    "mixed_dates": pd.Series([pd.Timedelta(5), decimal.Decimal("1.10"), np.nan], dtype=object),
    "bytes": pd.Series([b"\x00\xff", None, [b"", {"k": b"v"}]], dtype=object),
}


@pytest.mark.parametrize("name", list(COLUMNS))
def test_every_dtype_survives(tmp_path, name):
    df = pd.DataFrame({name: COLUMNS[name]})
    state, _ = roundtrip(tmp_path, df)
    pdt.assert_frame_equal(state["df"], df)
    if df[name].dtype == object:
        assert [type(v) for v in state["df"][name]] == [type(v) for v in df[name]]


def test_the_loaded_frame_takes_the_columns_it_shares_with_df(tmp_path):
    # every dtype kept, in a loaded frame and the frame a step made of it
    loaded = pd.DataFrame(COLUMNS)
    df = loaded.copy(deep=False)
    df["int"] = df["int"] * 2
    df["bool"] = ~df["bool"]
    df["new"] = 1.0
    p = tmp_path / "w.ws"
    api.save_ws(str(p), {"df": df, "original_df": loaded, "steps": []})
    with zipfile.ZipFile(p) as z:
        frames = json.loads(z.read("manifest.json"))["frames"]
    shared = [d["label"] for d in frames["original_df"]["columns"] if d["store"] == "shared"]
    assert {"int", "bool"}.isdisjoint(shared) and {"float", "text", "datetime", "timedelta"} <= set(shared)
    state = api.read_ws(str(p))
    pdt.assert_frame_equal(state["df"], df)
    pdt.assert_frame_equal(state["original_df"], loaded)
    assert [type(v) for v in state["original_df"]["text"]] == [type(v) for v in loaded["text"]]
    # a shared column pointing nowhere is damage, not a crash
    frames["original_df"]["columns"][1]["column"] = 99
    with zipfile.ZipFile(p) as z:
        members = {n: z.read(n) for n in z.namelist()}
    members["manifest.json"] = json.dumps(dict(json.loads(members["manifest.json"]), frames=frames))
    with zipfile.ZipFile(p, "w") as z:
        for n, data in members.items():
            z.writestr(n, data)
    with pytest.raises(EngineError, match="shared column"):
        api.read_ws(str(p))


@pytest.mark.parametrize("df", [
    pd.DataFrame([[1, 2, 3]], columns=["a", "a", 5]),                       # duplicate and int labels
    pd.DataFrame({"a": [1, 2]}, index=pd.Index(["r1", "r2"], name="row")),  # named text index
    pd.DataFrame({"a": [1, 2]}, index=pd.RangeIndex(10, 14, 2, name="n")),
    pd.DataFrame({"a": [1, 2]}, index=pd.MultiIndex.from_tuples([(1, "x"), (2, "y")], names=["k", None])),
    pd.DataFrame({"a": [1, 2]}, index=pd.to_datetime(["2020-01-01", "2020-01-02"])),
    pd.DataFrame(index=pd.RangeIndex(4)),                                    # no columns, rows kept
    pd.DataFrame({"a": pd.Series([], dtype="float64")}),
    pd.DataFrame(np.arange(6).reshape(2, 3)),                                # RangeIndex columns
])
def test_labels_and_index_survive(tmp_path, df):
    state, _ = roundtrip(tmp_path, df)
    pdt.assert_frame_equal(state["df"], df)


def test_state_survives_and_secrets_never_appear(tmp_path):
    df = pd.DataFrame({"a": [1, 2, 3]})
    original = pd.DataFrame({"a": [1, 2, 3, 4]})
    right = pd.DataFrame({"k": ["x"], "v": [1.0]})
    load = {"step_type": "LOAD", "step_params": {"CONN_CONF": {
        "conn_conf_type": "S3ConnConf", "s3_bucket": "b", "credential_ref": "cred-1",
        "aws_secret_access_key": "wJalrXUtnFEMI"}}}
    steps = [load,
             {"step_type": "UPDATE_COLUMN", "step_params": {"COLUMN_NAME": "a", "OLD_VALUE": TS.tz_localize("UTC"),
                                                            "NEW_VALUE": None}},
             {"step_type": "JOIN", "step_params": {"CONN_CONF": {"in_memory_ws_uuid": "u-right"},
                                                   "RIGHT_WS_UUID": "u-right", "JOIN_TECHNIQUE": "cross"}},
             {"step_type": "GROUP_BY", "step_params": {"COLUMN_LIST": ["a"],
                                                       "GROUP_BY_AGG_DICT": {"a": ["sum"], "$odd": ["max"]}}}]
    view = [{"col_name": "a", "view_index": 0, "is_hidden": False, "width": 120}]
    log = [{"time": "2021-01-01T00:00:00", "text": "Loaded"}]
    state, p = roundtrip(tmp_path, df, original_df=original, steps=steps, view_state=view,
                         activity_log=log, ws_uuid="u-1", tab_name="Sales", frames={"u-right": right})
    pdt.assert_frame_equal(state["original_df"], original)
    del load["step_params"]["CONN_CONF"]["aws_secret_access_key"]
    assert state["steps"] == steps and state["view_state"] == view and state["activity_log"] == log
    assert state["steps"][1]["step_params"]["OLD_VALUE"].value == TS.value
    assert state["ws_uuid"] == "u-1" and state["tab_name"] == "Sales" and state["has_data"]
    pdt.assert_frame_equal(state["frames"]["u-right"], right)
    with zipfile.ZipFile(p) as z:
        assert not any(n.endswith((".pkl", ".pickle")) for n in z.namelist())
        manifest = z.read("manifest.json").decode()
        assert "credential_ref" in manifest and "wJalrXUtnFEMI" not in manifest


def test_save_sampling_and_no_data(tmp_path):
    df = pd.DataFrame({"i": range(10)})
    original = pd.DataFrame({"i": range(20)})
    p = tmp_path / "s.ws"
    api.save_ws(str(p), {"df": df, "original_df": original, "steps": []}, "BOTTOM", 3)
    state = api.read_ws(str(p))
    assert state["df"]["i"].tolist() == [7, 8, 9] and state["original_df"]["i"].tolist() == [17, 18, 19]
    api.save_ws(str(p), {"df": df, "original_df": df, "steps": []}, "ALL", 0)
    state = api.read_ws(str(p))
    assert not state["has_data"] and state["df"] is None


@pytest.mark.parametrize("method,size,rows,note", [
    ("TOP", 50000, 146011, "Reopened with 50,000 of the 146,011 rows it was saved from"),
    ("RANDOM", 3, 10, "Reopened with 3 of the 10 rows it was saved from"),
    ("TOP", 50000, 40, None),
    ("ALL", None, 10, None),
])
def test_a_sampled_save_says_so_when_reopened(tmp_path, method, size, rows, note):
    df = pd.DataFrame({"i": np.arange(rows)})
    p = tmp_path / "s.ws"
    api.save_ws(str(p), {"df": df, "original_df": df, "steps": []}, method, size)
    assert api.read_ws(str(p))["rows_saved_from"] == rows
    r = api.load({"conn_conf_type": "LocalFileConnConf", "file_path": str(p)})
    assert r.get("reopen_note") == note


def _old_format(path):
    """The file as the previous version wrote it: no count for the loaded frame."""
    with zipfile.ZipFile(path) as zf:
        members = {n: zf.read(n) for n in zf.namelist()}
    manifest = json.loads(members["manifest.json"])
    del manifest["original_rows_saved_from"]
    members["manifest.json"] = json.dumps(manifest).encode()
    with zipfile.ZipFile(path, "w") as zf:
        for n, data in members.items():
            zf.writestr(n, data)


LOADED = pd.DataFrame({"city": np.tile(["Oslo", "Rome", "Lima", "Kyiv"], 50), "v": np.arange(200)})


@pytest.mark.parametrize("step,old,note", [
    # the shown frame and the loaded one both sampled
    ({"step_type": "RUN_FILTER", "step_params": {"FILTER_EXPRESSION": "col[v] >= 20"}}, False,
     "Reopened with 50 of the 180 rows it was saved from; its steps start from 50 of the 200 loaded rows:"
     " undo and redo compute on these rows alone"),
    # the grouped frame whole, the loaded one sampled
    ({"step_type": "GROUP_BY", "step_params": {"COLUMN_LIST": ["city"], "GROUP_BY_AGG_DICT": {"v": ["sum"]}}},
     False, "Reopened with 50 of the 200 loaded rows it was saved from: undo and redo compute on these rows alone"),
    # a file of the previous version knows only the shown frame's count
    ({"step_type": "RUN_FILTER", "step_params": {"FILTER_EXPRESSION": "col[v] >= 20"}}, True,
     "Reopened with 50 of the 180 rows it was saved from"),
    ({"step_type": "GROUP_BY", "step_params": {"COLUMN_LIST": ["city"], "GROUP_BY_AGG_DICT": {"v": ["sum"]}}},
     True, None),
])
def test_a_sampled_save_after_steps_says_what_undo_starts_from(tmp_path, step, old, note):
    load = {"step_type": "LOAD", "step_params": {"CONN_CONF": {"conn_conf_type": "LocalFileConnConf",
                                                               "file_path": str(tmp_path / "x.csv")}}}
    df = api.run_step(LOADED, step)["df"]
    p = tmp_path / "s.ws"
    api.save_ws(str(p), {"df": df, "original_df": LOADED, "steps": [load, step]}, "TOP", 50)
    state = api.read_ws(str(p))
    assert (state["rows_saved_from"], state["original_rows_saved_from"]) == (len(df), 200)
    if old:
        _old_format(p)
        assert api.read_ws(str(p))["original_rows_saved_from"] is None
    r = api.load({"conn_conf_type": "LocalFileConnConf", "file_path": str(p)})
    assert r.get("reopen_note") == note
    assert len(r["original_df"]) == 50 and r["steps"] == [load, step]


def test_a_value_the_file_cannot_carry_fails_naming_its_column(tmp_path):
    p = tmp_path / "bad.ws"
    p.write_bytes(b"earlier")
    for df in (pd.DataFrame({"ok": [1], "bad": [object()]}),
               pd.DataFrame({"ok": [1], "bad": pd.arrays.IntervalArray.from_breaks([0, 1])})):
        with pytest.raises(EngineError, match="'bad'"):
            api.save_ws(str(p), {"df": df, "original_df": df, "steps": []})
    assert p.read_bytes() == b"earlier"
    assert sorted(os.listdir(tmp_path)) == ["bad.ws"]  # no temporary file left behind


def test_reopen_with_data_records_steps_without_running_them(tmp_path):
    df = pd.DataFrame({"a": [1, 2]})
    code = {"step_type": "RUN_CODE", "step_params": {"CODE_BLOCK": "raise SystemExit", "CODE_BLOCK_IS_ENCODED": False}}
    load = {"step_type": "LOAD", "step_params": {"CONN_CONF": {"conn_conf_type": "LocalFileConnConf",
                                                               "file_path": str(tmp_path / "gone.csv")}}}
    p = tmp_path / "r.ws"
    api.save_ws(str(p), {"df": df, "original_df": df, "steps": [load, code], "ws_uuid": "u"})
    r = api.load({"conn_conf_type": "LocalFileConnConf", "file_path": str(p)})
    pdt.assert_frame_equal(r["df"], df)
    assert r["steps"] == [load, code] and r["pending_steps"] == []
    assert r["original_df"] is r["df"]


def test_reopen_without_data_replays_up_to_code(tmp_path):
    src = tmp_path / "src.csv"
    pd.DataFrame({"a": [3, 1, 2], "b": ["x", "y", "z"]}).to_csv(src, index=False)
    load = {"step_type": "LOAD", "step_params": {"CONN_CONF": {"conn_conf_type": "LocalFileConnConf",
                                                               "file_path": str(src)}}}
    sort = {"step_type": "SORT", "step_params": {"COLUMN_LIST": ["a"], "ASCENDING_LIST": [True]}}
    code = {"step_type": "RUN_CODE", "step_params": {"CODE_BLOCK": "x", "CODE_BLOCK_IS_ENCODED": False}}
    drop = {"step_type": "DELETE_COLUMNS", "step_params": {"COLUMN_LIST": ["b"]}}
    p = tmp_path / "n.ws"
    api.save_ws(str(p), {"df": None, "steps": [load, sort, code, drop]}, "ALL", 0)
    r = api.load({"conn_conf_type": "LocalFileConnConf", "file_path": str(p)})
    assert r["df"]["a"].tolist() == [1, 2, 3] and r["original_df"]["a"].tolist() == [3, 1, 2]
    assert r["steps"] == [load, sort] and r["pending_steps"] == [code, drop]


def test_hlv_is_data_only_and_loads_with_sampling(tmp_path):
    df = pd.DataFrame({"a": range(10), "c": pd.Categorical(list("ababababab"))})
    p = tmp_path / "d.hlv"
    api.save_hlv(str(p), df)
    pdt.assert_frame_equal(api.read_hlv(str(p)), df)
    r = api.load({"conn_conf_type": "LocalFileConnConf", "file_path": str(p), "sampling_method": "Top",
                  "sample_size": 4})
    pdt.assert_frame_equal(r["df"], df.head(4))
    stats = api.file_read_stats(str(p))
    assert stats["estimated_rows"] == 10 and len(stats["preview_df"]) == 10


@pytest.mark.parametrize("members,match", [
    ({"manifest.json": json.dumps({"format": "halvora-worksheet", "version": 99})}, "newer version"),
    ({"manifest.json": "{not json"}, "manifest cannot be read"),
    ({"manifest.json": json.dumps({"format": "halvora-worksheet", "version": 1,
                                   "frames": {"df": {"member": "data/none.parquet", "rows": 1}}})}, "is missing"),
    ({"/abs/path": "x", "manifest.json": "{}"}, "points outside"),
    ({"a\\..\\b": "x", "manifest.json": "{}"}, "points outside"),
])
def test_damaged_archives(tmp_path, members, match):
    p = tmp_path / "d.ws"
    with zipfile.ZipFile(p, "w") as z:
        for name, data in members.items():
            z.writestr(name, data)
    with pytest.raises(EngineError, match=match):
        api.read_ws(str(p))


def test_a_damaged_member_is_named_never_its_temporary_copy(tmp_path):
    p = tmp_path / "d.hlv"
    api.save_hlv(str(p), pd.DataFrame({"a": [1, 2]}))
    with zipfile.ZipFile(p) as z:
        members = {n: z.read(n) for n in z.namelist()}
    members["data/df.parquet"] = b"PAR1 not parquet at all PAR1"
    with zipfile.ZipFile(p, "w") as z:
        for name, data in members.items():
            z.writestr(name, data)
    with pytest.raises(EngineError) as e:
        api.read_hlv(str(p))
    text = str(e.value)
    assert text.startswith("'d.hlv' is damaged: data/df.parquet is not valid data")
    assert "hlv-open" not in text and "m0.parquet" not in text, text


def test_killed_save_leaves_the_earlier_file_intact(tmp_path):
    small = pd.DataFrame({"a": [1, 2, 3]})
    p = tmp_path / "k.ws"
    api.save_ws(str(p), {"df": small, "original_df": small, "steps": []})
    before = p.read_bytes()
    started = tmp_path / "started"
    script = textwrap.dedent(f"""
        import os, pandas as pd
        from hlv_engine import api
        from hlv_engine.io import ws_file
        real = ws_file._fill
        def slow_fill(*a, **k):
            got = real(*a, **k)
            open({str(started)!r}, "w").close()
            import time; time.sleep(60)
            return got
        ws_file._fill = slow_fill
        df = pd.DataFrame({{"a": range(100000)}})
        api.save_ws({str(p)!r}, {{"df": df, "original_df": None, "steps": []}})
    """)
    child = subprocess.Popen([sys.executable, "-c", script], env=dict(os.environ))
    try:
        deadline = time.monotonic() + 60
        while not started.exists():
            assert child.poll() is None, "the saving process ended early"
            assert time.monotonic() < deadline
            time.sleep(0.05)
        child.send_signal(signal.SIGKILL)
        child.wait()
    finally:
        if child.poll() is None:
            child.kill()
    assert p.read_bytes() == before
    pdt.assert_frame_equal(api.read_ws(str(p))["df"], small)


def test_exports(tmp_path):
    df = pd.DataFrame({"a": range(5), "t": pd.to_datetime(["2021-01-01"] * 5).tz_localize("Europe/Paris")})
    c = tmp_path / "out.csv"
    api.export_to_csv(df, str(c))
    assert pd.read_csv(c)["a"].tolist() == list(range(5))
    x = tmp_path / "out"
    assert api.export_to_xl(df, str(x), "TOP", 2) == 2
    back = pd.read_excel(x, engine="openpyxl")
    assert back["a"].tolist() == [0, 1] and back["t"][0] == pd.Timestamp("2021-01-01")
    assert api.export_to_xl(df, str(x)) == 5
    with pytest.raises(EngineError, match="above 0"):
        api.export_to_xl(df, str(x), "TOP", 0)
    with pytest.raises(EngineError, match="does not exist"):
        api.export_to_csv(df, str(tmp_path / "no" / "out.csv"))


def test_excel_row_limit(tmp_path, monkeypatch):
    monkeypatch.setattr(export, "MAX_EXCEL_ROWS", 3)
    df = pd.DataFrame({"a": range(4)})
    with pytest.raises(EngineError, match="at most 3 rows"):
        api.export_to_xl(df, str(tmp_path / "big.xlsx"))
    assert api.export_to_xl(df, str(tmp_path / "ok.xlsx"), "TOP", 3) == 3
    assert api.MAX_EXCEL_ROWS == 1048575


# Frames whose text columns the native writer lays out as dictionary pages
# (values repeat) or plain ones (they hardly do), in several row groups.
def _texts(n):
    rng = np.random.default_rng(7)
    words = np.array(["a", "", "héllo wörld", "😀 x", "x'y\"z", "\n", "a longer text past twelve bytes",
                      "\u0100\u4e00"], dtype=object)
    few = words[rng.integers(0, len(words), n)]
    few[rng.random(n) < 0.2] = None
    mixed_missing = np.array(["v%d" % i for i in range(n)], dtype=object)
    mixed_missing[::7] = np.nan
    mixed_missing[3::11] = pd.NA
    mixed_missing[5::13] = None
    return pd.DataFrame({
        "few": few,
        "unique": np.array(["u%09d é" % i if i % 3 else "u%d" % i for i in range(n)], dtype=object),
        "missing_kinds": mixed_missing,
        "all_missing": np.full(n, None, dtype=object),
        "empty": np.full(n, "", dtype=object),
        "category": pd.Categorical(few, categories=[w for w in words if w] + ["unused"]),
        "tz": pd.date_range("2021-03-28", periods=n, freq="min", tz="Europe/Paris"),
        "string": pd.array(few, dtype="string"),
    })


def _old_format_state():
    """The worksheet data/ws_with_uncompressed_members.ws holds, as the
    version before compressed pages wrote it (a step's frame beside the
    loaded one; numbers of every plain kind)."""
    loaded = _texts(1500)
    rng = np.random.default_rng(11)
    n = len(loaded)
    loaded["i"] = rng.integers(-10**12, 10**12, n)
    loaded["seq"] = np.arange(n)
    loaded["f"] = np.where(rng.random(n) < 0.1, np.nan, rng.normal(size=n))
    loaded["f32"] = rng.random(n).astype("float32")
    loaded["b"] = rng.random(n) < 0.5
    loaded["Int64"] = pd.array(np.where(rng.random(n) < 0.1, None, rng.integers(0, 9, n)), dtype="Int64")
    loaded["d"] = pd.Timestamp("2001-01-01") + pd.to_timedelta(rng.integers(0, 10**9, n), unit="s")
    df = loaded.sort_values("unique", kind="stable", ignore_index=True)
    steps = [{"step_type": "SORT", "step_params": {"COLUMN_LIST": ["unique"]}}]
    return {"df": df, "original_df": loaded, "steps": steps}


def test_a_file_the_previous_version_wrote_opens_equal():
    # its parquet members uncompressed, laid out by the native writer
    path = os.path.join(os.path.dirname(__file__), "data", "ws_with_uncompressed_members.ws")
    want = _old_format_state()
    back = api.read_ws(path)
    pdt.assert_frame_equal(back["df"], want["df"], check_exact=True)
    pdt.assert_frame_equal(back["original_df"], want["original_df"], check_exact=True)
    assert back["steps"] == want["steps"]


@pytest.mark.parametrize("n", [1, 3000, 130_000])  # 130,000: two row groups
def test_text_columns_round_trip_whole(tmp_path, n):
    df = _texts(n)
    back, _ = roundtrip(tmp_path, df)
    pdt.assert_frame_equal(back["df"], df, check_exact=True)
    # which missing value stood where is kept
    col = back["df"]["missing_kinds"].to_numpy()
    assert [type(v) for v in col[:40]] == [type(v) for v in df["missing_kinds"].to_numpy()[:40]]
    assert back["original_df"] is back["df"]


def test_a_text_column_changed_in_place_saves_as_it_now_is(tmp_path):
    # what a save learns of a column's values is not kept for the next one
    df = pd.DataFrame({"t": pd.Series(["a", "b", "c"] * 50_000, dtype=object)})
    roundtrip(tmp_path, df)
    df["t"].to_numpy()[[1, 7]] = [None, np.nan]
    back, _ = roundtrip(tmp_path, df)
    pdt.assert_frame_equal(back["df"], df, check_exact=True)
    assert back["df"]["t"][1] is None and back["df"]["t"][7] != back["df"]["t"][7]


def test_duplicated_labels_and_a_shared_original_round_trip(tmp_path):
    df = _texts(5000)
    df.columns = ["a", "a", "b", "b", "c", "d", "e", "f"]
    original = df.copy()
    original.iloc[:, 0] = original.iloc[:, 0].where(original.index % 2 == 0, "changed")
    back, _ = roundtrip(tmp_path, df, original_df=original)
    pdt.assert_frame_equal(back["df"], df, check_exact=True)
    pdt.assert_frame_equal(back["original_df"], original, check_exact=True)


def test_a_sorted_sheet_reopens_sharing_its_texts_with_the_loaded_frame(tmp_path):
    # before the save the sorted frame holds the loaded frame's str objects;
    # reopened, each would make its own, twice the memory of a near-unique text
    loaded = _texts(130_000)
    sort = {"step_type": "SORT", "step_params": {"COLUMN_LIST": ["unique"], "ASCENDING_LIST": [False]}}
    df = api.run_step(loaded, sort)["df"]
    back, _ = roundtrip(tmp_path, df, original_df=loaded, steps=[sort])
    pdt.assert_frame_equal(back["df"], df, check_exact=True)
    pdt.assert_frame_equal(back["original_df"], loaded, check_exact=True)
    # (a text of few values is left as read: sharing would save too little for its time)
    for col in ("unique", "missing_kinds"):
        mine, theirs = back["df"][col].to_numpy(), back["original_df"][col].to_numpy()
        assert [type(v) for v in mine[:40]] == [type(v) for v in df[col].to_numpy()[:40]]
        assert {id(v) for v in mine if isinstance(v, str)} <= {id(v) for v in theirs if isinstance(v, str)}, col


def test_texts_are_shared_only_where_equal():
    import hlv_native
    texts = ["ab", "éé", "\u4e00x", "😀y", "b"]
    source = np.array(texts, dtype=object)

    class Text(str):
        pass

    # equal texts made afresh, each its own object
    made = ["".join(list(t)) for t in texts[:4]] + ["c", None, np.nan, 1, Text("b"), b"ab"]
    assert not any(m is t for m, t in zip(made, texts))
    target = np.array(made, dtype=object)
    assert hlv_native.share_texts(target, source) == 4
    assert all(target[i] is source[i] for i in range(4))
    # what source lacks, and what is not a str, stay the very objects they were
    assert all(target[i] is made[i] for i in range(4, len(made)))
    assert list(source) == texts


def test_members_are_stored_in_place_and_zipfile_reads_them(tmp_path):
    df = _texts(3000)
    _, p = roundtrip(tmp_path, df)
    with zipfile.ZipFile(p) as zf:
        assert zf.testzip() is None
        assert zf.getinfo("data/df.parquet").compress_type == zipfile.ZIP_STORED
        from hlv_engine.io import parquet
        body = parquet.frame_from_bytes(zf.read("data/df.parquet"))
    assert list(body["c0"].fillna("-")) == list(df["few"].fillna("-"))


def test_a_flipped_byte_in_the_data_is_refused(tmp_path):
    df = _texts(3000)
    _, p = roundtrip(tmp_path, df)
    with zipfile.ZipFile(p) as zf:
        info = zf.getinfo("data/df.parquet")
    raw = bytearray(p.read_bytes())
    at = info.header_offset + 30 + len(info.filename) + 20 + info.file_size // 2
    raw[at] ^= 0x01
    p.write_bytes(bytes(raw))
    with pytest.raises(EngineError, match="damaged.*Bad CRC-32"):
        api.read_ws(str(p))


def test_files_with_members_duckdb_wrote_still_open(tmp_path, monkeypatch):
    # as the earlier releases wrote them: DuckDB's parquet, copied into the zip
    from hlv_engine.io import parquet
    df = _texts(3000)
    monkeypatch.setattr(parquet, "_plain", lambda columns, nrows: False)
    back, p = roundtrip(tmp_path, df)
    monkeypatch.undo()
    import hlv_native
    with zipfile.ZipFile(p) as zf:
        member = tmp_path / "m.parquet"
        member.write_bytes(zf.read("data/df.parquet"))
    assert hlv_native.parquet_read_plain(str(member), [0]) is None
    pdt.assert_frame_equal(api.read_ws(str(p))["df"], df, check_exact=True)


def test_a_preview_reads_the_first_rows_in_place(tmp_path):
    from hlv_engine.io import ws_file
    df = _texts(250_000)
    _, p = roundtrip(tmp_path, df)
    head, rows = ws_file.read_preview(str(p), 50)
    assert rows == len(df)
    pdt.assert_frame_equal(head, df.iloc[:50], check_exact=True)


def test_two_million_rows_round_trip(tmp_path):
    n = 2_000_000
    rng = np.random.default_rng(11)
    m = rng.integers(0, 1000, n) / 10.0
    m[rng.random(n) < 0.1] = np.nan
    df = pd.DataFrame({
        "t": pd.Timestamp("2000-01-01") + pd.to_timedelta(rng.integers(0, 7 * 10**8, n), unit="s"),
        "m": m,
        "few": np.array(["w%d" % i for i in range(20)], dtype=object)[rng.integers(0, 20, n)],
        "mid": np.array(["item %d" % i for i in range(2000)], dtype=object)[rng.integers(0, 2000, n)],
        "uniq": np.array(["id-%d" % i for i in range(n)], dtype=object),
    })
    df.loc[::97, "mid"] = None
    back, _ = roundtrip(tmp_path, df)
    # pandas compares object columns holding None value by value in Python
    # (tens of seconds here): their values and missing places are compared
    # apart, the frame as a whole without them
    texts = ["few", "mid", "uniq"]
    pdt.assert_frame_equal(back["df"].drop(columns=texts), df.drop(columns=texts), check_exact=True)
    assert list(back["df"].columns) == list(df.columns) and (back["df"].dtypes == df.dtypes).all()
    for c in texts:
        ours, theirs = back["df"][c].to_numpy(), df[c].to_numpy()
        missing = pd.isna(theirs)
        assert np.array_equal(pd.isna(ours), missing)
        assert all(v is None for v in ours[missing])
        assert np.array_equal(ours[~missing], theirs[~missing])
