"""Small plain-pandas functions written into an exported file where no single call does the job.

Each follows the worksheet engine's rule for that step, so the exported code
gives the worksheet's result; they are written only into files that use them.
"""

import ast
import inspect

from hlv_engine.lang import decimal_arith
from hlv_engine.sources import db_values
from hlv_engine.steps import sequence_keys

from .common import comment


def engine_module(module, title):
    """(imports, code): an engine module's own code as a helper of an exported
    file, its docstring a comment under title and its imports apart, so the
    file and the worksheet follow one text of the rules."""
    text = inspect.getsource(module)
    tree = ast.parse(text)
    lines = text.splitlines()
    drop, imports = set(), []
    for k, node in enumerate(tree.body):
        is_import = isinstance(node, (ast.Import, ast.ImportFrom))
        is_doc = k == 0 and isinstance(node, ast.Expr) and isinstance(getattr(node, "value", None), ast.Constant)
        if is_import or is_doc:
            drop.update(range(node.lineno - 1, node.end_lineno))
        if is_import:
            imports.append(" ".join(lines[i].strip() for i in range(node.lineno - 1, node.end_lineno)))
    body = [line for i, line in enumerate(lines) if i not in drop]
    while body and not body[0].strip():
        body.pop(0)
    head = comment(title)
    doc = ast.get_docstring(tree)
    if doc:
        head += ["#"] + comment(doc)
    return imports, "\n".join(head + [""] + body) + "\n"

TO_TEXT = '''\
def to_text(s):
    """Values as text; missing values stay missing (None)."""
    return s.astype(str).where(s.notna(), None).astype(object)
'''

_NUMBERS = '''\
def _to_numbers(s, target):
    """Texts parsed as numbers (trimmed, bools as 1/0); a value that is not a number fails."""
    if isinstance(s.dtype, pd.CategoricalDtype) or (pd.api.types.is_string_dtype(s.dtype) and s.dtype != object):
        s = s.astype(object)
    if pd.api.types.is_bool_dtype(s.dtype):
        return s.astype("int64")
    if pd.api.types.is_numeric_dtype(s.dtype):
        return s
    if pd.api.types.is_datetime64_any_dtype(s.dtype) or pd.api.types.is_timedelta64_dtype(s.dtype):
        raise ValueError("column %r holds %s values, which cannot be converted to %s" % (s.name, s.dtype, target))
    trimmed = s.map(lambda v: int(v) if isinstance(v, bool) else v.strip() if isinstance(v, str) else v,
                    na_action="ignore")
    num = pd.to_numeric(trimmed, errors="coerce")
    bad = num.isna() & s.notna()
    if bad.any():
        pos = int(np.flatnonzero(bad.to_numpy())[0])
        raise ValueError("column %r: value %r (row %d) cannot be converted to %s"
                         % (s.name, s.iloc[pos], pos + 1, target))
    return num
'''

TO_INTEGER = _NUMBERS + '''

def to_integer(s):
    """Whole numbers as int64, or the nullable Int64 when values are missing."""
    if str(s.dtype) in ("int64", "Int64"):
        return s
    num = _to_numbers(s, "Integer")
    if pd.api.types.is_integer_dtype(num.dtype):
        return num.astype("Int64" if num.isna().any() else "int64")
    vals = num.astype("float64")
    whole = vals.dropna()
    if not (np.isfinite(whole) & (whole % 1 == 0) & (whole >= -2.0 ** 63) & (whole < 2.0 ** 63)).all():
        raise ValueError("column %r holds values that are not whole numbers" % (s.name,))
    return vals.astype("int64") if vals.notna().all() else vals.astype("Int64")
'''

TO_DECIMAL = _NUMBERS + '''

def to_decimal(s):
    """Numbers as float64; texts are parsed, bools become 1.0/0.0."""
    if s.dtype == np.float64:
        return s
    return _to_numbers(s, "Decimal").astype("float64")
'''

TO_DATETIME = '''\
def to_datetime(s):
    """Texts parsed as date-times, each in its own format; a value that does not parse fails."""
    if pd.api.types.is_datetime64_any_dtype(s.dtype):
        return s
    if isinstance(s.dtype, pd.CategoricalDtype) or (pd.api.types.is_string_dtype(s.dtype) and s.dtype != object):
        s = s.astype(object)
    if pd.api.types.is_numeric_dtype(s.dtype) or pd.api.types.is_timedelta64_dtype(s.dtype):
        raise ValueError("column %r holds %s values, which cannot be converted to Date Time" % (s.name, s.dtype))
    # each value parsed on its own format; one that does not parse fails here
    out = pd.to_datetime(s)
    if not pd.api.types.is_datetime64_any_dtype(out.dtype):
        raise ValueError("column %r mixes time zones" % (s.name,))
    return out
'''

TO_BOOLEAN = '''\
_TRUE_TEXTS = {"true", "t", "yes", "y", "1"}
_FALSE_TEXTS = {"false", "f", "no", "n", "0"}


def _as_bool(v):
    if isinstance(v, (bool, np.bool_)):
        return bool(v)
    if isinstance(v, str):
        t = v.strip().lower()
        return True if t in _TRUE_TEXTS else False if t in _FALSE_TEXTS else None
    if isinstance(v, (int, float, np.integer, np.floating)) and v in (0, 1):
        return bool(v)
    return None


def to_boolean(s):
    """True/False texts, yes/no, 1/0 as bool, or the nullable boolean when values are missing."""
    if pd.api.types.is_bool_dtype(s.dtype):
        return s
    if isinstance(s.dtype, pd.CategoricalDtype) or (pd.api.types.is_string_dtype(s.dtype) and s.dtype != object):
        s = s.astype(object)
    mapped = s.map(_as_bool, na_action="ignore")
    if (s.notna() & mapped.isna()).any():
        raise ValueError("column %r holds values that are not True/False" % (s.name,))
    return mapped.astype(bool) if s.notna().all() else mapped.astype("boolean")
'''

CONVERTERS = {
    "Text": ("to_text", TO_TEXT),
    "Integer": ("to_integer", TO_INTEGER),
    "Decimal": ("to_decimal", TO_DECIMAL),
    "Date Time": ("to_datetime", TO_DATETIME),
    "Boolean": ("to_boolean", TO_BOOLEAN),
}

SPLIT_TEXT = '''\
def split_column(s, sep, n=-1):
    """Splits at a plain delimiter (not a pattern); non-text values are split as their text."""
    text = s.map(lambda v: v if isinstance(v, str) else str(v), na_action="ignore")
    return text.astype(object).str.split(sep, n=n, expand=True, regex=False)
'''

MAD = '''\
def mean_abs_dev(x):
    """Mean absolute deviation around the group's mean."""
    return (x - x.mean()).abs().mean()
'''

CATEGORY_KEYS = '''\
def category_codes(df, keys):
    """The keys to group by, a category key as its codes with a missing value coded last:
    pandas 1.5 leaves the missing value of a category key out of the groups."""
    out = []
    for k in keys:
        s = df[k]
        if isinstance(s.dtype, pd.CategoricalDtype):
            codes = s.cat.codes.astype("int64")
            out.append(codes.where(codes >= 0, len(s.cat.categories)).rename(k))
        else:
            out.append(k)
    return out


def categories_back(grouped, df, keys):
    """The category keys of a grouped frame as categories again."""
    for k in keys:
        dt = df[k].dtype
        if isinstance(dt, pd.CategoricalDtype):
            codes = grouped[k].where(grouped[k] < len(dt.categories), -1)
            grouped[k] = pd.Categorical.from_codes(codes, dtype=dt)
    return grouped
'''

# Sort keys holding lists: the engine's own rules.
SORT_SEQUENCES_IMPORTS, _SEQUENCE_KEYS = engine_module(
    sequence_keys, "The worksheet's order of lists and tuples, as the studio sorts them:")

SORT_SEQUENCES = _SEQUENCE_KEYS + '''

def sort_rows(df, by, ascending):
    """A stable sort, missing values last, where a key holds lists: each such
    key ranked element by element (pandas cannot order lists holding a missing
    value, nor hash them for several keys)."""
    keys, up = {}, []
    for i, (b, a) in enumerate(zip(by, ascending)):
        s = df[b]
        if s.dtype == object and s.map(lambda v: isinstance(v, (list, tuple))).any():
            s, a = sequence_ranks(s, a), True
        keys[i] = s.reset_index(drop=True)
        up.append(a)
    order = pd.DataFrame(keys).sort_values(by=list(range(len(up))), ascending=up, kind="stable",
                                           na_position="last").index
    return df.iloc[order].reset_index(drop=True)
'''

TEXT_MIN = '''\
def text_min(s):
    """The smallest text of a group, its missing values left out."""
    return s.dropna().min()
'''

TEXT_MAX = '''\
def text_max(s):
    """The largest text of a group, its missing values left out."""
    return s.dropna().max()
'''

SAME_VALUE = '''\
def same_value(s, value):
    """Rows holding the value: a number matches only numbers and a bool only bools."""
    def same(v):
        if isinstance(value, (bool, np.bool_)) != isinstance(v, (bool, np.bool_)):
            return False
        if isinstance(value, str) != isinstance(v, str):
            return False
        try:
            return bool(v == value)
        except (TypeError, ValueError):
            return False
    return s.map(same).astype(bool)
'''

# A database's values as the worksheet loads them: the engine's own rules.
DB_VALUES_IMPORTS, DB_VALUES = engine_module(
    db_values, "The worksheet's rules for a database's values, as the studio applies them:")

READ_DATABASE = '''\
_TABLE_WORD = re.compile(r"[A-Za-z_\\u0080-\\U0010ffff][A-Za-z0-9_$\\u0080-\\U0010ffff]*")


def _table_named(source, quote):
    """The table a source names when it is a table's name alone (plain or quoted), else None."""
    text = source.strip()
    if _TABLE_WORD.fullmatch(text):
        return text
    inner = text[1:-1]
    if len(text) > 1 and text[0] == text[-1] == quote and quote not in inner.replace(quote * 2, ""):
        return inner.replace(quote * 2, quote)
    return None


def read_database(source, engine, nrows=None):
    """The rows of a query, or of a table given by its name alone, as the worksheet
    loads them (frame_of, by_column_types above); nrows: only the first rows."""
    with engine.connect() as conn:
        dialect = conn.dialect.name
        # MariaDB's TIME is a time span (up to 838:59:59), not a time of day
        spans = dialect in ("mysql", "mariadb")
        stream = conn if nrows is None else conn.execution_options(stream_results=True)
        name = _table_named(source, "`" if spans else '"')
        table = None
        if name is not None:
            if not sqlalchemy.inspect(conn).has_table(name):
                raise ValueError("Table %s not found" % name)
            table = sqlalchemy.Table(name, sqlalchemy.MetaData(), autoload_with=conn)
            for c in table.columns:
                if isinstance(c.type, sqlalchemy.Float) or (dialect == "sqlite" and
                                                            isinstance(c.type, sqlalchemy.Numeric)):
                    c.type.asdecimal = False  # doubles: a Decimal would only add digits
                elif spans and isinstance(c.type, sqlalchemy.Time):
                    c.type = sqlalchemy.types.NullType()  # SQLAlchemy would make -01:00:00 23:00
            result = stream.execute(sqlalchemy.select(table))
        else:
            # without parameters the driver leaves a "%" of the query alone
            result = stream.execution_options(no_parameters=True).exec_driver_sql(source)
        rows = result.fetchall() if nrows is None else result.fetchmany(max(1, int(nrows)))
        df = frame_of(rows, list(result.keys()), spans)
        result.close()
    if table is not None:
        return by_column_types(df, table)
    for i, dtype in enumerate(df.dtypes):
        if isinstance(dtype, pd.DatetimeTZDtype):
            # zoned date-times in UTC, as pandas.read_sql gives them
            df.isetitem(i, pd.to_datetime(df.iloc[:, i], utc=True))
    return df
'''
READ_DATABASE_IMPORTS = ["import re", "import sqlalchemy"]

# Arithmetic where a decimal column takes part: the engine's own rules.
DECIMAL_ARITH_IMPORTS, DECIMAL_ARITH = engine_module(
    decimal_arith, "The worksheet's arithmetic on decimal columns, as the studio computes it:")

EXACT_ARITH = '''\
_PLAIN_ARITH = {"+": operator.add, "-": operator.sub, "*": operator.mul, "/": operator.truediv,
                "//": operator.floordiv, "%": operator.mod, "**": operator.pow}


def exact_arith(op, left, right):
    """left op right as the worksheet computes it: exactly, as Decimal values, where a
    decimal column takes part (arith above), else as pandas does."""
    if is_decimal(left) or is_decimal(right):
        return arith(op, left, right, (left if isinstance(left, pd.Series) else right).index)
    return _PLAIN_ARITH[op](left, right)


def exact_negate(s):
    """-s, a decimal column (or one of missing values only) negated as Decimal values."""
    if is_decimal(s) or (s.dtype == object and s.isna().all()):
        return negate(s)
    return -s
'''
EXACT_ARITH_IMPORTS = ["import operator"]
