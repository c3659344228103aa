"""Steps as PySpark code on a Spark DataFrame named df.

Spark has no row order of its own: sampling the first or last rows numbers
the rows as read. Custom code, UDF formulas, one-hot naming of every value,
interpolation and mean absolute deviation go through pandas (toPandas, said
in a comment), as the worksheet computed them.
"""

import re

from pandas.api import types as ptypes

from .blocks import Block, StepDispatch, Val, dedupe, decode_code, describe, params, step_type
from .common import CodegenError, lit, normalise_code, paren
from .expr import PandasExpr
from .pandas_code import PandasWriter, load_imports, read_call
from .source import sample_comment, sample_value, source_comment

_TYPES = {"Text": "string", "Integer": "long", "Decimal": "double", "Date Time": "timestamp",
          "Boolean": "boolean"}
_AGGS = {"sum": "F.sum", "mean": "F.mean", "median": "F.median", "min": "F.min", "max": "F.max",
         "count": "F.count", "std": "F.stddev_samp", "var": "F.var_samp", "prod": "F.product",
         "skew": "F.skewness"}


def spark_col(label):
    # backticks keep dots and blanks in a name from meaning nested fields
    return "F.col(%s)" % lit("`" + str(label).replace("`", "``") + "`")


def _plit(value):
    return lit(value, style="python")


class SparkExpr(PandasExpr):
    """Filter and formula trees as Spark Column expressions (null never satisfies a comparison)."""

    def col_code(self, index):
        return spark_col(self.info.labels[index])

    def mask(self, tree):
        v = self.cond(tree, top=True)
        if v.kind == "scalar":
            return "F.lit(%s)" % lit(bool(v.value))
        return v.code

    def cond(self, node, top=False):
        v = self.eval(node)
        if v.kind in ("mask", "series"):
            return Val("mask", v.code)
        if v.kind == "scalar" and isinstance(v.value, bool):
            return v
        if v.kind == "blank":
            return Val("scalar", value=False)
        raise CodegenError("The filter must be a condition that is True or False on each row")

    def _join(self, node, op, word):
        parts = [self.cond(n) for n in node[1]]
        if all(p.kind == "scalar" for p in parts):
            vals = [bool(p.value) for p in parts]
            return Val("scalar", value=any(vals) if op == "|" else all(vals))
        codes = ["F.lit(%s)" % lit(bool(p.value)) if p.kind == "scalar" else paren(p.code) for p in parts]
        return Val("mask", (" %s " % op).join(codes))

    def _convert(self, series_val, value):
        return value

    def _e_cmp(self, node):
        _t, op, ln, rn = node
        left, right = self.eval(ln), self.eval(rn)
        if left.kind == "list" or right.kind == "list":
            if left.kind == "list":
                left, right = right, left
            items = [v for v in right.value if not _is_blank(v)]
            blank = len(items) != len(right.value)
            code = "%s.isin(%s)" % (left.code, _plit(items))
            if op == "==":
                return Val("mask", "%s | %s.isNull()" % (code, left.code) if blank else code)
            if self.ne_missing and not blank:
                return Val("mask", "~%s | %s.isNull()" % (paren(code), left.code))
            return Val("mask", "~%s" % paren(code))
        if left.kind == "blank" or right.kind == "blank":
            other = right if left.kind == "blank" else left
            if other.kind in ("series", "mask"):
                return Val("mask", "%s.%s()" % (other.code, "isNull" if op == "==" else "isNotNull"))
            return Val("scalar", value=(op == "=="))
        lc = _plit(left.value) if left.kind == "scalar" else paren(left.code) if " " in left.code else left.code
        rc = _plit(right.value) if right.kind == "scalar" else paren(right.code) if " " in right.code else right.code
        if left.kind == "scalar" and right.kind == "scalar":
            return super()._e_cmp(node)
        if left.kind == "scalar":
            lc = "F.lit(%s)" % lc
        code = "%s %s %s" % (lc, op, rc)
        if op == "!=" and self.ne_missing:
            nulls = [v.code for v in (left, right) if v.kind != "scalar"]
            code = "%s | %s" % (paren(code), " | ".join("%s.isNull()" % c for c in nulls))
        return Val("mask", code)

    def _e_method(self, node):
        _t, name, target, text_node = node
        v = self.eval(target)
        t = self.eval(text_node)
        if v.kind == "scalar":
            return super()._e_method(node)
        fn = {"startswith": "startswith", "endswith": "endswith", "contains": "contains"}[name]
        return Val("mask", "%s.%s(%s)" % (v.code, fn, lit(t.value)))

    def _e_arith(self, node):
        _t, op, ln, rn = node
        left, right = self.eval(ln), self.eval(rn)
        if left.kind == "scalar" and right.kind == "scalar":
            return super()._e_arith(node)
        if left.kind == "blank" or right.kind == "blank":
            return Val("series", "F.lit(None)")
        if op in ("//",):
            return Val("series", "F.floor(%s / %s)" % (self._sp(left), self._sp(right)))
        if op == "**":
            return Val("series", "F.pow(%s, %s)" % (self._sp(left), self._sp(right)))
        if op == "+" and any(v.kind == "scalar" and isinstance(v.value, str) for v in (left, right)):
            return Val("series", "F.concat(%s, %s)" % (self._sp(left, True), self._sp(right, True)))
        return Val("series", "%s %s %s" % (self._sp(left), op, self._sp(right)))

    def _sp(self, v, as_col=False):
        if v.kind == "scalar":
            return "F.lit(%s)" % _plit(v.value) if as_col else _plit(v.value)
        return paren(v.code) if " " in v.code else v.code

    def _e_neg(self, node):
        v = self.eval(node[1])
        if v.kind == "scalar":
            return super()._e_neg(node)
        return Val("series", "-" + self._sp(v))

    def as_column(self, v):
        if v.kind == "scalar":
            return "F.lit(%s)" % _plit(v.value)
        if v.kind == "blank":
            return "F.lit(None)"
        return v.code

    def udf_call(self, name, vals, node):
        raise CodegenError("UDF formulas are written through pandas")

    def catalogue_call(self, name, vals, node):
        args = [self._sp(v, True) for v in vals]
        one = {"ABS": "F.abs", "SQRT": "F.sqrt", "EXP": "F.exp", "LN": "F.log", "LOG10": "F.log10",
               "SIGN": "F.signum", "UPPER": "F.upper", "LOWER": "F.lower", "PROPER": "F.initcap",
               "LEN": "F.length", "YEAR": "F.year", "MONTH": "F.month", "DAY": "F.dayofmonth",
               "HOUR": "F.hour", "MINUTE": "F.minute", "SECOND": "F.second"}
        if name in one and len(args) == 1:
            return Val("series", "%s(%s)" % (one[name], args[0]))
        if name == "ROUND" and len(vals) in (1, 2):
            # Spark rounds halves away from zero, as the catalogue does
            return Val("series", "F.round(%s, %d)" % (args[0], int(vals[1].value) if len(vals) == 2 else 0))
        if name == "POWER" and len(args) == 2:
            return Val("series", "F.pow(%s, %s)" % tuple(args))
        if name == "CONCAT":
            return Val("series", "F.concat(%s)" % ", ".join("%s.cast(\"string\")" % a for a in args))
        if name == "COALESCE":
            return Val("series", "F.coalesce(%s)" % ", ".join(args))
        if name == "ISBLANK" and len(args) == 1:
            return Val("mask", "%s.isNull()" % args[0])
        if name == "IF" and len(vals) in (2, 3):
            other = args[2] if len(vals) == 3 else "F.lit(False)"
            return Val("series", "F.when(%s, %s).otherwise(%s)" % (args[0], args[1], other))
        if name == "LEFT" and len(vals) in (1, 2):
            n = int(vals[1].value) if len(vals) == 2 else 1
            return Val("series", "F.substring(%s, 1, %d)" % (args[0], n))
        if name == "TRIM" and len(args) == 1:
            return Val("series", "F.regexp_replace(F.trim(%s), \" {2,}\", \" \")" % args[0])
        dated = [v.kind == "series" and v.dtype is not None and ptypes.is_datetime64_any_dtype(v.dtype) for v in vals]
        fixed = [v.kind == "scalar" and isinstance(v.value, int) and not isinstance(v.value, bool) for v in vals]
        if name == "WEEKDAY" and dated[:1] == [True] and (len(vals) == 1 or (len(vals) == 2 and fixed[1])):
            rt = vals[1].value if len(vals) == 2 else 1
            # Spark counts Sunday as 1
            shapes = {1: "F.dayofweek(%s)", 2: "(F.dayofweek(%s) + 5) %% 7 + 1", 3: "(F.dayofweek(%s) + 5) %% 7"}
            if rt in shapes:
                return Val("series", shapes[rt] % args[0])
        if name == "WEEKNUM" and len(vals) == 2 and dated[0] and fixed[1] and vals[1].value == 21:
            return Val("series", "F.weekofyear(%s)" % args[0])
        if name == "DATEDIF" and len(vals) == 3 and all(dated[:2]) and vals[2].kind == "scalar" and \
                str(vals[2].value).upper() == "D":
            return Val("series", "F.when(%s >= %s, F.datediff(%s, %s))" % (args[1], args[0], args[1], args[0]))
        raise CodegenError("%s is written through pandas" % name)


def _is_blank(v):
    return type(v).__name__ == "_Blank"


class SparkWriter(StepDispatch):
    engine = "SPARK"

    def __init__(self, ctx):
        self.ctx = ctx
        self.pandas = PandasWriter(ctx)

    def imports(self):
        return ["import datetime", "import pandas as pd", "from pyspark.sql import SparkSession, Window",
                "from pyspark.sql import functions as F"]

    def source_imports(self, src):
        return load_imports(src, exact=False)

    def source_helpers(self, src):
        return {}

    def source_constants(self, src):
        return self.pandas.source_constants(src)

    def setup_lines(self):
        return ["spark = SparkSession.builder.appName(\"data_prep\").getOrCreate()"]

    def summary(self):
        return "df.show(5)"

    def load_lines(self, src, source, sample="SAMPLE", seed="RANDOM_SEED", frame="df"):
        k = src.kind
        lines = []
        if k in ("csv", "s3_csv"):
            lines.append("%s = spark.read.csv(%s, header=True, inferSchema=True)" % (frame, source))
        elif k in ("parquet", "s3_parquet"):
            lines.append("%s = spark.read.parquet(%s)" % (frame, source))
        else:
            call = self.pandas_reader(src, source)
            lines.append("%s = spark.createDataFrame(%s)" % (frame, call))
        if src.method in ("all", "top"):
            lines += ["if %s is not None:" % sample, "    %s = %s.limit(%s)" % (frame, frame, sample)]
        elif src.method == "bottom":
            lines += ["if %s is not None:" % sample,
                      "    # the last rows in the order read",
                      "    numbered = %s.withColumn(\"_row\", F.monotonically_increasing_id())" % frame,
                      "    %s = numbered.orderBy(F.col(\"_row\").desc()).limit(%s).orderBy(\"_row\").drop(\"_row\")"
                      % (frame, sample)]
        else:
            lines += ["if %s is not None:" % sample,
                      "    # Spark draws its own rows: the same seed, not the same rows as pandas",
                      "    %s = %s.orderBy(F.rand(%s)).limit(%s)" % (frame, frame, seed, sample)]
        return lines

    def pandas_reader(self, src, source):
        # Spark takes neither times of day nor Decimals of any precision from pandas: read as pandas does
        return read_call(src, source, "None", top=False, exact=False)


    def _through_pandas(self, why, kind, p, info):
        b = getattr(self.pandas, "step_" + kind)(p, info)
        b.code = "\n".join(["# %s: through pandas on the driver (toPandas)" % why,
                            "df = df.toPandas()", b.code, "df = spark.createDataFrame(df)"])
        return b

    def step_save(self, p, info):
        return Block("", "# Saving the worksheet changes no data")

    def step_sort(self, p, info):
        names, asc = list(p.get("COLUMN_LIST") or []), list(p.get("ASCENDING_LIST") or [])
        if not names:
            return Block("", "# Nothing to sort")
        seen, parts = set(), []
        for n, a in zip(names, asc):
            if str(n) in seen:
                continue
            seen.add(str(n))
            parts.append("%s.%s()" % (spark_col(info.label(n)), "asc_nulls_last" if a else "desc_nulls_last"))
        return Block("", "df = df.orderBy(%s)" % ", ".join(parts))

    def step_delete_columns(self, p, info):
        labels = info.labels_of(dedupe(p.get("COLUMN_LIST") or []))
        return Block("", "df = df.drop(%s)" % ", ".join(lit(str(l)) for l in labels))

    def step_rename_column(self, p, info):
        label = info.label(p.get("FROM_COLUMN_NAME"))
        return Block("", "df = df.withColumnRenamed(%s, %s)" % (lit(str(label)), lit(p.get("TO_COLUMN_NAME"))))

    def step_change_column_type(self, p, info):
        label = info.label(p.get("COLUMN_NAME"))
        kind = p.get("COLUMN_TYPE")
        if kind not in _TYPES:
            raise CodegenError("Unknown column type %r" % (kind,))
        return Block("", "df = df.withColumn(%s, %s.cast(%s))" % (lit(str(label)), spark_col(label),
                                                               lit(_TYPES[kind])))

    def step_one_hot(self, p, info):
        label = info.label(p.get("COLUMN_NAME"))
        prefix = "" if p.get("COLUMN_PREFIX") is None else str(p.get("COLUMN_PREFIX"))
        c = spark_col(label)
        lines = ["values = sorted(r[0] for r in df.select(%s).distinct().collect() if r[0] is not None)" % c,
                 "for value in values:",
                 "    df = df.withColumn(%s + str(value), F.coalesce((%s == F.lit(value)).cast(\"int\"), F.lit(0)))"
                 % (lit(prefix + "_"), c)]
        return Block("", "\n".join(lines))

    def step_categorical_map(self, p, info):
        label = info.label(p.get("COLUMN_NAME"))
        suffix = "" if p.get("COLUMN_SUFFIX") is None else str(p.get("COLUMN_SUFFIX"))
        new = str(p.get("COLUMN_NAME")) + "_" + suffix
        c = spark_col(label)
        lines = ["# codes follow the sorted distinct values; missing is -1",
                 "codes = df.select(%s).where(%s.isNotNull()).distinct().withColumn("
                 "\"_code\", F.dense_rank().over(Window.orderBy(%s)) - 1)" % (c, c, c),
                 "df = df.join(codes, on=%s, how=\"left\").withColumn(%s, F.coalesce(F.col(\"_code\"), F.lit(-1)))"
                 ".drop(\"_code\")" % (lit(str(label)), lit(new))]
        return Block("", "\n".join(lines))

    def step_split_column(self, p, info):
        name = p.get("COLUMN_NAME")
        label = info.label(name)
        sep = p.get("SPLIT_USING")
        if not sep:
            raise CodegenError("Split: the delimiter is empty")
        lines = ["parts = F.split(%s.cast(\"string\"), %s)" % (spark_col(label), lit(re.escape(sep))),
                 "count = df.select(F.max(F.size(parts))).first()[0] or 0",
                 "for i in range(count):",
                 "    df = df.withColumn(%s + str(i + 1), parts.getItem(i))" % lit(str(name) + "_")]
        return Block("", "\n".join(lines))

    def step_group_by(self, p, info):
        key_labels, named = self.pandas.group_by_parts(p, info)
        if any(code == "mad" for _o, _l, code in named):
            return self._through_pandas("Mean absolute deviation", "group_by", p, info)
        aggs = ["%s(%s).alias(%s)" % (_AGGS[code], spark_col(label), lit(out)) for out, label, code in named]
        lines = ["# skew is Spark's population skewness, pandas' is the sample one" if any(
            c == "skew" for _o, _l, c in named) else None,
                 "df = df.groupBy(%s).agg(%s).orderBy(%s)" % (", ".join(spark_col(k) for k in key_labels),
                                                          ", ".join(aggs),
                                                          ", ".join(spark_col(k) for k in key_labels))]
        return Block("", "\n".join(x for x in lines if x))

    def step_join(self, p, info):
        right = self.ctx.right_source(p)
        tech = str(p.get("JOIN_TECHNIQUE") or "").lower()
        suffix = p.get("JOIN_SUFFIX_FOR_OVERLAP") or "_right"
        lines = self.load_lines(right.src, right.source, right.sample, right.seed, frame="right")
        lk = None if tech == "cross" else str(info.label(p.get("LEFT_KEY_COLUMN_NAME")))
        rk = None if tech == "cross" else str(right.info.label(p.get("RIGHT_KEY_COLUMN_NAME"), "Right column"))
        lines.append("# overlapping right columns get the suffix")
        lines.append("for name in right.columns:")
        lines.append("    if name in df.columns and name != %s:" % lit(rk if lk == rk else None))
        lines.append("        right = right.withColumnRenamed(name, name + %s)" % lit(suffix))
        if p.get("JOIN_SUMMARY_COLUMN"):
            lines.append("df = df.withColumn(\"_in_left\", F.lit(True))")
            lines.append("right = right.withColumn(\"_in_right\", F.lit(True))")
        if tech == "cross":
            lines.append("df = df.crossJoin(right)")
        elif lk == rk:
            lines.append("df = df.join(right, on=%s, how=%s)" % (lit(lk), lit("full" if tech == "outer" else tech)))
        else:
            lines.append("df = df.join(right, df[%s] == right[%s], how=%s)"
                         % (lit(lk), lit(rk + suffix if rk in info.names else rk),
                            lit("full" if tech == "outer" else tech)))
        if p.get("JOIN_SUMMARY_COLUMN"):
            lines.append("df = df.withColumn(\"_merge\", F.when(F.col(\"_in_left\") & F.col(\"_in_right\"), \"both\")"
                         ".when(F.col(\"_in_left\"), \"left_only\").otherwise(\"right_only\"))"
                         ".drop(\"_in_left\", \"_in_right\")")
        return Block("", "\n".join(lines), imports=load_imports(right.src, exact=False))

    def step_handle_missing(self, p, info):
        tech = str(p.get("HANDLE_MISSING_TECHNIQUE") or "").lower()
        names = dedupe(p.get("COLUMN_LIST") or [])
        if tech == "delete":
            if names:
                return Block("", "df = df.dropna(subset=%s)" % lit([str(info.label(n)) for n in names]))
            return Block("", "df = df.dropna()")
        if tech == "polynomial":
            return self._through_pandas("Polynomial interpolation follows the row order", "handle_missing", p, info)
        lines = []
        for n in names:
            label = str(info.label(n))
            if tech in ("average", "minimum", "maximum"):
                fn = {"average": "F.mean", "minimum": "F.min", "maximum": "F.max"}[tech]
                lines.append("fill = df.select(%s(%s)).first()[0]" % (fn, spark_col(label)))
                lines.append("df = df.fillna({%s: fill}) if fill is not None else df" % lit(label))
            elif tech == "custom":
                value = self.ctx.fill_value(info.label(n), p.get("HANDLE_MISSING_CUSTOM_VALUE"))
                lines.append("df = df.withColumn(%s, F.coalesce(%s, F.lit(%s)))"
                             % (lit(label), spark_col(label), _plit(value)))
            else:
                raise CodegenError("Unknown technique for missing values %r" % (tech,))
        return Block("", "\n".join(lines))

    def step_update_column(self, p, info):
        label = info.label(p.get("COLUMN_NAME"))
        c = spark_col(label)
        old, new = p.get("OLD_VALUE"), p.get("NEW_VALUE")
        cond = "%s.isNull()" % c if old is None else "%s == %s" % (c, _plit(old))
        return Block("", "df = df.withColumn(%s, F.when(%s, F.lit(%s)).otherwise(%s))"
                     % (lit(str(label)), cond, _plit(new), c))

    def step_run_code(self, p, info):
        code = normalise_code(decode_code(p))
        fname = self.ctx.code_function(code)
        lines = ["# The custom code as written in the studio; it works on a pandas frame, so the data",
                 "# goes to the driver (toPandas) and back; applyInPandas suits code that is per group",
                 code, "", "df = spark.createDataFrame(%s(df.toPandas()))" % fname]
        return Block("", "\n".join(lines), user_code=True)

    def step_run_filter(self, p, info):
        text = p.get("FILTER_EXPRESSION") or ""
        if not text.strip():
            raise CodegenError("The filter is empty")
        tree = self.ctx.parse_filter(text, info)
        ex = SparkExpr(info, self.ctx, frame="df", ne_missing=True)
        return Block("", "df = df.where(%s)" % ex.mask(tree))

    def step_run_formula(self, p, info):
        if p.get("UDF_DEF_CODE_LIST"):
            return self._through_pandas("The formula calls UDFs, plain Python functions", "run_formula", p, info)
        name = p.get("NEW_COLUMN_NAME")
        tree = self.ctx.parse_formula(p.get("FORMULA_EXPRESSION") or "", info)
        ex = SparkExpr(info, self.ctx, frame="df")
        try:
            value = ex.value(tree)
        except CodegenError:
            return self._through_pandas("The formula's functions are pandas ones", "run_formula", p, info)
        return Block("", "df = df.withColumn(%s, %s)" % (lit(name), ex.as_column(value)))

    def step_node_predict(self, p, info):
        new = p.get("NEW_COLUMN_NAME") or "prediction"
        feats = [str(info.label(f)) for f in (p.get("COLUMN_LIST") or []) if f]
        lines = ["# Runs where the model registry can be reached (needs mlflow)"]
        uri = p.get("NODE_MODEL_MLFLOW_MODEL_URI") or ""
        if p.get("NODE_MODEL_CONF_PATH"):
            lines += ["with open(%s, encoding=\"utf-8\") as f:" % lit(p.get("NODE_MODEL_CONF_PATH")),
                      "    model_conf = json.load(f)",
                      "model_uri = \"runs:/%s/model\" % model_conf[\"log_exp_full_final_run_id\"]"]
            imports = ["import json", "import mlflow.pyfunc"]
        else:
            lines.append("model_uri = %s" % lit(uri))
            imports = ["import mlflow.pyfunc"]
        lines.append("predict = mlflow.pyfunc.spark_udf(spark, model_uri)")
        lines.append("df = df.withColumn(%s, predict(%s))" % (lit(new), ", ".join(spark_col(f) for f in feats)))
        return Block("", "\n".join(lines), imports=imports)

    def step_load(self, p, info):
        raise CodegenError("A second load step cannot be exported")


__all__ = ["SparkWriter", "SparkExpr", "spark_col", "sample_comment", "sample_value", "source_comment"]
