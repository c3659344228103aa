"""The spreadsheet round trip: export with the hidden sheets, edit with
openpyxl as a user would in Excel, import, and read the steps and warnings."""
import base64

import openpyxl
import pandas as pd
import pytest

import hlv_native
from hlv_engine import api
from hlv_engine.io import xl_roundtrip

STEPS = [
    {"step_type": "RUN_FILTER", "step_params": {"FILTER_EXPRESSION": "col[age] > 30 and\ncol[city] == 'O\\'Brien'"}},
    {"step_type": "RUN_CODE", "step_params": {
        "CODE_BLOCK": base64.b64encode(("def f(df):\n    return df\n" + "#" * 70000).encode()).decode(),
        "CODE_BLOCK_IS_ENCODED": True}},
]


def export(path, df, steps=STEPS):
    with pd.ExcelWriter(path, engine="openpyxl") as xw:
        df.to_excel(xw, index=False)
        xl_roundtrip.add_hidden_sheets(xw, df, steps)


def frame():
    return pd.DataFrame({"id": [1, 2, 3, 4], "city": ["Paris", "Lyon", "Paris", "Nice"],
                         "price": [10.5, 20.0, 10.5, None]})


def test_export_hides_the_steps_and_a_copy_of_the_rows(tmp_path):
    path = tmp_path / "x.xlsx"
    export(path, frame())
    wb = openpyxl.load_workbook(path)
    assert wb.sheetnames[0] == "Sheet1" and wb["Sheet1"].sheet_state == "visible"
    assert wb[xl_roundtrip.STEPS_SHEET].sheet_state == "hidden"
    assert wb[xl_roundtrip.ROWS_SHEET].sheet_state == "hidden"
    steps_text = "\n".join("".join(str(v) for v in row if v is not None)
                           for row in wb[xl_roundtrip.STEPS_SHEET].iter_rows(values_only=True))
    assert hlv_native.parse_dp(steps_text)[0] == STEPS
    rows = list(wb[xl_roundtrip.ROWS_SHEET].iter_rows(values_only=True))
    assert rows[0] == (xl_roundtrip.ROW_ID, "id", "city", "price")
    assert rows[4] == (3, 4, "Nice", None)
    assert xl_roundtrip.import_from_xl(str(path)) == ("", "")


def _delete_col(ws, letter):
    ws.delete_cols(openpyxl.utils.column_index_from_string(letter))


def _set(ws, ref, value):
    ws[ref] = value


def _fill(ws, col, header, pattern, rows=4):
    ws["%s1" % col] = header
    for r in range(2, rows + 2):
        ws["%s%d" % (col, r)] = pattern.format(r=r)


# (edit of Sheet1, steps expected, warning fragments expected)
EDITS = [
    ("delete a column", lambda ws: _delete_col(ws, "C"),
     [("DELETE_COLUMNS", {"COLUMN_LIST": ["price"]})], []),
    ("rename a header", lambda ws: _set(ws, "B1", "town"),
     [("RENAME_COLUMN", {"FROM_COLUMN_NAME": "city", "TO_COLUMN_NAME": "town"})], []),
    ("a column filled by one formula", lambda ws: _fill(ws, "D", "loud", "=UPPER(B{r})"),
     [("RUN_FORMULA", {"NEW_COLUMN_NAME": "loud", "FORMULA_EXPRESSION": "UPPER(col[city])"})], []),
    ("a nested formula with operators", lambda ws: _fill(
        ws, "D", "calc", '=IF(C{r}<>10.5,ROUND(-C{r}^2,1),_xlfn.CONCAT(B{r},"\'s"))'),
     [("RUN_FORMULA", {"NEW_COLUMN_NAME": "calc", "FORMULA_EXPRESSION":
                       "IF(col[price] != 10.5, ROUND((-col[price]) ** 2, 1), CONCAT(col[city], '\\'s'))"})],
     []),
    ("a formula with no counterpart", lambda ws: _fill(ws, "D", "v", "=VLOOKUP(A{r},A2:C5,2)"),
     [], ["Column v: the formula =VLOOKUP(A2,A2:C5,2) calls VLOOKUP"]),
    ("a formula reaching another row", lambda ws: _fill(ws, "D", "prev", "=C{r}+C2"),
     [], ["uses C2, a cell of another row"]),
    ("different formulas per row", lambda ws: (_fill(ws, "D", "d", "=LEN(B{r})"), _set(ws, "D3", "=LOWER(B3)")),
     [], ["Column d holds different formulas on different rows"]),
    ("a value changed wherever it stood", lambda ws: (_set(ws, "B2", "PARIS"), _set(ws, "B4", "PARIS")),
     [("UPDATE_COLUMN", {"COLUMN_NAME": "city", "OLD_VALUE": "Paris", "NEW_VALUE": "PARIS"})], []),
    ("a blank filled wherever it stood", lambda ws: _set(ws, "C5", 0),
     [("UPDATE_COLUMN", {"COLUMN_NAME": "price", "OLD_VALUE": None, "NEW_VALUE": 0})], []),
    ("a value changed in one place only", lambda ws: _set(ws, "B2", "Rome"),
     [], ["Row 2, column city: 'Paris' was changed to 'Rome', but not wherever 'Paris' stood"]),
    ("a row deleted", lambda ws: ws.delete_rows(3),
     [], ["Row 3 (id=2, city='Lyon', price=20) was deleted"]),
    ("a row added", lambda ws: ws.append([5, "Metz", 1.0]),
     [], ["Row 6 was added"]),
    ("a column of typed values", lambda ws: _fill(ws, "D", "note", "n{r}"),
     [], ["Column D (note) was added with typed values"]),
    ("renamed, edited and a formula on the new name", lambda ws: (
        _set(ws, "B1", "town"), _set(ws, "C3", 99), _fill(ws, "D", "n", "=LEN(B{r})")),
     [("RENAME_COLUMN", {"FROM_COLUMN_NAME": "city", "TO_COLUMN_NAME": "town"}),
      ("UPDATE_COLUMN", {"COLUMN_NAME": "price", "OLD_VALUE": 20, "NEW_VALUE": 99}),
      ("RUN_FORMULA", {"NEW_COLUMN_NAME": "n", "FORMULA_EXPRESSION": "LEN(col[town])"})], []),
]


@pytest.mark.parametrize("what,edit,steps,warnings", EDITS, ids=[e[0] for e in EDITS])
def test_import_turns_edits_into_steps_or_warnings(tmp_path, what, edit, steps, warnings):
    path = tmp_path / "x.xlsx"
    export(path, frame())
    wb = openpyxl.load_workbook(path)
    edit(wb["Sheet1"])
    wb.save(path)
    dp_text, errors = xl_roundtrip.import_from_xl(str(path))
    parsed, bad = hlv_native.parse_dp(dp_text) if dp_text else ([], [])
    assert bad == []
    assert [(s["step_type"], s["step_params"]) for s in parsed] == steps
    lines = errors.splitlines()
    assert len(lines) == len(warnings), errors
    for fragment, line in zip(warnings, lines):
        assert fragment in line


def test_import_of_a_plain_workbook_says_what_is_missing(tmp_path):
    path = tmp_path / "plain.xlsx"
    frame().to_excel(path, index=False)
    dp_text, errors = xl_roundtrip.import_from_xl(str(path))
    assert dp_text == ""
    assert "was not exported with its steps" in errors
    assert "Could not read" in xl_roundtrip.import_from_xl(str(tmp_path / "none.xlsx"))[1]


def test_import_steps_run_on_the_frame(tmp_path):
    path = tmp_path / "x.xlsx"
    export(path, frame())
    wb = openpyxl.load_workbook(path)
    ws = wb["Sheet1"]
    _set(ws, "B1", "town")
    _fill(ws, "D", "loud", "=UPPER(B{r})")
    wb.save(path)
    parsed, _ = hlv_native.parse_dp(xl_roundtrip.import_from_xl(str(path))[0])
    out = api.run_steps(frame(), parsed)["df"]
    assert list(out.columns) == ["id", "town", "price", "loud"]
    assert list(out["loud"]) == ["PARIS", "LYON", "PARIS", "NICE"]
