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
_lib.duckdb_value_varchar.restype = ctypes.c_void_p
_lib.duckdb_value_is_null.restype = ctypes.c_bool
_lib.duckdb_column_name.restype = ctypes.c_char_p
_lib.duckdb_row_count.restype = ctypes.c_uint64
_lib.duckdb_column_count.restype = ctypes.c_uint64


class Database:
    """An in-memory DuckDB of its own, open until closed."""

    def __init__(self):
        self._db, self._con = ctypes.c_void_p(), ctypes.c_void_p()
        if _lib.duckdb_open(None, ctypes.byref(self._db)) != 0:
            raise RuntimeError("DuckDB did not start")
        if _lib.duckdb_connect(self._db, ctypes.byref(self._con)) != 0:
            _lib.duckdb_close(ctypes.byref(self._db))
            raise RuntimeError("DuckDB did not connect")

    def query(self, sql):
        """(column names, rows of each value as DuckDB's text, None where
        missing); RuntimeError with DuckDB's message when it fails."""
        res = _Result()
        state = _lib.duckdb_query(self._con, sql.encode(), ctypes.byref(res))
        try:
            if state != 0:
                raise RuntimeError((_lib.duckdb_result_error(ctypes.byref(res)) or b"DuckDB failed").decode())
            return _answer(ctypes.byref(res))
        finally:
            _lib.duckdb_destroy_result(ctypes.byref(res))

    def close(self):
        _lib.duckdb_disconnect(ctypes.byref(self._con))
        _lib.duckdb_close(ctypes.byref(self._db))


def run(*statements):
    """Runs each statement in a fresh in-memory database; RuntimeError with
    DuckDB's message when one fails."""
    db = Database()
    try:
        for sql in statements:
            db.query(sql)
    finally:
        db.close()


def _answer(res):
    ncols, nrows = _lib.duckdb_column_count(res), _lib.duckdb_row_count(res)
    names = [_lib.duckdb_column_name(res, ctypes.c_uint64(j)).decode() for j in range(ncols)]
    rows = []
    for i in range(nrows):
        row = []
        for j in range(ncols):
            at = ctypes.c_uint64(j), ctypes.c_uint64(i)
            if _lib.duckdb_value_is_null(res, *at):
                row.append(None)
                continue
            text = _lib.duckdb_value_varchar(res, *at)
            row.append(ctypes.string_at(text).decode())
            _lib.duckdb_free(ctypes.c_void_p(text))
        rows.append(row)
    return names, rows


def copy(select, path, **options):
    """COPY (select) TO path as parquet with the options given (codec=...)."""
    opts = "".join(", %s %s" % (k.upper(), v) for k, v in options.items())
    run("COPY (%s) TO '%s' (FORMAT parquet%s)" % (select, str(path).replace("'", "''"), opts))


def write_parquet(path, select):
    """The rows of a SELECT as a parquet file DuckDB writes."""
    copy(select, path)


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


def _gzip(pieces):
    """(gzip of the pieces, their size), compressed as they come."""
    gz = zlib.compressobj(9, zlib.DEFLATED, 31)
    parts, size = [], 0
    for piece in pieces:
        parts.append(gz.compress(piece))
        size += len(piece)
    return b"".join(parts) + gz.flush(), size


def _texts(rows, length, last=b""):
    """PLAIN values: rows texts of length letters "ab" (then last), made a piece at a time."""
    piece = b"ab" * (1 << 19)
    for _ in range(rows):
        yield (length + len(last)).to_bytes(4, "little")
        left = length
        while left:
            step = min(left, len(piece))
            yield piece[:step]
            left -= step
        yield last


def _page(kind, pieces, values, declared=None, encoding=0):
    """A gzip page's header and body, and its size as a footer gives it."""
    body, size = _gzip(pieces)
    page = size if declared in (None, "footer") else declared
    head = {1: ("i32", kind), 2: ("i32", page), 3: ("i32", len(body))}
    if kind == 2:
        head[7] = {1: ("i32", values), 2: ("i32", 0)}
    else:
        head[5] = {1: ("i32", values), 2: ("i32", encoding), 3: ("i32", 3), 4: ("i32", 3)}
    header = thrift(head)[1]
    return header + body, len(header) + (1000 if declared == "footer" else page)


def _levels(rows):
    levels = varint(rows << 1) + b"\1"
    return len(levels).to_bytes(4, "little") + levels


def _text_file(path, groups, name="s", physical=6):
    """One text column (or one of another physical type) of row groups
    [(rows, [(page bytes, size)], dictionary offset or None)]."""
    data, row_groups = bytearray(b"PAR1"), []
    for rows, pages, dictionary in groups:
        start = len(data)
        for page, _ in pages:
            data += page
        total = sum(size for _, size in pages)
        chunk = {1: ("i32", physical), 2: [("i32", 0), ("i32", 3), ("i32", 8)], 3: [name], 4: ("i32", 2), 5: rows,
                 6: total, 7: len(data) - start, 9: start + (len(pages[0][0]) if dictionary else 0)}
        if dictionary:
            chunk[11] = start
        row_groups.append({1: [{2: start, 3: chunk}], 2: total, 3: rows})
    footer = thrift({1: ("i32", 1), 2: [{4: "schema", 5: ("i32", 1)},
                                        {1: ("i32", physical), 3: ("i32", 1), 4: name,
                                         **({6: ("i32", 0)} if physical == 6 else {})}],
                     3: sum(g[3] for g in row_groups), 4: row_groups, 6: "test"})[1]
    with open(path, "wb") as f:
        f.write(bytes(data) + footer + len(footer).to_bytes(4, "little") + b"PAR1")


def dictionary_texts(path, rows, length):
    """rows values alternating between two texts of length letters in a
    gzip dictionary page: a few KB, however long the texts and many the rows."""
    dictionary = _page(2, list(_texts(1, length, b"0")) + list(_texts(1, length, b"1")), 2)
    # indices of one bit, bit-packed eight a byte: 0, 1, 0, 1, ...
    indices = b"\1" + varint((rows // 8) << 1 | 1) + b"\xaa" * (rows // 8)
    data = _page(0, [_levels(rows), indices], rows, encoding=8)
    _text_file(path, [(rows, [dictionary, data], True)])


def gzip_texts(path, rows, length, declared=None, groups=1, head=None):
    """A file of one text column: row groups of rows values of length
    letters "ab" each in one gzip page, a few hundred KB for hundreds of MB
    of text, made without holding the text. declared: the uncompressed size
    its page headers and footer give (the true one by default); "footer":
    the footer alone gives 1000 bytes. head: (rows, length) of a first row
    group of other texts."""
    pages = [(head[0], [_page(0, [_levels(head[0])] + list(_texts(*head)), head[0])], None)] if head else []
    for _ in range(groups):
        pages.append((rows, [_page(0, [_levels(rows)] + list(_texts(rows, length)), rows, declared)], None))
    _text_file(path, pages)


def byte_texts(path, values, name="s"):
    """A text column of these values, given as bytes (valid UTF-8 or not),
    in one page; name: the column's name, also as bytes."""
    pieces = [_levels(len(values))] + [len(v).to_bytes(4, "little") + v for v in values]
    _text_file(path, [(len(values), [_page(0, pieces, len(values))], None)], name)


def row_per_group(path, values):
    """A text column of these values (str), one row group each, as some
    writers cut a stream: a few bytes of footer per row."""
    groups = []
    for v in values:
        b = v.encode()
        groups.append((1, [_page(0, [_levels(1), len(b).to_bytes(4, "little") + b], 1)], None))
    _text_file(path, groups)


def deep_groups(path, depth, values):
    """One INT32 column "v" of these values inside depth nested groups
    g0, g1, ... (all required, so the page has no levels)."""
    body = b"".join(v.to_bytes(4, "little", signed=True) for v in values)
    n = len(values)
    page, size = _page(0, [body], n)
    names = ["g%d" % i for i in range(depth)] + ["v"]
    chunk = {1: ("i32", 1), 2: [("i32", 0)], 3: names, 4: ("i32", 2), 5: n, 6: size, 7: len(page), 9: 4}
    schema = [{4: "schema", 5: ("i32", 1)}] + [{3: ("i32", 0), 4: names[i], 5: ("i32", 1)} for i in range(depth)]
    schema.append({1: ("i32", 1), 3: ("i32", 0), 4: "v"})
    footer = thrift({1: ("i32", 1), 2: schema, 3: n, 4: [{1: [{2: 4, 3: chunk}], 2: size, 3: n}], 6: "test"})[1]
    with open(path, "wb") as f:
        f.write(b"PAR1" + page + footer + len(footer).to_bytes(4, "little") + b"PAR1")


def dictionary_doubles(path, entries, rows):
    """rows doubles, each the first of a dictionary of entries doubles (as
    writers that dictionary-encode every type write them)."""
    import struct
    dictionary = _page(2, [struct.pack("<%dd" % entries, *(i / 7 for i in range(entries)))], entries)
    width = max(1, (entries - 1).bit_length())
    indices = bytes([width]) + varint(rows << 1) + b"\0" * ((width + 7) // 8)  # one run of index 0
    data = _page(0, [_levels(rows), indices], rows, encoding=8)
    _text_file(path, [(rows, [dictionary, data], True)], "d", physical=5)


def wide_decimals(path, values, precision=77, scale=2, length=32):
    """An optional FIXED_LEN_BYTE_ARRAY column "d" of DECIMAL(precision,
    scale) holding these unscaled ints (None: missing), wider than DuckDB's
    decimals."""
    n = len(values)
    packed = bytearray((n + 7) // 8)
    for i, v in enumerate(values):
        packed[i // 8] |= (v is not None) << (i % 8)
    levels = varint(len(packed) << 1 | 1) + bytes(packed)
    body = b"".join(v.to_bytes(length, "big", signed=True) for v in values if v is not None)
    page, size = _page(0, [len(levels).to_bytes(4, "little") + levels, body], n)
    chunk = {1: ("i32", 7), 2: [("i32", 0), ("i32", 3)], 3: ["d"], 4: ("i32", 2), 5: n, 6: size, 7: len(page), 9: 4}
    element = {1: ("i32", 7), 2: ("i32", length), 3: ("i32", 1), 4: "d", 6: ("i32", 5), 7: ("i32", scale),
               8: ("i32", precision), 10: {5: {1: ("i32", scale), 2: ("i32", precision)}}}
    footer = thrift({1: ("i32", 1), 2: [{4: "schema", 5: ("i32", 1)}, element], 3: n,
                     4: [{1: [{2: 4, 3: chunk}], 2: size, 3: n}], 6: "test"})[1]
    with open(path, "wb") as f:
        f.write(b"PAR1" + page + footer + len(footer).to_bytes(4, "little") + b"PAR1")
