"""What DataPrepC (C++) and the studio's formula forms call: the formula
catalogue, the UDF store, the code test's sample and run, the live formula
test, the UDF editor's runs, and the spreadsheet import."""
from hlv_engine.frame import sampling
from hlv_engine.io import xl_roundtrip
from hlv_engine.lang import catalogue, formula_eval
from hlv_engine import limits
from hlv_engine.usercode import custom_code, udf
from hlv_engine.usercode.errors import user_code_error

UDF_FORMULA_REGEX = udf.UDF_FORMULA_REGEX


def arr_f():
    return catalogue.catalogue_dicts()


def arr_udf():
    return udf.udf_entries()


def validate_udf(code):
    return udf.validate_udf(code)


def get_udf_code(name):
    return udf.get_udf_code(name)


def save_udf(name, code):
    udf.save_udf(name, code)


def delete_udf(name):
    return udf.delete_udf(name)


def test_udf(code, test_call, time_limit=limits.UDF_TEST_TIME_LIMIT):
    return udf.run_udf_test(code, test_call, time_limit)


def sample(df, sampling_method, sample_size):
    """A copy of the first, last or random sample_size rows, or of all rows;
    the user's code can never change the worksheet's frame through it."""
    # sizes as everywhere else: None, 0 or negative mean all rows
    return sampling.sample_frame(df, sampling_method, sample_size, sampling.new_seed()).copy()


def run_code(df, code_block, is_encoded, time_limit=limits.RUN_STEP_TIME_LIMIT):
    params = {"CODE_BLOCK": code_block, "CODE_BLOCK_IS_ENCODED": bool(is_encoded)}
    return custom_code.run_code_step(df, params, time_limit)


def instant_eval(text, df, row, udf_code_list, time_limit=limits.INSTANT_EVAL_TIME_LIMIT):
    return formula_eval.instant_eval(text, df, row, list(udf_code_list or []), time_limit)


def exec_udf_code(code, namespace, seconds):
    """The UDF editor's run of its code into the editor's own namespace."""
    name = udf.get_method_name_in_code(code) or "udf"

    def run():
        try:
            exec(compile(code, name, "exec"), namespace)
        except limits.JobCancelled:
            raise
        except Exception as exc:
            raise user_code_error(exc, {name}, name) from exc

    limits.run_with_time_limit(run, seconds)


def eval_udf_test(test_code, namespace, local, udf_code, seconds):
    """The UDF editor's test expression in that namespace; errors point at
    the UDF's line or the test's."""
    name = udf.get_method_name_in_code(udf_code) or "udf"

    def run():
        try:
            return eval(compile(test_code, "test", "eval"), namespace, local)
        except limits.JobCancelled:
            raise
        except Exception as exc:
            raise user_code_error(exc, {name, "test"}, name) from exc

    return limits.run_with_time_limit(run, seconds)


def import_from_xl(import_file_path):
    """(".dp" text of the edits, errors and warnings text)."""
    return xl_roundtrip.import_from_xl(import_file_path)
