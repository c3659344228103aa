// A frame's rows written as csv text, the very bytes pandas' to_csv gives
// with index=False, "," and "\n" and no float or date format: each column
// formatted as pandas formats it (numpy's float text, Python's int and bool,
// csv's minimal quoting, dates per block of rows as pandas decides them).
// Rows are cut into runs formatted on every core with the GIL released;
// the runs reach the file in order. A value it cannot promise that for
// (an object that is no str, a lone surrogate) makes it answer False, and
// the caller hands the frame to pandas.
#include <pybind11/stl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "lang/calendar.h"
#include "native/kernels.h"
#include "native/native.h"
#include "native/utf8_encode.h"

namespace py = pybind11;

namespace hlv_native {

namespace {

struct GiveUp {};
struct WriteFailed {
    int err;
};

// A growing byte buffer that never zero-fills what it will overwrite.
class Buf {
public:
    char* room(size_t k) {
        if (len_ + k > cap_) grow(len_ + k);
        return data_.get() + len_;
    }
    void used(char* end) { len_ = size_t(end - data_.get()); }
    void truncate(size_t len) { len_ = len; }
    void put(const char* s, size_t k) {
        std::memcpy(room(k), s, k);
        len_ += k;
    }
    void put(char c) {
        *room(1) = c;
        ++len_;
    }
    size_t size() const { return len_; }
    const char* data() const { return data_.get(); }
    void clear() { len_ = 0; }

private:
    void grow(size_t need) {
        size_t cap = std::max<size_t>(need, cap_ * 2 + 4096);
        std::unique_ptr<char[]> d(new char[cap]);
        if (len_) std::memcpy(d.get(), data_.get(), len_);
        data_ = std::move(d);
        cap_ = cap;
    }
    std::unique_ptr<char[]> data_;
    size_t len_ = 0, cap_ = 0;
};

// csv's minimal quoting for "," and "\n": quoted when the text holds either
// or a quote, quotes doubled.
bool needs_quotes(const char* s, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        const char c = s[i];
        if (c == ',' || c == '"' || c == '\n') return true;
    }
    return false;
}

void put_quoted(Buf& b, const char* s, size_t n) {
    if (!needs_quotes(s, n)) {
        b.put(s, n);
        return;
    }
    char* p = b.room(n * 2 + 2);
    *p++ = '"';
    for (size_t i = 0; i < n; ++i) {
        if (s[i] == '"') *p++ = '"';
        *p++ = s[i];
    }
    *p++ = '"';
    b.used(p);
}

std::string quoted(const std::string& s) {
    Buf b;
    put_quoted(b, s.data(), s.size());
    return std::string(b.data(), b.size());
}

// numpy's text of a float (what astype(str) gives): the shortest digits that
// read back as the same value, positional for 1e-4 <= |v| < 1e16, else
// scientific with at least two exponent digits.
template <class T>
char* put_float(char* p, T v) {
    if (std::isinf(v)) {
        if (v < 0) *p++ = '-';
        std::memcpy(p, "inf", 3);
        return p + 3;
    }
    if (v == 0) {
        if (std::signbit(v)) *p++ = '-';
        std::memcpy(p, "0.0", 3);
        return p + 3;
    }
    char tmp[48];
    const auto r = std::to_chars(tmp, tmp + sizeof tmp, v, std::chars_format::scientific);
    const char* s = tmp;
    if (*s == '-') *p++ = *s++;
    char digits[24];
    int nd = 0;
    for (; *s != 'e'; ++s)
        if (*s != '.') digits[nd++] = *s;
    ++s;  // 'e'
    int exp = 0;
    std::from_chars(s[0] == '+' ? s + 1 : s, r.ptr, exp);
    const long double a = std::fabs(static_cast<long double>(v));
    if (a >= 1.e-4L && a < 1.e16L) {
        if (exp >= 0) {
            for (int i = 0; i <= exp; ++i) *p++ = i < nd ? digits[i] : '0';
            *p++ = '.';
            if (nd > exp + 1) {
                std::memcpy(p, digits + exp + 1, size_t(nd - exp - 1));
                p += nd - exp - 1;
            } else {
                *p++ = '0';
            }
        } else {
            *p++ = '0';
            *p++ = '.';
            for (int i = 0; i < -exp - 1; ++i) *p++ = '0';
            std::memcpy(p, digits, size_t(nd));
            p += nd;
        }
        return p;
    }
    *p++ = digits[0];
    if (nd > 1) {
        *p++ = '.';
        std::memcpy(p, digits + 1, size_t(nd - 1));
        p += nd - 1;
    }
    *p++ = 'e';
    *p++ = exp < 0 ? '-' : '+';
    const int e = exp < 0 ? -exp : exp;
    if (e < 10) *p++ = '0';
    return std::to_chars(p, p + 8, e).ptr;
}

inline char* two(char* p, unsigned v) {
    *p++ = char('0' + v / 10);
    *p++ = char('0' + v % 10);
    return p;
}

inline char* digits_of(char* p, uint64_t v, int width) {
    for (int i = width - 1; i >= 0; --i, v /= 10) p[i] = char('0' + v % 10);
    return p + width;
}

constexpr int64_t kNsDay = 86400LL * 1000000000LL;
constexpr int64_t kNaT = INT64_MIN;

using halvoracore::lang::floor_div;

// How a block of a naive date column is written, as pandas decides it.
enum DateForm : uint8_t { kDay, kSec, kMs, kUs, kNs };

// "YYYY-MM-DD" and, unless form is kDay, " HH:MM:SS" and the fraction form asks for.
char* put_date(char* p, int64_t v, DateForm form) {
    const int64_t days = floor_div(v, kNsDay);
    const int64_t ns = v - days * kNsDay;
    int64_t y;
    unsigned m, d;
    halvoracore::lang::civil_from_days(days, y, m, d);
    p = std::to_chars(p, p + 8, y).ptr;
    *p++ = '-';
    p = two(p, m);
    *p++ = '-';
    p = two(p, d);
    if (form == kDay) return p;
    const int64_t secs = ns / 1000000000LL;
    const uint64_t frac = uint64_t(ns % 1000000000LL);
    *p++ = ' ';
    p = two(p, unsigned(secs / 3600));
    *p++ = ':';
    p = two(p, unsigned(secs / 60 % 60));
    *p++ = ':';
    p = two(p, unsigned(secs % 60));
    switch (form) {
        case kMs: *p++ = '.'; return digits_of(p, frac / 1000000, 3);
        case kUs: *p++ = '.'; return digits_of(p, frac / 1000, 6);
        case kNs: *p++ = '.'; return digits_of(p, frac, 9);
        default: return p;
    }
}

// A zoned value as str(Timestamp) gives it: the wall time, microseconds when
// there are any, nanoseconds after them when there are any, then the offset.
char* put_zoned(char* p, int64_t wall, int64_t offset_sec) {
    const int64_t frac = wall - floor_div(wall, 1000000000LL) * 1000000000LL;
    p = put_date(p, wall - frac, kSec);
    if (frac) {
        *p++ = '.';
        p = digits_of(p, uint64_t(frac / 1000), 6);
        if (frac % 1000) p = digits_of(p, uint64_t(frac % 1000), 3);
    }
    *p++ = offset_sec < 0 ? '-' : '+';
    const int64_t o = offset_sec < 0 ? -offset_sec : offset_sec;
    p = two(p, unsigned(o / 3600));
    *p++ = ':';
    p = two(p, unsigned(o / 60 % 60));
    if (o % 60) {
        *p++ = ':';
        p = two(p, unsigned(o % 60));
    }
    return p;
}

inline char* put_utf8(char* p, uint32_t c) {
    // a lone surrogate: pandas fails to encode it
    if (!hlv_native::utf8_encode<true>(c, [&p](char b) { *p++ = b; })) throw GiveUp();
    return p;
}

enum class Kind { Int, UInt, Bool, Float, Text, Dict, Date, Zoned };

struct Column {
    Kind kind;
    py::array values;
    std::optional<py::array> mask;  // true: missing
    std::optional<py::array> utc;   // Zoned: the values in UTC beside their wall times
    std::vector<std::string> cats;  // Dict: each category's text, quoted as written
    const char* base = nullptr;
    ptrdiff_t stride = 0;
    int item = 0;
    const char* mask_base = nullptr;
    ptrdiff_t mask_stride = 0;
    const char* utc_base = nullptr;
    ptrdiff_t utc_stride = 0;

    const char* at(size_t i) const { return base + ptrdiff_t(i) * stride; }
    bool masked(size_t i) const { return mask_base && mask_base[ptrdiff_t(i) * mask_stride]; }
    int64_t i64(size_t i) const {
        switch (item) {
            case 1: return *reinterpret_cast<const int8_t*>(at(i));
            case 2: { int16_t v; std::memcpy(&v, at(i), 2); return v; }
            case 4: { int32_t v; std::memcpy(&v, at(i), 4); return v; }
            default: { int64_t v; std::memcpy(&v, at(i), 8); return v; }
        }
    }
    uint64_t u64(size_t i) const {
        switch (item) {
            case 1: return *reinterpret_cast<const uint8_t*>(at(i));
            case 2: { uint16_t v; std::memcpy(&v, at(i), 2); return v; }
            case 4: { uint32_t v; std::memcpy(&v, at(i), 4); return v; }
            default: { uint64_t v; std::memcpy(&v, at(i), 8); return v; }
        }
    }
};

// A str's text in UTF-8, quoted as csv does; false for a missing value; a
// value of any other kind gives up.
bool put_object(Buf& b, PyObject* o) {
    if (PyUnicode_CheckExact(o)) {
        if (!PyUnicode_IS_READY(o)) throw GiveUp();
        const Py_ssize_t n = PyUnicode_GET_LENGTH(o);
        const void* data = PyUnicode_DATA(o);
        const int kind = PyUnicode_KIND(o);
        if (PyUnicode_IS_ASCII(o)) {
            put_quoted(b, static_cast<const char*>(data), size_t(n));
            return true;
        }
        // encoded at the end of the buffer, then quoted in place if it must be
        const size_t start = b.size();
        char* p = b.room(size_t(n) * 4);
        for (Py_ssize_t i = 0; i < n; ++i) p = put_utf8(p, read_cp(data, kind, i));
        b.used(p);
        const size_t len = b.size() - start;
        if (needs_quotes(b.data() + start, len)) {
            const std::string text(b.data() + start, len);
            b.truncate(start);
            put_quoted(b, text.data(), text.size());
        }
        return true;
    }
    if (o == Py_None || (PyFloat_Check(o) && std::isnan(PyFloat_AS_DOUBLE(o)))) return false;
    throw GiveUp();
}

struct Plan {
    std::vector<Column> cols;
    std::string na;            // the missing text, quoted as written
    size_t n = 0;
    size_t block_rows = 0;     // pandas' rows per block (dates decided per block)
    size_t task_rows = 0;      // rows formatted at a time, a block's or fewer
    std::vector<uint8_t> forms;  // each block's DateForm per column, block-major
};

DateForm date_form(const Column& c, size_t b, size_t e) {
    bool day = true;
    DateForm form = kSec;
    for (size_t i = b; i < e; ++i) {
        const int64_t v = c.i64(i);
        if (v == kNaT) continue;
        if (v % kNsDay) day = false;
        if (v % 1000) return kNs;
        if (v % 1000000) form = kUs;
        else if (v % 1000000000 && form < kMs) form = kMs;
    }
    return day ? kDay : form;
}

// Each block's date forms, decided on all threads before any row is written.
void decide_date_forms(Plan& plan, int nthreads) {
    const size_t ncols = plan.cols.size();
    const size_t blocks = (plan.n + plan.block_rows - 1) / plan.block_rows;
    bool dates = false;
    for (const Column& c : plan.cols) dates = dates || c.kind == Kind::Date;
    if (!dates) return;
    plan.forms.assign(blocks * ncols, kSec);
    parallel_for(blocks, nthreads, [&](size_t k) {
        const size_t b = k * plan.block_rows, e = std::min(plan.n, b + plan.block_rows);
        for (size_t j = 0; j < ncols; ++j)
            if (plan.cols[j].kind == Kind::Date) plan.forms[k * ncols + j] = date_form(plan.cols[j], b, e);
    });
}

void format_rows(const Plan& plan, size_t b, size_t e, Buf& out) {
    const size_t ncols = plan.cols.size();
    std::vector<DateForm> forms(ncols, kSec);
    for (size_t from = b; from < e;) {
        const size_t block = from / plan.block_rows;
        const size_t block_end = std::min(e, (block + 1) * plan.block_rows);
        if (!plan.forms.empty())
            for (size_t j = 0; j < ncols; ++j) forms[j] = DateForm(plan.forms[block * ncols + j]);
        for (size_t i = from; i < block_end; ++i) {
            if ((i & 4095) == 0) CancelScope::check();
            const size_t row_start = out.size();
            for (size_t j = 0; j < ncols; ++j) {
                const Column& c = plan.cols[j];
                if (j) out.put(',');
                if (c.masked(i)) {
                    out.put(plan.na.data(), plan.na.size());
                    continue;
                }
                switch (c.kind) {
                    case Kind::Int: {
                        char* p = out.room(24);
                        out.used(std::to_chars(p, p + 24, c.i64(i)).ptr);
                        break;
                    }
                    case Kind::UInt: {
                        char* p = out.room(24);
                        out.used(std::to_chars(p, p + 24, c.u64(i)).ptr);
                        break;
                    }
                    case Kind::Bool:
                        if (*c.at(i)) out.put("True", 4);
                        else out.put("False", 5);
                        break;
                    case Kind::Float:
                        if (c.item == 8) {
                            double v;
                            std::memcpy(&v, c.at(i), 8);
                            if (std::isnan(v)) out.put(plan.na.data(), plan.na.size());
                            else out.used(put_float(out.room(40), v));
                        } else {
                            float v;
                            std::memcpy(&v, c.at(i), 4);
                            if (std::isnan(v)) out.put(plan.na.data(), plan.na.size());
                            else out.used(put_float(out.room(40), v));
                        }
                        break;
                    case Kind::Text: {
                        PyObject* o;
                        std::memcpy(&o, c.at(i), sizeof o);
                        if (!put_object(out, o)) out.put(plan.na.data(), plan.na.size());
                        break;
                    }
                    case Kind::Dict: {
                        const int64_t code = c.i64(i);
                        if (code < 0) out.put(plan.na.data(), plan.na.size());
                        else out.put(c.cats[size_t(code)].data(), c.cats[size_t(code)].size());
                        break;
                    }
                    case Kind::Date: {
                        const int64_t v = c.i64(i);
                        if (v == kNaT) out.put(plan.na.data(), plan.na.size());
                        else out.used(put_date(out.room(40), v, forms[j]));
                        break;
                    }
                    case Kind::Zoned: {
                        const int64_t v = c.i64(i);
                        if (v == kNaT) {
                            out.put(plan.na.data(), plan.na.size());
                            break;
                        }
                        int64_t u;
                        std::memcpy(&u, c.utc_base + ptrdiff_t(i) * c.utc_stride, 8);
                        const int64_t off = v - u;
                        if (off % 1000000000) throw GiveUp();
                        out.used(put_zoned(out.room(56), v, off / 1000000000));
                        break;
                    }
                }
            }
            // csv quotes a record that is one empty field
            if (ncols == 1 && out.size() == row_start) out.put("\"\"", 2);
            out.put('\n');
        }
        from = block_end;
    }
}

void write_all(int fd, const char* p, size_t n) {
    while (n) {
        const ssize_t w = ::write(fd, p, std::min<size_t>(n, size_t(1) << 30));
        if (w < 0) {
            if (errno == EINTR) continue;
            throw WriteFailed{errno};
        }
        p += w;
        n -= size_t(w);
    }
}

// The runs formatted on every thread, each written once those before it
// are: whichever thread finds the next run ready writes it, and a run
// waits for room while too many lie formatted and unwritten.
void write_runs(int fd, const Plan& plan, int nthreads) {
    const size_t tasks = (plan.n + plan.task_rows - 1) / plan.task_rows;
    // what lies formatted and unwritten stays a few runs more than the threads
    const size_t slots = size_t(nthreads) * 2 + 2;
    std::vector<Buf> bufs(slots);
    std::vector<int64_t> ready(slots, -1);  // the run a slot holds, formatted
    std::mutex lock;
    std::condition_variable room;
    size_t written = 0;
    bool writing = false, failed = false;
    parallel_for(tasks, nthreads, [&](size_t t) {
        try {
            {
                // a run taken and dropped by a cancellation is never
                // written: those waiting for it look at the cancellation too
                std::unique_lock<std::mutex> hold(lock);
                while (!room.wait_for(hold, std::chrono::milliseconds(10), [&] { return t < written + slots || failed; }))
                    CancelScope::check();
                if (failed) return;
            }
            Buf& out = bufs[t % slots];
            out.clear();
            format_rows(plan, t * plan.task_rows, std::min(plan.n, (t + 1) * plan.task_rows), out);
            std::unique_lock<std::mutex> hold(lock);
            ready[t % slots] = int64_t(t);
            if (writing) return;
            writing = true;
            while (!failed && ready[written % slots] == int64_t(written)) {
                const Buf& next = bufs[written % slots];
                hold.unlock();
                try {
                    write_all(fd, next.data(), next.size());
                } catch (...) {
                    hold.lock();
                    writing = false;
                    throw;
                }
                hold.lock();
                ready[written % slots] = -1;
                ++written;
                room.notify_all();
            }
            writing = false;
        } catch (...) {
            {
                std::lock_guard<std::mutex> hold(lock);
                failed = true;
            }
            room.notify_all();
            throw;
        }
    });
}

// columns: [(kind, values, mask or None, extra)], extra the categories'
// texts (str) of a "dict" column and the UTC values of a "zoned" one.
bool write_csv(int fd, const py::bytes& header, const std::vector<py::tuple>& columns, const std::string& na_rep,
               size_t block_rows, int nthreads) {
    if (nthreads <= 0) nthreads = cpus();
    const CancelScope cancel;
    Plan plan;
    plan.na = quoted(na_rep);
    plan.block_rows = std::max<size_t>(1, block_rows);
    bool first = true;
    for (const py::tuple& t : columns) {
        if (t.size() != 4) throw py::value_error("a column is (kind, values, mask, extra)");
        Column c;
        const std::string kind = t[0].cast<std::string>();
        c.values = t[1].cast<py::array>();
        if (c.values.ndim() != 1) throw py::value_error("a column's values are one dimension");
        const char dk = c.values.dtype().kind();
        c.item = int(c.values.itemsize());
        const bool ints = (dk == 'i' || dk == 'u') && (c.item == 1 || c.item == 2 || c.item == 4 || c.item == 8);
        if (kind == "int" && ints) c.kind = dk == 'u' ? Kind::UInt : Kind::Int;
        else if (kind == "bool" && dk == 'b') c.kind = Kind::Bool;
        else if (kind == "float" && dk == 'f' && (c.item == 8 || c.item == 4)) c.kind = Kind::Float;
        else if (kind == "text" && dk == 'O') c.kind = Kind::Text;
        else if (kind == "dict" && dk == 'i' && ints) c.kind = Kind::Dict;
        else if (kind == "date" && (dk == 'i' || dk == 'M') && c.item == 8) c.kind = Kind::Date;
        else if (kind == "zoned" && (dk == 'i' || dk == 'M') && c.item == 8) c.kind = Kind::Zoned;
        else throw py::value_error("not a column this writer takes: " + kind + " of " + std::string(py::str(c.values.dtype())));
        const size_t n = size_t(c.values.shape(0));
        if (first) plan.n = n;
        else if (n != plan.n) throw py::value_error("columns must be of one length");
        first = false;
        c.base = static_cast<const char*>(c.values.data());
        c.stride = c.values.strides(0);
        if (!t[2].is_none()) {
            c.mask = t[2].cast<py::array>();
            if (c.mask->ndim() != 1 || size_t(c.mask->shape(0)) != n || c.mask->dtype().kind() != 'b')
                throw py::value_error("a mask is a bool column of the values' length");
            c.mask_base = static_cast<const char*>(c.mask->data());
            c.mask_stride = c.mask->strides(0);
        }
        if (c.kind == Kind::Dict) {
            for (const py::handle h : t[3].cast<py::list>()) {
                Py_ssize_t len = 0;
                const char* s = PyUnicode_AsUTF8AndSize(h.ptr(), &len);
                if (!s) {
                    PyErr_Clear();
                    return false;  // a text that cannot be written as UTF-8: pandas says so
                }
                c.cats.push_back(quoted(std::string(s, size_t(len))));
            }
            const size_t ncats = c.cats.size();
            for (size_t i = 0; i < n; ++i)
                if (c.i64(i) >= int64_t(ncats)) throw py::value_error("a code beyond the categories");
        }
        if (c.kind == Kind::Zoned) {
            c.utc = t[3].cast<py::array>();
            if (c.utc->ndim() != 1 || size_t(c.utc->shape(0)) != n || c.utc->itemsize() != 8)
                throw py::value_error("the UTC values are one 8-byte column of the values' length");
            c.utc_base = static_cast<const char*>(c.utc->data());
            c.utc_stride = c.utc->strides(0);
        }
        plan.cols.push_back(std::move(c));
    }
    if (plan.cols.empty()) throw py::value_error("no column to write");
    // Small runs: the bytes held formatted and unwritten stay about what
    // pandas holds for its own chunk, however many threads format.
    plan.task_rows = std::min<size_t>(plan.block_rows, 2048);
    const std::string head = header;
    int err = 0;
    try {
        py::gil_scoped_release released;
        try {
            write_all(fd, head.data(), head.size());
            if (plan.n) {
                decide_date_forms(plan, nthreads);
                write_runs(fd, plan, nthreads);
            }
        } catch (const WriteFailed& w) {
            err = w.err;
        }
    } catch (const GiveUp&) {
        return false;
    }
    if (err) {
        errno = err;
        PyErr_SetFromErrno(PyExc_OSError);
        throw py::error_already_set();
    }
    return true;
}

}  // namespace

void register_csv_write(py::module_& m) {
    m.def("csv_write", &write_csv, py::arg("fd"), py::arg("header"), py::arg("columns"), py::arg("na_rep"),
          py::arg("block_rows"), py::arg("threads") = 0,
          "Writes the header bytes, then the rows of columns [(kind, values, mask or None, extra)] as to_csv "
          "(index=False) writes them, naive dates decided per block_rows rows as pandas does; kinds: int, bool, "
          "float, text, dict (codes; extra the categories' texts), date (ns), zoned (wall ns; extra the UTC ns). "
          "False when a value is one it cannot write exactly as pandas would (nothing promised of the file then).");
}

}  // namespace hlv_native
