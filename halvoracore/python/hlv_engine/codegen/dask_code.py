"""Steps as Dask code: the one translation used by the Dask export and by the node's Dask engine.

Each step becomes a block of code on a dask.dataframe named df. Steps that
Dask computes per partition with the worksheet's result stay lazy (drop,
rename, filters, formulas of plain arithmetic, joins, group-bys of the basic
aggregations, filling missing values, value updates); steps whose result
depends on the whole frame or its row order (sorting by several columns or
directions, custom code and UDFs, one-hot encoding, categorical codes,
splits, interpolation, type conversions) compute the frame, run the pandas
code on it and spread the result again, said in a comment, never silently
per partition.

The node runs this code on its Dask frames through node.dask_steps.
"""

from . import helpers as _helpers  # noqa: F401  (the helpers' texts are written into code)
from .blocks import Block, params
from .common import lit
from .expr import DaskExpr
from .pandas_code import PandasWriter, load_imports, read_call
from .source import Source, sample_comment, sample_value, source_comment

# pandas calls a formula's code may hold that dask.dataframe does not have
_PANDAS_ONLY = ("pd.Series(", "round_to(", "pd.to_numeric(", "np.round(", ".notna()", ".rank(", ".map(",
                "to_dates(", "week_number(", "make_date(", "date_diff(", "month_end(", "regex_extract(",
                "pd.DateOffset(", ".dt.isocalendar(", ".dt.strftime(", "each_own_text(",
                "exact_arith(", "exact_negate(")
_LAZY_AGGS = {"sum", "mean", "min", "max", "count", "std", "var"}
_ISLAND = ("# {why}: computed as one pandas frame, then spread again",)


def island(why, pandas_code, to_pandas="df.compute()", back="dd.from_pandas(df, npartitions=npartitions)"):
    """pandas code run on the computed frame, for a step that needs the whole frame."""
    return "\n".join([
        "# %s: computed as one pandas frame, then spread over partitions again" % why,
        "npartitions = df.npartitions",
        "df = " + to_pandas,
        pandas_code,
        "df = " + back,
    ])


def dask_load_lines(src, source="SOURCE", sample="SAMPLE", seed="RANDOM_SEED", frame="df"):
    lines = []
    if src.kind in ("csv", "s3_csv"):
        args = [source]
        if src.csv_dtypes:
            args.append("dtype=%s" % lit(src.csv_dtypes))
        if src.csv_dates:
            args.append("parse_dates=%s" % lit(src.csv_dates))
        lines.append("%s = dd.read_csv(%s)" % (frame, ", ".join(args)))
    elif src.kind in ("parquet", "s3_parquet"):
        lines.append("# Reading parquet needs pyarrow (or fastparquet) installed")
        lines.append("%s = dd.read_parquet(%s)" % (frame, source))
    else:
        # a database's first rows are read alone, as the worksheet read them
        top = src.kind == "sql" and src.method in ("all", "top")
        lines.append("%s = dd.from_pandas(%s, npartitions=1)" % (frame, read_call(src, source, sample, top=top)))
    if src.method in ("all", "top"):
        lines.append("if %s is not None:" % sample)
        lines.append("    # the first rows as the worksheet read them")
        lines.append("    %s = dd.from_pandas(%s.head(%s, npartitions=-1), npartitions=1)" % (frame, frame, sample))
    elif src.method == "bottom":
        lines.append("if %s is not None:" % sample)
        lines.append("    # the last rows of the whole file, as the worksheet read them")
        lines.append("    %s = dd.from_pandas(%s.compute().tail(%s).reset_index(drop=True), npartitions=1)"
                     % (frame, frame, sample))
    else:
        lines.append("if %s is not None:" % sample)
        lines.append("    # the rows drawn with the worksheet's seed, kept in file order")
        lines.append("    whole = %s.compute().reset_index(drop=True)" % frame)
        lines.append("    if %s < len(whole):" % sample)
        lines.append("        whole = whole.sample(n=%s, random_state=%s).sort_index().reset_index(drop=True)"
                     % (sample, seed))
        lines.append("    %s = dd.from_pandas(whole, npartitions=1)" % frame)
    return lines


class DaskWriter(PandasWriter):
    engine = "DASK"

    def __init__(self, ctx):
        super().__init__(ctx)
        self.pandas = PandasWriter(ctx)
        self.pandas.expr_class = DaskExpr

    TO_PANDAS = "df.compute()"
    BACK = "dd.from_pandas(df, npartitions=npartitions)"

    def island(self, why, pandas_code):
        return island(why, pandas_code, self.TO_PANDAS, self.BACK)

    def imports(self):
        return ["import numpy as np", "import pandas as pd", "import dask.dataframe as dd"]

    def load_lines(self, src, source):
        return dask_load_lines(src, source)

    def summary(self):
        return "print(df.head())"

    def _island(self, why, p, info, kind):
        b = getattr(self.pandas, "step_" + kind)(p, info)
        b.code = self.island(why, b.code)
        return b

    # -- steps ---------------------------------------------------------------
    def step_sort(self, p, info):
        names = list(p.get("COLUMN_LIST") or [])
        asc = list(p.get("ASCENDING_LIST") or [])
        if len(set(map(str, names))) == 1 and len(names) == len(asc):
            label = info.label(names[0])
            up = bool(asc[0])
            row = "_row"
            while row in info.labels:
                row = "_" + row
            return Block("", "\n".join([
                "# Rows that tie keep their order: Dask's sort is not stable, so the rows' positions break ties",
                "df[%s] = 1" % lit(row),
                "df[%s] = df[%s].cumsum()" % (lit(row), lit(row)),
                "df = df.sort_values(by=%s, ascending=%s, na_position=\"last\"," % (lit(label), lit(up)),
                "                    sort_function_kwargs={\"by\": [%s, %s], \"ascending\": [%s, True]})"
                % (lit(label), lit(row), lit(up)),
                "df = df.drop(columns=%s)" % lit(row),
            ]))
        if not names:
            return Block("", "# Nothing to sort")
        return self._island("Sorting by several columns", p, info, "sort")

    def step_run_code(self, p, info):
        b = self.pandas.step_run_code(p, info)
        b.code = self.island("Custom code runs on a pandas frame", b.code)
        return b

    def step_change_column_type(self, p, info):
        return self._island("The conversion checks every value of the column", p, info, "change_column_type")

    def step_one_hot(self, p, info):
        return self._island("One column per distinct value needs all values", p, info, "one_hot")

    def step_categorical_map(self, p, info):
        return self._island("Codes follow the sorted distinct values of the whole column", p, info,
                            "categorical_map")

    def step_split_column(self, p, info):
        return self._island("The number of parts depends on every row", p, info, "split_column")

    def step_rename_column(self, p, info):
        found = info.positions(p.get("FROM_COLUMN_NAME"))
        if len(found) == 1 and info.labels.count(info.labels[found[0]]) == 1:
            return self.pandas.step_rename_column(p, info)
        return self._island("Renaming one of several equal names", p, info, "rename_column")

    def step_run_filter(self, p, info):
        b = self.pandas.step_run_filter(p, info)
        if "np.full(" in b.code:
            b.code = self.island("A condition that does not depend on a column", b.code)
            return b
        if "exact_arith(" in b.code or "exact_negate(" in b.code:
            b.code = self.island("A decimal column computes as Python's Decimal values", b.code)
            return b
        # the row numbers of a Dask frame restart in each partition; only the rows matter
        b.code = _without_reset(b.code)
        return b

    def step_run_formula(self, p, info):
        b = self.pandas.step_run_formula(p, info)
        if b.user_code or any(m in b.code for m in _PANDAS_ONLY):
            b.code = self.island("The formula calls Python functions row by row", b.code)
        return b

    def step_group_by(self, p, info):
        key_labels, named = self.pandas.group_by_parts(p, info)
        if any(code not in _LAZY_AGGS for _o, _l, code in named) or \
                any(label in key_labels for _o, label, _c in named) or \
                (not self.text_extremes_skip_missing and
                 any(code in ("min", "max") and self.pandas.is_text(info, label) for _o, label, code in named)):
            return self._island("Median, product, skew, mean absolute deviation and the extremes of texts "
                                "need whole groups", p, info, "group_by")
        if any(self.pandas.is_category(info, k) for k in key_labels):
            return self._island("A missing category key needs its own group", p, info, "group_by")
        spec = {}
        for _out, label, code in named:
            spec.setdefault(label, []).append(code)
        lines = [
            "df = df.groupby(%s, dropna=False).agg(%s)" % (lit(key_labels), lit(spec)),
            "df.columns = %s" % lit([out for out, _l, _c in named]),
            "df = df.reset_index()",
        ]
        return Block("", "\n".join(lines))

    def step_join(self, p, info):
        tech = str(p.get("JOIN_TECHNIQUE") or "").lower()
        b = self.pandas.step_join(p, info)
        if tech == "cross":
            b.code = self.island("Dask has no cross join", b.code)
            return b
        right = self.ctx.right[-1]
        lines = dask_load_lines(right.src, right.source, right.sample, right.seed, frame="right")
        return Block("", "\n".join(lines + [self.pandas.merge_line(p, info, right)]), imports=b.imports,
                     helpers=b.helpers)

    def step_handle_missing(self, p, info):
        tech = str(p.get("HANDLE_MISSING_TECHNIQUE") or "").lower()
        names = p.get("COLUMN_LIST") or []
        dts = [info.dtype(n) for n in names if info.positions(n)]
        if tech == "polynomial" or (tech == "average" and "Int64" in dts) or \
                (tech == "custom" and "category" in dts) or \
                (tech in ("minimum", "maximum") and "object" in dts):
            return self._island("Interpolation and these fills need the whole column", p, info, "handle_missing")
        b = self.pandas.step_handle_missing(p, info)
        b.code = _without_reset(b.code)
        return b

    def step_update_column(self, p, info):
        name = p.get("COLUMN_NAME")
        dt = info.dtype(name)
        old, new = p.get("OLD_VALUE"), p.get("NEW_VALUE")
        label = info.label(name)
        c = self.col(label)
        simple = new is not None and old is not None and dt in ("int64", "float64", "object") and (
            (dt == "object" and isinstance(old, str) and isinstance(new, str)) or
            (dt != "object" and isinstance(old, (int, float)) and not isinstance(old, bool)
             and isinstance(new, (int, float)) and not isinstance(new, bool)))
        if not simple:
            return self._island("The new value may change the column's type", p, info, "update_column")
        if dt == "int64" and isinstance(new, float):
            c_new = "%s.astype(\"float64\")" % c
        else:
            c_new = c
        return Block("", "df[%s] = %s.mask(%s == %s, %s)" % (lit(label), c_new, c, lit(old), lit(new)))

    def step_node_predict(self, p, info):
        b = self.pandas.step_node_predict(p, info)
        lines = b.code.split("\n")[:-1]
        # predicting is row-local, so each partition is predicted on its own
        lines.append("df = df.map_partitions(predict.predict_frame, model, %s, %s)" % (
            lit([str(c) for c in (p.get("COLUMN_LIST") or [])]), lit(p.get("NEW_COLUMN_NAME") or "prediction")))
        b.code = "\n".join(lines)
        return b


def _without_reset(code):
    tail = ".reset_index(drop=True)"
    return code[:-len(tail)] if code.endswith(tail) else code


__all__ = ["DaskWriter", "island", "dask_load_lines", "params", "Source",
           "sample_comment", "sample_value", "source_comment", "load_imports"]
