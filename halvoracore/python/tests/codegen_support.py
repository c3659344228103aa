"""Fixtures shared by the code export tests: a small source, the engine's result, running exports."""

import base64
import importlib.util
import json
import os
import sys

import numpy as np
import pandas as pd

from hlv_engine import api


def source_frame():
    return pd.DataFrame({
        "id": [1, 2, 3, 4, 5, 6],
        "city": ["London", "Paris", "London", None, "Paris", "Berlin"],
        "price": [12.5, np.nan, 7.25, 3.0, 9.5, 4.0],
        "qty": [3, 5, np.nan, 8, 1, 2],
        "when": ["2021-03-04 10:15:00", "2021-03-05 11:00:00", "2021-03-06 12:30:00", None,
                 "2021-03-08 09:00:00", "2021-03-09 08:00:00"],
        "flag": ["true", "false", "yes", "no", "1", "0"],
        "tags": ["a,b", "c", None, "d,e,f", "g", "h,i"],
    })


T = pd.Timestamp
# Columns of date-times in several formats each: (texts, what each becomes)
MIXED_DATES = [
    (["11/04/2023", "2023-11-04", " 2023-11-05 10:30 "], [T("2023-11-04"), T("2023-11-04"), T("2023-11-05 10:30")]),
    (["2023-11-04 10:15:00", "Nov 5 2023 3pm", "11/06/2023 08:00", "20231107"],
     [T("2023-11-04 10:15"), T("2023-11-05 15:00"), T("2023-11-06 08:00"), T("2023-11-07")]),
    (["2023-11-04T10:00:00+01:00", "11/05/2023 11:00 +0100", None],
     [T("2023-11-04 10:00+01:00"), T("2023-11-05 11:00+01:00"), pd.NaT]),
    (["", "11/04/2023", None, "2023-11-04", "NaT"], [pd.NaT, T("2023-11-04"), pd.NaT, T("2023-11-04"), pd.NaT]),
]


def right_frame():
    return pd.DataFrame({"city": ["London", "Paris", "Rome"], "country": ["UK", "FR", "IT"],
                         "price": [1.0, 2.0, 3.0]})


def write_sources(folder):
    """The source as csv and xlsx, and a right side for joins; their paths."""
    df = source_frame()
    csv = os.path.join(folder, "sales.csv")
    df.to_csv(csv, index=False)
    xlsx = os.path.join(folder, "sales.xlsx")
    df.to_excel(xlsx, index=False, engine="openpyxl")
    right = os.path.join(folder, "cities.csv")
    right_frame().to_csv(right, index=False)
    return {"csv": csv, "xlsx": xlsx, "right": right}


def load_step(path, method="All", size=None, seed=None):
    conf = {"conn_conf_type": "LocalFileConnConf", "file_path": path, "sampling_method": method,
            "sample_size": size}
    if seed is not None:
        conf["random_seed"] = seed
    return {"step_type": "LOAD", "step_params": {"CONN_CONF": conf}}


def step(kind, **params):
    return {"step_type": kind, "step_params": params}


def code_step(code):
    return step("RUN_CODE", CODE_BLOCK=base64.b64encode(code.encode("utf-8")).decode("ascii"),
                CODE_BLOCK_IS_ENCODED=True)


def engine_result(steps, context=None):
    loaded = api.load(steps[0]["step_params"]["CONN_CONF"], on_node=True)
    df = loaded["df"]
    ctx = dict(context or {})
    ctx.setdefault("on_node", True)
    ctx.setdefault("original_df", df)
    for s in steps[1:]:
        df = api.run_step(df, s, ctx)["df"]
    return df


def import_file(path):
    name = os.path.splitext(os.path.basename(path))[0]
    spec = importlib.util.spec_from_file_location(name, path)
    mod = importlib.util.module_from_spec(spec)
    sys.modules[name] = mod
    try:
        spec.loader.exec_module(mod)
    finally:
        sys.modules.pop(name, None)
    return mod


def run_library(path):
    return import_file(path).run()


def run_notebook(path):
    """Runs the notebook's code cells in one namespace, top to bottom; returns that namespace."""
    with open(path, encoding="utf-8") as f:
        nb = json.load(f)
    ns = {"display": lambda *a, **k: None, "__name__": "__main__"}
    for cell in nb["cells"]:
        if cell["cell_type"] == "code":
            exec(compile("".join(cell["source"]), path, "exec"), ns)
    return ns


CUSTOM = '''import numpy as np

def _double(x):
    return x * 2

def add_total(df):
    """Total of the row, as the user wrote it."""
    df = df.copy()
    df["total"] = _double(df["price"].fillna(0)) + np.int64(1)
    return df
'''

UDF = '''def udf_label(city, qty):
    return "%s:%s" % (city, qty)
'''

CATEGORY = '''import pandas as pd

def as_category(df):
    df = df.copy()
    df["city"] = df["city"].astype(pd.CategoricalDtype(["Paris", "London", "Berlin", "Rome"]))
    return df
'''

# (name, steps after the load)
CASES = [
    ("sort", [step("SORT", COLUMN_LIST=["city", "price", "city"], ASCENDING_LIST=[True, False, False])]),
    ("sort_nothing", [step("SORT", COLUMN_LIST=[], ASCENDING_LIST=[])]),
    ("delete", [step("DELETE_COLUMNS", COLUMN_LIST=["tags", "when", "tags"])]),
    ("rename", [step("RENAME_COLUMN", FROM_COLUMN_NAME="qty", TO_COLUMN_NAME="quantity")]),
    ("to_text", [step("CHANGE_COLUMN_TYPE", COLUMN_NAME="price", COLUMN_TYPE="Text")]),
    ("to_integer", [step("CHANGE_COLUMN_TYPE", COLUMN_NAME="qty", COLUMN_TYPE="Integer"),
                    step("CHANGE_COLUMN_TYPE", COLUMN_NAME="id", COLUMN_TYPE="Integer")]),
    ("to_decimal", [step("CHANGE_COLUMN_TYPE", COLUMN_NAME="id", COLUMN_TYPE="Decimal")]),
    ("to_datetime", [step("CHANGE_COLUMN_TYPE", COLUMN_NAME="when", COLUMN_TYPE="Date Time")]),
    ("to_boolean", [step("CHANGE_COLUMN_TYPE", COLUMN_NAME="flag", COLUMN_TYPE="Boolean")]),
    ("one_hot", [step("ONE_HOT", COLUMN_NAME="city", COLUMN_PREFIX="c")]),
    ("one_hot_empty_prefix", [step("ONE_HOT", COLUMN_NAME="city", COLUMN_PREFIX="")]),
    ("categorical", [step("CATEGORICAL_MAP", COLUMN_NAME="city", COLUMN_SUFFIX="category")]),
    ("split", [step("SPLIT_COLUMN", COLUMN_NAME="tags", SPLIT_USING=",", NUMBER_OF_SPLITS=-1)]),
    ("split_number", [step("SPLIT_COLUMN", COLUMN_NAME="price", SPLIT_USING=".", NUMBER_OF_SPLITS=-1)]),
    ("group_by_all_aggs", [step("GROUP_BY", COLUMN_LIST=["city"], GROUP_BY_AGG_DICT={
        "price": ["sum", "mean", "median", "min", "max", "count", "std", "var", "prod", "skew", "mad"],
        "qty": ["sum", "max"]})]),
    # the step reads aggregation names in any case: "SUM" and "sum" are one
    ("group_by_names_in_any_case", [step("GROUP_BY", COLUMN_LIST=["city"],
                                         GROUP_BY_AGG_DICT={"price": ["SUM", "sum", "Mean"]})]),
    ("group_by_text", [step("GROUP_BY", COLUMN_LIST=["city", "city"],
                            GROUP_BY_AGG_DICT={"tags": ["count"], "flag": ["min", "max"]})]),
    ("group_by_text_missing", [step("GROUP_BY", COLUMN_LIST=["city"],
                                    GROUP_BY_AGG_DICT={"tags": ["max", "min", "count"], "price": ["min"]})]),
    ("group_by_text_all_missing", [step("GROUP_BY", COLUMN_LIST=["flag"], GROUP_BY_AGG_DICT={"tags": ["min"]})]),
    ("group_by_category_missing", [code_step(CATEGORY), step("GROUP_BY", COLUMN_LIST=["city"],
                                   GROUP_BY_AGG_DICT={"price": ["sum", "mad"], "tags": ["max", "count"]})]),
    ("group_by_category_keys", [code_step(CATEGORY), step("GROUP_BY", COLUMN_LIST=["qty", "city"],
                                GROUP_BY_AGG_DICT={"price": ["sum"], "id": ["count"]})]),
    ("missing_delete_all", [step("HANDLE_MISSING", HANDLE_MISSING_TECHNIQUE="delete", COLUMN_LIST=[],
                                 HANDLE_MISSING_CUSTOM_VALUE=None)]),
    ("missing_delete_some", [step("HANDLE_MISSING", HANDLE_MISSING_TECHNIQUE="delete", COLUMN_LIST=["price"],
                                  HANDLE_MISSING_CUSTOM_VALUE=None)]),
    ("missing_average", [step("HANDLE_MISSING", HANDLE_MISSING_TECHNIQUE="average",
                              COLUMN_LIST=["price", "qty"], HANDLE_MISSING_CUSTOM_VALUE=None)]),
    ("missing_minimum", [step("HANDLE_MISSING", HANDLE_MISSING_TECHNIQUE="minimum",
                              COLUMN_LIST=["price"], HANDLE_MISSING_CUSTOM_VALUE=None)]),
    ("missing_maximum", [step("HANDLE_MISSING", HANDLE_MISSING_TECHNIQUE="maximum",
                              COLUMN_LIST=["qty"], HANDLE_MISSING_CUSTOM_VALUE=None)]),
    ("missing_minimum_text", [step("HANDLE_MISSING", HANDLE_MISSING_TECHNIQUE="minimum",
                                   COLUMN_LIST=["city", "tags"], HANDLE_MISSING_CUSTOM_VALUE=None)]),
    ("missing_maximum_text", [step("HANDLE_MISSING", HANDLE_MISSING_TECHNIQUE="maximum",
                                   COLUMN_LIST=["tags"], HANDLE_MISSING_CUSTOM_VALUE=None)]),
    ("missing_polynomial", [step("HANDLE_MISSING", HANDLE_MISSING_TECHNIQUE="polynomial",
                                 COLUMN_LIST=["price"], HANDLE_MISSING_CUSTOM_VALUE=None)]),
    ("missing_custom", [step("HANDLE_MISSING", HANDLE_MISSING_TECHNIQUE="custom",
                             COLUMN_LIST=["qty", "city"], HANDLE_MISSING_CUSTOM_VALUE="0")]),
    ("update_number", [step("UPDATE_COLUMN", COLUMN_NAME="price", OLD_VALUE=7.25, NEW_VALUE=8)]),
    ("update_int_to_float", [step("UPDATE_COLUMN", COLUMN_NAME="id", OLD_VALUE=2, NEW_VALUE=2.5)]),
    ("update_text", [step("UPDATE_COLUMN", COLUMN_NAME="city", OLD_VALUE="Paris", NEW_VALUE="Lyon")]),
    ("update_missing", [step("UPDATE_COLUMN", COLUMN_NAME="city", OLD_VALUE=None, NEW_VALUE="Nowhere")]),
    ("update_to_missing", [step("UPDATE_COLUMN", COLUMN_NAME="id", OLD_VALUE=3, NEW_VALUE=None)]),
    ("custom_code", [code_step(CUSTOM)]),
    ("filter", [step("RUN_FILTER", FILTER_EXPRESSION="col[price] > 5 and\ncol[city] == 'London'")]),
    ("filter_forms", [step("RUN_FILTER", FILTER_EXPRESSION=(
        "(col[city] == ['Paris', 'Berlin'] or col[price] <= 4) and not col[qty] == BLANK "
        "and col[tags] != BLANK"))]),
    ("filter_text_methods", [step("RUN_FILTER", FILTER_EXPRESSION=(
        "col[city].startswith('Lo') or col[tags].contains(',') or col[city].endswith('is')"))]),
    ("filter_not_equal_missing", [step("RUN_FILTER", FILTER_EXPRESSION="col[city] != 'London'")]),
    ("filter_arith", [step("RUN_FILTER", FILTER_EXPRESSION="2 * col[price] < col[qty] + 10")]),
    ("filter_dates", [step("CHANGE_COLUMN_TYPE", COLUMN_NAME="when", COLUMN_TYPE="Date Time"),
                      step("RUN_FILTER", FILTER_EXPRESSION="col[when] >= '2021-03-05 11:00:00'")]),
    ("filter_constant", [step("RUN_FILTER", FILTER_EXPRESSION="1 == 1")]),
    ("formula_arith", [step("RUN_FORMULA", NEW_COLUMN_NAME="value", FORMULA_EXPRESSION="col[price] * col[qty] + 1")]),
    ("formula_overwrite", [step("RUN_FORMULA", NEW_COLUMN_NAME="price", FORMULA_EXPRESSION="col[price] / 2")]),
    ("formula_udf", [step("RUN_FORMULA", NEW_COLUMN_NAME="label", FORMULA_EXPRESSION="UDF_LABEL(col[city], 3)",
                          UDF_DEF_CODE_LIST=[UDF])]),
]


def join_cases(right_path):
    out = []
    for tech in ("inner", "left", "right", "outer"):
        out.append(("join_" + tech, [step(
            "JOIN", CONN_CONF=load_step(right_path)["step_params"]["CONN_CONF"], RIGHT_WS_UUID="r1",
            LEFT_KEY_COLUMN_NAME="city", RIGHT_KEY_COLUMN_NAME="city", JOIN_TECHNIQUE=tech,
            JOIN_SUFFIX_FOR_OVERLAP="_right", JOIN_SUMMARY_COLUMN=tech == "outer")]))
    out.append(("join_cross", [step(
        "JOIN", CONN_CONF=load_step(right_path)["step_params"]["CONN_CONF"], RIGHT_WS_UUID="r1",
        LEFT_KEY_COLUMN_NAME="", RIGHT_KEY_COLUMN_NAME="", JOIN_TECHNIQUE="cross",
        JOIN_SUFFIX_FOR_OVERLAP="", JOIN_SUMMARY_COLUMN=False)]))
    return out


def long_list(right_path):
    return [
        step("CHANGE_COLUMN_TYPE", COLUMN_NAME="when", COLUMN_TYPE="Date Time"),
        step("HANDLE_MISSING", HANDLE_MISSING_TECHNIQUE="average", COLUMN_LIST=["price"],
             HANDLE_MISSING_CUSTOM_VALUE=None),
        step("RUN_FORMULA", NEW_COLUMN_NAME="amount", FORMULA_EXPRESSION="col[price] * 2"),
        step("RUN_FILTER", FILTER_EXPRESSION="col[amount] > 6 or col[city] == BLANK"),
        step("JOIN", CONN_CONF=load_step(right_path)["step_params"]["CONN_CONF"], RIGHT_WS_UUID="r1",
             LEFT_KEY_COLUMN_NAME="city", RIGHT_KEY_COLUMN_NAME="city", JOIN_TECHNIQUE="left",
             JOIN_SUFFIX_FOR_OVERLAP="_r", JOIN_SUMMARY_COLUMN=True),
        step("SPLIT_COLUMN", COLUMN_NAME="tags", SPLIT_USING=",", NUMBER_OF_SPLITS=-1),
        step("ONE_HOT", COLUMN_NAME="country", COLUMN_PREFIX="in"),
        step("RENAME_COLUMN", FROM_COLUMN_NAME="price_r", TO_COLUMN_NAME="list_price"),
        step("DELETE_COLUMNS", COLUMN_LIST=["flag"]),
        code_step(CUSTOM),
        step("UPDATE_COLUMN", COLUMN_NAME="city", OLD_VALUE=None, NEW_VALUE="?"),
        step("CATEGORICAL_MAP", COLUMN_NAME="city", COLUMN_SUFFIX="code"),
        step("SORT", COLUMN_LIST=["amount"], ASCENDING_LIST=[False]),
        step("GROUP_BY", COLUMN_LIST=["city"], GROUP_BY_AGG_DICT={"amount": ["sum", "mad"], "total": ["max"]}),
    ]


def all_cases(sources):
    return CASES + join_cases(sources["right"]) + [("long_mixed_list", long_list(sources["right"]))]


def case_ids():
    return [c[0] for c in CASES] + ["join_inner", "join_left", "join_right", "join_outer", "join_cross",
                                     "long_mixed_list"]
