/*
 * Turns the values of DuckDB vectors into Python objects, one new reference per row. The
 * constructor translates the column's logical type once into a tree of Type nodes and refuses the
 * column there if any level of it has no Python counterpart. fill then walks the rows and hands
 * each to value, which follows the same tree and calls itself for lists, maps and structs. A value
 * Python cannot hold leaves value as OutOfRange, and fill rewords it with the column's name and
 * the row. Nearly everything here touches Python objects, so callers must hold the GIL.
 */
#include "native/parquet_values.h"

#include <datetime.h>

#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "lang/calendar.h"
#include "native/parquet_duck.h"

namespace py = pybind11;

namespace hlv_native {

namespace lang = halvoracore::lang;

namespace {

// A vector without a validity mask has no nulls. Otherwise each row is one bit, set when a value
// is present: row 70 is bit 6 of word 1.
inline bool valid(duckdb_vector v, idx_t row) {
    const uint64_t* validity = duckdb_vector_get_validity(v);
    return !validity || (validity[row / 64] >> (row % 64)) & 1;
}

// A value no Python object of its kind holds; fill names column and row.
struct OutOfRange : std::runtime_error {
    using std::runtime_error::runtime_error;
};

constexpr int64_t kDayMicros = 86400LL * 1000000LL;

// Division rounding down, where C++ rounds towards zero, so moments before 1970 fall on the right
// day. One microsecond before the epoch gives day -1, which leaves 86399999999 microseconds:
// 23:59:59.999999 on 1969-12-31.
int64_t floor_div(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

std::string int128_text(__int128 v) {
    // The loop below writes no digit for zero.
    if (v == 0) return "0";
    const bool negative = v < 0;
    // Negated as unsigned, because the lowest 128-bit value has no positive counterpart in the
    // signed type.
    unsigned __int128 u = negative ? -static_cast<unsigned __int128>(v) : static_cast<unsigned __int128>(v);
    std::string out;
    while (u) {
        out.push_back(static_cast<char>('0' + static_cast<int>(u % 10)));
        u /= 10;
    }
    // Digits were pushed lowest first, so the sign goes last and the reversed copy puts it in
    // front.
    if (negative) out.push_back('-');
    return std::string(out.rbegin(), out.rend());
}

std::string uint128_text(unsigned __int128 u) {
    if (u == 0) return "0";
    std::string out;
    while (u) {
        out.push_back(static_cast<char>('0' + static_cast<int>(u % 10)));
        u /= 10;
    }
    return std::string(out.rbegin(), out.rend());
}

// Words for the refusal message that ObjectColumn's constructor builds; types that Type::of
// accepts need no entry.
const char* type_word(duckdb_type id) {
    switch (id) {
        case DUCKDB_TYPE_TIME: return "TIME";
        case DUCKDB_TYPE_TIME_NS: return "TIME_NS";
        case DUCKDB_TYPE_TIME_TZ: return "TIME WITH TIME ZONE";
        case DUCKDB_TYPE_INTERVAL: return "INTERVAL";
        case DUCKDB_TYPE_UUID: return "UUID";
        case DUCKDB_TYPE_UNION: return "UNION";
        case DUCKDB_TYPE_BIT: return "BIT";
        case DUCKDB_TYPE_ENUM: return "ENUM";
        case DUCKDB_TYPE_ARRAY: return "ARRAY";
        case DUCKDB_TYPE_BIGNUM: return "BIGNUM";
        default: return "an unknown type";
    }
}

// Owns one logical type handle and destroys it on every way out, also when Type::of throws for a
// nested type. Copying is barred so that no handle is destroyed twice.
struct LogicalType {
    duckdb_logical_type t;
    explicit LogicalType(duckdb_logical_type type) : t(type) {}
    ~LogicalType() { duckdb_destroy_logical_type(&t); }
    LogicalType(const LogicalType&) = delete;
    LogicalType& operator=(const LogicalType&) = delete;
};

}  // namespace

// A column's type read out once, so that filling rows asks DuckDB nothing more about it. value
// relies on the order of children: the element at 0 for a list, key at 0 and value at 1 for a map,
// and for a struct the same index as in names.
struct ObjectColumn::Type {
    duckdb_type id = DUCKDB_TYPE_INVALID;
    duckdb_type stored = DUCKDB_TYPE_INVALID;  // a decimal's integer
    uint8_t scale = 0;
    std::vector<Type> children;  // list: the element; map: key, value; struct: the fields
    std::vector<py::object> names;  // struct: the fields' names

    // Throws the name of a type no frame value stands for.
    static Type of(duckdb_logical_type lt) {
        Type t;
        t.id = duckdb_get_type_id(lt);
        switch (t.id) {
            case DUCKDB_TYPE_BOOLEAN:
            case DUCKDB_TYPE_TINYINT:
            case DUCKDB_TYPE_SMALLINT:
            case DUCKDB_TYPE_INTEGER:
            case DUCKDB_TYPE_BIGINT:
            case DUCKDB_TYPE_UTINYINT:
            case DUCKDB_TYPE_USMALLINT:
            case DUCKDB_TYPE_UINTEGER:
            case DUCKDB_TYPE_UBIGINT:
            case DUCKDB_TYPE_HUGEINT:
            case DUCKDB_TYPE_UHUGEINT:
            case DUCKDB_TYPE_FLOAT:
            case DUCKDB_TYPE_DOUBLE:
            case DUCKDB_TYPE_VARCHAR:
            case DUCKDB_TYPE_BLOB:
            case DUCKDB_TYPE_DATE:
            case DUCKDB_TYPE_TIMESTAMP:
            case DUCKDB_TYPE_TIMESTAMP_S:
            case DUCKDB_TYPE_TIMESTAMP_MS:
            case DUCKDB_TYPE_TIMESTAMP_NS:
            case DUCKDB_TYPE_TIMESTAMP_TZ:
                return t;
            case DUCKDB_TYPE_DECIMAL:
                // The same decimal type comes in integers of different sizes by its digits, so the
                // storage type is kept for decimal_of to read the right width.
                t.stored = duckdb_decimal_internal_type(lt);
                t.scale = duckdb_decimal_scale(lt);
                return t;
            case DUCKDB_TYPE_LIST: {
                LogicalType child(duckdb_list_type_child_type(lt));
                t.children.push_back(of(child.t));
                return t;
            }
            case DUCKDB_TYPE_MAP: {
                LogicalType key(duckdb_map_type_key_type(lt)), value(duckdb_map_type_value_type(lt));
                t.children.push_back(of(key.t));
                t.children.push_back(of(value.t));
                return t;
            }
            case DUCKDB_TYPE_STRUCT: {
                const idx_t n = duckdb_struct_type_child_count(lt);
                for (idx_t i = 0; i < n; ++i) {
                    char* name = duckdb_struct_type_child_name(lt, i);
                    // The Python string is a copy, so DuckDB's name can be freed right after. It
                    // is made once here and serves as the dict key for every row.
                    t.names.push_back(py::str(name ? name : ""));
                    duckdb_free(name);
                    LogicalType child(duckdb_struct_type_child_type(lt, i));
                    t.children.push_back(of(child.t));
                }
                return t;
            }
            default:
                // Thrown from whatever depth the type sits at, so a list of TIME is refused with
                // the word TIME.
                throw std::invalid_argument(type_word(t.id));
        }
    }
};

namespace {

using Type = ObjectColumn::Type;

// Passes a new reference through, and turns the null of a failed Python call into a C++ exception
// carrying the pending Python error.
PyObject* checked(PyObject* o) {
    if (!o) throw py::error_already_set();
    return o;
}

// The Python callables that value needs, looked up once and kept. pandas is imported only when the
// first nanosecond timestamp turns up, so other columns work without it.
struct Makers {
    py::object decimal, timestamp;
    Makers() {
        // datetime.h gives each source file its own pointer, null until imported; a failed import
        // leaves it null with a Python error set.
        if (!PyDateTimeAPI) PyDateTime_IMPORT;
        if (!PyDateTimeAPI) throw py::error_already_set();
        decimal = py::module_::import("decimal").attr("Decimal");
    }
    // Python's datetime stops at microseconds, so nanoseconds go to pandas, which reads a bare
    // integer as nanoseconds since 1970. The caller owns the returned reference.
    PyObject* pandas_timestamp(int64_t ns) {
        if (!timestamp) timestamp = py::module_::import("pandas").attr("Timestamp");
        return timestamp(ns).release().ptr();
    }
};

// Builds a datetime from microseconds since 1970: aware, in UTC, when utc is set, naive otherwise.
PyObject* datetime_of(int64_t micros, bool utc) {
    const int64_t days = floor_div(micros, kDayMicros);
    int64_t rest = micros - days * kDayMicros;
    int64_t y;
    unsigned m, d;
    lang::civil_from_days(days, y, m, d);
    // Checked before Python sees the year, since its own error would not pass through fill's
    // handler and would name neither column nor row.
    if (y < 1 || y > 9999) throw OutOfRange(timestamp_text(micros) + ", past the dates Python holds (years 1 to 9999)");
    const int us = static_cast<int>(rest % 1000000);
    // From here rest counts whole seconds of the day: 3661 is 1 hour, 1 minute and 1 second.
    rest /= 1000000;
    const int s = static_cast<int>(rest % 60), mi = static_cast<int>(rest / 60 % 60), h = static_cast<int>(rest / 3600);
    return checked(PyDateTimeAPI->DateTime_FromDateAndTime(static_cast<int>(y), static_cast<int>(m),
                                                            static_cast<int>(d), h, mi, s, us,
                                                            utc ? PyDateTime_TimeZone_UTC : Py_None,
                                                            PyDateTimeAPI->DateTimeType));
}

PyObject* value(Makers& mk, const Type& t, duckdb_vector v, idx_t row);

PyObject* decimal_of(Makers& mk, const Type& t, const void* data, idx_t row) {
    __int128 x;
    switch (t.stored) {
        case DUCKDB_TYPE_SMALLINT: x = static_cast<const int16_t*>(data)[row]; break;
        case DUCKDB_TYPE_INTEGER: x = static_cast<const int32_t*>(data)[row]; break;
        case DUCKDB_TYPE_BIGINT: x = static_cast<const int64_t*>(data)[row]; break;
        default: {
            const auto& h = static_cast<const duckdb_hugeint*>(data)[row];
            // The upper half is signed and carries the sign; the lower half is plain unsigned
            // bits.
            x = (static_cast<__int128>(h.upper) << 64) | h.lower;
        }
    }
    std::string text = int128_text(x);
    // The exponent shifts the point without any arithmetic: 12345 at scale 2 becomes 12345E-2,
    // which Decimal reads exactly as 123.45. Trailing zeros stay, so 1200 becomes 12.00.
    if (t.scale) text += "E-" + std::to_string(t.scale);
    return mk.decimal(py::str(text)).release().ptr();
}

// Returns a new reference to the value at row of v, or throws. For nested types row counts within
// the child vector passed in, not within the column.
PyObject* value(Makers& mk, const Type& t, duckdb_vector v, idx_t row) {
    // Nulls come first, because the data slot of a null row holds nothing meaningful.
    if (!valid(v, row)) {
        Py_INCREF(Py_None);
        return Py_None;
    }
    const void* data = duckdb_vector_get_data(v);
    switch (t.id) {
        case DUCKDB_TYPE_BOOLEAN: return checked(PyBool_FromLong(static_cast<const bool*>(data)[row]));
        case DUCKDB_TYPE_TINYINT: return checked(PyLong_FromLong(static_cast<const int8_t*>(data)[row]));
        case DUCKDB_TYPE_SMALLINT: return checked(PyLong_FromLong(static_cast<const int16_t*>(data)[row]));
        case DUCKDB_TYPE_INTEGER: return checked(PyLong_FromLong(static_cast<const int32_t*>(data)[row]));
        case DUCKDB_TYPE_BIGINT: return checked(PyLong_FromLongLong(static_cast<const int64_t*>(data)[row]));
        case DUCKDB_TYPE_UTINYINT: return checked(PyLong_FromUnsignedLong(static_cast<const uint8_t*>(data)[row]));
        case DUCKDB_TYPE_USMALLINT: return checked(PyLong_FromUnsignedLong(static_cast<const uint16_t*>(data)[row]));
        case DUCKDB_TYPE_UINTEGER: return checked(PyLong_FromUnsignedLong(static_cast<const uint32_t*>(data)[row]));
        case DUCKDB_TYPE_UBIGINT:
            return checked(PyLong_FromUnsignedLongLong(static_cast<const uint64_t*>(data)[row]));
        // Wider than any C integer the plain PyLong makers take, so it travels as decimal text.
        case DUCKDB_TYPE_HUGEINT: {
            const auto& h = static_cast<const duckdb_hugeint*>(data)[row];
            const std::string text = int128_text((static_cast<__int128>(h.upper) << 64) | h.lower);
            return checked(PyLong_FromString(text.c_str(), nullptr, 10));
        }
        case DUCKDB_TYPE_UHUGEINT: {
            const auto& h = static_cast<const duckdb_uhugeint*>(data)[row];
            const std::string text = uint128_text((static_cast<unsigned __int128>(h.upper) << 64) | h.lower);
            return checked(PyLong_FromString(text.c_str(), nullptr, 10));
        }
        case DUCKDB_TYPE_FLOAT: return checked(PyFloat_FromDouble(static_cast<const float*>(data)[row]));
        case DUCKDB_TYPE_DOUBLE: return checked(PyFloat_FromDouble(static_cast<const double*>(data)[row]));
        case DUCKDB_TYPE_VARCHAR:
        case DUCKDB_TYPE_BLOB: {
            // Short strings lie inside the duckdb_string_t itself, so the pointer must be to the
            // vector's own element; bytes taken from a local copy would die with it.
            auto* s = const_cast<duckdb_string_t*>(static_cast<const duckdb_string_t*>(data) + row);
            const char* bytes = duckdb_string_t_data(s);
            const auto n = static_cast<Py_ssize_t>(duckdb_string_t_length(*s));
            // The length is passed along, so zero bytes within the value survive. Text that is not
            // UTF-8 raises Python's decoding error, which fill lets through as it is.
            return checked(t.id == DUCKDB_TYPE_BLOB ? PyBytes_FromStringAndSize(bytes, n)
                                                    : PyUnicode_DecodeUTF8(bytes, n, "strict"));
        }
        case DUCKDB_TYPE_DECIMAL: return decimal_of(mk, t, data, row);
        case DUCKDB_TYPE_DATE: {
            const int32_t days = static_cast<const int32_t*>(data)[row];
            int64_t y;
            unsigned m, d;
            lang::civil_from_days(days, y, m, d);
            // DuckDB's day count reaches far beyond Python's years, so the date is written out
            // here for the message.
            if (y < 1 || y > 9999) {
                char text[32];
                std::snprintf(text, sizeof text, "%04lld-%02u-%02u", static_cast<long long>(y), m, d);
                throw OutOfRange(std::string(text) + ", past the dates Python holds (years 1 to 9999)");
            }
            return checked(PyDateTimeAPI->Date_FromDate(static_cast<int>(y), static_cast<int>(m), static_cast<int>(d),
                                                        PyDateTimeAPI->DateType));
        }
        case DUCKDB_TYPE_TIMESTAMP:
        case DUCKDB_TYPE_TIMESTAMP_TZ:
            return datetime_of(static_cast<const int64_t*>(data)[row], t.id == DUCKDB_TYPE_TIMESTAMP_TZ);
        case DUCKDB_TYPE_TIMESTAMP_MS: {
            int64_t us;
            // Scaling to microseconds can overflow 64 bits. Such a moment has no microsecond count
            // for timestamp_text to print, hence the message without it.
            if (__builtin_mul_overflow(static_cast<const int64_t*>(data)[row], int64_t(1000), &us))
                throw OutOfRange("a time past the dates Python holds (years 1 to 9999)");
            return datetime_of(us, false);
        }
        case DUCKDB_TYPE_TIMESTAMP_S: {
            int64_t us;
            if (__builtin_mul_overflow(static_cast<const int64_t*>(data)[row], int64_t(1000000), &us))
                throw OutOfRange("a time past the dates Python holds (years 1 to 9999)");
            return datetime_of(us, false);
        }
        case DUCKDB_TYPE_TIMESTAMP_NS: return mk.pandas_timestamp(static_cast<const int64_t*>(data)[row]);
        case DUCKDB_TYPE_LIST: {
            // All rows share one child vector, and each entry marks its slice: offset 2 and length
            // 3 are child rows 2 to 4.
            const auto& e = static_cast<const duckdb_list_entry*>(data)[row];
            duckdb_vector child = duckdb_list_vector_get_child(v);
            py::list out(static_cast<py::ssize_t>(e.length));
            // The list starts with empty slots, and each takes over the reference value returns.
            // If value throws midway, out releases those already filled.
            for (idx_t i = 0; i < e.length; ++i)
                PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i), value(mk, t.children[0], child, e.offset + i));
            return out.release().ptr();
        }
        case DUCKDB_TYPE_MAP: {
            const auto& e = static_cast<const duckdb_list_entry*>(data)[row];
            // A map is stored as a list of key and value structs, so one offset serves both child
            // vectors. Should a key repeat, the last value wins.
            duckdb_vector entries = duckdb_list_vector_get_child(v);
            duckdb_vector keys = duckdb_struct_vector_get_child(entries, 0);
            duckdb_vector values = duckdb_struct_vector_get_child(entries, 1);
            py::dict out;
            for (idx_t i = 0; i < e.length; ++i) {
                // PyDict_SetItem takes references of its own, so ours are held in wrappers that
                // drop them.
                auto key = py::reinterpret_steal<py::object>(value(mk, t.children[0], keys, e.offset + i));
                auto val = py::reinterpret_steal<py::object>(value(mk, t.children[1], values, e.offset + i));
                // Fails for keys Python cannot hash, such as a list or a struct, which arrives
                // here as a dict.
                if (PyDict_SetItem(out.ptr(), key.ptr(), val.ptr()) != 0) {
                    // The pending error must go before repr runs more Python code and before
                    // OutOfRange replaces it.
                    PyErr_Clear();
                    throw OutOfRange("a map whose key " + std::string(py::str(py::repr(key))) +
                                     " cannot be a key of a Python dict");
                }
            }
            return out.release().ptr();
        }
        case DUCKDB_TYPE_STRUCT: {
            py::dict out;
            // A struct's fields are vectors parallel to it, so the same row is used in each, with
            // no offset.
            for (size_t i = 0; i < t.children.size(); ++i) {
                auto val = py::reinterpret_steal<py::object>(
                    value(mk, t.children[i], duckdb_struct_vector_get_child(v, i), row));
                if (PyDict_SetItem(out.ptr(), t.names[i].ptr(), val.ptr()) != 0) throw py::error_already_set();
            }
            return out.release().ptr();
        }
        // Type::of and this switch must accept the same types: one added there needs a case here.
        default: throw std::logic_error("a value of a type the column was refused for");
    }
}

}  // namespace

// Makes a date for DATE and a datetime for any other id, aware only for TIMESTAMP_TZ. ns is
// nanoseconds since 1970 whatever the id.
PyObject* moment_object(duckdb_type id, int64_t ns) {
    if (!PyDateTimeAPI) PyDateTime_IMPORT;
    if (!PyDateTimeAPI) throw py::error_already_set();
    // Digits below a microsecond are dropped downwards, so -1 ns becomes -1 microsecond and stays
    // before the epoch.
    const int64_t micros = floor_div(ns, 1000);
    if (id != DUCKDB_TYPE_DATE) return datetime_of(micros, id == DUCKDB_TYPE_TIMESTAMP_TZ);
    int64_t y;
    unsigned m, d;
    lang::civil_from_days(floor_div(micros, kDayMicros), y, m, d);
    // No year check is needed: 64 bits of nanoseconds reach only from 1677 to 2262.
    return checked(PyDateTimeAPI->Date_FromDate(static_cast<int>(y), static_cast<int>(m), static_cast<int>(d),
                                                PyDateTimeAPI->DateType));
}

// Writes a moment by arithmetic alone, so it also works for years Python refuses; datetime_of uses
// it to name them. Fractions of a second are cut off: -1 gives 1969-12-31 23:59:59.
std::string timestamp_text(int64_t micros) {
    const int64_t days = floor_div(micros, kDayMicros);
    int64_t rest = micros - days * kDayMicros;
    int64_t y;
    unsigned m, d;
    lang::civil_from_days(days, y, m, d);
    rest /= 1000000;
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04lld-%02u-%02u %02d:%02d:%02d", static_cast<long long>(y), m, d,
                  static_cast<int>(rest / 3600), static_cast<int>(rest / 60 % 60), static_cast<int>(rest % 60));
    return buf;
}

ObjectColumn::ObjectColumn(std::string name, duckdb_logical_type type) : name_(std::move(name)) {
    try {
        // The whole tree is built here, so a column that cannot be held is refused before any row
        // is read.
        type_ = std::make_unique<Type>(Type::of(type));
    } catch (const std::invalid_argument& e) {
        throw DuckError("Column '" + name_ + "' holds values of type " + e.what() + ", which a frame cannot hold");
    }
}

// Defined here, where Type is complete, as deleting it through its unique_ptr requires.
ObjectColumn::~ObjectColumn() = default;

// Converts rows 0 to n - 1 of vec into items, replacing what each slot held. first_row is the
// number of rows before this vector and serves only the message: at first_row 2048, index 3 is
// reported as row 2052. When a row fails, the slots before it already hold new objects and the
// rest are untouched.
void ObjectColumn::fill(duckdb_vector vec, PyObject** items, size_t n, size_t first_row) {
    // A destructor at process exit could drop Python references after the interpreter is gone.
    static Makers* makers = new Makers();  // lives as long as the interpreter: never freed
    for (size_t i = 0; i < n; ++i) {
        PyObject* o;
        try {
            o = value(*makers, *type_, vec, i);
        } catch (const OutOfRange& e) {
            throw py::value_error("Column '" + name_ + "' holds " + e.what() + ", at row " +
                                  std::to_string(first_row + i + 1));
        }
        // Slots may be null or own an earlier object, whose reference is released here.
        Py_XDECREF(items[i]);
        items[i] = o;
    }
}

}  // namespace hlv_native
