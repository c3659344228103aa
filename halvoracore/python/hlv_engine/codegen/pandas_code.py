"""Steps as pandas code, giving the worksheet engine's frame exactly."""

import pandas as pd

from . import helpers
from .blocks import Block, FrameInfo, StepDispatch, dedupe, decode_code, describe, params, step_type
from .common import CodegenError, comment, lit, normalise_code
from .expr import PandasExpr
from .source import csv_read_args, db_engine, sample_comment, sample_value, source_comment


def read_call(src, source, sample, top=True, exact=True):
    """The reader call for a source; top=True reads only the first SAMPLE rows where the reader can;
    exact=False reads a database as pandas.read_sql does, for engines that cannot hold its exact values."""
    k = src.kind
    if k == "csv":
        args = [source] + csv_read_args(src) + (["nrows=" + sample] if top else [])
        return "pd.read_csv(%s)" % ", ".join(args)
    if k == "xlsx":
        return "pd.read_excel(%s)" % ", ".join([source, 'engine="openpyxl"'] + (["nrows=" + sample] if top else []))
    if k == "parquet" or k == "s3_parquet":
        return "pd.read_parquet(%s)" % source
    if k == "s3_csv":
        return "pd.read_csv(%s)" % ", ".join([source] + (["nrows=" + sample] if top else []))
    if k == "pickle":
        return "pd.read_pickle(%s)" % source
    if k == "sql" and not exact:
        return "pd.read_sql(%s, %s)" % (source, db_engine(src))
    if k == "sql":
        # the worksheet's values: exact numbers, times, bytes (see read_database)
        return "read_database(%s)" % (", ".join([source, db_engine(src)] + (["nrows=" + sample] if top else [])))
    raise CodegenError("Unknown source kind %s" % k)


def reads_top(src):
    # a database's first rows are read alone: the worksheet chose its columns' types from them
    return src.kind in ("csv", "xlsx", "s3_csv", "sql")


def load_lines(src, source="SOURCE", sample="SAMPLE", seed="RANDOM_SEED", frame="df"):
    """Statements that read the source into frame, repeating the worksheet's sampling."""
    lines = []
    if src.kind == "parquet" or src.kind == "s3_parquet":
        lines.append("# Reading parquet needs pyarrow (or fastparquet) installed")
    if src.method in ("all", "top"):
        if reads_top(src):
            lines.append("%s = %s" % (frame, read_call(src, source, sample)))
        else:
            lines.append("%s = %s" % (frame, read_call(src, source, sample, top=False)))
            lines.append("if %s is not None:" % sample)
            lines.append("    %s = %s.head(%s).reset_index(drop=True)" % (frame, frame, sample))
    elif src.method == "bottom":
        lines.append("%s = %s" % (frame, read_call(src, source, sample, top=False)))
        lines.append("if %s is not None:" % sample)
        lines.append("    %s = %s.tail(%s).reset_index(drop=True)" % (frame, frame, sample))
    else:
        lines.append("%s = %s" % (frame, read_call(src, source, sample, top=False)))
        lines.append("if %s is not None and %s < len(%s):" % (sample, sample, frame))
        lines.append("    # the rows drawn with the worksheet's seed, kept in file order")
        lines.append("    %s = %s.sample(n=%s, random_state=%s).sort_index().reset_index(drop=True)"
                     % (frame, frame, sample, seed))
    return lines


def load_imports(src, exact=True):
    out = []
    if src.kind == "sql":
        out += ["import os", "import sqlalchemy"]
        if exact:
            out += helpers.DB_VALUES_IMPORTS + helpers.READ_DATABASE_IMPORTS
    return out


def load_helpers(src):
    """The helpers the reading of src calls, by name."""
    if src.kind == "sql":
        return {"frame_of": helpers.DB_VALUES, "read_database": helpers.READ_DATABASE}
    return {}


def _holds_sequences(s):
    return isinstance(s, pd.Series) and s.dtype == object and s.map(lambda v: isinstance(v, (list, tuple))).any()


class PandasWriter(StepDispatch):
    """One Block per step; the frame is named df."""

    engine = "PANDAS"
    expr_class = PandasExpr

    def __init__(self, ctx):
        self.ctx = ctx

    def imports(self):
        return ["import numpy as np", "import pandas as pd"]

    def source_imports(self, src):
        return load_imports(src)

    def source_helpers(self, src):
        return load_helpers(src)

    def source_constants(self, src):
        out = [("SOURCE", lit(src.location), ["# Where the data is read from"] + source_comment(src)),
               ("SAMPLE", sample_value(src), [sample_comment(src)])]
        if src.method == "random":
            out.append(("RANDOM_SEED", lit(int(src.seed)), ["# The seed the worksheet's random sample was drawn with"]))
        return out

    def load_lines(self, src, source):
        return load_lines(src, source)

    def setup_lines(self):
        return []

    def summary(self):
        return "print(df.head())"


    # -- helpers ---------------------------------------------------------
    def col(self, label):
        return "df[%s]" % lit(label)

    def helper(self, b, name, code):
        b.helpers[name] = code

    # -- steps -------------------------------------------------------------
    def step_save(self, p, info):
        return Block("", "# Saving the worksheet changes no data")

    def step_sort(self, p, info):
        names = list(p.get("COLUMN_LIST") or [])
        asc = list(p.get("ASCENDING_LIST") or [])
        if len(names) != len(asc):
            raise CodegenError("Sort: the column and direction lists differ in length")
        if not names:
            return Block("", "# Nothing to sort")
        seen, by, up = set(), [], []
        for n, a in zip(names, asc):
            if str(n) in seen:
                continue
            seen.add(str(n))
            by.append(info.label(n))
            up.append(bool(a))
        # lists are pandas' objects: a GPU frame holds none to order this way
        frame = self.ctx.frame_for(info) if self.engine == "PANDAS" else None
        if frame is not None and any(_holds_sequences(frame[b]) for b in by):
            b = Block("", "df = sort_rows(df, %s, %s)" % (lit(by), lit(up)), imports=helpers.SORT_SEQUENCES_IMPORTS)
            self.helper(b, "sort_rows", helpers.SORT_SEQUENCES)
            return b
        code = ("df = df.sort_values(by=%s, ascending=%s, kind=\"stable\", na_position=\"last\", "
                "ignore_index=True)" % (lit(by), lit(up)))
        return Block("", code)

    def step_delete_columns(self, p, info):
        labels = info.labels_of(dedupe(p.get("COLUMN_LIST") or []))
        return Block("", "df = df.drop(columns=%s)" % lit(labels))

    def step_rename_column(self, p, info):
        old, new = p.get("FROM_COLUMN_NAME"), p.get("TO_COLUMN_NAME")
        if new is None or not str(new).strip():
            raise CodegenError("Rename: the new column name is empty")
        found = info.positions(old)
        if not found:
            raise CodegenError("Column '%s' not found" % (old,))
        if len(found) == 1 and info.labels.count(info.labels[found[0]]) == 1:
            return Block("", "df = df.rename(columns={%s: %s})" % (lit(info.labels[found[0]]), lit(new)))
        # the name is on several columns: only the first is renamed
        code = "\n".join([
            "columns = list(df.columns)",
            "columns[%d] = %s" % (found[0], lit(new)),
            "df.columns = columns",
        ])
        return Block("", code)

    def step_change_column_type(self, p, info):
        label = info.label(p.get("COLUMN_NAME"))
        kind = p.get("COLUMN_TYPE")
        if kind not in helpers.CONVERTERS:
            raise CodegenError("Unknown column type %r" % (kind,))
        fname, code = helpers.CONVERTERS[kind]
        b = Block("", "%s = %s(%s)" % (self.col(label), fname, self.col(label)))
        self.helper(b, fname, code)
        return b

    def step_one_hot(self, p, info):
        label = info.label(p.get("COLUMN_NAME"))
        prefix = p.get("COLUMN_PREFIX")
        prefix = "" if prefix is None else str(prefix)
        code = "\n".join([
            "dummies = pd.get_dummies(%s, prefix=%s, prefix_sep=\"_\", dtype=\"uint8\")"
            % (self.col(label), lit(prefix)),
            "df = pd.concat([df, dummies], axis=1)",
        ])
        return Block("", code)

    def step_categorical_map(self, p, info):
        label = info.label(p.get("COLUMN_NAME"))
        suffix = p.get("COLUMN_SUFFIX")
        new = str(p.get("COLUMN_NAME")) + "_" + ("" if suffix is None else str(suffix))
        code = "df[%s] = %s.astype(\"category\").cat.codes.astype(\"int64\")" % (lit(new), self.col(label))
        return Block("", code)

    def step_split_column(self, p, info):
        name = p.get("COLUMN_NAME")
        label = info.label(name)
        sep = p.get("SPLIT_USING")
        if sep is None or sep == "":
            raise CodegenError("Split: the delimiter is empty")
        n = p.get("NUMBER_OF_SPLITS")
        n = int(n) if n is not None and int(n) > 0 else -1
        code = "\n".join([
            "parts = split_column(%s, %s, n=%d)" % (self.col(label), lit(sep), n),
            "parts.columns = [%s + str(i + 1) for i in range(parts.shape[1])]" % lit(str(name) + "_"),
            "df = pd.concat([df, parts], axis=1)",
        ])
        b = Block("", code)
        self.helper(b, "split_column", helpers.SPLIT_TEXT)
        return b

    def group_by_parts(self, p, info):
        keys = dedupe(p.get("COLUMN_LIST") or [])
        aggs = p.get("GROUP_BY_AGG_DICT") or {}
        if not keys or not aggs:
            raise CodegenError("Group by needs key columns and aggregations")
        key_labels = [info.label(k) for k in keys]
        named = []
        for col, codes in aggs.items():
            label = info.label(col)
            # as the step reads them: "SUM" is "sum"
            for code in dedupe([str(c).lower() for c in (codes if isinstance(codes, (list, tuple)) else [codes])]):
                named.append((str(col) + "_" + code, label, code))
        return key_labels, named

    # GPU frames skip missing values in the min and max of texts themselves
    text_extremes_skip_missing = False

    # pandas 1.5 leaves a category key's missing value out of the groups
    category_keys_as_codes = True

    @staticmethod
    def is_text(info, label):
        return info.dtypes[info.labels.index(label)] == "object"

    @staticmethod
    def is_category(info, label):
        return info.dtypes[info.labels.index(label)] == "category"

    def step_group_by(self, p, info):
        key_labels, named = self.group_by_parts(p, info)
        b = Block("", "")
        items = []
        for out, label, code in named:
            if code == "mad":
                self.helper(b, "mean_abs_dev", helpers.MAD)
                fn = "mean_abs_dev"
            elif code in ("min", "max") and self.is_text(info, label) and not self.text_extremes_skip_missing:
                # pandas compares texts with missing values and fails
                fn = "text_" + code
                self.helper(b, fn, helpers.TEXT_MIN if code == "min" else helpers.TEXT_MAX)
            else:
                fn = lit(code)
            items.append("    %s: (%s, %s)," % (lit(out), lit(label), fn))
        if self.category_keys_as_codes and any(self.is_category(info, k) for k in key_labels):
            self.helper(b, "category_codes", helpers.CATEGORY_KEYS)
            b.code = "\n".join(
                ["grouped = df.groupby(category_codes(df, %s), sort=True, dropna=False).agg(**{" % lit(key_labels)]
                + items + ["}).reset_index()", "df = categories_back(grouped, df, %s)" % lit(key_labels)])
            return b
        b.code = "\n".join(
            ["df = df.groupby(%s, sort=True, dropna=False).agg(**{" % lit(key_labels)]
            + items + ["}).reset_index()"])
        return b

    def step_join(self, p, info):
        right = self.ctx.right_source(p)
        tech = str(p.get("JOIN_TECHNIQUE") or "").lower()
        if tech not in ("inner", "left", "right", "outer", "cross"):
            raise CodegenError("Unknown join technique %r" % (tech,))
        suffix = p.get("JOIN_SUFFIX_FOR_OVERLAP") or "_right"
        summary = bool(p.get("JOIN_SUMMARY_COLUMN"))
        lines = load_lines(right.src, right.source, right.sample, right.seed, frame="right")
        lines.append(self.merge_line(p, info, right) + ".reset_index(drop=True)")
        b = Block("", "\n".join(lines), imports=load_imports(right.src), helpers=load_helpers(right.src))
        return b

    def merge_line(self, p, info, right):
        tech = str(p.get("JOIN_TECHNIQUE") or "").lower()
        suffix = p.get("JOIN_SUFFIX_FOR_OVERLAP") or "_right"
        summary = bool(p.get("JOIN_SUMMARY_COLUMN"))
        args = ["right", "how=%s" % lit(tech)]
        if tech != "cross":
            lk = info.label(p.get("LEFT_KEY_COLUMN_NAME"))
            rk = right.info.label(p.get("RIGHT_KEY_COLUMN_NAME"), "Right column")
            args += ["left_on=%s" % lit(lk), "right_on=%s" % lit(rk)]
        args += ["suffixes=(\"\", %s)" % lit(suffix), "indicator=%s" % lit(summary)]
        return "df = df.merge(%s)" % ", ".join(args)

    def step_handle_missing(self, p, info):
        tech = str(p.get("HANDLE_MISSING_TECHNIQUE") or "").lower()
        names = dedupe(p.get("COLUMN_LIST") or [])
        if tech == "delete":
            if names:
                labels = [info.label(n) for n in names]
                return Block("", "df = df.dropna(subset=%s).reset_index(drop=True)" % lit(labels))
            return Block("", "df = df.dropna().reset_index(drop=True)")
        if not names:
            raise CodegenError("Missing values: no column given")
        lines = []
        b = Block("", "")
        for n in names:
            label = info.label(n)
            c = self.col(label)
            dt = info.dtype(n)
            if tech in ("average", "minimum", "maximum"):
                fn = {"average": "mean", "minimum": "min", "maximum": "max"}[tech]
                if dt == "Int64" and fn == "mean":
                    lines.append("fill = %s.mean()" % c)
                    lines.append("if pd.notna(fill) and fill != int(fill):")
                    lines.append("    # a mean that is not whole makes the column decimal")
                    lines.append("    %s = %s.astype(\"float64\")" % (c, c))
                    lines.append("%s = %s.fillna(fill)" % (c, c))
                elif dt == "object" and fn != "mean":
                    lines.append("%s = %s.fillna(%s.dropna().%s())  # texts are not compared with missing values"
                                 % (c, c, c, fn))
                else:
                    lines.append("%s = %s.fillna(%s.%s())" % (c, c, c, fn))
            elif tech == "polynomial":
                lines.append("# interpolated over row positions, between the first and the last known value")
                lines.append("%s = pd.Series(%s.to_numpy(dtype=\"float64\", na_value=np.nan)).interpolate("
                             "method=\"polynomial\", order=2, limit_area=\"inside\").to_numpy()" % (c, c))
            elif tech == "custom":
                value = self.ctx.fill_value(label, p.get("HANDLE_MISSING_CUSTOM_VALUE"))
                if dt == "category":
                    lines.append("if %s not in %s.cat.categories:" % (lit(value), c))
                    lines.append("    %s = %s.cat.add_categories([%s])" % (c, c, lit(value)))
                lines.append("%s = %s.fillna(%s)" % (c, c, lit(value)))
            else:
                raise CodegenError("Unknown technique for missing values %r" % (tech,))
        b.code = "\n".join(lines)
        return b

    def step_update_column(self, p, info):
        name = p.get("COLUMN_NAME")
        label = info.label(name)
        c = self.col(label)
        dt = info.dtype(name)
        old, new = p.get("OLD_VALUE"), p.get("NEW_VALUE")
        b = Block("", "")
        lines = []
        if old is None:
            lines.append("rows = %s.isna()" % c)
        elif dt == "object":
            self.helper(b, "same_value", helpers.SAME_VALUE)
            lines.append("rows = same_value(%s, %s)" % (c, lit(old)))
        else:
            lines.append("rows = %s == %s" % (c, lit(self.ctx.typed_value(label, old))))
        new_v = self.ctx.typed_value(label, new) if new is not None else None
        if new_v is None and dt in ("int64", "bool"):
            lines.append("if rows.any():")
            lines.append("    %s = %s.astype(%s)" % (c, c, lit("Int64" if dt == "int64" else "boolean")))
        if dt == "category" and new_v is not None:
            lines.append("if %s not in %s.cat.categories:" % (lit(new_v), c))
            lines.append("    %s = %s.cat.add_categories([%s])" % (c, c, lit(new_v)))
        lines.append("df.loc[rows, %s] = %s" % (lit(label), lit(new_v)))
        b.code = "\n".join(lines)
        return b

    def step_run_code(self, p, info):
        code = normalise_code(decode_code(p))
        fname = self.ctx.code_function(code)
        lines = ["# The custom code as written in the studio", code, "", "df = %s(df)" % fname]
        return Block("", "\n".join(lines), user_code=True)

    def step_run_filter(self, p, info):
        text = p.get("FILTER_EXPRESSION") or ""
        if not text.strip():
            raise CodegenError("The filter is empty")
        tree = self.ctx.parse_filter(text, info)
        ex = self.expr_class(info, self.ctx, frame="df", ne_missing=True)
        mask = ex.mask(tree)
        b = Block("", "df = df[%s].reset_index(drop=True)" % mask)
        ex.finish(b)
        return b

    def step_run_formula(self, p, info):
        name = p.get("NEW_COLUMN_NAME")
        if name is None or name == "":
            raise CodegenError("Formula: the new column name is empty")
        text = p.get("FORMULA_EXPRESSION") or ""
        udfs = list(p.get("UDF_DEF_CODE_LIST") or [])
        tree = self.ctx.parse_formula(text, info)
        ex = self.expr_class(info, self.ctx, frame="df", udf_code=udfs)
        ex.formula = True
        value = ex.value(tree)
        lines = []
        if ex.udf_code:
            lines.append("# The user-defined functions the formula calls, as written in the studio")
            for code in ex.udf_code:
                lines.append(normalise_code(code))
                lines.append("")
        target = info.positions(name)
        label = info.labels[target[0]] if target else name
        lines.append("df[%s] = %s" % (lit(label), ex.as_column(value)))
        b = Block("", "\n".join(lines), user_code=bool(ex.udf_code))
        ex.finish(b)
        return b

    def step_node_predict(self, p, info):
        uri, store = model_address(p, self.ctx.context)
        lines = ["# The model of the node's registry: this runs where the node's model key is (its workers,",
                 "# its Jupyter); only model files that registry wrote are ever loaded.",
                 "model = registry.load_model(%s, %s)" % (lit(uri), lit(store)),
                 "df = predict.predict_frame(df, model, %s, %s)" % (
                     lit([str(c) for c in (p.get("COLUMN_LIST") or [])]), lit(p.get("NEW_COLUMN_NAME") or "prediction"))]
        return Block("", "\n".join(lines), imports=["from hlv_engine.models import predict, registry"])

    def step_load(self, p, info):
        raise CodegenError("A second load step cannot be exported")


def model_address(p, context):
    """(address, store) of a prediction step: its own, or those of its model
    configuration as the worker last received it. A store this node does not
    read is refused, so no address with a password reaches the code."""
    from hlv_engine.models import registry
    from hlv_engine.steps import predict as predict_step
    try:
        uri, store = predict_step.model_source(p, context)
        registry.parse_address(uri)
        if store:
            registry.store_path(store)
    except ValueError as e:
        raise CodegenError(str(e)) from None
    return uri, store or None
