#pragma once
// A connection to the process's in-memory DuckDB, used only to write and read
// parquet files. It never loads or installs extensions, so a path can never
// make it reach the network.
#include <duckdb.h>

#include <stdexcept>
#include <string>

namespace hlv_native {

// A DuckDB failure, with DuckDB's own message.
class DuckError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Text as a SQL string literal ('it''s'); DuckDB's plain literals have no
// other escapes. Throws on an embedded NUL, which would cut the statement.
std::string sql_string(const std::string& text);
// Text as a quoted SQL identifier ("a ""b""").
std::string sql_ident(const std::string& text);

class DuckResult {
public:
    DuckResult() = default;
    ~DuckResult();
    DuckResult(const DuckResult&) = delete;
    DuckResult& operator=(const DuckResult&) = delete;
    duckdb_result* get() { return &res_; }
    idx_t columns() { return duckdb_column_count(&res_); }
    idx_t rows() { return duckdb_row_count(&res_); }
    std::string column_name(idx_t col);
    duckdb_type column_type(idx_t col) { return duckdb_column_type(&res_, col); }
    // Null when the result is exhausted; the caller destroys the chunk.
    duckdb_data_chunk fetch() { return duckdb_fetch_chunk(res_); }
    bool ok = false;

private:
    duckdb_result res_{};
};

// The most memory DuckDB's reads of parquet files may take together, in
// MB (0: DuckDB's own default); they run in a database of their own, so
// that writes, which hold a whole frame, are not bound by it.
void set_read_memory_mb(double mb);

class DuckSession {
public:
    // reading: a connection to the readers' database, bound by set_read_memory_mb.
    explicit DuckSession(bool reading = false);
    ~DuckSession();
    DuckSession(const DuckSession&) = delete;
    DuckSession& operator=(const DuckSession&) = delete;

    // Runs one statement; throws DuckError with DuckDB's message on failure.
    void query(const std::string& sql, DuckResult& out);
    // The same, with the result handed out chunk by chunk as DuckDB makes it
    // rather than gathered first (its row count is then not known).
    void query_streaming(const std::string& sql, DuckResult& out);
    void exec(const std::string& sql);
    // Stops a streaming query of out that is not read to its end and waits
    // until DuckDB's threads are done with it: they still use the
    // connection, which must not go before them.
    void abandon(DuckResult& out);
    duckdb_connection connection() { return con_; }

private:
    duckdb_connection con_ = nullptr;
};

// Owns a data chunk fetched from a result or created for appending.
class ChunkHolder {
public:
    explicit ChunkHolder(duckdb_data_chunk c = nullptr) : chunk(c) {}
    ~ChunkHolder() {
        if (chunk) duckdb_destroy_data_chunk(&chunk);
    }
    ChunkHolder(const ChunkHolder&) = delete;
    ChunkHolder& operator=(const ChunkHolder&) = delete;
    duckdb_data_chunk chunk;
};

}  // namespace hlv_native
