"""Placeholder until the module lands."""
from .errors import EngineError

MAX_EXCEL_ROWS = 1048575


def __getattr__(name):
    def _missing(*args, **kwargs):
        raise EngineError(f"{name} is not available yet")
    return _missing
