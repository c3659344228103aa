import hlv_engine
import hlv_native


def test_native_module_is_built_with_duckdb_1_4_4():
    assert hlv_native.duckdb_version() == "v1.4.4"


def test_engine_package_imports_from_the_source_tree():
    assert hlv_engine.__doc__


def test_the_engines_own_parquet_files_read_without_loading_duckdb(tmp_path):
    # the node's Dask workers read row groups in processes of their own: DuckDB
    # would add some 10 MB to each
    import subprocess
    import sys

    import numpy as np
    import pandas as pd

    from hlv_engine.io import parquet

    path = str(tmp_path / "plain.parquet")
    frame = pd.DataFrame({"k": np.arange(300_000) % 7, "v": np.linspace(0, 1, 300_000)})
    parquet.write_frame(frame, path, row_group_size=100_000)
    groups = parquet.row_group_count(path)
    assert groups > 1
    code = ("import sys; from hlv_engine.io import parquet; "
            "f = parquet.read_row_group(sys.argv[1], 1, ['v']); n = parquet.row_group_count(sys.argv[1]); "
            "e = parquet.empty_frame(sys.argv[1]); "
            "print(float(f['v'].sum()), len(f), n, list(e.columns), 'libduckdb' in open('/proc/self/maps').read())")
    proc = subprocess.run([sys.executable, "-c", code, path], capture_output=True, text=True)
    assert proc.returncode == 0, proc.stderr
    second = parquet.read_row_group(path, 1, ["v"])
    assert proc.stdout.split() == [repr(float(second["v"].sum())), str(len(second)), str(groups), "['k',", "'v']",
                                   "False"]
