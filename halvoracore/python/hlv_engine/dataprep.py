"""What DataPrepC (C++) calls: the formula catalogue, the UDF store, the
code test's sample and run, and the live formula test."""
from hlv_engine import catalogue, custom_code, formula_eval, limits, sampling, udf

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
