"""Errors raised in the user's own code, as the user reads them: the
original kind, and a text that ends with the user's function and line."""
import traceback


class UserCodeError(Exception):
    """An error raised in the user's code. Its class name is the original
    kind, so "<Kind>: <text> (<function>, line N)" reads as the user wrote it."""

    kind = "Exception"
    # the core's traceback text leads with the user's line for these
    _hlv_user_code = True

    def __str__(self):
        return str(self.args[0]) if self.args else ""


_kinds = {}


def _kind_class(original):
    """A class named as the original kind that still is one, so callers
    catching ZeroDivisionError or KeyError go on catching it."""
    cls = _kinds.get(original)
    if cls is None:
        attrs = {"kind": original.__name__, "__module__": "builtins",
                 "__str__": UserCodeError.__str__}
        try:
            cls = type(original.__name__, (UserCodeError, original), attrs)
            cls("probe")
        except TypeError:
            cls = type(original.__name__, (UserCodeError,), attrs)
        _kinds[original] = cls
    return cls


def user_code_error(exc, file_names, default_function=None):
    """The exception to raise for exc, which came out of code compiled under
    one of file_names: its text ends with the user's function and line."""
    if isinstance(exc, UserCodeError):
        return exc
    kind = type(exc)
    if isinstance(exc, SyntaxError) and exc.filename in file_names:
        # str() already reads "invalid syntax (<file>, line N)"
        err = _kind_class(kind)(str(exc))
        err.line = exc.lineno
        err.function = exc.filename
        return err
    function, line = default_function, None
    for frame, lineno in traceback.walk_tb(exc.__traceback__):
        if frame.f_code.co_filename in file_names:
            function, line = frame.f_code.co_name, lineno
            if function == "<module>":
                function = default_function or frame.f_code.co_filename
    text = str(exc)
    if line is not None:
        text = "%s (%s, line %d)" % (text, function, line)
    err = _kind_class(kind)(text)
    err.line = line
    err.function = function
    return err
