"""Workbooks and worksheet files made to exhaust memory: each is refused
before anything is unpacked, in a child capped at 1 GB of address space,
with its temporary folder watched. A load that ran to its end leaves a
marker file."""
import json
import os
import subprocess
import sys
import zipfile

import pandas as pd
import pytest

from hlv_engine import api

CT = ('<?xml version="1.0" encoding="UTF-8"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">'
      '<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>'
      '<Default Extension="xml" ContentType="application/xml"/>'
      '<Override PartName="/xl/workbook.xml" '
      'ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml"/>'
      '<Override PartName="/xl/worksheets/sheet1.xml" '
      'ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml"/></Types>')
RELS = ('<?xml version="1.0" encoding="UTF-8"?><Relationships '
        'xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" '
        'Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" '
        'Target="xl/workbook.xml"/></Relationships>')
WB = ('<?xml version="1.0" encoding="UTF-8"?><workbook xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" '
      'xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships"><sheets>'
      '<sheet name="S" sheetId="1" r:id="rId1"/></sheets></workbook>')
WB_RELS = ('<?xml version="1.0" encoding="UTF-8"?><Relationships '
           'xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" '
           'Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet" '
           'Target="worksheets/sheet1.xml"/></Relationships>')
HEADER = '<row r="1"><c r="A1" t="inlineStr"><is><t>a</t></is></c></row>'


def workbook(path, rows, tail=""):
    """A small xlsx whose one sheet holds rows (sheetData XML) and tail after them."""
    body = ('<?xml version="1.0" encoding="UTF-8"?><worksheet '
            'xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><sheetData>%s</sheetData>%s'
            '</worksheet>' % (rows, tail))
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        for name, text in (("[Content_Types].xml", CT), ("_rels/.rels", RELS), ("xl/workbook.xml", WB),
                           ("xl/_rels/workbook.xml.rels", WB_RELS), ("xl/worksheets/sheet1.xml", body)):
            z.writestr(name, text)
    return path


CHILD = r"""
import json, os, resource, sys
resource.setrlimit(resource.RLIMIT_AS, (1 << 30, 1 << 30))
from hlv_engine import api
kind, path, marker = sys.argv[1:4]
try:
    if kind == "load":
        api.load({"conn_conf_type": "LocalFileConnConf", "file_path": path})
    elif kind == "preview":
        api.file_read_stats(path)
    elif kind == "open":
        api.read_ws(path)
    else:
        from hlv_engine.io import xl_roundtrip
        text, err = xl_roundtrip.import_from_xl(path)
        if err:
            raise ValueError(err)
    open(marker, "w").close()
    print(json.dumps({"ok": True}))
except BaseException as e:
    print(json.dumps({"ok": False, "kind": type(e).__name__, "msg": str(e)}))
"""


def run_child(tmp_path, kind, path, **limits):
    marker, temp = tmp_path / "ran", tmp_path / "temp"
    temp.mkdir(exist_ok=True)
    # glibc reserves 64 MB of address space per thread's arena: on a many-core
    # machine DuckDB's threads alone would fill the cap before any data is read.
    env = dict(os.environ, TMPDIR=str(temp), MALLOC_ARENA_MAX="2")
    env.update({"HALVORA_LIMIT_" + k.upper(): str(v) for k, v in limits.items()})
    out = subprocess.run([sys.executable, "-c", CHILD, kind, str(path), str(marker)], env=env,
                         capture_output=True, text=True, timeout=300)
    assert out.returncode == 0, out.stderr[-2000:]
    assert os.listdir(temp) == [], "a temporary was left"
    return json.loads(out.stdout.strip().splitlines()[-1]), marker.exists()


FAR = HEADER + '<row r="1048576"><c r="XFD1048576"><v>1</v></c></row>'


@pytest.mark.parametrize("rows, message", [
    (FAR, "'w.xlsx' would be 1,048,575 × 16,384 cells; a load reads at most 50,000,000"),
    # prefixes, attributes in another order, cells without references: each cell is looked at
    ('<x:row xmlns:x="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><x:c s="0" r="A1"><x:v>1</x:v>'
     '</x:c></x:row><row r="900000"><c t="n" r="ZZ900000"><v>1</v></c></row>',
     "'w.xlsx' would be 899,999 × 702 cells"),
    (HEADER + '<row r="600000">' + '<c><v>1</v></c>' * 200 + '</row>', "'w.xlsx' would be 599,999 × 200 cells"),
])
@pytest.mark.parametrize("kind", ["load", "import"])
def test_a_far_cell_is_refused_before_the_range_is_built(tmp_path, rows, message, kind):
    res, ran = run_child(tmp_path, kind, workbook(tmp_path / "w.xlsx", rows))
    assert not ran and res["ok"] is False
    assert message.replace("a load", "an import" if kind == "import" else "a load") in res["msg"], res


def test_a_far_cell_beyond_the_previewed_rows_still_previews(tmp_path):
    res, ran = run_child(tmp_path, "preview", workbook(tmp_path / "w.xlsx", FAR))
    assert res == {"ok": True} and ran


def test_empty_cells_far_away_count_only_where_they_are_kept(tmp_path):
    # pandas drops cells without a value, a full workbook keeps them
    p = workbook(tmp_path / "w.xlsx", HEADER + '<row r="2"><c r="A2"><v>5</v></c></row>'
                 '<row r="1048576"><c r="XFD1048576" s="1"/></row>')
    assert api.load({"conn_conf_type": "LocalFileConnConf", "file_path": str(p)})["df"]["a"].tolist() == [5]
    res, ran = run_child(tmp_path, "import", p)
    assert not ran and "would be 1,048,575 × 16,384 cells; an import reads at most" in res["msg"]


def test_sheets_at_and_past_low_limits(tmp_path):
    p = tmp_path / "low.xlsx"
    pd.DataFrame({"a": range(10), "b": range(10), "c": range(10)}).to_excel(p, index=False)
    assert run_child(tmp_path, "load", p, max_sheet_cells=30) == ({"ok": True}, True)
    os.unlink(tmp_path / "ran")
    res, ran = run_child(tmp_path, "load", p, max_sheet_cells=29)
    assert not ran and res["msg"] == "'low.xlsx' would be 10 × 3 cells; a load reads at most 29"
    res, ran = run_child(tmp_path, "preview", p, max_columns=2)
    assert not ran and res["msg"] == "'low.xlsx' has 3 columns; a preview reads at most 2"


def _bomb_ws(path, manifest_pad=0, member_size=0):
    """A worksheet file whose manifest or data member inflates about 1000 times."""
    manifest = {"format": "halvora-worksheet", "version": 2, "kind": "hlv",
                "frames": {"df": {"member": "data/df.parquet", "columns": []}}, "pad": " " * manifest_pad}
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("manifest.json", json.dumps(manifest))
        z.writestr("data/df.parquet", b"\0" * member_size)
    return path


@pytest.mark.parametrize("kind, path, message", [
    ("open", lambda d: _bomb_ws(d / "a.ws", manifest_pad=3 << 20),
     "'a.ws' is refused: manifest.json would unpack to 3 MB from 3 KB"),
    ("load", lambda d: _bomb_ws(d / "a.hlv", member_size=4 << 20),
     "'a.hlv' is refused: data/df.parquet would unpack to 4 MB from 4 KB"),
    ("preview", lambda d: _bomb_ws(d / "a.ws", member_size=4 << 20),
     "'a.ws' is refused: data/df.parquet would unpack to 4 MB from 4 KB"),
    ("load", lambda d: workbook(d / "w.xlsx", HEADER, tail=" " * (8 << 20)),
     "'w.xlsx' is refused: xl/worksheets/sheet1.xml would unpack to 8 MB from 8 KB"),
])
def test_zip_bombs_are_refused_from_their_declared_sizes(tmp_path, kind, path, message):
    res, ran = run_child(tmp_path, kind, path(tmp_path), max_manifest_mb=2)
    assert not ran and res["ok"] is False
    assert res["msg"] == message


def test_our_own_files_still_open(tmp_path):
    # members are stored, so the data's own compression never looks like a bomb
    df = pd.DataFrame({"z": [0] * 3_000_000, "t": ["same text"] * 3_000_000})
    p = tmp_path / "w.ws"
    api.save_ws(str(p), {"df": df, "original_df": df, "steps": []})
    res, ran = run_child(tmp_path, "open", p, max_manifest_mb=1)
    assert res == {"ok": True} and ran


# --- very wide csv files ------------------------------------------------------------

def _local(path):
    return {"conn_conf_type": "LocalFileConnConf", "file_path": str(path)}


def test_a_header_past_max_columns_is_refused_at_once(tmp_path):
    wide = tmp_path / "wide.csv"
    wide.write_text(",".join("c%d" % i for i in range(1_000_000)) + "\n")
    for call, what in ((lambda: api.load(_local(wide)), "a load"), (lambda: api.file_read_stats(str(wide)), "a preview")):
        with pytest.raises(ValueError, match="^'wide.csv' has more than 100,000 columns; %s reads at most 100,000$"
                           % what):
            call()
    # quoted names may hold the delimiter and line ends: they are one column each
    quoted = tmp_path / "q.csv"
    quoted.write_text('"a,b","c\n""d""",e\n1,2,3\n')
    os.environ["HALVORA_LIMIT_MAX_COLUMNS"] = "3"
    try:
        assert list(api.load(_local(quoted))["df"].columns) == ["a,b", 'c\n"d"', "e"]
        quoted.write_text('"a,b","c\n""d""",e,f\n1,2,3,4\n')
        with pytest.raises(ValueError, match="more than 3 columns"):
            api.load(_local(quoted))
    finally:
        del os.environ["HALVORA_LIMIT_MAX_COLUMNS"]


def test_a_wide_header_only_file_loads_and_previews_its_columns(tmp_path):
    p = tmp_path / "h.csv"
    p.write_text("\n  \n" + ",".join("c%d" % i for i in range(50_000)) + "\r\n\r\n \t\n")
    df = api.load(_local(p))["df"]
    assert len(df) == 0 and len(df.columns) == 50_000 and df.columns[-1] == "c49999"
    stats = api.file_read_stats(str(p))
    assert stats["estimated_rows"] == 0 and len(stats["preview_df"].columns) == 50_000


def test_previews_read_whole_records_beyond_their_first_budget(tmp_path, monkeypatch):
    p = tmp_path / "long.csv"
    names = ["c%06d" % i for i in range(75_000)]  # a 600 KB header
    p.write_text(",".join(names) + "\n" + ",".join("1" for _ in names) + "\n" + ",".join("2" for _ in names) + "\n")
    stats = api.file_read_stats(str(p))
    assert list(stats["preview_df"].columns) == names and len(stats["preview_df"]) >= 1
    monkeypatch.setenv("HALVORA_LIMIT_PREVIEW_MAX_MB", "1")
    p.write_text("a,b\n" + "x" * (3 << 20) + ",1\n")
    with pytest.raises(ValueError, match="^'long.csv' holds no whole row in its first 1 MB; a preview reads at most 1 MB$"):
        api.file_read_stats(str(p))


# --- parquet files whose text inflates from kilobytes to hundreds of megabytes ---------

@pytest.fixture(scope="module")
def text_bombs(tmp_path_factory):
    """2 × 200 MB of text in gzip pages of some 400 KB: declared as it is,
    understated in the footer alone, and understated in the page header
    too (the decoder then meets more than its page declares); and 20,000
    rows of two 500 KB texts in a dictionary, 1.2 KB in all (DuckDB copies
    an entry into each row: once 9.6 GB)."""
    import parquet_support
    folder = tmp_path_factory.mktemp("bombs")
    bombs = {}
    for name, declared in (("declared", None), ("footer_lies", "footer"), ("page_lies", 1000)):
        path = folder / ("%s.parquet" % name)
        parquet_support.gzip_texts(path, 2, 200 << 20, declared=declared)
        bombs[name] = path
    bombs["dictionary"] = folder / "dictionary.parquet"
    parquet_support.dictionary_texts(bombs["dictionary"], 20000, 500000)
    return bombs


@pytest.mark.parametrize("name, message", [
    ("declared", "'declared.parquet' is refused: it declares 400 MB of data once read, "
                 "more than the 64 MB a parquet read may take"),
    ("footer_lies", "'footer_lies.parquet' is refused: it declares 400 MB of data once read, "
                    "more than the 64 MB a parquet read may take"),
    # the page check stops at what its page declares, within the limit
    ("page_lies", "Could not read 'page_lies.parquet' as parquet (a page of column 's' in row group 1 cannot be "
                  "decompressed)"),
    ("dictionary", "'dictionary.parquet' is refused: it declares "),
])
@pytest.mark.parametrize("kind", ["load", "preview"])
def test_a_parquet_text_bomb_is_refused_within_the_read_limit(tmp_path, text_bombs, name, message, kind):
    res, ran = run_child(tmp_path, kind, text_bombs[name], max_parquet_read_mb=64)
    assert not ran and res["ok"] is False
    assert res["msg"].startswith(message), res


def test_a_parquet_file_within_the_read_limit_loads(tmp_path):
    import parquet_support
    path = tmp_path / "text.parquet"
    parquet_support.gzip_texts(path, 3, 1 << 20)
    res, ran = run_child(tmp_path, "load", path, max_parquet_read_mb=64)
    assert res == {"ok": True} and ran


def test_a_node_preview_reads_only_the_row_groups_it_shows(tmp_path):
    import parquet_support
    path = tmp_path / "head.parquet"
    # the 2,000 rows a preview shows, then the bomb
    parquet_support.gzip_texts(path, 2, 200 << 20, head=(2000, 8))
    res, ran = run_child(tmp_path, "preview", path, max_parquet_read_mb=64)
    assert res == {"ok": True} and ran
    (tmp_path / "ran").unlink()
    res, ran = run_child(tmp_path, "load", path, max_parquet_read_mb=64)
    assert not ran and res["msg"].startswith("'head.parquet' is refused: it declares 400 MB"), res


@pytest.mark.parametrize("cores", [1, 64])
def test_a_small_dictionary_of_numbers_loads_within_the_read_limit_on_any_machine(tmp_path, monkeypatch, cores):
    # 30,000 doubles in a dictionary page: its entries are 8 bytes each,
    # however long the page (once taken for texts: 3.7 GB on 15 cores)
    import parquet_support
    from hlv_engine import limits
    path = tmp_path / "doubles.parquet"
    parquet_support.dictionary_doubles(path, 30000, 100000)
    monkeypatch.setattr(os, "cpu_count", lambda: cores)
    limits.set_limits({"max_parquet_read_mb": 64})
    try:
        df = api.load(_local(path))["df"]
    finally:
        limits.set_limits({"max_parquet_read_mb": None})
    assert len(df) == 100000 and (df["d"] == 0.0).all()
