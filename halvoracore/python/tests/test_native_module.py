import hlv_engine
import hlv_native


def test_native_module_is_built_with_duckdb_1_4_4():
    assert hlv_native.duckdb_version() == "v1.4.4"


def test_engine_package_imports_from_the_source_tree():
    assert hlv_engine.__doc__
