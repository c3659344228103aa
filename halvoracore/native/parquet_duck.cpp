/*
 * Opens in-memory DuckDB databases on demand and runs SQL on connections to them, turning failures
 * into DuckError. A session asks for the shared database of its use, which is opened on first
 * need, and holds one connection to it until destroyed. Results land in a DuckResult whose ok flag
 * is set only on success, and abandon relies on that flag. The quoting helpers build the literals
 * and names that go into statements.
 */
#include "native/parquet_duck.h"

#include <unistd.h>

#include <atomic>
#include <cmath>
#include <mutex>

namespace hlv_native {

std::string sql_string(const std::string& text) {
    if (text.find('\0') != std::string::npos)
        throw std::invalid_argument("Text for DuckDB contains a NUL character");
    std::string out = "'";
    for (char c : text) {
        if (c == '\'') out += '\'';
        out += c;
    }
    out += '\'';
    return out;
}

std::string sql_ident(const std::string& text) {
    // Statements reach DuckDB through c_str(), which ends at the first NUL, so such a name would
    // truncate the SQL.
    if (text.find('\0') != std::string::npos)
        throw std::invalid_argument("Column name contains a NUL character");
    std::string out = "\"";
    for (char c : text) {
        if (c == '"') out += '"';
        out += c;
    }
    out += '"';
    return out;
}

// Also runs after a failed query, whose error text the result owns, so that text must be copied
// before this.
DuckResult::~DuckResult() { duckdb_destroy_result(&res_); }

std::string DuckResult::column_name(idx_t col) {
    const char* name = duckdb_column_name(&res_, col);
    // DuckDB gives null for a column out of range; std::string cannot be built from null.
    return name ? name : "";
}

namespace {

duckdb_database open_database(bool reading) {
    duckdb_config config = nullptr;
    if (duckdb_create_config(&config) != DuckDBSuccess) {
        duckdb_destroy_config(&config);
        throw DuckError("DuckDB could not create its configuration");
    }
    // No extension is ever fetched or loaded behind our back.
    duckdb_set_config(config, "autoinstall_known_extensions", "false");
    duckdb_set_config(config, "autoload_known_extensions", "false");
    duckdb_set_config(config, "allow_community_extensions", "false");
    // A read past its memory fails: nothing of it spills into a folder.
    if (reading) duckdb_set_config(config, "temp_directory", "");
    duckdb_database db = nullptr;
    char* error = nullptr;
    // A null path opens the database in memory.
    const duckdb_state state = duckdb_open_ext(nullptr, &db, config, &error);
    duckdb_destroy_config(&config);
    if (state != DuckDBSuccess) {
        // Copied first, as the next line frees DuckDB's buffer.
        std::string msg = error ? error : "unknown error";
        duckdb_free(error);
        throw DuckError("DuckDB could not start: " + msg);
    }
    return db;
}

// One database per process and use: starting one costs tens of
// milliseconds. A forked child never uses its parent's (its threads did not
// survive the fork); the parent's copy is left alone.
struct Shared {
    std::mutex mutex;
    duckdb_database db = nullptr;
    pid_t owner = 0;
    double memory_mb = 0;  // the memory limit last set, 0 none
};

std::atomic<double> read_memory_mb{0};

duckdb_database shared_database(bool reading) {
    // Slot 0 serves writers and slot 1 readers, each with its own lock, so opening one does not
    // hold up the other.
    static Shared shared[2];
    Shared& s = shared[reading ? 1 : 0];
    std::lock_guard<std::mutex> lock(s.mutex);
    if (!s.db || s.owner != getpid()) {
        s.db = open_database(reading);
        s.owner = getpid();
        // A newly opened database has no limit set yet, so a forked child must apply it again even
        // if the number is unchanged.
        s.memory_mb = 0;
    }
    const double want = read_memory_mb.load();
    // The limit is applied lazily, when a reading session opens, and only if it differs from the
    // last one set.
    if (reading && want > 0 && want != s.memory_mb) {
        duckdb_connection con = nullptr;
        if (duckdb_connect(s.db, &con) != DuckDBSuccess) throw DuckError("DuckDB could not open a connection");
        duckdb_result res{};
        // Rounded up to whole megabytes: 0.5 becomes '1MB', where truncation would give 0.
        const std::string sql = "SET memory_limit = '" + std::to_string(static_cast<long long>(std::ceil(want))) + "MB'";
        const duckdb_state st = duckdb_query(con, sql.c_str(), &res);
        std::string msg = st == DuckDBSuccess ? "" : (duckdb_result_error(&res) ? duckdb_result_error(&res) : "");
        duckdb_destroy_result(&res);
        duckdb_disconnect(&con);
        if (st != DuckDBSuccess) throw DuckError("DuckDB could not take its memory limit: " + msg);
        // Recorded only after success, so a failed SET is tried again by the next reading session.
        s.memory_mb = want;
    }
    return s.db;
}

}  // namespace

// NaN fails the comparison too and is stored as 0, like negatives.
void set_read_memory_mb(double mb) { read_memory_mb = mb > 0 ? mb : 0; }

DuckSession::DuckSession(bool reading) {
    if (duckdb_connect(shared_database(reading), &con_) != DuckDBSuccess)
        throw DuckError("DuckDB could not open a connection");
}

DuckSession::~DuckSession() {
    if (con_) duckdb_disconnect(&con_);
}

void DuckSession::query(const std::string& sql, DuckResult& out) {
    if (duckdb_query(con_, sql.c_str(), out.get()) != DuckDBSuccess) {
        const char* msg = duckdb_result_error(out.get());
        throw DuckError(msg ? msg : "DuckDB query failed");
    }
    out.ok = true;
}

void DuckSession::query_streaming(const std::string& sql, DuckResult& out) {
    duckdb_prepared_statement prepared = nullptr;
    if (duckdb_prepare(con_, sql.c_str(), &prepared) != DuckDBSuccess) {
        const char* msg = duckdb_prepare_error(prepared);
        // The message belongs to the statement, so it is copied before the statement is destroyed.
        std::string text = msg ? msg : "DuckDB could not prepare the query";
        duckdb_destroy_prepare(&prepared);
        throw DuckError(text);
    }
    duckdb_pending_result pending = nullptr;
    if (duckdb_pending_prepared_streaming(prepared, &pending) != DuckDBSuccess) {
        const char* msg = duckdb_pending_error(pending);
        std::string text = msg ? msg : "DuckDB could not start the query";
        duckdb_destroy_pending(&pending);
        duckdb_destroy_prepare(&prepared);
        throw DuckError(text);
    }
    const duckdb_state state = duckdb_execute_pending(pending, out.get());
    duckdb_destroy_pending(&pending);
    duckdb_destroy_prepare(&prepared);
    if (state != DuckDBSuccess) {
        const char* msg = duckdb_result_error(out.get());
        throw DuckError(msg ? msg : "DuckDB query failed");
    }
    out.ok = true;
}

void DuckSession::abandon(DuckResult& out) {
    if (!out.ok) return;
    // Interrupting comes first; otherwise the loop below would compute the whole remaining result.
    duckdb_interrupt(con_);
    // the interrupted query ends its chunks; fetching them to the end is
    // what waits for its tasks
    while (duckdb_data_chunk c = out.fetch()) duckdb_destroy_data_chunk(&c);
    // A second call then returns at once.
    out.ok = false;
}

void DuckSession::exec(const std::string& sql) {
    DuckResult res;
    query(sql, res);
}

}  // namespace hlv_native
