#pragma once
// Parquet columns a frame holds as an object column, one Python value per
// row, as DuckDB's Python client gives them: binary without a text
// annotation as bytes, DECIMAL as decimal.Decimal, LIST as list, STRUCT as
// dict (field names in file order), MAP as dict. Inside those: bool, int,
// float, str, bytes, Decimal, datetime.date, datetime.datetime (UTC for a
// time-zone timestamp), pandas.Timestamp for nanoseconds, and None where a
// value is missing. Any other type, anywhere in a column, refuses the column.
#include <pybind11/pybind11.h>

#include <duckdb.h>

#include <memory>
#include <string>
#include <vector>

namespace hlv_native {

// Hidden, as pybind11 keeps its own types: it holds Python objects.
class __attribute__((visibility("hidden"))) ObjectColumn {
public:
    // Throws DuckError naming the column when its type holds anything a
    // frame cannot hold.
    ObjectColumn(std::string name, duckdb_logical_type type);
    ~ObjectColumn();
    ObjectColumn(const ObjectColumn&) = delete;
    ObjectColumn& operator=(const ObjectColumn&) = delete;

    // items[i] becomes the value of row i of the chunk's vector (None where
    // missing), for n rows; first_row is the file's row of the first (from
    // 0), for the refusal of a value no Python object holds (a date past
    // year 9999), which counts rows from 1 as the user does.
    void fill(duckdb_vector vec, PyObject** items, size_t n, size_t first_row);

    struct Type;

private:
    std::string name_;
    std::unique_ptr<Type> type_;
};

// For a refusal: a timestamp in microseconds as "YYYY-MM-DD hh:mm:ss".
std::string timestamp_text(int64_t micros);

// The value an object column of a DATE or TIMESTAMP type holds for a moment
// given in nanoseconds since 1970 (a new reference): datetime.date for a
// DATE, datetime.datetime otherwise (UTC for TIMESTAMP_TZ).
PyObject* moment_object(duckdb_type id, int64_t ns);

}  // namespace hlv_native
