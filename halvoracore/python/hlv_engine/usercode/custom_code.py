"""The custom-code step: the user's function of one DataFrame, run on a copy
of the frame in a namespace of its own."""
import base64
import binascii
import builtins

import pandas as pd

from hlv_engine import limits

from .errors import user_code_error
from .udf import get_method_name_in_code, is_valid_method_name

NO_METHOD_MSG = ("Please have at least one data processing function defined which doesn't start "
                 "with underscore (_). Such as:\n\ndef some_function(df):\n"
                 "    # some operation on your DataFrame\n    return df")


def decode_code_block(step_params):
    """The code text of a step: Base64 of UTF-8 when CODE_BLOCK_IS_ENCODED is
    true (or absent, as every recorded step is encoded), plain otherwise."""
    block = step_params.get("CODE_BLOCK")
    if block is None:
        block = ""
    if not isinstance(block, str):
        raise TypeError("CODE_BLOCK must be text, not %s" % type(block).__name__)
    encoded = step_params.get("CODE_BLOCK_IS_ENCODED", True)
    if not encoded:
        return block
    try:
        return base64.b64decode(block.encode("ascii"), validate=True).decode("utf-8")
    except (binascii.Error, UnicodeError, ValueError):
        raise ValueError("CODE_BLOCK is marked as encoded but is not Base64 of UTF-8 text") from None


def load_function(code):
    """Compiles the code in a namespace of its own and gives its function and
    name. The name is found without running anything."""
    try:
        compile(code, "code", "exec", dont_inherit=True, flags=0x400)  # PyCF_ONLY_AST
    except SyntaxError as exc:
        raise user_code_error(exc, {"code"}) from exc
    name = get_method_name_in_code(code)
    if not is_valid_method_name(name):
        raise ValueError(NO_METHOD_MSG)
    namespace = {"__name__": "halvora_custom_code", "__builtins__": builtins}
    try:
        exec(compile(code, name, "exec", dont_inherit=True), namespace)
    except SyntaxError as exc:
        raise user_code_error(exc, {name}) from exc
    except Exception as exc:
        raise user_code_error(exc, {name}, name) from exc
    fn = namespace.get(name)
    if not callable(fn):
        raise ValueError("%s is not a function once the code has run" % name)
    return fn, name


def run_code(df, code, time_limit=None):
    def run():
        fn, name = load_function(code)
        try:
            result = fn(df.copy())
        except Exception as exc:
            raise user_code_error(exc, {name}, name) from exc
        if not isinstance(result, pd.DataFrame):
            raise TypeError("%s must return a DataFrame, but it returned %s"
                            % (name, "nothing (None)" if result is None
                               else type(result).__name__))
        return result

    return limits.run_with_time_limit(run, time_limit)


def run_code_step(df, step_params, time_limit=None):
    """The frame the step's function returns."""
    return run_code(df, decode_code_block(step_params), time_limit)
