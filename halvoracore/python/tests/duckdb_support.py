"""SQL run by the project's DuckDB (the libduckdb.so hlv_native links),
through its C API: tests write parquet files of kinds the engine's own
writer never writes (COPY (SELECT ...) TO 'x.parquet')."""
import ctypes
import functools

import hlv_native  # noqa: F401 -- maps the library these calls use


@functools.lru_cache(maxsize=None)
def _connection():
    with open("/proc/self/maps") as f:
        path = next(line.split()[-1] for line in f if line.rstrip().endswith("/libduckdb.so"))
    lib = ctypes.CDLL(path)
    lib.duckdb_result_error.restype = ctypes.c_char_p
    db, con = ctypes.c_void_p(), ctypes.c_void_p()
    assert lib.duckdb_open(None, ctypes.byref(db)) == 0
    assert lib.duckdb_connect(db, ctypes.byref(con)) == 0
    return lib, con


def run(sql):
    """Runs one statement; RuntimeError with DuckDB's message when it fails."""
    lib, con = _connection()
    result = ctypes.create_string_buffer(64)  # a duckdb_result
    failed = lib.duckdb_query(con, sql.encode("utf-8"), result) != 0
    error = lib.duckdb_result_error(result) if failed else None
    lib.duckdb_destroy_result(result)
    if failed:
        raise RuntimeError(error.decode("utf-8", "replace") if error else "DuckDB failed")


def write_parquet(path, select):
    """The rows of a SELECT as a parquet file DuckDB writes."""
    run("COPY (%s) TO '%s' (FORMAT parquet)" % (select, str(path).replace("'", "''")))
