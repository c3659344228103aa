"""A spreadsheet export carries the worksheet's steps, so an import of the
edited workbook can tell what changed."""
import openpyxl
import pandas as pd

from hlv_engine import api
from hlv_engine.io import xl_roundtrip


def test_export_writes_hidden_steps_and_rows_that_import_reads_back(tmp_path):
    df = pd.DataFrame({"city": ["Paris", "London"], "price": [1.5, 2.0]})
    steps = [{"step_type": "DELETE_COLUMNS", "step_params": {"COLUMN_LIST": ["qty"]}}]
    path = tmp_path / "out.xlsx"
    api.export_to_xl(df, str(path), step_dicts=steps)

    wb = openpyxl.load_workbook(path)
    assert wb.worksheets[0].sheet_state == "visible"
    hidden = {ws.title: ws for ws in wb.worksheets if ws.sheet_state == "hidden"}
    assert set(hidden) == {xl_roundtrip.STEPS_SHEET, xl_roundtrip.ROWS_SHEET}
    text = "\n".join(str(c.value) for row in hidden[xl_roundtrip.STEPS_SHEET].iter_rows() for c in row if c.value)
    assert "DELETE_COLUMNS" in text

    # Rename a header: the import turns it into a step command.
    ws = wb.worksheets[0]
    ws.cell(row=1, column=2).value = "cost"
    wb.save(path)
    dp_text, errors = xl_roundtrip.import_from_xl(str(path))
    assert "RENAME_COLUMN" in dp_text, (dp_text, errors)


def test_export_without_steps_has_no_hidden_sheets(tmp_path):
    path = tmp_path / "plain.xlsx"
    api.export_to_xl(pd.DataFrame({"a": [1]}), str(path))
    assert [ws.sheet_state for ws in openpyxl.load_workbook(path).worksheets] == ["visible"]
