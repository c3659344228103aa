"""Reading sources into frames, and the cheap preview of a local file."""
import codecs
import io
import os
import re
import zipfile

import pandas as pd

from hlv_engine.errors import EngineError
from hlv_engine.frame import sampling
from hlv_engine.frame.meta import frame_meta
from hlv_engine.sources import conf_types, relational, without_secrets
from hlv_engine.limits import limit

from . import archive, csv_fast, parquet, ws_file
from .file_kinds import file_kind

KB_TO_READ_FOR_PREVIEW_AND_ESTIMATIONS = 512
PREVIEW_ROWS = 1000

_LOCAL_KINDS = (conf_types.LOCAL_FILE, conf_types.NODE_FILE)


def _name(path):
    return os.path.basename(str(path)) or str(path)


def _check_file(path):
    if not path:
        raise EngineError("No file given to load")
    if not os.path.exists(path):
        raise EngineError(f"File not found: {path}")
    if os.path.isdir(path):
        raise EngineError(f"'{path}' is a folder, not a file")


# Byte-order marks of the texts spreadsheet programs save as "Unicode
# text": (mark, the codec that reads it with its mark, the codec without it).
# UTF-32's little-endian mark begins with UTF-16's, so it is tried first.
_BOMS = (
    (b"\xff\xfe\x00\x00", "utf-32", "utf-32-le"),
    (b"\x00\x00\xfe\xff", "utf-32", "utf-32-be"),
    (b"\xff\xfe", "utf-16", "utf-16-le"),
    (b"\xfe\xff", "utf-16", "utf-16-be"),
)


def _bom_of(head):
    for mark, codec, plain in _BOMS:
        if head.startswith(mark):
            return mark, codec, plain
    return None


def csv_encoding(path):
    """The codec a csv file is read with: UTF-16 or UTF-32 when it begins
    with their byte-order mark, else None (UTF-8)."""
    with open(path, "rb") as f:
        bom = _bom_of(f.read(4))
    return bom[1] if bom else None


def _check_text_start(path, head):
    bom = _bom_of(head)
    if bom:
        unit = 4 if bom[1] == "utf-32" else 2
        text = head[len(bom[0]):len(head) - (len(head) - len(bom[0])) % unit].decode(bom[2], errors="replace")
        if "\x00" not in text:
            return
    elif b"\x00" not in head:
        return
    raise EngineError(f"'{_name(path)}' is not a text file; it cannot be read as CSV")


_SPECIAL = re.compile(r'[",\r\n]')
_BLANKS = " \t\r\n"


def _first_record(path, encoding):
    """(fields of the first record, whether anything but blank lines follows
    it), read quote-aware as read_csv does, blank lines before it skipped;
    fields counts no further than max_columns + 1. None when the file ends
    inside quotes (read_csv then says so)."""
    most = limit("max_columns")
    decoder = codecs.getincrementaldecoder(encoding or "utf-8")(errors="replace")
    fields, quoted, pending, fresh, text_seen, done = 0, False, False, True, False, False
    with open(path, "rb") as f:
        first = True
        while True:
            raw = f.read(1 << 20)
            block = decoder.decode(raw, final=not raw)
            if first and block.startswith("\ufeff"):
                block = block[1:]
            first = first and not block
            if done:
                if block.strip(_BLANKS):
                    return fields, True
                if not raw:
                    return fields, False
                continue
            last = 0
            if pending:
                # a quote ended the last block inside quotes: doubled, or the closing one
                pending = False
                if block.startswith('"'):
                    last = 1
                else:
                    quoted = False
            for m in _SPECIAL.finditer(block, last):
                i = m.start()
                if i < last:
                    continue  # the second quote of a doubled one
                ch, gap, last = block[i], block[last:i], i + 1
                if quoted:
                    if ch == '"':
                        if i + 1 == len(block) and raw:
                            pending = True
                        elif block.startswith('"', i + 1):
                            last = i + 2
                        else:
                            quoted = False
                    continue
                if gap:
                    fresh = False
                    text_seen = text_seen or bool(gap.strip(" \t"))
                if ch == '"':
                    text_seen = True
                    quoted, fresh = fresh, False  # a quote opens only a field
                elif ch == ",":
                    fields += 1
                    text_seen, fresh = True, True
                    if fields >= most:
                        return most + 1, True
                elif text_seen:
                    fields += 1
                    done = True
                    if block[i + 1:].strip(_BLANKS):
                        return fields, True
                    break
                else:
                    fresh = True  # a blank line before the first record
            else:
                if not quoted and block[last:]:
                    fresh = False
                    text_seen = text_seen or bool(block[last:].strip(" \t"))
                if not raw:
                    if quoted:
                        return None
                    return (fields + 1 if text_seen else 0), False


def _check_csv_head(path, encoding, what):
    got = _first_record(path, encoding)
    if got is None:
        return
    fields, more = got
    most = limit("max_columns")
    if fields > most:
        raise EngineError(f"'{_name(path)}' has more than {most:,} columns; {what} reads at most {most:,}")
    return got


def _read_csv(path, nrows=None):
    _check_file(path)
    if os.path.getsize(path) == 0:
        raise EngineError(f"'{_name(path)}' is empty")
    with open(path, "rb") as f:
        head = f.read(65536)
    _check_text_start(path, head)
    bom = _bom_of(head)
    encoding = bom[1] if bom else None
    # a very wide header is told at once, before any reader
    got = _check_csv_head(path, encoding, "a load")
    if got and got[0] and not got[1]:
        # only a header: read_csv's empty frame with its columns
        return _header_only_frame(path, got[0], _bom_of(head))
    try:
        df = None
        if nrows is None and encoding is None:
            # the parallel reader gives read_csv's frame, or leaves the file to it
            df = csv_fast.read(path)
        if df is None:
            df = pd.read_csv(path, nrows=nrows, encoding=encoding)
    except pd.errors.EmptyDataError:
        raise EngineError(f"'{_name(path)}' holds no data") from None
    except pd.errors.ParserError as e:
        raise EngineError(f"Could not read '{_name(path)}' as CSV: {_short(e)}") from None
    except UnicodeDecodeError as e:
        if encoding:
            raise EngineError(f"'{_name(path)}' begins as {encoding.upper()} text but is not valid "
                              f"{encoding.upper()} (position {e.start})") from None
        raise EngineError(
            f"'{_name(path)}' is not UTF-8 text (byte 0x{e.object[e.start]:02x} at position {e.start});"
            " save it as UTF-8 and load it again") from None
    return df


def _short(e):
    return str(e).strip().splitlines()[-1] if str(e).strip() else type(e).__name__


def _parquet_reason(e):
    # the reader's message names the file by its whole path: ours names it once
    return getattr(e, "reason", None) or _short(e)


def _read_xlsx(path, nrows=None, what="a load"):
    _check_file(path)
    # judged before openpyxl unpacks anything: it would build the whole range
    archive.judge_workbook(path, rows=nrows, what=what)
    try:
        df = pd.read_excel(path, engine="openpyxl", nrows=nrows)
    except (zipfile.BadZipFile, KeyError, OSError, ValueError, TypeError) as e:
        raise EngineError(f"'{_name(path)}' is not a valid Excel workbook ({_short(e)})") from None
    except Exception as e:  # openpyxl raises its own kinds for broken parts
        raise EngineError(f"'{_name(path)}' is not a valid Excel workbook ({_short(e)})") from None
    if len(df.columns) == 0:
        raise EngineError(f"The first sheet of '{_name(path)}' is empty")
    return df


PICKLE_SUFFIXES = (".pickle", ".pickle.zip")


class PickleConsentNeeded(EngineError):
    """A pickle would be read without the user's yes to that very file."""

    def __init__(self, pickle_path, ws_path=None):
        self.pickle_path = str(pickle_path)
        self.ws_path = str(ws_path) if ws_path else None
        if self.ws_path:
            text = (f"'{_name(ws_path)}' loads the pickle '{_name(pickle_path)}'; reading it runs any code"
                    " it holds, so it is read only after you agree to that file")
        else:
            text = (f"'{_name(pickle_path)}' is a pickle; reading it runs any code it holds, so it is read"
                    " only after you agree to that file")
        super().__init__(text)


def is_pickle(path):
    return file_kind(path) in PICKLE_SUFFIXES


def _resolved(path):
    return os.path.realpath(os.path.abspath(str(path)))


def _consented(path, consent):
    if isinstance(consent, (str, bytes, os.PathLike)):
        consent = [consent]
    return _resolved(path) in {_resolved(p) for p in (consent or ()) if p}


def _read_pickle(path, consent=(), ws_path=None):
    _check_file(path)
    if not _consented(path, consent):
        raise PickleConsentNeeded(path, ws_path)
    try:
        obj = pd.read_pickle(path)
    except Exception as e:
        raise EngineError(f"Could not read '{_name(path)}' as a pickle ({_short(e)})") from None
    if isinstance(obj, pd.Series):
        obj = obj.to_frame()
    if not isinstance(obj, pd.DataFrame):
        raise EngineError(f"'{_name(path)}' does not hold a data frame")
    return obj


def _read_parquet(path):
    _check_file(path)
    try:
        return parquet.read_frame(path)
    except EngineError:
        raise
    except parquet.ParquetTooLarge as e:
        raise EngineError(f"'{_name(path)}' is refused: {e.reason}") from None
    except Exception as e:
        raise EngineError(f"Could not read '{_name(path)}' as parquet ({_parquet_reason(e)})") from None


_PLAIN_TABLE = re.compile(r'^\s*select\s+\*\s+from\s+([\w.]+|"[^"]+")\s*;?\s*$', re.IGNORECASE)


def source_text(conn_conf):
    """A source as the user knows it: "the PostgreSQL table boston", never a class name."""
    conf = conn_conf if isinstance(conn_conf, dict) else {}
    kind = conf.get("conn_conf_type")
    if kind == conf_types.S3:
        keys = [k for k in conf.get("s3_keys") or [] if k]
        where = "s3://%s/%s" % (conf.get("s3_bucket") or "", keys[0] if len(keys) == 1 else "")
        return ("the S3 object " if len(keys) == 1 else "the S3 objects in ") + where
    if relational.is_relational(conf):
        name = relational.display_name(kind)
        query = " ".join(str(conf.get("sql_query") or "").split())
        table = _PLAIN_TABLE.match(query)
        if table:
            return f"the {name} table {table.group(1)}"
        if query:
            return f"the {name} query \"{query if len(query) <= 60 else query[:57] + '...'}\""
        return f"the {name} database {conf.get('database') or ''}".rstrip()
    if kind in _LOCAL_KINDS:
        return f"{'the node file' if kind == conf_types.NODE_FILE else 'the file'} {conf.get('file_path') or ''}".rstrip()
    return "this source"


def _size_for(conn_conf, on_node):
    if not on_node and conn_conf.get("sample_size_app") is not None:
        return conn_conf.get("sample_size_app")
    return conn_conf.get("sample_size")


def read_source(conn_conf, on_node=False, pickle_consent=(), ws_path=None, source_check=None):
    """(frame, conn_conf as recorded) for a non-worksheet source, sampled.
    pickle_consent: the paths of pickles the user agreed to read; any other
    raises PickleConsentNeeded (naming ws_path, the file that asked for it).
    source_check(conn_conf) runs first: it raises to refuse the source, or
    gives the configuration to read instead (a node's path mapped into its
    home); the recorded configuration keeps the path as given."""
    if not isinstance(conn_conf, dict):
        raise EngineError("The data source is missing")
    given_path = conn_conf.get("file_path")
    if source_check is not None:
        conn_conf = source_check(conn_conf) or conn_conf
    kind = conn_conf.get("conn_conf_type")
    conf = dict(conn_conf)
    method = sampling.normalize_method(conf.get("sampling_method"))
    n = sampling.effective_size(_size_for(conf, on_node))
    if method == "random" and n is not None and conf.get("random_seed") is None:
        conf["random_seed"] = sampling.new_seed()
    seed = conf.get("random_seed")

    if kind == conf_types.IN_MEMORY:
        df = conf.get("df")
        if not isinstance(df, pd.DataFrame):
            raise EngineError("The in-memory data is no longer available")
        return sampling.sample_frame(df, method, n, seed), without_secrets(conf)
    if kind == conf_types.NODE_FILE and not on_node:
        raise EngineError("A node file can only be read by a cloud node")
    if kind not in _LOCAL_KINDS:
        what = source_text(conf)
        if kind == conf_types.S3 or relational.is_relational(conf):
            raise EngineError(f"{what[:1].upper()}{what[1:]} can only be read by a cloud node")
        raise EngineError(f"Loading from {what} is not available in this build")

    path = conf.get("file_path") or ""
    ext = file_kind(path)
    if ext == ".csv":
        df = _read_csv(path, nrows=n if method == "top" else None)
    elif ext == ".xlsx":
        df = _read_xlsx(path, nrows=n if method == "top" else None)
    elif ext in (".pickle", ".pickle.zip"):
        df = _read_pickle(path, pickle_consent, ws_path)
    elif ext == ".parquet":
        df = _read_parquet(path)
    elif ext == ".hlv":
        _check_file(path)
        df = ws_file.read_hlv(path)
    elif ext == ".ws":
        raise EngineError("A worksheet file cannot be the source of another worksheet's step")
    else:
        raise EngineError(f"File type not supported: {_name(path)}")
    if given_path is not None:
        conf["file_path"] = given_path
    # the recorded load names its secrets by credential_ref only
    return sampling.sample_frame(df, method, n, seed), without_secrets(conf)


def load_step(conn_conf):
    return {"step_type": "LOAD", "step_params": {"CONN_CONF": conn_conf}}


def worksheet_file(conn_conf, on_node=False):
    """The path when conn_conf names a ".ws" file, else None."""
    if not isinstance(conn_conf, dict):
        raise EngineError("ConnConf is mandatory to load data")
    path = conn_conf.get("file_path") or ""
    if conn_conf.get("conn_conf_type") in _LOCAL_KINDS and file_kind(path) == ".ws":
        if conn_conf.get("conn_conf_type") == conf_types.NODE_FILE and not on_node:
            raise EngineError("A node file can only be read by a cloud node")
        return path
    return None


def load(conn_conf, on_node=False, pickle_consent=()):
    """A source other than a ".ws" file, as a worksheet starts from it."""
    df, conf = read_source(conn_conf, on_node, pickle_consent=pickle_consent)
    return {
        "df": df, "original_df": df, "conn_conf": conf, "steps": [load_step(conf)],
        "pending_steps": [], "replay_results": [], "view_state": None, "activity_log": None,
        "ws_uuid": conf.get("ws_uuid"), "frames": {}, "meta": frame_meta(df),
    }


def read_worksheet(path):
    """What a ".ws" file holds (ws_file.read_ws), once it passed the checks of any local file."""
    _check_file(path)
    return ws_file.read_ws(path)


def file_read_stats(path):
    """A sample of a local file, its size and an estimate of its rows; never runs code."""
    _check_file(path)
    ext = file_kind(path)
    size = os.path.getsize(path)
    if ext in (".pickle", ".pickle.zip"):
        raise EngineError(
            f"'{_name(path)}' is a pickle: reading it may run code it holds, so it is not previewed."
            " Open it to load it")
    if ext == ".csv":
        return _csv_stats(path, size)
    if ext in (".hlv", ".ws"):
        df, rows = ws_file.read_preview(path, PREVIEW_ROWS)
        return {"preview_df": df, "file_size": size, "estimated_rows": rows}
    if ext == ".parquet":
        df, rows = parquet_preview(path)
        return {"preview_df": df, "file_size": size, "estimated_rows": rows}
    if ext == ".xlsx":
        df = _read_xlsx(path, nrows=PREVIEW_ROWS, what="a preview")
        rows = len(df)
        if rows == PREVIEW_ROWS:
            rows = _xlsx_rows(path, rows)
        return {"preview_df": df, "file_size": size, "estimated_rows": rows}
    raise EngineError(f"File type not supported for a preview: {_name(path)}")


def parquet_preview(path, rows_wanted=PREVIEW_ROWS):
    """(first rows, row count) of a parquet file: its footer, then the first
    rows_wanted rows in one read of the row groups holding them; the rest is
    never read."""
    try:
        total = parquet.row_count(path)
        df = parquet.read_rows(path, 0, min(rows_wanted, total)) if total else parquet.read_frame(path).head(0)
    except EngineError:
        raise
    except parquet.ParquetTooLarge as e:
        raise EngineError(f"'{_name(path)}' is refused: {e.reason}") from None
    except Exception as e:
        raise EngineError(f"Could not read '{_name(path)}' as parquet ({_parquet_reason(e)})") from None
    return df, total


def _xlsx_rows(path, fallback):
    try:
        import openpyxl
        wb = openpyxl.load_workbook(path, read_only=True)
        try:
            return max(int(wb.worksheets[0].max_row or 0) - 1, fallback)
        finally:
            wb.close()
    except Exception:
        return fallback


def _as_utf8(path, chunk, bom, whole):
    """A UTF-16 or UTF-32 head as UTF-8 bytes, cut at its last whole line,
    and how many bytes of the file that part took."""
    mark, codec, plain = bom
    unit = 4 if codec == "utf-32" else 2
    body = chunk[len(mark):]
    body = body[:len(body) - len(body) % unit]
    try:
        text = body.decode(plain)
    except UnicodeDecodeError as e:
        # a character cut in two at the end of the head is no fault
        if whole or e.start < len(body) - 2 * unit:
            raise EngineError(f"'{_name(path)}' begins as {codec.upper()} text but is not valid "
                              f"{codec.upper()} (position {e.start + len(mark)})") from None
        text = body[:e.start].decode(plain)
    if not whole:
        cut = text.rfind("\n")
        if cut > 0:
            text = text[:cut + 1]
    return text.encode("utf-8"), len(mark) + len(text.encode(plain))


def _csv_stats(path, size):
    """A preview of whole records: the head read grows until it holds a
    data row (or the whole file), up to preview_max_mb."""
    with open(path, "rb") as f:
        head = f.read(65536)
    _check_text_start(path, head)
    bom = _bom_of(head)
    got = _check_csv_head(path, bom[1] if bom else None, "a preview")
    most = limit("preview_max_mb") * 1024 * 1024
    if got and got[0] and not got[1] and size <= most:
        df = _header_only_frame(path, got[0], bom)
        return {"preview_df": df, "file_size": size, "estimated_rows": 0}
    budget = KB_TO_READ_FOR_PREVIEW_AND_ESTIMATIONS * 1024
    while True:
        stats = _csv_head_stats(path, size, min(budget, most))
        if stats is not None:
            return stats
        if budget >= most:
            raise EngineError(f"'{_name(path)}' holds no whole row in its first {most >> 20:,} MB;"
                              f" a preview reads at most {most >> 20:,} MB")
        budget *= 4


def _header_only_frame(path, fields, bom):
    """read_csv's frame of a file that holds only its header. read_csv takes
    time growing with the square of the columns when no row follows, so it
    reads the header with a row of blanks, dropped again."""
    with open(path, "rb") as f:
        chunk = f.read()
    if bom:
        chunk, _ = _as_utf8(path, chunk, bom, True)
    blanks = b",".join([b'""'] * fields)
    try:
        df = pd.read_csv(io.BytesIO(chunk + b"\n" + blanks + b"\n")).iloc[:0].astype(object)
        df.index = pd.Index([], dtype=object)  # as read_csv gives it
    except (pd.errors.ParserError, UnicodeDecodeError, ValueError) as e:
        raise EngineError(f"Could not read '{_name(path)}' as CSV: {_short(e)}") from None
    return df


def _csv_head_stats(path, size, budget):
    """The preview of the file's first budget bytes, or None when they hold
    no whole data row and the file goes on."""
    with open(path, "rb") as f:
        chunk = f.read(budget)
    whole = len(chunk) >= size
    bom = _bom_of(chunk)
    size_est = size
    if bom:
        # measured in UTF-8 from here on; the file's size scaled alike
        chunk, used = _as_utf8(path, chunk, bom, whole)
        size_est = int(size * len(chunk) / max(used, 1))
    else:
        if not whole:
            cut = chunk.rfind(b"\n")
            if cut <= 0:
                return None
            chunk = chunk[:cut + 1]
        try:
            chunk.decode("utf-8")
        except UnicodeDecodeError as e:
            raise EngineError(f"'{_name(path)}' is not UTF-8 text (position {e.start})") from None
    df = None
    for _ in range(3):
        try:
            df = pd.read_csv(io.BytesIO(chunk))
            break
        except pd.errors.EmptyDataError:
            return {"preview_df": pd.DataFrame(), "file_size": size, "estimated_rows": 0}
        except pd.errors.ParserError as e:
            if whole:
                raise EngineError(f"Could not read '{_name(path)}' as CSV: {_short(e)}") from None
            # the cut may fall inside a quoted field: drop the last line and retry
            cut = chunk.rstrip(b"\n").rfind(b"\n")
            if cut <= 0:
                return None  # not one whole record yet
            chunk = chunk[:cut + 1]
    if df is None:
        raise EngineError(f"Could not read '{_name(path)}' as CSV")
    rows = len(df)
    if not rows and not whole:
        return None
    if whole or not rows:
        estimated = rows
    else:
        header = chunk.find(b"\n") + 1
        estimated = int(round(rows * (size_est - header) / max(len(chunk) - header, 1)))
    return {"preview_df": df.head(PREVIEW_ROWS), "file_size": size, "estimated_rows": estimated}
