// Parquet for the engine's Python side: columns go from numpy buffers into
// DuckDB data chunks and back without a Python object per value (text needs
// one str per value). hlv_engine.io.parquet turns frames into these columns.
#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <vector>

#include "native/native.h"
#include "native/parquet_duck.h"
#include "native/parquet_values.h"
#include "native/text_dict.h"

namespace py = pybind11;

namespace hlv_native {

namespace {

struct ColumnType {
    const char* name;  // our name, shared with hlv_engine.io.parquet
    duckdb_type type;
    const char* sql;
    char kind;  // numpy dtype kind expected from the caller
    size_t itemsize;
};

const ColumnType kTypes[] = {
    {"bool", DUCKDB_TYPE_BOOLEAN, "BOOLEAN", 'b', 1},
    {"int8", DUCKDB_TYPE_TINYINT, "TINYINT", 'i', 1},
    {"int16", DUCKDB_TYPE_SMALLINT, "SMALLINT", 'i', 2},
    {"int32", DUCKDB_TYPE_INTEGER, "INTEGER", 'i', 4},
    {"int64", DUCKDB_TYPE_BIGINT, "BIGINT", 'i', 8},
    {"uint8", DUCKDB_TYPE_UTINYINT, "UTINYINT", 'u', 1},
    {"uint16", DUCKDB_TYPE_USMALLINT, "USMALLINT", 'u', 2},
    {"uint32", DUCKDB_TYPE_UINTEGER, "UINTEGER", 'u', 4},
    {"uint64", DUCKDB_TYPE_UBIGINT, "UBIGINT", 'u', 8},
    {"float32", DUCKDB_TYPE_FLOAT, "FLOAT", 'f', 4},
    {"float64", DUCKDB_TYPE_DOUBLE, "DOUBLE", 'f', 8},
    {"timestamp_ns", DUCKDB_TYPE_TIMESTAMP_NS, "TIMESTAMP_NS", 'i', 8},
    {"varchar", DUCKDB_TYPE_VARCHAR, "VARCHAR", 'O', sizeof(PyObject*)},
};

const ColumnType* type_by_name(const std::string& name) {
    for (const auto& t : kTypes)
        if (name == t.name) return &t;
    return nullptr;
}

const ColumnType* type_by_id(duckdb_type id) {
    for (const auto& t : kTypes)
        if (id == t.type) return &t;
    return nullptr;
}

// Nanoseconds per unit for the timestamp kinds read back as datetime64[ns].
int64_t ns_factor(duckdb_type id) {
    switch (id) {
        case DUCKDB_TYPE_TIMESTAMP_NS: return 1;
        case DUCKDB_TYPE_TIMESTAMP:
        case DUCKDB_TYPE_TIMESTAMP_TZ: return 1000;
        case DUCKDB_TYPE_TIMESTAMP_MS: return 1000000;
        case DUCKDB_TYPE_TIMESTAMP_S: return 1000000000;
        case DUCKDB_TYPE_DATE: return 86400LL * 1000000000LL;
        default: return 0;
    }
}

inline bool row_valid(const uint64_t* validity, idx_t row) {
    return !validity || (validity[row / 64] >> (row % 64)) & 1;
}

struct InColumn {
    std::string name;
    const ColumnType* type;
    py::array data;
    const char* bytes = nullptr;
    const bool* mask = nullptr;  // true = missing
    py::object mask_owner;
};

InColumn take_column(const py::handle& item, size_t nrows) {
    auto tup = item.cast<py::tuple>();
    if (tup.size() != 4) throw std::invalid_argument("A column is (name, type, data, mask)");
    InColumn col;
    col.name = tup[0].cast<std::string>();
    const std::string tname = tup[1].cast<std::string>();
    col.type = type_by_name(tname);
    if (!col.type) throw std::invalid_argument("Unknown column type '" + tname + "' for '" + col.name + "'");
    col.data = tup[2].cast<py::array>();
    const auto check = [&](const py::array& a, char kind, size_t itemsize, const char* what) {
        if (a.ndim() != 1 || static_cast<size_t>(a.shape(0)) != nrows)
            throw std::invalid_argument(std::string(what) + " of column '" + col.name + "' has the wrong length");
        if (a.dtype().kind() != kind || static_cast<size_t>(a.itemsize()) != itemsize)
            throw std::invalid_argument(std::string(what) + " of column '" + col.name + "' has the wrong dtype");
        if (!(a.flags() & py::array::c_style))
            throw std::invalid_argument(std::string(what) + " of column '" + col.name + "' is not contiguous");
    };
    check(col.data, col.type->kind, col.type->itemsize, "Data");
    col.bytes = static_cast<const char*>(col.data.data());
    if (!tup[3].is_none()) {
        auto mask = tup[3].cast<py::array>();
        check(mask, 'b', 1, "Mask");
        col.mask = static_cast<const bool*>(mask.data());
        col.mask_owner = mask;
    }
    return col;
}

void fill_vector(duckdb_vector vec, const InColumn& col, size_t offset, size_t n) {
    void* out = duckdb_vector_get_data(vec);
    if (col.type->type == DUCKDB_TYPE_VARCHAR) {
        auto* items = reinterpret_cast<PyObject* const*>(col.bytes) + offset;
        for (size_t i = 0; i < n; ++i) {
            if (col.mask && col.mask[offset + i]) continue;
            PyObject* obj = items[i];
            if (!obj || !PyUnicode_Check(obj))
                throw std::invalid_argument("Column '" + col.name + "' holds a value that is not text at row " +
                                            std::to_string(offset + i + 1));
            Py_ssize_t len = 0;
            const char* utf8 = PyUnicode_AsUTF8AndSize(obj, &len);
            if (!utf8) {
                PyErr_Clear();
                throw std::invalid_argument("Column '" + col.name + "' holds text that is not valid Unicode at row " +
                                            std::to_string(offset + i + 1));
            }
            duckdb_vector_assign_string_element_len(vec, i, utf8, static_cast<idx_t>(len));
        }
    } else if (col.type->type == DUCKDB_TYPE_BOOLEAN) {
        // numpy may hold any non-zero byte for true; DuckDB wants 0 or 1.
        auto* dst = static_cast<bool*>(out);
        const auto* src = reinterpret_cast<const uint8_t*>(col.bytes) + offset;
        for (size_t i = 0; i < n; ++i) dst[i] = src[i] != 0;
    } else {
        std::memcpy(out, col.bytes + offset * col.type->itemsize, n * col.type->itemsize);
    }
    if (col.mask) {
        bool any = false;
        for (size_t i = 0; i < n && !any; ++i) any = col.mask[offset + i];
        if (any) {
            duckdb_vector_ensure_validity_writable(vec);
            uint64_t* validity = duckdb_vector_get_validity(vec);
            for (size_t i = 0; i < n; ++i)
                if (col.mask[offset + i]) validity[i / 64] &= ~(uint64_t(1) << (i % 64));
        }
    }
}

class Appender {
public:
    Appender(DuckSession& s, const char* table) {
        if (duckdb_appender_create(s.connection(), nullptr, table, &app_) != DuckDBSuccess) {
            std::string msg = app_ ? duckdb_appender_error(app_) : "unknown error";
            duckdb_appender_destroy(&app_);
            throw DuckError("DuckDB could not append: " + msg);
        }
    }
    ~Appender() { duckdb_appender_destroy(&app_); }
    void check(duckdb_state st) {
        if (st != DuckDBSuccess) {
            const char* msg = duckdb_appender_error(app_);
            throw DuckError(std::string("DuckDB could not append: ") + (msg ? msg : "unknown error"));
        }
    }
    duckdb_appender get() { return app_; }

private:
    duckdb_appender app_ = nullptr;
};

class LogicalTypes {
public:
    explicit LogicalTypes(const std::vector<InColumn>& cols) {
        for (const auto& c : cols) types_.push_back(duckdb_create_logical_type(c.type->type));
    }
    ~LogicalTypes() {
        for (auto& t : types_) duckdb_destroy_logical_type(&t);
    }
    duckdb_logical_type* data() { return types_.data(); }

private:
    std::vector<duckdb_logical_type> types_;
};

void write_parquet(const std::string& path, const py::list& columns, size_t nrows, const std::string& meta_json,
                   size_t row_group_size) {
    if (columns.empty()) throw std::invalid_argument("A parquet file needs at least one column");
    std::vector<InColumn> cols;
    for (const auto& item : columns) cols.push_back(take_column(item, nrows));

    DuckSession session;
    // A temporary table belongs to this connection alone. Its columns are c0,
    // c1, ...: DuckDB's names are case-insensitive and never empty, so the
    // frame's names only appear as output aliases.
    std::string create = "CREATE TEMP TABLE frame (";
    std::string select = "SELECT ";
    for (size_t i = 0; i < cols.size(); ++i) {
        const std::string inner = "c" + std::to_string(i);
        create += (i ? ", " : "") + inner + " " + cols[i].type->sql;
        const std::string alias = cols[i].name.empty() ? "column_" + std::to_string(i) : cols[i].name;
        select += (i ? ", " : "") + inner + " AS " + sql_ident(alias);
    }
    create += ")";
    session.exec(create);
    {
        Appender app(session, "frame");
        LogicalTypes types(cols);
        ChunkHolder chunk(duckdb_create_data_chunk(types.data(), cols.size()));
        const size_t step = duckdb_vector_size();
        for (size_t off = 0; off < nrows; off += step) {
            const size_t n = std::min(step, nrows - off);
            duckdb_data_chunk_reset(chunk.chunk);
            for (size_t j = 0; j < cols.size(); ++j)
                fill_vector(duckdb_data_chunk_get_vector(chunk.chunk, j), cols[j], off, n);
            duckdb_data_chunk_set_size(chunk.chunk, n);
            app.check(duckdb_append_data_chunk(app.get(), chunk.chunk));
        }
        app.check(duckdb_appender_close(app.get()));
    }
    std::string copy = "COPY (" + select + " FROM frame) TO " + sql_string(path) +
                       " (FORMAT parquet, KV_METADATA {halvora: " + sql_string(meta_json) + "}";
    if (row_group_size > 0) copy += ", ROW_GROUP_SIZE " + std::to_string(row_group_size);
    copy += ")";
    py::gil_scoped_release release;
    session.exec(copy);
    session.exec("DROP TABLE frame");
}

std::string from_string_t(duckdb_string_t* s) {
    return std::string(duckdb_string_t_data(s), duckdb_string_t_length(*s));
}

// The one file at path as DuckDB reads it: by its own columns, wherever it
// lies (a folder named key=value would otherwise add a column the file
// lacks, and the positions asked for would name other columns).
std::string single_file(const std::string& path, bool row_numbers = false) {
    return "read_parquet(" + sql_string(path) + ", hive_partitioning=false" +
           (row_numbers ? ", file_row_number=true)" : ")");
}

py::dict read_kv(const std::string& path) {
    DuckSession session(true);
    DuckResult res;
    {
        py::gil_scoped_release release;
        session.query("SELECT key, value FROM parquet_kv_metadata(" + sql_string(path) + ")", res);
    }
    py::dict out;
    while (true) {
        ChunkHolder c(res.fetch());
        if (!c.chunk) break;
        const idx_t n = duckdb_data_chunk_get_size(c.chunk);
        duckdb_vector kv = duckdb_data_chunk_get_vector(c.chunk, 0);
        duckdb_vector vv = duckdb_data_chunk_get_vector(c.chunk, 1);
        auto* keys = static_cast<duckdb_string_t*>(duckdb_vector_get_data(kv));
        auto* vals = static_cast<duckdb_string_t*>(duckdb_vector_get_data(vv));
        const uint64_t* kvalid = duckdb_vector_get_validity(kv);
        const uint64_t* vvalid = duckdb_vector_get_validity(vv);
        for (idx_t i = 0; i < n; ++i) {
            if (!row_valid(kvalid, i)) continue;
            py::bytes value = row_valid(vvalid, i) ? py::bytes(from_string_t(&vals[i])) : py::bytes();
            out[py::bytes(from_string_t(&keys[i]))] = value;
        }
    }
    return out;
}

// (name, type) of every column, the type in DuckDB's own words.
py::list read_schema(const std::string& path) {
    DuckSession session(true);
    DuckResult res;
    {
        py::gil_scoped_release release;
        session.query("DESCRIBE SELECT * FROM " + single_file(path), res);
    }
    py::list out;
    const idx_t n = res.rows();
    for (idx_t i = 0; i < n; ++i) {
        char* name = duckdb_value_varchar(res.get(), 0, i);
        char* type = duckdb_value_varchar(res.get(), 1, i);
        out.append(py::make_tuple(py::str(name ? name : ""), py::str(type ? type : "")));
        duckdb_free(name);
        duckdb_free(type);
    }
    return out;
}

// The longest value, in bytes, of the text or blob column at position among
// rows [start, stop) (stop < 0: all): DuckDB measures a dictionary's entries
// without copying them into each row.
int64_t read_longest(const std::string& path, int64_t position, bool text, int64_t start, int64_t stop) {
    if (position < 0) throw std::invalid_argument("Column positions start at 0");
    std::string where;
    const std::string from = single_file(path, stop >= 0);
    if (stop >= 0)
        where = " WHERE file_row_number >= " + std::to_string(start) + " AND file_row_number < " + std::to_string(stop);
    const std::string col = "#" + std::to_string(position + 1);
    DuckSession session(true);
    DuckResult res;
    py::gil_scoped_release release;
    session.query("SELECT coalesce(max(" + std::string(text ? "strlen(" : "octet_length(") + col + ")), 0) FROM " +
                      from + where,
                  res);
    return duckdb_value_int64(res.get(), 0, 0);
}

py::list read_row_groups(const std::string& path) {
    DuckSession session(true);
    DuckResult res;
    {
        py::gil_scoped_release release;
        session.query("SELECT row_group_id, max(row_group_num_rows) FROM parquet_metadata(" + sql_string(path) +
                          ") GROUP BY row_group_id ORDER BY row_group_id",
                      res);
    }
    py::list out;
    const idx_t n = res.rows();
    for (idx_t i = 0; i < n; ++i) out.append(duckdb_value_int64(res.get(), 1, i));
    return out;
}

// What a read may still take of the memory it is allowed, in bytes; past it
// the read stops with ReadTooLarge (the file understated what it holds).
class ReadTooLarge : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

std::atomic<double> read_memory_mb{0};

struct Budget {
    uint64_t left = UINT64_MAX;
    void charge(uint64_t n) {
        if (n > left) throw ReadTooLarge("the frame would take more memory than a read may");
        left -= n;
    }
};

// The str of each text met so far in a column, so that a column of codes,
// words or categories makes each value once, as the frame that was saved did.
// Short texts (DuckDB keeps at most 12 bytes inline) are looked up by their
// inline form; longer ones by their bytes, until the column shows they hardly
// repeat (then each row gets its own str, as looking them up costs more than
// it saves).
// A row's reference is counted in its slot and given to the str only when the
// cache goes: touching each str once per row is a cache miss per row on a
// column of many distinct values. So the cache goes, with the GIL held,
// before its strs reach Python and before the arrays holding them.
class TextCache {
public:
    explicit TextCache(Budget& budget) : budget_(budget) {}
    ~TextCache() {
        for (auto& s : short_) release(s.obj, s.pending);
        for (auto& s : long_) release(s.obj, s.pending);
    }
    // Fills items[i] with the str of strs[i] for each valid row of a chunk;
    // the rows' references are owed by the cache until it goes.
    void fill(const duckdb_string_t* strs, const uint64_t* validity, size_t n, PyObject** items) {
        rows_ += n;
        while ((short_used_ + n) * 2 >= short_.size()) grow(short_);
        const size_t mask = short_.size() - 1;
        hashes_.resize(n);
        for (size_t i = 0; i < n; ++i) {
            if (!duckdb_string_is_inlined(strs[i])) continue;
            uint64_t key[2];
            std::memcpy(key, &strs[i], sizeof key);
            hashes_[i] = mix(key);
            __builtin_prefetch(&short_[hashes_[i] & mask]);
        }
        for (size_t i = 0; i < n; ++i) {
            if (!row_valid(validity, i)) continue;
            PyObject* o = duckdb_string_is_inlined(strs[i]) ? get_short(strs[i], hashes_[i] & mask) : get_long(strs[i]);
            Py_XDECREF(items[i]);
            items[i] = o;
        }
    }

private:
    struct ShortSlot {
        uint64_t key[2];
        PyObject* obj;
        size_t pending;
        uint64_t h() const { return mix(key); }
    };
    struct LongSlot {
        uint64_t hash = 0;
        std::string bytes;
        PyObject* obj = nullptr;
        size_t pending = 0;
        uint64_t h() const { return hash; }
    };
    static void release(PyObject* o, size_t pending) {
        if (!o) return;
        for (size_t k = 0; k < pending; ++k) Py_INCREF(o);
        Py_DECREF(o);
    }
    static uint64_t mix(const uint64_t* k) {
        uint64_t h = k[0] * 0x9E3779B97F4A7C15ull ^ k[1];
        h ^= h >> 33;
        h *= 0xff51afd7ed558ccdull;
        return h ^ (h >> 29);
    }
    // A str's object and text, charged to the read's budget.
    PyObject* make(const char* text, size_t n) {
        budget_.charge(n + sizeof(PyASCIIObject) + 1);
        PyObject* o = PyUnicode_DecodeUTF8(text, static_cast<Py_ssize_t>(n), "strict");
        if (!o) throw py::error_already_set();
        return o;
    }
    // A borrowed str whose reference the slot owes (see above).
    PyObject* get_short(const duckdb_string_t& s, size_t i) {
        uint64_t key[2];
        std::memcpy(key, &s, sizeof key);
        while (short_[i].obj) {
            if (short_[i].key[0] == key[0] && short_[i].key[1] == key[1]) {
                ++short_[i].pending;
                return short_[i].obj;
            }
            i = (i + 1) & (short_.size() - 1);
        }
        PyObject* o = make(duckdb_string_t_data(const_cast<duckdb_string_t*>(&s)), duckdb_string_t_length(s));
        short_[i] = {{key[0], key[1]}, o, 1};
        ++short_used_;
        return o;
    }
    // A new reference, or a borrowed one the slot owes.
    PyObject* get_long(const duckdb_string_t& s) {
        const char* text = duckdb_string_t_data(const_cast<duckdb_string_t*>(&s));
        const size_t n = duckdb_string_t_length(s);
        if (!long_on_) return make(text, n);
        if (long_used_ > 65536 && long_used_ * 2 > rows_) {
            for (auto& e : long_) release(e.obj, e.pending);
            std::vector<LongSlot>().swap(long_);
            long_on_ = false;
            return make(text, n);
        }
        if (long_used_ * 2 >= long_.size()) grow(long_);
        const uint64_t h = TextDict::hash(text, n);
        size_t i = h & (long_.size() - 1);
        while (long_[i].obj) {
            if (long_[i].hash == h && long_[i].bytes.size() == n && std::memcmp(long_[i].bytes.data(), text, n) == 0) {
                ++long_[i].pending;
                return long_[i].obj;
            }
            i = (i + 1) & (long_.size() - 1);
        }
        PyObject* o = make(text, n);
        long_[i].hash = h;
        long_[i].bytes.assign(text, n);
        long_[i].obj = o;
        long_[i].pending = 1;
        ++long_used_;
        return o;
    }
    template <class Slot>
    static void grow(std::vector<Slot>& slots) {
        std::vector<Slot> old(slots.empty() ? 1024 : slots.size() * 2);
        old.swap(slots);
        for (Slot& s : old) {
            if (!s.obj) continue;
            size_t i = s.h() & (slots.size() - 1);
            while (slots[i].obj) i = (i + 1) & (slots.size() - 1);
            slots[i] = std::move(s);
        }
    }
    Budget& budget_;
    std::vector<ShortSlot> short_;
    std::vector<LongSlot> long_;
    std::vector<uint64_t> hashes_;
    size_t short_used_ = 0, long_used_ = 0, rows_ = 0;
    bool long_on_ = true;
};

struct OutColumn {
    std::string name;
    duckdb_type id;
    const char* type_name;
    py::array data;
    char* bytes = nullptr;
    py::array mask;
    bool* mask_bytes = nullptr;
    int64_t factor = 0;  // timestamps: ns per stored unit
    size_t first_row = 0;  // the file's row of the first one read, for refusals
    std::unique_ptr<ObjectColumn> objects;  // a column of Python values (bytes, Decimal, list, dict)
    // text columns; last, so that it goes before data (it owes data's references)
    std::unique_ptr<TextCache> texts;
};

void mark_missing(OutColumn& col, size_t nrows, size_t row) {
    if (!col.mask_bytes) {
        col.mask = py::array_t<bool>(static_cast<py::ssize_t>(nrows));
        col.mask_bytes = static_cast<bool*>(col.mask.mutable_data());
        std::memset(col.mask_bytes, 0, nrows);
    }
    col.mask_bytes[row] = true;
}

// The column's values made Python objects of the given type, which this
// takes over.
void make_objects(OutColumn& col, duckdb_logical_type type) {
    try {
        col.objects = std::make_unique<ObjectColumn>(col.name, type);
    } catch (...) {
        duckdb_destroy_logical_type(&type);
        throw;
    }
    duckdb_destroy_logical_type(&type);
}

// A date or timestamp column holding a moment datetime64[ns] cannot: it
// becomes a column of Python dates or datetimes, its rows read so far
// [0, upto) made objects of the nanoseconds they hold.
void to_objects(OutColumn& col, size_t nrows, size_t upto, Budget& budget) {
    budget.charge(uint64_t(nrows) * 64);
    make_objects(col, duckdb_create_logical_type(col.id));
    py::array objects = py::module_::import("numpy").attr("empty")(nrows, "object");
    auto* items = static_cast<PyObject**>(objects.mutable_data());
    const auto* ns = reinterpret_cast<const int64_t*>(col.bytes);
    for (size_t i = 0; i < upto; ++i) {
        PyObject* o = col.mask_bytes && col.mask_bytes[i] ? (Py_INCREF(Py_None), Py_None) : moment_object(col.id, ns[i]);
        Py_XDECREF(items[i]);
        items[i] = o;
    }
    col.data = objects;
    col.bytes = reinterpret_cast<char*>(items);
    col.mask = py::array();
    col.mask_bytes = nullptr;
    col.factor = 0;
    col.type_name = "object";
}

void take_vector(OutColumn& col, duckdb_vector vec, size_t nrows, size_t off, size_t n, Budget& budget) {
    if (col.objects) {
        // a value's object at its least; its declared size was judged before the read
        budget.charge(uint64_t(n) * 64);
        col.objects->fill(vec, reinterpret_cast<PyObject**>(col.bytes) + off, n, col.first_row + off);
        return;
    }
    const void* in = duckdb_vector_get_data(vec);
    const uint64_t* validity = duckdb_vector_get_validity(vec);
    if (validity)
        for (size_t i = 0; i < n; ++i)
            if (!row_valid(validity, i)) mark_missing(col, nrows, off + i);
    if (col.id == DUCKDB_TYPE_VARCHAR) {
        auto* items = reinterpret_cast<PyObject**>(col.bytes) + off;
        auto* strs = static_cast<duckdb_string_t*>(const_cast<void*>(in));
        if (!col.texts) col.texts = std::make_unique<TextCache>(budget);
        col.texts->fill(strs, validity, n, items);
    } else if (col.factor) {
        auto* out = reinterpret_cast<int64_t*>(col.bytes) + off;
        for (size_t i = 0; i < n; ++i) {
            if (!row_valid(validity, i)) {
                out[i] = 0;
                continue;
            }
            const int64_t v = col.id == DUCKDB_TYPE_DATE ? static_cast<const int32_t*>(in)[i]
                                                         : static_cast<const int64_t*>(in)[i];
            if (__builtin_mul_overflow(v, col.factor, &out[i])) {
                to_objects(col, nrows, off, budget);
                take_vector(col, vec, nrows, off, n, budget);
                return;
            }
        }
    } else {
        const size_t size = static_cast<size_t>(col.data.itemsize());
        std::memcpy(col.bytes + off * size, in, n * size);
    }
}

py::tuple read_parquet(const std::string& path, const std::vector<int64_t>& positions, int64_t start, int64_t stop) {
    std::string where;
    const std::string from = single_file(path, stop >= 0);
    if (stop >= 0)
        where = " WHERE file_row_number >= " + std::to_string(start) + " AND file_row_number < " + std::to_string(stop);
    std::string select;
    for (size_t i = 0; i < positions.size(); ++i) {
        if (positions[i] < 0) throw std::invalid_argument("Column positions start at 0");
        select += (i ? ", #" : "#") + std::to_string(positions[i] + 1);
    }
    if (select.empty()) select = "count(*)";

    DuckSession session(true);
    DuckResult res;
    size_t nrows = 0;
    {
        py::gil_scoped_release release;
        DuckResult count;
        session.query("SELECT count(*) FROM " + from + where, count);
        nrows = static_cast<size_t>(duckdb_value_int64(count.get(), 0, 0));
        // DuckDB's readers run ahead of our copying by up to this much: with
        // its default (under 1 MB) they mostly wait; the memory stays bounded.
        if (!positions.empty()) session.exec("SET streaming_buffer_size = '64MB'");
        if (!positions.empty()) session.query_streaming("SELECT " + select + " FROM " + from + where, res);
    }
    if (positions.empty()) return py::make_tuple(nrows, py::list());
    // Refused halfway (a type, a text, the memory), the query is stopped
    // before the session goes: DuckDB's threads still use the connection.
    struct Abandon {
        DuckSession& session;
        DuckResult& result;
        bool done = false;
        ~Abandon() {
            if (done) return;
            py::gil_scoped_release release;
            session.abandon(result);
        }
    } abandon{session, res};

    const idx_t ncols = res.columns();
    // The frame's arrays and texts within the read's memory, whatever the file declared.
    Budget budget;
    if (read_memory_mb > 0) budget.left = static_cast<uint64_t>(read_memory_mb * 1024 * 1024);
    budget.charge(static_cast<uint64_t>(nrows) * ncols * 9);
    std::vector<OutColumn> cols(ncols);
    py::object np_empty = py::module_::import("numpy").attr("empty");
    for (idx_t j = 0; j < ncols; ++j) {
        OutColumn& col = cols[j];
        col.name = res.column_name(j);
        col.id = res.column_type(j);
        col.factor = ns_factor(col.id);
        col.first_row = static_cast<size_t>(stop >= 0 ? start : 0);
        const ColumnType* t = col.factor ? nullptr : type_by_id(col.id);
        if (!col.factor && !t) {
            make_objects(col, duckdb_column_logical_type(res.get(), j));
            col.type_name = "object";
            col.data = np_empty(nrows, "object");
        } else if (col.factor) {
            col.type_name = col.id == DUCKDB_TYPE_TIMESTAMP_TZ ? "timestamp_tz" : "timestamp_ns";
            col.data = py::array_t<int64_t>(static_cast<py::ssize_t>(nrows));
        } else if (col.id == DUCKDB_TYPE_VARCHAR) {
            col.type_name = t->name;
            col.data = np_empty(nrows, "object");
        } else {
            col.type_name = t->name;
            const std::vector<py::ssize_t> shape{static_cast<py::ssize_t>(nrows)};
            col.data = py::array(py::dtype(std::string(1, t->kind) + std::to_string(t->itemsize)), shape);
        }
        col.bytes = static_cast<char*>(col.data.mutable_data());
    }
    size_t off = 0;
    while (true) {
        // DuckDB goes on reading while the last chunk becomes columns
        duckdb_data_chunk next;
        {
            py::gil_scoped_release release;
            next = res.fetch();
        }
        ChunkHolder c(next);
        if (!c.chunk) {
            abandon.done = true;
            break;
        }
        const size_t n = duckdb_data_chunk_get_size(c.chunk);
        if (off + n > nrows) throw DuckError("DuckDB returned more rows than it counted");
        for (idx_t j = 0; j < ncols; ++j)
            take_vector(cols[j], duckdb_data_chunk_get_vector(c.chunk, j), nrows, off, n, budget);
        off += n;
    }
    if (off != nrows) throw DuckError("DuckDB returned fewer rows than it counted");
    py::list out;
    for (auto& col : cols)
        out.append(py::make_tuple(col.name, col.type_name, col.data,
                                  col.mask_bytes ? py::object(col.mask) : py::object(py::none())));
    return py::make_tuple(nrows, out);
}

}  // namespace

void register_parquet(py::module_& m) {
    py::register_exception<DuckError>(m, "DuckDBError", PyExc_RuntimeError);
    py::register_exception<ReadTooLarge>(m, "ParquetTooLarge", PyExc_MemoryError);
    m.def("parquet_read_memory", [](double mb) {
              read_memory_mb = mb > 0 ? mb : 0;
              set_read_memory_mb(mb);
          },
          py::arg("mb"),
          "The most memory a parquet read through DuckDB may take, DuckDB's and the frame's, in MB (0: no bound).");
    m.def("duckdb_version", [] { return std::string(duckdb_library_version()); },
          "The DuckDB release the parquet bridge was built with.");
    m.def("parquet_write", &write_parquet, py::arg("path"), py::arg("columns"), py::arg("nrows"),
          py::arg("meta_json"), py::arg("row_group_size") = 0,
          "Writes columns [(name, type, data, mask)] to a parquet file; mask True = missing. "
          "Use hlv_engine.io.parquet.write_frame instead.");
    m.def("parquet_read", &read_parquet, py::arg("path"), py::arg("positions"), py::arg("start") = 0,
          py::arg("stop") = -1,
          "Reads the columns at the given positions, rows [start, stop) when stop >= 0: "
          "(nrows, [(name, type, data, mask)]). Use hlv_engine.io.parquet.read_frame instead.");
    register_parquet_plain(m);
    m.def("parquet_kv_metadata", &read_kv, py::arg("path"), "The file's key-value metadata, as bytes.");
    m.def("parquet_schema", &read_schema, py::arg("path"), "[(name, DuckDB type)] of the file's columns.");
    m.def("parquet_row_groups", &read_row_groups, py::arg("path"), "Rows in each row group, in file order.");
    m.def("parquet_longest", &read_longest, py::arg("path"), py::arg("position"), py::arg("text"),
          py::arg("start") = 0, py::arg("stop") = -1,
          "Bytes of the longest value of a text (or else blob) column among rows [start, stop).");
}

}  // namespace hlv_native
