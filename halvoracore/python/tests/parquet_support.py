"""Parquet files for tests of reading them: written by the project's own
DuckDB through its C API (codecs, decimals, dictionaries, row groups), or
laid out byte by byte where a test needs what no writer makes."""
import ctypes
import zlib

import hlv_native  # noqa: F401 -- loads libduckdb.so, found below by its soname


class _Result(ctypes.Structure):
    _fields_ = [("columns", ctypes.c_uint64), ("rows", ctypes.c_uint64), ("changed", ctypes.c_uint64),
                ("data", ctypes.c_void_p), ("error", ctypes.c_char_p), ("internal", ctypes.c_void_p)]


_lib = ctypes.CDLL("libduckdb.so")
_lib.duckdb_result_error.restype = ctypes.c_char_p


def run(*statements):
    """Runs each statement in a fresh in-memory database; RuntimeError with
    DuckDB's message when one fails."""
    db, con = ctypes.c_void_p(), ctypes.c_void_p()
    if _lib.duckdb_open(None, ctypes.byref(db)) != 0:
        raise RuntimeError("DuckDB did not start")
    try:
        if _lib.duckdb_connect(db, ctypes.byref(con)) != 0:
            raise RuntimeError("DuckDB did not connect")
        try:
            for sql in statements:
                res = _Result()
                state = _lib.duckdb_query(con, sql.encode(), ctypes.byref(res))
                error = _lib.duckdb_result_error(ctypes.byref(res)) if state != 0 else None
                _lib.duckdb_destroy_result(ctypes.byref(res))
                if state != 0:
                    raise RuntimeError((error or b"DuckDB failed").decode())
        finally:
            _lib.duckdb_disconnect(ctypes.byref(con))
    finally:
        _lib.duckdb_close(ctypes.byref(db))


def copy(select, path, **options):
    """COPY (select) TO path as parquet with the options given (codec=...)."""
    opts = "".join(", %s %s" % (k.upper(), v) for k, v in options.items())
    run("COPY (%s) TO '%s' (FORMAT parquet%s)" % (select, str(path).replace("'", "''"), opts))


def varint(v):
    out = bytearray()
    while v >= 0x80:
        out.append(v & 0x7F | 0x80)
        v >>= 7
    return bytes(out + bytes([v]))


def thrift(v):
    """(compact type, bytes) of v: int i64, ("i32", v), str/bytes, dict a
    struct of {field id: value}, list."""
    if isinstance(v, tuple):
        return 5, varint(v[1] << 1 ^ v[1] >> 63)
    if isinstance(v, int):
        return 6, varint(v << 1 ^ v >> 63)
    if isinstance(v, (str, bytes)):
        b = v.encode() if isinstance(v, str) else v
        return 8, varint(len(b)) + b
    if isinstance(v, dict):
        out, last = bytearray(), 0
        for fid, x in sorted(v.items()):
            t, body = thrift(x)
            out += bytes([(fid - last) << 4 | t]) + body
            last = fid
        return 12, bytes(out + b"\0")
    items = [thrift(x) for x in v]
    t = items[0][0] if items else 12
    head = bytes([len(items) << 4 | t]) if len(items) < 15 else bytes([0xF0 | t]) + varint(len(items))
    return 9, head + b"".join(b for _, b in items)


def _gzip_page(rows, length, declared):
    """(page header and body, its true and its footer's uncompressed size)
    of rows texts of length letters "ab", compressed as they are made."""
    levels = varint(rows << 1) + b"\1"
    gz = zlib.compressobj(9, zlib.DEFLATED, 31)
    parts = [gz.compress(len(levels).to_bytes(4, "little") + levels)]
    piece = b"ab" * (1 << 19)
    for _ in range(rows):
        parts.append(gz.compress(length.to_bytes(4, "little")))
        left = length
        while left:
            step = min(left, len(piece))
            parts.append(gz.compress(piece[:step]))
            left -= step
    body = b"".join(parts) + gz.flush()
    size = 4 + len(levels) + rows * (4 + length)
    page = size if declared in (None, "footer") else declared
    header = thrift({1: ("i32", 0), 2: ("i32", page), 3: ("i32", len(body)),
                     5: {1: ("i32", rows), 2: ("i32", 0), 3: ("i32", 3), 4: ("i32", 3)}})[1]
    return header + body, len(header) + (1000 if declared == "footer" else page)


def gzip_texts(path, rows, length, declared=None, groups=1, head=None):
    """A file of one text column: row groups of rows values of length
    letters "ab" each in one gzip page, a few hundred KB for hundreds of MB
    of text, made without holding the text. declared: the uncompressed size
    its page headers and footer give (the true one by default); "footer":
    the footer alone gives 1000 bytes. head: (rows, length) of a first row
    group of other texts."""
    data, row_groups = bytearray(b"PAR1"), []
    for n, size in ([head] if head else []) + [(rows, length)] * groups:
        page, total = _gzip_page(n, size, declared if (n, size) != head else None)
        chunk = {1: ("i32", 6), 2: [("i32", 0), ("i32", 3)], 3: ["s"], 4: ("i32", 2), 5: n,
                 6: total, 7: len(page), 9: len(data)}
        row_groups.append({1: [{2: len(data), 3: chunk}], 2: total, 3: n})
        data += page
    footer = thrift({1: ("i32", 1), 2: [{4: "schema", 5: ("i32", 1)},
                                        {1: ("i32", 6), 3: ("i32", 1), 4: "s", 6: ("i32", 0)}],
                     3: sum(g[3] for g in row_groups), 4: row_groups, 6: "test"})[1]
    with open(path, "wb") as f:
        f.write(bytes(data) + footer + len(footer).to_bytes(4, "little") + b"PAR1")
