"""Every parquet file of parquet-testing's data/ folder (files of many
writers) loads with the values DuckDB's own read gives, compared through
DuckDB's JSON text of each value; a file DuckDB cannot read, or one whose
refusal is deliberate, is refused in one sentence naming the file by its
name alone."""
import datetime
import json
import math
from decimal import Decimal
from pathlib import Path

import numpy as np
import pandas as pd
import pytest

from parquet_support import Database
from hlv_engine import api
from hlv_engine.errors import EngineError

CORPUS = Path(__file__).parent / "data" / "parquet-testing"
FILES = sorted(p.relative_to(CORPUS).as_posix() for p in CORPUS.rglob("*.parquet"))

# Files DuckDB reads that a load refuses on purpose (DuckDB is not asked:
# the first would take it gigabytes; it reads the checksum failures leniently).
REFUSED = {
    "large_string_map.brotli.parquet": "its map keys are 2 GB of text, past what a parquet read may take",
    "int96_from_spark.parquet": "a timestamp of the year -226413, before the dates Python holds",
    "nested_structs.rust.parquet": "a timestamp of the year 52951, past the dates Python holds",
    "rle-dict-uncompressed-corrupt-checksum.parquet": "a page's checksum does not match its bytes",
    "datapage_v1-corrupt-checksum.parquet": "a page's checksum does not match its bytes",
}


@pytest.fixture(scope="module")
def duckdb():
    db = Database()
    db.query("SET memory_limit = '1GB'")
    yield db
    db.close()


def _duckdb(db, path):
    """(column names, each column's values in file order, parsed from
    DuckDB's JSON text of them)."""
    source = "read_parquet('%s', hive_partitioning=false" % str(path).replace("'", "''")
    names = [r[0] for r in db.query("DESCRIBE SELECT * FROM %s)" % source)[1]]
    lists = ", ".join('to_json(list("%s" ORDER BY file_row_number))' % n.replace('"', '""') for n in names)
    texts = db.query("SELECT %s FROM %s, file_row_number=true)" % (lists, source))[1][0]
    parse = dict(parse_float=Decimal, parse_constant=float)
    # a file without rows: no list
    return names, [[] if v is None else json.loads(v, **parse) for v in texts]


def _moment_text(v):
    # DuckDB's text of a timestamp: its fraction without trailing zeros, "+00" in UTC
    fraction = "%09d" % (v.microsecond * 1000 + getattr(v, "nanosecond", 0))
    text = v.strftime("%Y-%m-%d %H:%M:%S")
    if fraction.rstrip("0"):
        text += "." + fraction.rstrip("0")
    return text + ("+00" if v.tzinfo is not None else "")


def _blob_text(b):
    return "".join(chr(c) if 32 <= c < 127 and chr(c) not in "\\'\"" else "\\x%02X" % c for c in b)


def _json_form(v):
    """A frame's value in the form DuckDB's to_json gives it."""
    if v is None or v is pd.NA or v is pd.NaT:
        return None
    if isinstance(v, (bool, np.bool_)):
        return bool(v)
    if isinstance(v, (int, np.integer)):
        return int(v)
    if isinstance(v, (float, np.floating)):
        return float(v)
    if isinstance(v, (str, Decimal)):
        return v
    if isinstance(v, bytes):
        return _blob_text(v)
    if isinstance(v, datetime.datetime):
        return _moment_text(v)
    if isinstance(v, datetime.date):
        return v.isoformat()
    if isinstance(v, dict):
        # JSON keys are text: a map's keys as DuckDB writes them
        return {k if isinstance(k, str) else json.dumps(_json_form(k)): _json_form(x) for k, x in v.items()}
    if isinstance(v, list):
        return [_json_form(x) for x in v]
    raise TypeError("a value of type %s" % type(v).__name__)


def _same(ours, theirs, float_column):
    if isinstance(ours, float):
        if math.isnan(ours):
            # a float column's missing values are NaN, as pandas has them
            return (theirs is None and float_column) or (isinstance(theirs, float) and math.isnan(theirs))
        return isinstance(theirs, (Decimal, float, int)) and not isinstance(theirs, bool) and float(theirs) == ours
    if isinstance(ours, Decimal):
        return isinstance(theirs, (Decimal, int)) and not isinstance(theirs, bool) and Decimal(theirs) == ours
    if isinstance(ours, dict):
        return isinstance(theirs, dict) and list(ours) == list(theirs) and \
            all(_same(ours[k], theirs[k], False) for k in ours)
    if isinstance(ours, list):
        return isinstance(theirs, list) and len(ours) == len(theirs) and \
            all(_same(a, b, False) for a, b in zip(ours, theirs))
    return type(ours) is type(theirs) and ours == theirs


def _load(path):
    return api.load({"conn_conf_type": "LocalFileConnConf", "file_path": str(path)})["df"]


@pytest.mark.parametrize("name", FILES)
def test_each_file_loads_as_duckdb_reads_it_or_is_refused_by_its_name(duckdb, name):
    path = CORPUS / name
    theirs = None
    if name not in REFUSED:
        try:
            theirs = _duckdb(duckdb, path)
        except RuntimeError:
            pass
    if theirs is None:
        with pytest.raises(EngineError) as e:
            _load(path)
        text = str(e.value)
        assert text.startswith(("Could not read '%s' as parquet (" % path.name, "'%s' is refused: " % path.name))
        assert str(CORPUS) not in text and "\n" not in text, text
        return
    names, columns = theirs
    df = _load(path)
    assert [str(c) for c in df.columns] == names
    for c, want in zip(df.columns, columns):
        column = df[c]
        values = column.astype(object) if column.dtype.kind == "M" or isinstance(column.dtype, pd.DatetimeTZDtype) \
            else column
        float_column = column.dtype.kind == "f"
        assert len(values) == len(want)
        for i, (ours, theirs) in enumerate(zip(map(_json_form, values.tolist()), want)):
            assert _same(ours, theirs, float_column), (c, i, ours, theirs, column.dtype)
