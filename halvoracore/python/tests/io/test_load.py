import os
import pickle
from pathlib import Path

import numpy as np
import pandas as pd
import pandas.testing as pdt
import pytest

import parquet_support

from hlv_engine import api
from hlv_engine.io import load
from hlv_engine.errors import EngineError

MALFORMED = Path(__file__).resolve().parents[4] / "tests" / "data" / "malformed"


def local(path, **kw):
    return dict({"conn_conf_type": "LocalFileConnConf", "file_path": str(path)}, **kw)


@pytest.fixture
def frame():
    return pd.DataFrame({"i": np.arange(20), "s": [f"v{k}" for k in range(20)], "x": np.linspace(0, 1, 20)})


@pytest.fixture
def csv(tmp_path, frame):
    p = tmp_path / "data.csv"
    frame.to_csv(p, index=False)
    return p


# --- sampling --------------------------------------------------------------------

@pytest.mark.parametrize("method,size,app,expected", [
    ("Top", 5, None, list(range(5))),
    ("TOP", 50, None, list(range(20))),
    ("bottom", 3, None, [17, 18, 19]),
    ("All", 5, None, list(range(20))),
    (None, None, None, list(range(20))),
    ("Top", 10, 2, [0, 1]),        # the studio keeps sample_size_app rows
    ("top", 0, None, list(range(20))),
])
def test_sampling(csv, method, size, app, expected):
    r = api.load(local(csv, sampling_method=method, sample_size=size, sample_size_app=app))
    assert r["df"]["i"].tolist() == expected
    assert r["df"].index.equals(pd.RangeIndex(len(expected)))
    assert r["original_df"] is r["df"]
    assert r["steps"] == [{"step_type": "LOAD", "step_params": {"CONN_CONF": r["conn_conf"]}}]


def test_node_reads_sample_size(csv):
    r = api.load(local(csv, sampling_method="Top", sample_size=7, sample_size_app=2), on_node=True)
    assert len(r["df"]) == 7


def test_random_sampling_records_its_seed_and_replays(csv, frame):
    r = api.load(local(csv, sampling_method="Random", sample_size=6))
    seed = r["conn_conf"]["random_seed"]
    assert isinstance(seed, int) and len(r["df"]) == 6
    assert r["df"]["i"].is_monotonic_increasing  # file order kept
    again = api.load(r["conn_conf"])
    pdt.assert_frame_equal(again["df"], r["df"])
    # what exported pandas code draws with the same seed
    expected = frame.sample(n=6, random_state=seed).sort_index().reset_index(drop=True)
    pdt.assert_frame_equal(r["df"], expected)


def test_unknown_sampling_fails(csv):
    with pytest.raises(EngineError, match="Unknown sampling technique 'Middle'"):
        api.load(local(csv, sampling_method="Middle", sample_size=3))


# --- sources ------------------------------------------------------------------------

def test_load_equals_pandas(tmp_path, csv, frame):
    pdt.assert_frame_equal(api.load(local(csv))["df"], pd.read_csv(csv))
    xl = tmp_path / "data.xlsx"
    frame.to_excel(xl, index=False, engine="openpyxl")
    pdt.assert_frame_equal(api.load(local(xl, sampling_method="Top", sample_size=4))["df"],
                           pd.read_excel(xl, engine="openpyxl", nrows=4))
    for name in ("data.pickle", "data.pickle.zip"):
        p = tmp_path / name
        frame.to_pickle(p)
        pdt.assert_frame_equal(api.load(local(p), pickle_consent=[str(p)])["df"], frame)


def test_in_memory_frame_is_not_copied(frame):
    r = api.load({"conn_conf_type": "InMemoryConnConf", "df": frame, "ws_uuid": "u1"})
    assert r["df"] is frame and r["ws_uuid"] == "u1"


@pytest.mark.parametrize("conf,match", [
    ({"conn_conf_type": "NodeFileConnConf", "file_path": "/home/ubuntu/x.csv"}, "cloud node"),
    ({"conn_conf_type": "S3ConnConf", "s3_bucket": "b", "s3_keys": ["k.csv"]},
     "^The S3 object s3://b/k.csv can only be read by a cloud node$"),
    ({"conn_conf_type": "PostgreSQLConnConf", "sql_query": "SELECT * FROM boston;"},
     "^The PostgreSQL table boston can only be read by a cloud node$"),
    ({"conn_conf_type": "MYSQLConnConf", "sql_query": "select a from t where b > 1"},
     '^The MySQL query "select a from t where b > 1" can only be read by a cloud node$'),
    ({"conn_conf_type": "InMemoryConnConf"}, "no longer available"),
    ({"conn_conf_type": "LocalFileConnConf", "file_path": "/nonexistent/x.csv"}, "File not found"),
    ({"conn_conf_type": "LocalFileConnConf", "file_path": "/etc/hostname.txt"}, "File not found|not supported"),
])
def test_sources_that_cannot_load(conf, match):
    with pytest.raises(EngineError, match=match):
        api.load(conf)


def test_pickle_holding_no_frame_fails(tmp_path):
    p = tmp_path / "x.pickle"
    p.write_bytes(pickle.dumps([1, 2]))
    with pytest.raises(EngineError, match="does not hold a data frame"):
        api.load(local(p), pickle_consent=[str(p)])


# --- malformed files ------------------------------------------------------------------

@pytest.mark.parametrize("name,match", [
    ("ragged.csv", "Could not read 'ragged.csv' as CSV: .*line 3"),
    ("latin1.csv", "not UTF-8"),
    ("garbage.csv", "not a text file"),
    ("empty.csv", "'empty.csv' is empty"),
    ("broken.xlsx", "not a valid Excel workbook"),
    ("truncated.parquet", "parquet"),
    ("truncated.ws", "not a Halvora worksheet file|damaged"),
    ("escape.ws", "points outside the archive"),
    ("other_format.ws", "not a Halvora worksheet file"),
    ("pickle.ws", "not a Halvora worksheet file \\(it is not a zip archive"),
])
def test_malformed_files_fail_clearly(name, match):
    with pytest.raises(EngineError, match=match):
        api.load(local(MALFORMED / name))


class _Trap:
    """Unpickling this writes a marker file: proof that something was unpickled."""

    def __init__(self, marker):
        self.marker = marker

    def __reduce__(self):
        return (Path.touch, (Path(self.marker),))


def test_pickles_are_never_unpickled_by_preview_or_as_ws(tmp_path):
    marker = tmp_path / "unpickled"
    payload = pickle.dumps(_Trap(str(marker)))
    for name in ("trap.pickle", "trap.pickle.zip"):
        (tmp_path / name).write_bytes(payload)
        with pytest.raises(EngineError, match="is a pickle"):
            api.file_read_stats(str(tmp_path / name))
    (tmp_path / "trap.ws").write_bytes(payload)
    with pytest.raises(EngineError):
        api.load(local(tmp_path / "trap.ws"))
    with pytest.raises(EngineError):
        api.file_read_stats(str(tmp_path / "trap.ws"))
    assert not marker.exists()


def test_a_pickle_is_read_only_with_consent_to_that_file(tmp_path, csv):
    marker = tmp_path / "unpickled"
    trap = tmp_path / "trap.pickle"
    trap.write_bytes(pickle.dumps(_Trap(str(marker))))
    other = tmp_path / "other.pickle"
    other.write_bytes(b"")
    # a .ws without data whose LOAD is the pickle, and one whose JOIN reads it
    base = api.load(local(csv))
    join = {"step_type": "JOIN", "step_params": {
        "CONN_CONF": local(trap), "JOIN_TECHNIQUE": "cross"}}
    sort = {"step_type": "SORT", "step_params": {"COLUMN_LIST": ["i"], "ASCENDING_LIST": [False]}}
    ws_load = tmp_path / "load.ws"
    api.save_ws(str(ws_load), {"steps": [api._load.load_step(local(trap)), sort]}, sample_size=0)
    ws_join = tmp_path / "join.ws"
    api.save_ws(str(ws_join), {"steps": base["steps"] + [join, sort]}, sample_size=0)

    for consent in ((), [str(other)], str(tmp_path / "x" / ".." / "other.pickle")):
        with pytest.raises(api.PickleConsentNeeded) as e:
            api.load(local(trap), pickle_consent=consent)
        assert e.value.pickle_path == str(trap) and e.value.ws_path is None
        with pytest.raises(api.PickleConsentNeeded, match="'load.ws' loads the pickle 'trap.pickle'") as e:
            api.load(local(ws_load), pickle_consent=consent)
        assert e.value.ws_path == str(ws_load)
        # the recorded JOIN is held back for review with what follows it
        r = api.load(local(ws_join), pickle_consent=consent)
        assert [s["step_type"] for s in r["pending_steps"]] == ["JOIN", "SORT"]
        assert api.step_carries_code(join) and not api.step_carries_code(sort)
        with pytest.raises(EngineError, match="is a pickle"):
            api.run_step(r["df"], join, {"pickle_consent": consent})
    assert not marker.exists()
    # Yes to that file, however its path is spelled
    with pytest.raises(EngineError, match="does not hold a data frame"):
        api.load(local(ws_load), pickle_consent=[str(tmp_path / "x" / ".." / "trap.pickle")])
    assert marker.exists()


# --- preview -----------------------------------------------------------------------------

def test_csv_preview_reads_a_budget_and_estimates_rows(tmp_path, monkeypatch):
    monkeypatch.setattr(load, "KB_TO_READ_FOR_PREVIEW_AND_ESTIMATIONS", 4)
    p = tmp_path / "big.csv"
    pd.DataFrame({"a": [f"{k:05d}" for k in range(5000)], "b": ["text"] * 5000}).to_csv(p, index=False)
    stats = api.file_read_stats(str(p))
    assert stats["file_size"] == os.path.getsize(p)
    assert 0 < len(stats["preview_df"]) < 5000
    assert abs(stats["estimated_rows"] - 5000) <= 5
    small = tmp_path / "small.csv"
    small.write_text("a,b\n1,2\n3,4\n")
    assert api.file_read_stats(str(small))["estimated_rows"] == 2


def _row_per_group(path):
    df = pd.DataFrame({"s": ["x%d" % i for i in range(1001)]})
    parquet_support.row_per_group(path, df["s"])
    return df


def _ours(path):
    df = pd.DataFrame({"a": np.arange(5000), "s": ["x%d" % i for i in range(5000)]})
    api.write_parquet(df, str(path), row_group_size=700)
    return df


@pytest.mark.parametrize("write", [_ours, _row_per_group])
def test_parquet_previews_read_the_first_row_groups_and_count_all(tmp_path, write):
    p = tmp_path / "d.parquet"
    df = write(p)
    stats = api.file_read_stats(str(p))
    assert stats["estimated_rows"] == len(df) and stats["file_size"] == os.path.getsize(p)
    pdt.assert_frame_equal(stats["preview_df"], df.head(load.PREVIEW_ROWS))
    with pytest.raises(EngineError, match=r"^Could not read 'truncated.parquet' as parquet"):
        api.file_read_stats(str(MALFORMED / "truncated.parquet"))


# Files read_csv reads as an empty frame with their columns.
HEADER_ONLY = [
    b"a,b,c\n", b"a,b,c", b"a,b,c\r\n", b"a,b,c\r", b"\n\n  \na,b\n\n \t\n", b'"a,1","b\n2",c\n',
    b'"a ""q""",b\n', b"a,a,b\n", b"a,b,\n", b",,\n", b"a\n", b"\xef\xbb\xbfa,b\n", b"caf\xc3\xa9,\xe2\x82\xac\n",
    "x,y\n".encode("utf-16"), b"\xfe\xff" + "x,y\r\n".encode("utf-16-be"), "x,y\n".encode("utf-32"),
]


@pytest.mark.parametrize("text", HEADER_ONLY)
@pytest.mark.parametrize("sampling", [{}, {"sampling_method": "Top", "sample_size": 5},
                                      {"sampling_method": "Random", "sample_size": 5}])
def test_a_header_only_csv_loads_as_read_csv_reads_it(tmp_path, text, sampling):
    p = tmp_path / "h.csv"
    p.write_bytes(text)
    expected = pd.read_csv(p, encoding=api.csv_encoding(str(p)))
    assert len(expected) == 0
    pdt.assert_frame_equal(api.load(local(p, **sampling))["df"], expected, check_exact=True)
    pdt.assert_frame_equal(api.file_read_stats(str(p))["preview_df"], expected, check_exact=True)


@pytest.mark.parametrize("name", ["empty.csv", "header_only.csv"])
def test_preview_without_rows_estimates_zero(name):
    assert api.file_read_stats(str(MALFORMED / name))["estimated_rows"] == 0


# --- "Unicode text": UTF-16 and UTF-32 with their byte-order mark ----------------------

@pytest.mark.parametrize("encoding", ["utf-16", "utf-16-be", "utf-32", "utf-32-be"])
def test_unicode_text_loads_and_previews_as_pandas_reads_it(tmp_path, monkeypatch, encoding):
    df = pd.DataFrame({"name": [f"caf\u00e9 {k:04d}" for k in range(3000)], "n": range(1000, 4000),
                       "emoji": ["\U0001f600"] * 3000})
    p = tmp_path / "unicode.csv"
    codec = encoding.split("-be")[0]
    text = df.to_csv(index=False)
    # the big-endian cases carry their own mark, as a spreadsheet program writes it
    p.write_bytes(text.encode(codec) if encoding == codec else
                  {"utf-16-be": b"\xfe\xff", "utf-32-be": b"\x00\x00\xfe\xff"}[encoding] + text.encode(encoding))
    assert api.csv_encoding(str(p)) == codec
    loaded = api.load(local(p))["df"]
    pdt.assert_frame_equal(loaded, pd.read_csv(p, encoding=codec))
    pdt.assert_frame_equal(loaded, df)
    # a preview of a head that ends inside a character estimates from its lines
    monkeypatch.setattr(load, "KB_TO_READ_FOR_PREVIEW_AND_ESTIMATIONS", 7)
    stats = api.file_read_stats(str(p))
    assert 0 < len(stats["preview_df"]) < 3000
    pdt.assert_frame_equal(stats["preview_df"], df.head(len(stats["preview_df"])))
    assert abs(stats["estimated_rows"] - 3000) <= 30


def test_a_byte_order_mark_does_not_make_a_binary_file_text(tmp_path):
    p = tmp_path / "fake.csv"
    p.write_bytes(b"\xff\xfe" + b"a\x00\x00\x00\x01\x02" * 100)
    with pytest.raises(EngineError, match="not a text file"):
        api.file_read_stats(str(p))
    with pytest.raises(EngineError, match="not a text file"):
        api.load(local(p))
    # a UTF-8 file with its own mark stays as pandas reads it
    u8 = tmp_path / "u8.csv"
    u8.write_bytes(b"\xef\xbb\xbfa,b\n1,2\n")
    assert api.csv_encoding(str(u8)) is None
    assert list(api.load(local(u8))["df"].columns) == ["a", "b"]


def test_preview_of_binary_csv_fails():
    with pytest.raises(EngineError, match="not a text file"):
        api.file_read_stats(str(MALFORMED / "garbage.csv"))


def test_the_recorded_load_keeps_no_secret(csv, tmp_path):
    r = api.load(local(csv, credential_ref="acct", password="pw-1", token="tk-1", aws_secret_access_key="k-1"))
    assert r["conn_conf"]["credential_ref"] == "acct"
    assert not {"password", "token", "aws_secret_access_key"} & set(r["conn_conf"])
    assert r["steps"][0]["step_params"]["CONN_CONF"] == r["conn_conf"]
    p = tmp_path / "s.ws"
    api.save_ws(str(p), r)
    assert b"pw-1" not in p.read_bytes() and b"tk-1" not in p.read_bytes()


def test_a_part_file_under_key_value_folders_loads_by_its_own_columns(tmp_path):
    from hlv_engine.io import parquet
    folder = tmp_path / "ds" / "year=2020" / "month=1"
    folder.mkdir(parents=True)
    p = folder / "part-0.parquet"
    # its own "year" differs from its folder's
    parquet_support.write_parquet(p, "SELECT range::INT AS i, 1999 AS year, 'r' || range AS s FROM range(3000)")
    df = pd.DataFrame({"i": np.arange(3000, dtype="int32"), "year": np.int32(1999),
                       "s": ["r%d" % i for i in range(3000)]})
    pdt.assert_frame_equal(api.load({"conn_conf_type": "LocalFileConnConf", "file_path": str(p)})["df"], df)
    pdt.assert_frame_equal(api.file_read_stats(str(p))["preview_df"], df.head(load.PREVIEW_ROWS))
    pdt.assert_frame_equal(parquet.read_rows(p, 2500, 2600, columns=["s"]),
                           df[["s"]].iloc[2500:2600].reset_index(drop=True))
    pdt.assert_frame_equal(parquet.read_row_group(p, 0), df.head(len(parquet.read_row_group(p, 0))))
