"""Exports of a frame as csv and xlsx files, written whole or not at all."""
import os

import pandas as pd

from hlv_engine.errors import EngineError
from hlv_engine.frame import sampling

from . import atomic, csv_write, xl_roundtrip

MAX_EXCEL_ROWS = 1048575


def _name(path):
    return os.path.basename(str(path)) or str(path)


def export_to_csv(df, path):
    if df is None:
        raise EngineError("There is no data to export")
    if not path:
        raise EngineError("No file name given to export to")
    atomic.write_atomic(path, lambda p: csv_write.write(df, p))


def export_to_xl(df, path, sampling_method="all", sample_size=50000, step_dicts=None):
    """step_dicts: the worksheet's steps; with them the workbook carries the
    hidden sheets that an import compares the edited sheet with."""
    if df is None:
        raise EngineError("There is no data to export")
    if not path:
        raise EngineError("No file name given to export to")
    method = sampling.normalize_method(sampling_method)
    if method != "all":
        if sample_size is None or int(sample_size) <= 0:
            raise EngineError(f"The number of rows to export must be above 0 (it is {sample_size})")
        out = sampling.sample_frame(df, method, int(sample_size), sampling.new_seed())
    else:
        out = df
    if len(out) > MAX_EXCEL_ROWS:
        raise EngineError(f"Excel files hold at most {MAX_EXCEL_ROWS:,} rows; this export has {len(out):,}."
                          " Export fewer rows or use csv")
    tz_cols = [i for i in range(out.shape[1]) if isinstance(out.dtypes.iloc[i], pd.DatetimeTZDtype)]
    if tz_cols:
        # Excel has no time zones: write the wall time
        out = out.copy(deep=False)
        for i in tz_cols:
            out.isetitem(i, out.iloc[:, i].dt.tz_localize(None))

    def write(p):
        try:
            # a file object: the writer would judge the temporary file's extension
            with open(p, "wb") as f, pd.ExcelWriter(f, engine="openpyxl") as xw:
                out.to_excel(xw, index=False)
                if step_dicts is not None:
                    xl_roundtrip.add_hidden_sheets(xw, out, step_dicts)
        except OSError:
            raise
        except Exception as e:
            raise EngineError(f"Could not export to {path}: {e}") from None

    atomic.write_atomic(path, write)
    return int(len(out))
