"""The formula functions, one module per category, in the order the formula
builder lists them.

Arguments arrive as Series over the frame's rows or as plain values. Missing
in gives missing out for arithmetic, text and dates; aggregates skip missing
values; ISBLANK, IFBLANK and COALESCE deal with them explicitly.
"""
from . import datetime, logic, math, statistics, text

CATEGORIES = ("MATH", "TEXT", "STATISTICS", "DATETIME", "LOGIC")

FUNCTIONS = math.ENTRIES + text.ENTRIES + datetime.ENTRIES + logic.ENTRIES + statistics.ENTRIES

BY_NAME = {f.name: f for f in FUNCTIONS}


def lookup(name):
    return BY_NAME.get(name.upper())


def catalogue_dicts():
    """The entries as plain dicts, in catalogue order (for DataPrepC.arr_f)."""
    return [f.as_dict() for f in FUNCTIONS]

