"""Where a worksheet's data comes from, and how each engine's code reads it."""

import os
import textwrap
from dataclasses import dataclass, field

from hlv_engine.io.file_kinds import file_kind
from hlv_engine.sources import conf_types

from .common import CodegenError, comment, lit, one_line

_LOCAL = (conf_types.LOCAL_FILE, conf_types.NODE_FILE)


@dataclass
class Source:
    """One data source as the exported code reads it."""
    kind: str            # "csv", "xlsx", "parquet", "pickle", "sql", "s3_csv", "s3_parquet"
    location: str        # the SOURCE constant's value
    method: str = "all"  # top / bottom / random / all
    size: int = None
    seed: int = None
    notes: list = field(default_factory=list)   # comment lines about the source
    # a frame to write beside the code when the original source cannot be read
    frame: object = None
    csv_dtypes: dict = None
    csv_dates: list = None
    # connection settings (never secrets) for database sources
    settings: dict = None
    # the environment variable a database source is reached through
    variable: str = None


def _method(text):
    t = str(text or "").strip().lower()
    if t in ("", "all", "load all"):
        return "all"
    if t in ("top", "bottom", "random"):
        return t
    raise CodegenError("Unknown sampling technique %r" % (text,))


def _size(conf, on_node):
    v = conf.get("sample_size")
    if not on_node and conf.get("sample_size_app") is not None:
        v = conf.get("sample_size_app")
    if v is None:
        return None
    try:
        n = int(v)
    except (TypeError, ValueError):
        raise CodegenError("Sample size %r is not a whole number" % (v,)) from None
    return n if n > 0 else None


def source_of(conn_conf, frame=None, on_node=True, data_file=None, readable=None):
    """The Source for a LOAD step's configuration.

    frame is the data as loaded; it is written beside the code as csv when
    the recorded source is gone or cannot be read without this studio.
    readable is the configuration this process reads the source by (a
    node's path mapped into its home); the code keeps the recorded one.
    """
    if not isinstance(conn_conf, dict):
        raise CodegenError("The data source of the worksheet is missing")
    kind = conn_conf.get("conn_conf_type") or ""
    method = _method(conn_conf.get("sampling_method"))
    size = _size(conn_conf, on_node)
    if size is None:
        method = "all"
    seed = conn_conf.get("random_seed")
    if method == "random" and seed is None:
        raise CodegenError("The random sample of the source has no recorded seed")

    def beside(why):
        if frame is None:
            raise CodegenError(why + ", and the worksheet holds no data to write beside the code")
        src = Source("csv", data_file, notes=[why + ": the data as loaded is written beside this code."])
        src.frame = frame
        src.csv_dtypes, src.csv_dates = _csv_types(frame)
        return src

    if kind in _LOCAL:
        path = conn_conf.get("file_path") or ""
        ext = file_kind(path)
        if ext in (".hlv", ".ws"):
            return beside("The source is a worksheet file of this studio")
        here = (readable or {}).get("file_path") if isinstance(readable, dict) else None
        if not path or not os.path.exists(here or path):
            return beside("The source file %s is no longer there" % (path,))
        if ext == ".csv":
            return Source("csv", path, method, size, seed)
        if ext == ".xlsx":
            return Source("xlsx", path, method, size, seed)
        if ext == ".parquet":
            return Source("parquet", path, method, size, seed)
        if ext in (".pickle", ".pickle.zip"):
            return Source("pickle", path, method, size, seed,
                          notes=["Reading a pickle runs code it holds: read only files you trust."])
        raise CodegenError("File type not supported: %s" % (os.path.basename(path),))
    if kind == conf_types.IN_MEMORY:
        return beside("The data was pasted or made in the studio")
    if kind == conf_types.S3:
        keys = conn_conf.get("s3_keys") or []
        bucket = conn_conf.get("s3_bucket") or ""
        if len(keys) != 1:
            raise CodegenError("Only an S3 source of one file can be exported")
        key = keys[0]
        ext = file_kind(key)
        if ext not in (".csv", ".parquet"):
            raise CodegenError("S3 file type not supported: %s" % (key,))
        src = Source("s3_csv" if ext == ".csv" else "s3_parquet", "s3://%s/%s" % (bucket, key),
                     method, size, seed)
        src.notes = ["The S3 credentials are read from the environment (AWS_ACCESS_KEY_ID,",
                     "AWS_SECRET_ACCESS_KEY) or ~/.aws/credentials, never written here; needs s3fs."]
        return src
    if kind.endswith("ConnConf") and conn_conf.get("sql_query"):
        src = Source("sql", conn_conf.get("sql_query"), method, size, seed)
        # where it was, for the header; what the user typed stays one line of a comment
        src.settings = {"kind": kind, "host": conn_conf.get("host"), "port": conn_conf.get("port"),
                        "database": conn_conf.get("database")}
        return src
    raise CodegenError("Loading from %s cannot be exported as code" % (kind or "this source",))


_KIND_WORDS = {v: k for k, v in conf_types.BY_KIND.items()}


def name_database(src, number, reader):
    """Gives a database source its own environment variable, named by its
    kind and its place among the databases the code reads (never by a
    secret), and returns its line for the code's header; reader says which
    part of the code reads it ("the load", "the join of step 3")."""
    from hlv_engine.sources import relational
    kind = src.settings["kind"]
    name = relational.display_name(kind)
    s = src.settings
    if kind == conf_types.SQLITE:
        src.variable = "HALVORA_SQLITE_%d_PATH" % number
        src.notes = ["The SQLite database file's path is read from the environment variable",
                     "%s (see the top of this code); needs SQLAlchemy." % src.variable]
        recorded = one_line(s.get("database") or "")
        return "%s: the path of the SQLite database file %s reads (recorded as %s)" % (
            src.variable, reader, recorded or "no path")
    src.variable = "HALVORA_%s_%d_URL" % (_KIND_WORDS.get(kind, "DB"), number)
    src.notes = ["The database URL, password included, is read from the environment variable",
                 "%s (see the top of this code), never written here;" % src.variable,
                 "needs SQLAlchemy and the database's driver."]
    where = ""
    if s.get("host"):
        where = "%s:%s" % (one_line(s["host"]), one_line(s.get("port") or ""))
        if s.get("database"):
            where += ", database %s" % one_line(s["database"])
        where = " (recorded at %s)" % where
    driver = relational.SERVER_KINDS.get(kind, (None, None))[1]
    form = "%s://user:password@host:port/database" % driver if driver else "an SQLAlchemy URL"
    return "%s: the URL of the %s database %s reads%s, e.g. %s" % (src.variable, name, reader, where, form)


def db_engine(src):
    """The SQLAlchemy engine of a database source, from its environment variable."""
    if src.variable.endswith("_PATH"):
        return ("sqlalchemy.create_engine(sqlalchemy.engine.URL.create(\"sqlite\", database=os.environ[\"%s\"]))"
                % src.variable)
    return "sqlalchemy.create_engine(os.environ[\"%s\"])" % src.variable


def databases_header(lines):
    """The header's list of the variables the code reads databases through; none without a database."""
    if not lines:
        return []
    out = comment("Each database this code reads is reached through its own environment variable;")
    out += comment("set them before running it (passwords are never written here):")
    for line in lines:
        for i, part in enumerate(textwrap.wrap(line, 96, break_long_words=False, break_on_hyphens=False)):
            out += comment(("  " if i == 0 else "      ") + part)
    return out


def _csv_types(frame):
    """dtype= and parse_dates= that bring the written csv back with the loaded dtypes."""
    dtypes, dates = {}, []
    for label, dt in zip(frame.columns, frame.dtypes):
        text = str(dt)
        if text.startswith("datetime64"):
            dates.append(str(label))
        elif text in ("int64", "float64", "bool", "Int64", "boolean", "category", "string"):
            dtypes[str(label)] = text
        elif text == "object":
            dtypes[str(label)] = "object"
    return dtypes, dates


def csv_read_args(src):
    args = []
    if src.csv_dtypes:
        args.append("dtype=%s" % lit(src.csv_dtypes))
    if src.csv_dates:
        args.append("parse_dates=%s" % lit(src.csv_dates))
    return args


def source_comment(src):
    lines = []
    for n in src.notes:
        lines.extend(comment(n))
    return lines


def sample_comment(src):
    if src.method == "all":
        return "# All rows are processed; set a number to work on fewer rows"
    what = {"top": "the first %d rows", "bottom": "the last %d rows", "random": "%d randomly drawn rows"}
    return "# The worksheet used %s; set to None to process all rows" % (what[src.method] % src.size)


def sample_value(src):
    return lit(src.size) if src.method != "all" else "None"
