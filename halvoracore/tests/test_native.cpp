/*
 * Checks that the embedded Python runtime can import the engine package and the native module, and
 * that the DuckDB library linked into C++ can write and read Parquet. Both tests pin the same
 * DuckDB version, once through the Python module and once through the C library, so an upgrade has
 * to move both together.
 */
#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <duckdb.h>

#include "halvoracore/pybridge/py.h"

using namespace halvoracore;

// The engine package and the extension module are found inside the embedded
// runtime, not only by a plain interpreter.
TEST(EmbeddedRuntime, ImportsTheEnginePackageAndTheNativeModule) {
    Gil gil;
    py::module_ engine = py::module_::import("hlv_engine");
    EXPECT_TRUE(py::hasattr(engine, "__doc__"));
    py::module_ native = py::module_::import("hlv_native");
    EXPECT_EQ(native.attr("duckdb_version")().cast<std::string>(), "v1.4.4");
}

TEST(DuckDb, IsTheExpectedReleaseAndRoundTripsParquet) {
    EXPECT_STREQ(duckdb_library_version(), "v1.4.4");
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const std::string path = dir.filePath("t.parquet").toStdString();
    duckdb_database db;
    duckdb_connection con;
    // A null path opens an in-memory database, so the Parquet file is the only thing written to
    // disk.
    ASSERT_EQ(duckdb_open(nullptr, &db), DuckDBSuccess);
    ASSERT_EQ(duckdb_connect(db, &con), DuckDBSuccess);
    duckdb_result res;
    const std::string write = "COPY (SELECT range AS i, range * 0.5 AS x FROM range(1000)) TO '" +
                              path + "' (FORMAT parquet)";
    ASSERT_EQ(duckdb_query(con, write.c_str(), &res), DuckDBSuccess) << duckdb_result_error(&res);
    // The result must be freed before res is filled again by the next query.
    duckdb_destroy_result(&res);
    const std::string read = "SELECT count(*), sum(i), sum(x) FROM read_parquet('" + path + "')";
    ASSERT_EQ(duckdb_query(con, read.c_str(), &res), DuckDBSuccess) << duckdb_result_error(&res);
    EXPECT_EQ(duckdb_value_int64(&res, 0, 0), 1000);
    // range(1000) gives 0 to 999, which add up to 999 * 1000 / 2 = 499500; the x column is half of
    // that, 249750.
    EXPECT_EQ(duckdb_value_int64(&res, 1, 0), 499500);
    EXPECT_DOUBLE_EQ(duckdb_value_double(&res, 2, 0), 249750.0);
    duckdb_destroy_result(&res);
    duckdb_disconnect(&con);
    duckdb_close(&db);
}
