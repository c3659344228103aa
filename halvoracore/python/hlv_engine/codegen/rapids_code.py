"""Steps as RAPIDS code: cuDF on one GPU, dask-cuDF over several.

cuDF follows the pandas API for the steps it has; conversions, splits,
custom code, UDFs and interpolation run on the frame brought to pandas
(said in a comment) and go back to the GPU after.
"""

from .blocks import Block
from .common import lit
from .dask_code import DaskWriter
from .pandas_code import PandasWriter, load_imports
from .source import db_engine


# pandas calls of formula functions that cudf does not have
_PANDAS_DATE_TEXT = ("to_dates(", "week_number(", "make_date(", "date_diff(", "month_end(", "regex_extract(",
                     "pd.DateOffset(", ".dt.isocalendar(", ".dt.strftime(", ".map(lambda n: format(",
                     "each_own_text(")


def _gpu_island(why, pandas_code, multi=False):
    if multi:
        return "\n".join([
            "# %s: run in pandas on the computed frame, then back on the GPUs" % why,
            "npartitions = df.npartitions",
            "df = df.compute().to_pandas()",
            pandas_code,
            "df = dask_cudf.from_cudf(cudf.from_pandas(df), npartitions=npartitions)",
        ])
    return "\n".join([
        "# %s: run in pandas, then back on the GPU" % why,
        "df = df.to_pandas()",
        pandas_code,
        "df = cudf.from_pandas(df)",
    ])


def _reader(src, source, sample, module):
    top = src.method in ("all", "top")
    if src.kind in ("csv", "s3_csv"):
        args = [source] + (["nrows=" + sample] if top and module == "cudf" else [])
        return "%s.read_csv(%s)" % (module, ", ".join(args)), top and module == "cudf"
    if src.kind in ("parquet", "s3_parquet"):
        return "%s.read_parquet(%s)" % (module, source), False
    if src.kind == "xlsx":
        call = "pd.read_excel(%s, engine=\"openpyxl\"%s)" % (source, ", nrows=" + sample if top else "")
        if module == "cudf":
            return "cudf.from_pandas(%s)" % call, top
        return "dask_cudf.from_cudf(cudf.from_pandas(%s), npartitions=1)" % call, top
    if src.kind == "pickle":
        call = "pd.read_pickle(%s)" % source
    else:
        call = "pd.read_sql(%s, %s)" % (source, db_engine(src))
    if module == "cudf":
        return "cudf.from_pandas(%s)" % call, False
    return "dask_cudf.from_cudf(cudf.from_pandas(%s), npartitions=1)" % call, False


def gpu_load_lines(src, source="SOURCE", sample="SAMPLE", seed="RANDOM_SEED", frame="df", multi=False):
    module = "dask_cudf" if multi else "cudf"
    call, sampled = _reader(src, source, sample, module)
    lines = []
    if src.kind in ("parquet", "s3_parquet"):
        lines.append("# Reading parquet needs pyarrow installed")
    lines.append("%s = %s" % (frame, call))
    if sampled or src.method == "all" and not multi:
        return lines
    whole = "%s.compute().to_pandas()" % frame if multi else "%s.to_pandas()" % frame
    back = "dask_cudf.from_cudf(cudf.from_pandas(%s), npartitions=1)" if multi else "cudf.from_pandas(%s)"
    lines.append("if %s is not None:" % sample)
    if src.method in ("all", "top"):
        lines.append("    %s = %s" % (frame, back % ("%s.head(%s)" % (whole, sample))))
    elif src.method == "bottom":
        lines.append("    %s = %s" % (frame, back % ("%s.tail(%s).reset_index(drop=True)" % (whole, sample))))
    else:
        lines.append("    # the rows drawn with the worksheet's seed, kept in file order")
        lines.append("    whole = %s" % whole)
        lines.append("    if %s < len(whole):" % sample)
        lines.append("        whole = whole.sample(n=%s, random_state=%s).sort_index().reset_index(drop=True)"
                     % (sample, seed))
        lines.append("    %s = %s" % (frame, back % "whole"))
    return lines


class CudfWriter(PandasWriter):
    engine = "RAPIDS"
    multi = False
    text_extremes_skip_missing = True
    category_keys_as_codes = False

    def imports(self):
        return ["import numpy as np", "import pandas as pd", "import cudf"]

    # a GPU frame holds no Decimal, time or bytes objects: a database is read as pandas reads it
    def source_imports(self, src):
        return load_imports(src, exact=False)

    def source_helpers(self, src):
        return {}

    def load_lines(self, src, source):
        return gpu_load_lines(src, source)

    def _on_pandas(self, why, kind, p, info):
        b = getattr(PandasWriter, "step_" + kind)(self, p, info)
        b.code = _gpu_island(why, b.code)
        return b

    def step_sort(self, p, info):
        b = PandasWriter.step_sort(self, p, info)
        b.code = b.code.replace(' kind="stable",', "")
        return b

    def step_one_hot(self, p, info):
        b = PandasWriter.step_one_hot(self, p, info)
        b.code = b.code.replace("dummies = pd.get_dummies(", "dummies = cudf.get_dummies(", 1) \
            .replace("df = pd.concat(", "df = cudf.concat(", 1)
        return b

    def step_change_column_type(self, p, info):
        return self._on_pandas("The conversion checks every value", "change_column_type", p, info)

    def step_split_column(self, p, info):
        return self._on_pandas("Splitting at a plain delimiter", "split_column", p, info)

    def step_run_code(self, p, info):
        return self._on_pandas("Custom code works on a pandas frame", "run_code", p, info)

    def step_update_column(self, p, info):
        return self._on_pandas("Matching values by their type", "update_column", p, info)

    def step_group_by(self, p, info):
        b = PandasWriter.step_group_by(self, p, info)
        if "mean_abs_dev" in b.code:
            b.code = _gpu_island("Mean absolute deviation", b.code)
        return b

    def step_handle_missing(self, p, info):
        if str(p.get("HANDLE_MISSING_TECHNIQUE") or "").lower() == "polynomial":
            return self._on_pandas("Polynomial interpolation needs scipy", "handle_missing", p, info)
        return PandasWriter.step_handle_missing(self, p, info)

    def step_run_formula(self, p, info):
        b = PandasWriter.step_run_formula(self, p, info)
        if b.user_code:
            b.code = _gpu_island("The UDFs are plain Python functions", b.code)
        elif any(m in b.code for m in _PANDAS_DATE_TEXT):
            b.code = _gpu_island("The formula's date and pattern functions are pandas ones", b.code)
        return b

    def step_run_filter(self, p, info):
        b = PandasWriter.step_run_filter(self, p, info)
        if "np.full(" in b.code:
            b.code = _gpu_island("A condition that does not depend on a column", b.code)
        return b

    def step_join(self, p, info):
        right = self.ctx.right_source(p)
        lines = gpu_load_lines(right.src, right.source, right.sample, right.seed, frame="right")
        lines.append(self.merge_line(p, info, right) + ".reset_index(drop=True)")
        return Block("", "\n".join(lines))

    def summary(self):
        return "print(df.head())"


class DaskCudfWriter(DaskWriter):
    engine = "RAPIDS_MULTI"
    text_extremes_skip_missing = True

    def imports(self):
        return ["import numpy as np", "import pandas as pd", "import cudf", "import dask_cudf",
                "import dask.dataframe as dd"]

    def load_lines(self, src, source):
        return gpu_load_lines(src, source, multi=True)

    source_imports = CudfWriter.source_imports
    source_helpers = CudfWriter.source_helpers

    TO_PANDAS = "df.compute().to_pandas()"
    BACK = "dask_cudf.from_cudf(cudf.from_pandas(df), npartitions=npartitions)"

    def step_sort(self, p, info):
        # dask_cudf sorts by its own partitioning, without Dask's partition
        # sort function: its plain call, as it cannot be tried here
        names = list(p.get("COLUMN_LIST") or [])
        asc = list(p.get("ASCENDING_LIST") or [])
        if len(set(map(str, names))) == 1 and len(names) == len(asc):
            return Block("", "df = df.sort_values(by=%s, ascending=%s, na_position=\"last\")"
                         % (lit(info.label(names[0])), lit(bool(asc[0]))))
        return DaskWriter.step_sort(self, p, info)

    def step_join(self, p, info):
        tech = str(p.get("JOIN_TECHNIQUE") or "").lower()
        if tech == "cross":
            return DaskWriter.step_join(self, p, info)
        right = self.ctx.right_source(p)
        lines = gpu_load_lines(right.src, right.source, right.sample, right.seed, frame="right", multi=True)
        lines.append(self.pandas.merge_line(p, info, right))
        return Block("", "\n".join(lines))


__all__ = ["CudfWriter", "DaskCudfWriter", "gpu_load_lines", "lit"]
