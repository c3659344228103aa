"""TEXT: joining, cutting, searching and formatting texts."""
import re
import threading
import time

import numpy as np
import pandas as pd
from pandas.api import types as ptypes

from hlv_engine import limits

from ..filter_eval import BLANK, is_missing
from .args import int_value, num, text, text_value
from .registry import A, B, D, I, T, entry


def f_concat(ctx, *parts):
    if not parts:
        return ""
    if all(not isinstance(p, (pd.Series, np.ndarray)) for p in parts):
        if any(is_missing(p) for p in parts):
            return BLANK
        return "".join(_plain_text(p) for p in parts)
    if any(not isinstance(p, (pd.Series, np.ndarray)) and is_missing(p) for p in parts):
        return BLANK
    # fixed parts stay plain texts: Series + "x" costs no column of copies
    cols = [text(ctx, p) if isinstance(p, (pd.Series, np.ndarray)) else _plain_text(p)
            for p in parts]
    out = cols[0] if isinstance(cols[0], pd.Series) else ctx.series(cols[0])
    for c in cols[1:]:
        out = out + c
    return out


def _plain_text(v):
    return v if isinstance(v, str) else str(v)


def f_left(ctx, value, num_chars=None):
    n = int_value(num_chars, "LEFT", "num_chars", 1)
    return text(ctx, value).str.slice(0, max(n, 0))


def f_right(ctx, value, num_chars=None):
    n = int_value(num_chars, "RIGHT", "num_chars", 1)
    s = text(ctx, value)
    return s.str.slice(-n) if n > 0 else s.str.slice(0, 0)


def f_mid(ctx, value, start, num_chars):
    st = int_value(start, "MID", "start", 1)
    n = int_value(num_chars, "MID", "num_chars", 1)
    if st < 1:
        raise ValueError("MID: start counts from 1, not %d" % st)
    return text(ctx, value).str.slice(st - 1, st - 1 + max(n, 0))


def f_len(ctx, value):
    return text(ctx, value).str.len().astype("Int64")


def _str_method(name):
    def impl(ctx, value):
        return getattr(text(ctx, value).str, name)()
    return impl


def f_trim(ctx, value):
    return text(ctx, value).str.strip(" ").str.replace(r" {2,}", " ", regex=True)


def f_substitute(ctx, value, old_text, new_text):
    old = text_value(old_text, "SUBSTITUTE", "old_text")
    new = text_value(new_text, "SUBSTITUTE", "new_text")
    if old == "":
        return text(ctx, value)
    return text(ctx, value).str.replace(old, new, regex=False)


def f_replace(ctx, value, start, num_chars, new_text):
    st = int_value(start, "REPLACE", "start")
    n = int_value(num_chars, "REPLACE", "num_chars")
    if st < 1:
        raise ValueError("REPLACE: start counts from 1, not %d" % st)
    return text(ctx, value).str.slice_replace(st - 1, st - 1 + max(n, 0),
                                              text_value(new_text, "REPLACE", "new_text"))


def _finder(fn_name, fold):
    def impl(ctx, find_text, within_text, start=None):
        needle = text_value(find_text, fn_name, "find_text")
        st = int_value(start, fn_name, "start", 1)
        hay = text(ctx, within_text)
        if fold:
            needle, hay = needle.lower(), hay.str.lower()
        pos = hay.str.find(needle, max(st - 1, 0))
        return (pos + 1).where(pos >= 0).astype("Int64")
    return impl


def _bool_text(method):
    def impl(ctx, value, part):
        p = text_value(part, method.upper(), "text")
        s = text(ctx, value)
        acc = s.str
        if method == "contains":
            out = acc.contains(p, regex=False)
        else:
            out = getattr(acc, method)(p)
        return out.astype("boolean")
    return impl


# How often the waiting thread looks at the clock (and can be cancelled).
_REGEX_POLL_SEC = 0.05


def _searches(compiled, texts, group, seconds):
    """{text: its match} for every text, or None when they take longer than
    seconds by the clock. The regex module's own timeout counts the process's
    CPU time, which a loaded machine hands out slower than the clock and busy
    threads faster: it only ends a search left behind here. The searches run
    in a thread of their own, GIL released, that is given up at the deadline."""
    end = time.monotonic() + seconds
    found, state = {}, {}
    stop = threading.Event()

    def work():
        try:
            for v in texts:
                while True:
                    left = end - time.monotonic()
                    if stop.is_set() or left <= 0:
                        return
                    try:
                        m = compiled.search(v, timeout=left, concurrent=True)
                        break
                    except TimeoutError:
                        continue  # by the CPU count; the clock decides
                found[v] = m.group(group) if m else None
            state["done"] = True
        except BaseException as e:  # noqa: BLE001 -- handed to the caller
            state["exc"] = e

    t = threading.Thread(target=work, name="regex", daemon=True)
    t.start()
    try:
        while t.is_alive() and time.monotonic() < end:
            t.join(min(_REGEX_POLL_SEC, max(end - time.monotonic(), 0)))
    finally:
        stop.set()
    if "exc" in state:
        raise state["exc"]
    return found if state.get("done") else None


def f_regexextract(ctx, value, pattern):
    # the regex module (as re, version 0): its searches release the GIL
    import regex

    p = text_value(pattern, "REGEXEXTRACT", "pattern")
    try:
        compiled = regex.compile(p, flags=regex.V0)
    except (regex.error, ValueError) as exc:
        raise ValueError("REGEXEXTRACT: the pattern %r is not valid: %s" % (p, exc)) from None
    group = 1 if compiled.groups else 0
    s = text(ctx, value)
    values = s.tolist()
    texts = list(dict.fromkeys(v for v in values if isinstance(v, str)))
    with limits.self_bounded():
        # The pattern's own limit, or the step's time left when that ends first:
        # a pattern that backtracks without end must not take the whole step.
        own = limits.limit("regex_time_limit_sec")
        left = limits.time_left()
        step_first = left is not None and left[0] < own
        found = _searches(compiled, texts, group, left[0] if step_first else own)
        if found is None:
            if step_first:
                raise ValueError("REGEXEXTRACT stopped after %s s: %r backtracks too much"
                                 % (limits.seconds_text(left[1]), p))
            raise ValueError("REGEXEXTRACT stopped after %s s, the limit of one pattern search "
                             "(regex_time_limit_sec): %r backtracks too much" % (limits.seconds_text(own), p))
    return pd.Series([found[v] if isinstance(v, str) else None for v in values], index=s.index, dtype=object)


_DATE_TOKENS = [("yyyy", "%Y"), ("yy", "%y"), ("dd", "%d"), ("hh", "%H"), ("ss", "%S")]


def date_format(fmt):
    out, i = [], 0
    low = fmt.lower()
    last = ""
    while i < len(fmt):
        for tok, rep in _DATE_TOKENS:
            if low.startswith(tok, i):
                out.append(rep)
                i += len(tok)
                last = tok
                break
        else:
            if low.startswith("mm", i):
                # minutes right after hours, months otherwise
                out.append("%M" if last == "hh" else "%m")
                last = "mm"
                i += 2
            else:
                out.append(fmt[i].replace("%", "%%"))
                i += 1
    return "".join(out)


def number_format(fmt):
    m = re.fullmatch(r"(#,##)?0(\.(0+))?(%)?", fmt)
    if not m:
        return None
    decimals = len(m.group(3) or "")
    return ("," if m.group(1) else "") + ".%d" % decimals + ("%" if m.group(4) else "f")


def f_text(ctx, value, format_text=None):
    if format_text is None:
        return text(ctx, value)
    fmt = text_value(format_text, "TEXT", "format_text")
    v = value
    if isinstance(v, pd.Timestamp) or (isinstance(v, pd.Series) and
                                       ptypes.is_datetime64_any_dtype(v.dtype)):
        return ctx.series(v).dt.strftime(date_format(fmt)).astype(object)
    spec = number_format(fmt)
    if spec is None:
        raise ValueError("TEXT: the format %r is not known; use e.g. '0.00', '#,##0', '0%%' "
                         "or 'yyyy-mm-dd'" % fmt)
    x = ctx.series(num(ctx, v, "TEXT", "value"))
    missing = x.isna()
    return x.map(lambda n: format(n, spec)).where(~missing, None).astype(object)


def f_value(ctx, value):
    s = text(ctx, value)
    return pd.to_numeric(s.str.strip(), errors="coerce")


ENTRIES = [
    entry("CONCAT", "TEXT", "Joins texts; numbers join as their text. Blank when a part is blank.\n"
       "Example: CONCAT('ab', 'cd', 1) = 'abcd1'", T, [("*!text", A, "A text to join")], f_concat),
    entry("LEFT", "TEXT", "The first characters of a text.\nExample: LEFT('Halvora', 3) = 'Hal'", T,
       [("!text", T, "The text"), ("num_chars", I, "How many characters, 1 when left out")],
       f_left),
    entry("RIGHT", "TEXT", "The last characters of a text.\nExample: RIGHT('Halvora', 3) = 'ora'", T,
       [("!text", T, "The text"), ("num_chars", I, "How many characters, 1 when left out")],
       f_right),
    entry("MID", "TEXT", "Characters from the middle of a text; the first character is 1.\n"
       "Example: MID('Halvora', 2, 3) = 'alv'", T,
       [("!text", T, "The text"), ("!start", I, "Position of the first character"),
        ("!num_chars", I, "How many characters")], f_mid),
    entry("LEN", "TEXT", "The number of characters in a text.\nExample: LEN('Paris') = 5", I,
       [("!text", T, "The text")], f_len),
    entry("UPPER", "TEXT", "A text in capitals.\nExample: UPPER('Paris') = 'PARIS'", T,
       [("!text", T, "The text")], _str_method("upper")),
    entry("LOWER", "TEXT", "A text in small letters.\nExample: LOWER('Paris') = 'paris'", T,
       [("!text", T, "The text")], _str_method("lower")),
    entry("PROPER", "TEXT", "A text with each word capitalised.\n"
       "Example: PROPER('new york') = 'New York'", T, [("!text", T, "The text")],
       _str_method("title")),
    entry("TRIM", "TEXT", "A text without leading and trailing blanks, inner runs of blanks made "
       "one.\nExample: TRIM('  a   b ') = 'a b'", T, [("!text", T, "The text")], f_trim),
    entry("SUBSTITUTE", "TEXT", "Replaces every occurrence of a text by another.\n"
       "Example: SUBSTITUTE('a-b-c', '-', '+') = 'a+b+c'", T,
       [("!text", T, "The text"), ("!old_text", T, "The text to replace"),
        ("!new_text", T, "Its replacement")], f_substitute),
    entry("REPLACE", "TEXT", "Replaces characters at a position; the first character is 1.\n"
       "Example: REPLACE('abcdef', 2, 3, 'X') = 'aXef'", T,
       [("!text", T, "The text"), ("!start", I, "Position of the first character to replace"),
        ("!num_chars", I, "How many characters to replace"), ("!new_text", T, "The new text")],
       f_replace),
    entry("FIND", "TEXT", "Position of a text inside another, case-sensitive; blank when absent.\n"
       "Example: FIND('b', 'abcb') = 2", I,
       [("!find_text", T, "The text to find"), ("!within_text", T, "The text to search"),
        ("start", I, "Position to start at, 1 when left out")], _finder("FIND", False)),
    entry("SEARCH", "TEXT", "Position of a text inside another, ignoring case; blank when absent.\n"
       "Example: SEARCH('B', 'abcb') = 2", I,
       [("!find_text", T, "The text to find"), ("!within_text", T, "The text to search"),
        ("start", I, "Position to start at, 1 when left out")], _finder("SEARCH", True)),
    entry("STARTSWITH", "TEXT", "True when a text starts with another (case-sensitive).\n"
       "Example: STARTSWITH('Paris', 'Pa') = True", B,
       [("!text", T, "The text"), ("!prefix", T, "The start to look for")],
       _bool_text("startswith")),
    entry("ENDSWITH", "TEXT", "True when a text ends with another (case-sensitive).\n"
       "Example: ENDSWITH('Paris', 'is') = True", B,
       [("!text", T, "The text"), ("!suffix", T, "The end to look for")],
       _bool_text("endswith")),
    entry("CONTAINS", "TEXT", "True when a text holds another (case-sensitive, literal).\n"
       "Example: CONTAINS('Paris', 'ar') = True", B,
       [("!text", T, "The text"), ("!part", T, "The text to look for")],
       _bool_text("contains")),
    entry("REGEXEXTRACT", "TEXT", "The first match of a regular expression (its first group when "
       "it has one); blank when none.\nExample: REGEXEXTRACT('order 1234', '[0-9]+') = '1234'", T,
       [("!text", T, "The text"), ("!pattern", T, "A regular expression")], f_regexextract),
    entry("TEXT", "TEXT", "A number or date as text in a format such as '0.00', '#,##0', '0%' or "
       "'yyyy-mm-dd hh:mm'.\nExample: TEXT(3.14159, '0.00') = '3.14'", T,
       [("!value", "Decimal, DateTime", "The value"), ("format_text", T, "The format")], f_text),
    entry("VALUE", "TEXT", "A text read as a number; blank when it is not one.\n"
       "Example: VALUE('12.5') = 12.5", D, [("!text", T, "The text")], f_value),
]
