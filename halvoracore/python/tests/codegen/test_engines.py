"""RAPIDS, RAPIDS multi-GPU and Spark code: it compiles, and each step kind is written in the engine's own API."""

import ast

import pytest

from codegen_support import all_cases, load_step, step, write_sources
from hlv_engine import codegen


@pytest.fixture(scope="module")
def sources(tmp_path_factory):
    return write_sources(str(tmp_path_factory.mktemp("src")))


def _needs_parser(case):
    return any(s["step_type"] in ("RUN_FILTER", "RUN_FORMULA") for s in case)


def _library(sources, tmp_path, engine, case, kind="csv"):
    if _needs_parser(case):
        pytest.importorskip("hlv_native")
    steps = [load_step(sources[kind])] + case
    path = codegen.generate(steps, engine, ["PYTHON_LIB"], "sales", str(tmp_path))[0]
    text = open(path, encoding="utf-8").read()
    ast.parse(text)
    compile(text, path, "exec")
    return text


# (engine, case, snippets the step's code holds)
SNIPPETS = [
    ("RAPIDS", "sort", ["import cudf", "df.sort_values(by=['city', 'price'], ascending=[True, False]"]),
    ("RAPIDS", "one_hot", ["cudf.get_dummies(df['city'], prefix='c'", "cudf.concat([df, dummies], axis=1)"]),
    ("RAPIDS", "to_integer", ["df = df.to_pandas()", "to_integer(df['qty'])", "df = cudf.from_pandas(df)"]),
    ("RAPIDS", "custom_code", ["def add_total(df):", "df = add_total(df)", "df = cudf.from_pandas(df)"]),
    ("RAPIDS", "group_by_all_aggs", ["df.groupby(['city'], sort=True, dropna=False).agg(**{",
                                     "'price_mad': ('price', mean_abs_dev)"]),
    ("RAPIDS", "join_left", ["right = cudf.read_csv(RIGHT_SOURCE_1", "df.merge(right, how='left'"]),
    ("RAPIDS", "filter", ["df = df[(df['price'] > 5) & (df['city'] == 'London')]"]),
    ("RAPIDS_MULTI", "sort", ["import dask_cudf", "df = df.compute().to_pandas()",
                              "dask_cudf.from_cudf(cudf.from_pandas(df), npartitions=npartitions)"]),
    ("RAPIDS_MULTI", "delete", ["df = dask_cudf.read_csv(source)", "df = df.drop(columns=['tags', 'when'])"]),
    ("RAPIDS_MULTI", "join_inner", ["right = dask_cudf.read_csv(RIGHT_SOURCE_1)",
                                    "df = df.merge(right, how='inner'"]),
    ("RAPIDS_MULTI", "group_by_text", ["df.groupby(['city'], dropna=False).agg(",
                                       "df.columns = ['tags_count', 'flag_min', 'flag_max']"]),
    ("SPARK", "sort", ["spark = SparkSession.builder", "df.orderBy(F.col('`city`').asc_nulls_last(), "
                                                        "F.col('`price`').desc_nulls_last())"]),
    ("SPARK", "delete", ["df = df.drop('tags', 'when')"]),
    ("SPARK", "rename", ["df.withColumnRenamed('qty', 'quantity')"]),
    ("SPARK", "to_integer", ["F.col('`qty`').cast('long')"]),
    ("SPARK", "to_datetime", ["F.col('`when`').cast('timestamp')"]),
    ("SPARK", "one_hot", ["df.select(F.col('`city`')).distinct().collect()", "'c_' + str(value)"]),
    ("SPARK", "categorical", ["F.dense_rank().over(Window.orderBy(F.col('`city`'))) - 1", "'city_category'"]),
    ("SPARK", "split", ["F.split(F.col('`tags`').cast(\"string\"), ',')", "'tags_' + str(i + 1)"]),
    ("SPARK", "group_by_all_aggs", ["df = df.toPandas()", "mean_abs_dev"]),
    ("SPARK", "group_by_text", ["df.groupBy(F.col('`city`')).agg(F.count(F.col('`tags`')).alias('tags_count'), "
                                "F.min(F.col('`flag`')).alias('flag_min')"]),
    ("SPARK", "missing_delete_some", ["df = df.dropna(subset=['price'])"]),
    ("SPARK", "missing_average", ["fill = df.select(F.mean(F.col('`price`'))).first()[0]"]),
    ("SPARK", "missing_custom", ["F.coalesce(F.col('`qty`'), F.lit(0.0))", "F.coalesce(F.col('`city`'), F.lit('0'))"]),
    ("SPARK", "missing_polynomial", ["df = df.toPandas()", "method=\"polynomial\", order=2"]),
    ("SPARK", "update_text", ["F.when(F.col('`city`') == 'Paris', F.lit('Lyon')).otherwise(F.col('`city`'))"]),
    ("SPARK", "update_missing", ["F.when(F.col('`city`').isNull(), F.lit('Nowhere'))"]),
    ("SPARK", "custom_code", ["def add_total(df):", "spark.createDataFrame(add_total(df.toPandas()))",
                              "toPandas"]),
    ("SPARK", "join_left", ["right = spark.read.csv(RIGHT_SOURCE_1, header=True, inferSchema=True)",
                            "right.withColumnRenamed(name, name + '_right')",
                            "df = df.join(right, on='city', how='left')"]),
    ("SPARK", "join_outer", ["how='full'", "F.col(\"_in_left\") & F.col(\"_in_right\"), \"both\""]),
    ("SPARK", "join_cross", ["df = df.crossJoin(right)"]),
    ("SPARK", "filter", ["df = df.where((F.col('`price`') > 5) & (F.col('`city`') == 'London'))"]),
    ("SPARK", "filter_text_methods", ["F.col('`city`').startswith('Lo')", "F.col('`tags`').contains(',')"]),
    ("SPARK", "filter_forms", ["F.col('`city`').isin(['Paris', 'Berlin'])", "F.col('`qty`').isNull()"]),
    ("SPARK", "formula_arith", ["df.withColumn('value', (F.col('`price`') * F.col('`qty`')) + 1)"]),
    ("SPARK", "formula_udf", ["def udf_label(city, qty):", "df = spark.createDataFrame(df)"]),
]


@pytest.mark.parametrize("formula,snippet", [
    ("UPPER(col[city])", "F.upper(F.col('`city`'))"),
    ("ROUND(col[price] / 3, 2)", "F.round((F.col('`price`') / 3), 2)"),
    ("IF(col[price] > 5, 'high', 'low')", "F.when((F.col('`price`') > 5), F.lit('high')).otherwise(F.lit('low'))"),
    ("CONCAT(col[city], '-', col[tags])", "F.concat(F.col('`city`').cast(\"string\"), F.lit('-').cast(\"string\")"),
    ("MID(col[city], 2, 3)", "df = df.toPandas()"),
    ("WEEKDAY(col[when], 2)", "(F.dayofweek(F.col('`when`')) + 5) % 7 + 1"),
    ("WEEKNUM(col[when], 21)", "F.weekofyear(F.col('`when`'))"),
    ("DATEDIF(col[when], col[when], 'D')", "F.when(F.col('`when`') >= F.col('`when`'), F.datediff("),
    ("EOMONTH(col[when], 1)", "df = df.toPandas()"),
    ("REGEXEXTRACT(col[city], 'o.')", "df = df.toPandas()"),
])
def test_spark_formulas_use_spark_functions(sources, tmp_path, formula, snippet):
    case = [step("CHANGE_COLUMN_TYPE", COLUMN_NAME="when", COLUMN_TYPE="Date Time"),
            step("RUN_FORMULA", NEW_COLUMN_NAME="out", FORMULA_EXPRESSION=formula)]
    assert snippet in _library(sources, tmp_path, "SPARK", case)


@pytest.mark.parametrize("engine", ["RAPIDS", "RAPIDS_MULTI"])
def test_gpu_date_functions_run_on_pandas(sources, tmp_path, engine):
    case = [step("CHANGE_COLUMN_TYPE", COLUMN_NAME="when", COLUMN_TYPE="Date Time"),
            step("RUN_FORMULA", NEW_COLUMN_NAME="out", FORMULA_EXPRESSION="EOMONTH(col[when], 1)")]
    text = _library(sources, tmp_path, engine, case)
    assert "def month_end(d, months):" in text
    assert "df = df.to_pandas()" in text or "df.compute().to_pandas()" in text


@pytest.mark.parametrize("engine,name,snippets", SNIPPETS, ids=["%s-%s" % (e, n) for e, n, _s in SNIPPETS])
def test_engine_code_compiles_and_uses_the_engine_api(sources, tmp_path, engine, name, snippets):
    text = _library(sources, tmp_path, engine, dict(all_cases(sources))[name])
    for s in snippets:
        assert s in text


@pytest.mark.parametrize("engine", ["RAPIDS", "RAPIDS_MULTI", "SPARK"])
@pytest.mark.parametrize("name", ["long_mixed_list", "missing_delete_all", "update_to_missing", "split"])
def test_engine_code_compiles_for_longer_lists(sources, tmp_path, engine, name):
    _library(sources, tmp_path, engine, dict(all_cases(sources))[name])


@pytest.mark.parametrize("engine", ["PANDAS", "DASK", "RAPIDS", "RAPIDS_MULTI", "SPARK"])
def test_every_engine_writes_every_template(sources, tmp_path, engine):
    steps = [load_step(sources["xlsx"], "Bottom", 3), step("SORT", COLUMN_LIST=["price"], ASCENDING_LIST=[True])]
    paths = codegen.generate(steps, engine, ["JUPYTER", "PYTHON_LIB", "AIRFLOW"], "x", str(tmp_path),
                             dag_id="x")
    lower = engine.lower()
    assert [p.rsplit("/", 1)[1] for p in paths] == ["x_%s.ipynb" % lower, "x_%s.py" % lower, "x_%s_dag.py" % lower]
    for p in paths[1:]:
        compile(open(p, encoding="utf-8").read(), p, "exec")


@pytest.mark.parametrize("engine,snippet", [
    ("PANDAS", "pd.read_parquet(source)"), ("DASK", "dd.read_parquet(source)"),
    ("RAPIDS", "cudf.read_parquet(source)")])
def test_parquet_sources_say_pyarrow_is_needed(tmp_path, engine, snippet):
    path = tmp_path / "data.parquet"
    path.write_bytes(b"PAR1")
    frame = __import__("pandas").DataFrame({"a": [1, 2]})
    steps = [load_step(str(path))]
    text = open(codegen.generate(steps, engine, ["PYTHON_LIB"], "pq", str(tmp_path / "out"), original_df=frame)[0],
                encoding="utf-8").read()
    assert snippet in text and "pyarrow" in text
    compile(text, "pq", "exec")


def test_node_predict_keeps_a_store_with_a_password_out_of_the_code(sources, tmp_path):
    steps = [load_step(sources["csv"]),
             step("NODE_PREDICT", NODE_MODEL_MLFLOW_TRACKING_URI="postgresql://u:secret@db/ml",
                  NODE_MODEL_MLFLOW_MODEL_URI="models:/m/1", NEW_COLUMN_NAME="pred", COLUMN_LIST=["price", "", "qty"])]
    for engine in ("PANDAS", "DASK"):
        with pytest.raises(ValueError) as e:
            codegen.generate(steps, engine, ["PYTHON_LIB"], "p", str(tmp_path / engine))
        assert "postgresql stores are not available" in str(e.value) and "secret" not in str(e.value)
    text = open(codegen.generate(steps, "SPARK", ["PYTHON_LIB"], "p", str(tmp_path / "SPARK"))[0],
                encoding="utf-8").read()
    assert "predict = mlflow.pyfunc.spark_udf(spark, model_uri)" in text
