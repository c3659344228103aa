/*
 * Turns a pandas frame into display values for a grid, going into Python as seldom as it can. The
 * constructor fetches a plan of addresses, strides and kinds. rows() then hands out windows of
 * shared row objects with their index labels, and cell() fills in values for one block of columns
 * at a time through convert_. Windows stay in recent_, so a row seen again brings its converted
 * cells along. Apart from the call counter nothing here is locked, so a cache is for one thread at
 * a time.
 */
#include "grid_model/frame_cache.h"

#include <cmath>
#include <cstring>
#include <limits>

#include "halvoracore/base/err.h"
#include "halvoracore/pybridge/py.h"
#include "halvoracore/settings/core_conf.h"
#include "shared/number_format_util.h"

namespace halvora_grid {

using namespace halvoracore;

// Grows by one per stretch of work under the GIL, however many Python calls that stretch makes.
std::atomic<quint64> FrameCache::python_calls_{0};

namespace {

// Rows of earlier windows kept for reuse, counted in cells.
constexpr qint64 kRecentCells = 400000;
// Wins over the cell budget: three windows stay even when a very wide frame makes each of them
// larger than kRecentCells.
constexpr int kRecentMinBlocks = 3;

// Where a numpy array's elements lie and how to read them. Strides are in bytes, since they are
// added to a char pointer. It owns nothing, so whoever stores one must also keep the array alive.
struct Raw {
    const char* ptr = nullptr;
    qint64 stride0 = 0, stride1 = 0;
    char kind = 0;
    int itemsize = 0;
    bool native = true;
};

// The tuple holds address, strides, kind, itemsize and native flag, in that order. A
// one-dimensional array leaves stride1 at 0. Handles Python objects, so the caller holds the GIL.
Raw raw_of(const py::handle& t) {
    Raw r;
    auto tup = py::reinterpret_borrow<py::tuple>(t);
    r.ptr = reinterpret_cast<const char*>(tup[0].cast<std::uintptr_t>());
    auto strides = tup[1].cast<py::tuple>();
    if (strides.size() > 0) r.stride0 = strides[0].cast<qint64>();
    if (strides.size() > 1) r.stride1 = strides[1].cast<qint64>();
    r.kind = tup[2].cast<std::string>().at(0);
    r.itemsize = tup[3].cast<int>();
    r.native = tup[4].cast<bool>();
    return r;
}

// Copies the bytes out because numpy data may be unaligned, where dereferencing a cast pointer
// would be undefined.
template <class T>
T load(const char* p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// Integer element at p as a signed value; unsigned 64-bit beyond the signed
// range is reported through `big`.
qint64 int_at(const char* p, char kind, int size, quint64* big) {
    *big = 0;
    // Every kind other than 'i' is read as unsigned, and every size other than 1, 2 or 4 as eight
    // bytes.
    if (kind == 'i') {
        switch (size) {
        case 1: return load<qint8>(p);
        case 2: return load<qint16>(p);
        case 4: return load<qint32>(p);
        default: return load<qint64>(p);
        }
    }
    switch (size) {
    case 1: return load<quint8>(p);
    case 2: return load<quint16>(p);
    case 4: return load<quint32>(p);
    default: {
        const quint64 u = load<quint64>(p);
        // 9223372036854775808 is one past the signed maximum: big takes it and the returned value
        // turns negative. Zero can mean "not used" because only values above that maximum are
        // stored.
        if (u > quint64(std::numeric_limits<qint64>::max())) *big = u;
        return qint64(u);
    }
    }
}

// Integers are widened to double, so beyond 2^53 neighbouring values may come out the same.
double real_at(const char* p, char kind, int size) {
    if (kind == 'f') return size == 4 ? double(load<float>(p)) : load<double>(p);
    quint64 big;
    const qint64 v = int_at(p, kind, size, &big);
    return big ? double(big) : double(v);
}

// Takes the pair int_at produces: a nonzero big replaces v.
QString digits(qint64 v, quint64 big) { return big ? QString::number(big) : QString::number(v); }

QString bool_text(bool b) { return b ? QStringLiteral("True") : QStringLiteral("False"); }

// Writes two digits and moves o past them; v must lie in 0 to 99.
void put2(char*& o, int v) {
    *o++ = char('0' + v / 10);
    *o++ = char('0' + v % 10);
}

// str() of a pandas Timestamp at ns nanoseconds since the epoch.
QString timestamp_text(qint64 ns) {
    constexpr qint64 kDay = 86400LL * 1000000000LL;
    qint64 days = ns / kDay, rem = ns % kDay;
    // Division truncates toward zero, so times before 1970 leave a negative remainder. For ns =
    // -1, days goes from 0 to -1 and rem becomes 86399999999999, which gives 1969-12-31
    // 23:59:59.999999999.
    if (rem < 0) {
        rem += kDay;
        --days;
    }
    // civil date from days since 1970-01-01
    const qint64 z = days + 719468;
    // An era is 400 years, or 146097 days, counted from 1 March of year 0 so that a leap day ends
    // its year. Day 0 of the epoch has z = 719468, hence era 4 and doe 135080.
    const qint64 era = (z >= 0 ? z : z - 146096) / 146097;
    const qint64 doe = z - era * 146097;
    // Takes the leap days out before dividing by 365. For doe 135080 that is (135080 - 92 + 3 - 0)
    // / 365 = 369, so y starts as 1969.
    const qint64 yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    qint64 y = yoe + era * 400;
    const qint64 doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Months count from March as 0. The epoch's doy is 306, which gives mp = 10, day 1 and month
    // 1.
    const qint64 mp = (5 * doy + 2) / 153;
    const int d = int(doy - (153 * mp + 2) / 5 + 1);
    const int m = int(mp < 10 ? mp + 3 : mp - 9);
    // January and February belong to the March-based year before, so 1969 becomes 1970 here.
    if (m <= 2) ++y;
    const qint64 secs = rem / 1000000000LL;
    const qint64 frac = rem % 1000000000LL;
    // The longest text, with nine fraction digits, takes 29 characters.
    char buf[48];
    char* o = buf;
    const int yy = int(y);
    *o++ = char('0' + yy / 1000 % 10);
    *o++ = char('0' + yy / 100 % 10);
    put2(o, yy % 100);
    *o++ = '-';
    put2(o, m);
    *o++ = '-';
    put2(o, d);
    *o++ = ' ';
    put2(o, int(secs / 3600));
    *o++ = ':';
    put2(o, int(secs / 60 % 60));
    *o++ = ':';
    put2(o, int(secs % 60));
    if (frac) {
        // microseconds when they say it all, nanoseconds otherwise
        const bool nanos = frac % 1000 != 0;
        qint64 v = nanos ? frac : frac / 1000;
        const int n = nanos ? 9 : 6;
        *o++ = '.';
        // Filled from the last digit backwards so that leading zeros stay: 5000 ns gives v = 5 and
        // the text .000005.
        for (int i = n - 1; i >= 0; --i) {
            o[i] = char('0' + v % 10);
            v /= 10;
        }
        o += n;
    }
    return QString::fromLatin1(buf, int(o - buf));
}

// Past max_chars code points (0: no limit) only the first ones are taken,
// then "…": a cell of megabytes costs the grid what a short one does.
QString unicode_text(PyObject* o, qint64 max_chars = 0) {
    // Needs the GIL, like every helper here that takes a PyObject. The Python error that is set
    // travels on as a C++ exception.
    if (PyUnicode_READY(o) != 0) throw py::error_already_set();
    Py_ssize_t n = PyUnicode_GET_LENGTH(o);
    // Python counts code points while QString counts UTF-16 units. Cutting before the conversion
    // means a character outside the basic plane is never split into half a surrogate pair.
    const bool cut = max_chars > 0 && n > max_chars;
    if (cut) n = Py_ssize_t(max_chars);
    QString out;
    // CPython stores a string with one, two or four bytes per code point, and each width has its
    // matching QString constructor.
    switch (PyUnicode_KIND(o)) {
    case PyUnicode_1BYTE_KIND:
        out = QString::fromLatin1(reinterpret_cast<const char*>(PyUnicode_1BYTE_DATA(o)), int(n));
        break;
    case PyUnicode_2BYTE_KIND:
        out = QString::fromUtf16(reinterpret_cast<const char16_t*>(PyUnicode_2BYTE_DATA(o)), int(n));
        break;
    default:
        out = QString::fromUcs4(reinterpret_cast<const char32_t*>(PyUnicode_4BYTE_DATA(o)), int(n));
        break;
    }
    if (cut) out += QChar(0x2026);
    return out;
}

QString str_text(PyObject* o, qint64 max_chars = 0) {
    PyObject* s = PyObject_Str(o);
    if (!s) throw py::error_already_set();
    QString out = unicode_text(s, max_chars);
    Py_DECREF(s);
    return out;
}

// Bytes as the engine's grid.bytes_text writes them: printable ASCII as it
// is, every other byte and the backslash as \xNN, so the text reads back.
QString bytes_text(PyObject* o, qint64 max_chars = 0) {
    const auto* p = reinterpret_cast<const unsigned char*>(PyBytes_AS_STRING(o));
    const Py_ssize_t n = PyBytes_GET_SIZE(o);
    static const char hex[] = "0123456789ABCDEF";
    QString out;
    // Only a first guess at the size, since an escaped byte takes four characters.
    out.reserve(int(qMin<qint64>(n, max_chars > 0 ? max_chars : n)));
    for (Py_ssize_t i = 0; i < n; ++i) {
        // The limit applies to characters written, not bytes read, so a huge value stops the loop
        // early.
        if (max_chars > 0 && out.size() >= max_chars) {
            out.truncate(int(max_chars));
            out += QChar(0x2026);
            break;
        }
        const unsigned char c = p[i];
        // The backslash is escaped too; otherwise the four plain characters \x41 would look the
        // same as an escaped byte.
        if (c >= 0x20 && c < 0x7f && c != '\\') {
            out += QLatin1Char(char(c));
        } else {
            const char esc[4] = {'\\', 'x', hex[c >> 4], hex[c & 15]};
            out += QLatin1String(esc, 4);
        }
    }
    // Catches a last byte whose escape crossed the limit after the check in the loop. With a limit
    // of 5, two zero bytes give eight characters, cut here to five and the ellipsis.
    if (max_chars > 0 && out.size() > max_chars) {
        out.truncate(int(max_chars));
        out += QChar(0x2026);
    }
    return out;
}

}  // namespace

// How convert_ reads a column. 'W' goes through an array Python builds per window and leaves raw
// unset; 'G' holds object pointers. The others are read straight from memory: 'F' as formatted
// floats, 'I' as numbers, 'D' as digit texts, 'B' as True or False, 'M' as nanosecond timestamps.
struct FrameCache::Column {
    char kind = 'W';
    Raw raw;
};

// Every Python reference the cache owns, gathered so that one delete under the GIL releases them
// together.
struct FrameCache::PyRefs {
    py::object df;
    py::object plan;  // keeps the column arrays alive
    py::object mod;
    py::object isna;
    py::object decimal_type;
    py::object fixed_point;  // the format "f": a Decimal's digits without an exponent
    py::object labels;  // a list, or an object array read through labels_raw
    Raw labels_raw;
    bool labels_are_array = false;
    Raw index_raw;
};

FrameCache::FrameCache(const DataFrameHandle& df, const NumberFormatUtil& fmt)
    : fmt_(fmt), cell_chars_(qint64(core_conf_glbl.limit(QStringLiteral("grid_cell_chars")))), frame_(df) {
    Gil gil;
    ++python_calls_;
    // Declared after gil, so a throw further down destroys the references while the GIL is still
    // held. The destructor does not run for a constructor that threw.
    auto refs = std::make_unique<PyRefs>();
    refs->df = py::reinterpret_borrow<py::object>(py::handle(df.ptr()));
    refs->mod = py::module_::import("hlv_engine.api");
    refs->isna = refs->mod.attr("grid_is_null");
    refs->decimal_type = py::module_::import("decimal").attr("Decimal");
    refs->fixed_point = py::str("f");
    py::dict plan = refs->mod.attr("grid_plan")(refs->df);
    refs->plan = plan;
    nrows_ = plan["nrows"].cast<qint64>();
    ncols_ = plan["ncols"].cast<int>();
    // Labels wait until a header shows them: a frame of 100,000 columns
    // opens without making 100,000 texts.
    refs->labels = plan["columns"];
    // The labels come either as an object array, read through its address, or as a plain list
    // whose length is checked below.
    if (!plan["columns_raw"].is_none()) refs->labels_raw = raw_of(plan["columns_raw"]);
    refs->labels_are_array = !plan["columns_raw"].is_none();
    if (!refs->labels_are_array && (!PyList_Check(refs->labels.ptr()) || PyList_GET_SIZE(refs->labels.ptr()) != ncols_))
        throw ValueError("The grid could not read the frame's column labels.");
    // Sized once and not resized later, so references returned by label() stay valid as long as
    // the cache.
    labels_.resize(size_t(ncols_));
    label_is_text_.resize(size_t(ncols_));
    // Rounds up: 130 columns need (130 + 63) / 64 = 3 blocks.
    label_block_ready_.resize(size_t((ncols_ + kColumnBlock - 1) / kColumnBlock));
    // Per distinct dtype, then each column's position among them.
    for (py::handle h : plan["dtype_text"]) dtype_text_ << unicode_text(h.ptr());
    for (py::handle h : plan["right"]) right_ << h.cast<bool>();
    const std::string dtype_kinds = plan["dtype_kinds"].cast<std::string>();
    // The codes arrive as packed 32-bit integers in a bytes object, which spares one Python
    // integer per column.
    const std::string code_bytes = plan["codes"].cast<std::string>();
    if (code_bytes.size() != size_t(ncols_) * sizeof(qint32))
        throw ValueError("The grid could not read the frame's dtypes.");
    codes_.resize(size_t(ncols_));
    // An empty vector may have a null data pointer, which memcpy must not be given.
    if (ncols_) std::memcpy(codes_.data(), code_bytes.data(), code_bytes.size());
    // Checked once here because dtype_text() and right_aligned() index with these codes unchecked.
    for (qint32 code : codes_)
        if (code < 0 || code >= dtype_text_.size() || code >= right_.size())
            throw ValueError("The grid could not read the frame's dtypes.");
    const bool per_column = !plan["kinds"].is_none();
    const std::string kinds = per_column ? plan["kinds"].cast<std::string>() : std::string();
    const bool one_block = !plan["block"].is_none();
    const Raw block = one_block ? raw_of(plan["block"]) : Raw();
    py::object raws = plan["raw"];
    columns_.resize(ncols_);
    for (int j = 0; j < ncols_; ++j) {
        const int code = codes_[size_t(j)];
        Column& c = columns_[j];
        // The kind comes from the column itself when the plan lists kinds per column, otherwise
        // from the column's dtype.
        c.kind = per_column ? kinds.at(j) : dtype_kinds.at(size_t(code));
        if (c.kind == 'W') continue;
        // The whole frame is one two-dimensional array. With strides 24 and 8, column 2 starts 16
        // bytes in and its rows lie 24 bytes apart.
        if (one_block) {
            c.raw = block;
            c.raw.ptr = block.ptr + j * block.stride1;
            c.raw.stride1 = 0;
        } else {
            c.raw = raw_of(py::reinterpret_borrow<py::list>(raws)[size_t(j)]);
        }
    }
    py::tuple index = plan["index"];
    const std::string ik = index[0].cast<std::string>();
    if (ik == "range") {
        index_kind_ = 'r';
        range_start_ = index[1].cast<qint64>();
        range_step_ = index[2].cast<qint64>();
    } else if (ik == "int") {
        index_kind_ = 'i';
        refs->index_raw = raw_of(index[2]);
    } else {
        index_kind_ = 'o';
    }
    // Ownership passes to the destructor as the last step, once nothing more can throw.
    py_ = refs.release();
}

FrameCache::~FrameCache() {
    if (!py_) return;
    if (!PyRuntime::is_running()) return;  // interpreter gone: nothing left to release
    Gil gil;
    delete py_;
}

void FrameCache::take_labels_(int block) {
    if (label_block_ready_[size_t(block)]) return;
    // Marked first: a label that cannot be read shows empty, once.
    label_block_ready_[size_t(block)] = 1;
    Gil gil;
    ++python_calls_;
    const int c0 = block * kColumnBlock, c1 = qMin(ncols_, c0 + kColumnBlock);
    for (int j = c0; j < c1; ++j) {
        // Both sources give borrowed references, so nothing is released after use.
        PyObject* o = py_->labels_are_array ? load<PyObject*>(py_->labels_raw.ptr + j * py_->labels_raw.stride0)
                                            : PyList_GET_ITEM(py_->labels.ptr(), j);
        // A str subclass may define its own __str__, so only an exact str is copied directly. Both
        // still count as text in label_is_text_.
        labels_[size_t(j)] = PyUnicode_CheckExact(o) ? unicode_text(o) : str_text(o);
        label_is_text_[size_t(j)] = PyUnicode_Check(o) ? 1 : 0;
    }
}

// If reading the block throws, the exception reaches this first caller; later calls find the block
// marked and return what labels_ holds.
const QString& FrameCache::label(int col) {
    take_labels_(col / kColumnBlock);
    return labels_[size_t(col)];
}

bool FrameCache::label_is_text(int col) {
    take_labels_(col / kColumnBlock);
    return label_is_text_[size_t(col)] != 0;
}

// Searches the newest window first and returns the shared row itself, so cells already converted
// come with it. Null means that no kept window covers the row.
RowPtr FrameCache::find_recent_(qint64 row) const {
    for (auto it = recent_.rbegin(); it != recent_.rend(); ++it) {
        const qint64 off = row - it->first;
        if (off >= 0 && off < qint64(it->second.size())) return it->second[size_t(off)];
    }
    return nullptr;
}

void FrameCache::remember_(qint64 begin, const RowBlock& block) {
    if (block.empty()) return;
    recent_.emplace_back(begin, block);
    qint64 cells = 0;
    // A frame without columns counts as one column wide, so its windows still use up the budget.
    // Rows shared by overlapping windows are counted once for each window.
    for (const auto& b : recent_) cells += qint64(b.second.size()) * qMax(1, ncols_);
    // Drops the oldest windows first. With 10 columns and 80 rows a window costs 800 cells, so
    // about 500 of them fit. Dropped rows live on while a caller's block still points to them.
    while (int(recent_.size()) > kRecentMinBlocks && cells > kRecentCells) {
        cells -= qint64(recent_.front().second.size()) * qMax(1, ncols_);
        recent_.pop_front();
    }
}

RowBlock FrameCache::rows(qint64 begin, qint64 end) {
    begin = qMax<qint64>(0, begin);
    end = qMin(end, nrows_);
    RowBlock block;
    if (end <= begin) return block;
    block.resize(size_t(end - begin));
    // Rows seen lately are shared; the rest are converted run by run.
    std::vector<std::pair<qint64, qint64>> runs;
    for (qint64 r = begin; r < end; ++r) {
        // A row that is not kept extends the current run or starts a new one.
        RowPtr p = find_recent_(r);
        if (p) {
            block[size_t(r - begin)] = std::move(p);
        } else if (!runs.empty() && runs.back().second == r) {
            runs.back().second = r + 1;
        } else {
            runs.emplace_back(r, r + 1);
        }
    }
    if (!runs.empty()) {
        // One run in practice; several only after jumps that straddle kept rows.
        const qint64 a = runs.front().first, b = runs.back().second;
        std::vector<RowPtr> fresh;
        // One call covers everything from the first gap to the last. With rows 120 to 139 kept in
        // a window of 100 to 179, all 80 rows are made, at the price of one trip for labels
        // instead of two.
        make_rows_(a, b, fresh);
        // Only gaps are filled: a kept row may already hold converted cells, which its fresh twin
        // lacks.
        for (qint64 r = a; r < b; ++r)
            if (!block[size_t(r - begin)]) block[size_t(r - begin)] = fresh[size_t(r - a)];
    }
    // Reached only when all rows were made, so a failed window is not remembered. A window made up
    // of kept rows is stored again as the newest.
    remember_(begin, block);
    return block;
}

QString FrameCache::index_label(qint64 row) {
    if (row < 0 || row >= nrows_) return QString();
    // Plain arithmetic without Python: start 10 and step 2 give 16 for row 3.
    if (index_kind_ == 'r') return QString::number(range_start_ + range_step_ * row);
    if (index_kind_ == 'i') {
        const Raw& r = py_->index_raw;
        quint64 big;
        const qint64 v = int_at(r.ptr + row * r.stride0, r.kind, r.itemsize, &big);
        return digits(v, big);
    }
    if (RowPtr p = find_recent_(row)) return p->label;
    // Spans the same rows as HLVTM::cell_ asks for around a row, so header and cells can share
    // them. This does not recurse, since make_rows_ calls back here only for range and integer
    // indexes.
    RowBlock b = rows(row - 5, row + 75);
    // rows() clamps its start to 0, so the offset is 5 for row 50 but 3 for row 3.
    const qint64 off = row - qMax<qint64>(0, row - 5);
    return off < qint64(b.size()) ? b[size_t(off)]->label : QString();
}

void FrameCache::make_rows_(qint64 begin, qint64 end, std::vector<RowPtr>& out) {
    const qint64 n = end - begin;
    const size_t nblocks = size_t((ncols_ + kColumnBlock - 1) / kColumnBlock);
    out.resize(size_t(n));
    for (qint64 i = 0; i < n; ++i) {
        auto& r = out[size_t(i)];
        r = std::make_shared<CachedRow>();
        r->row = begin + i;
        // One empty vector per column block; empty is what tells cell() that the block is still to
        // be converted.
        r->parts.resize(nblocks);
    }
    if (index_kind_ == 'o') {
        Gil gil;
        ++python_calls_;
        // All labels of the span come from a single call.
        py::list labels = py_->mod.attr("grid_index_labels")(py_->df, begin, end);
        for (qint64 i = 0; i < n; ++i) out[size_t(i)]->label = unicode_text(labels[size_t(i)].ptr(), cell_chars_);
    } else {
        for (qint64 i = 0; i < n; ++i) out[size_t(i)]->label = index_label(begin + i);
    }
}

// window must hold consecutive rows, as rows() returns them. The reference points into the row, so
// it lasts no longer than that row does.
const QVariant& FrameCache::cell(const RowBlock& window, size_t rel, int col) {
    const int b = col / kColumnBlock;
    // A reference on purpose: convert_ moves the finished cells into this same vector, so part is
    // filled by the time of the return.
    const QVector<QVariant>& part = window[rel]->parts[size_t(b)];
    if (part.isEmpty()) {
        // The block for every row of the window that lacks it, in one go:
        // the view paints the rest of the window next.
        size_t first = rel, last = rel + 1;
        while (first > 0 && window[first - 1]->parts[size_t(b)].isEmpty()) --first;
        while (last < window.size() && window[last]->parts[size_t(b)].isEmpty()) ++last;
        try {
            convert_(window.data() + first, qint64(last - first), b);
        } catch (...) {
            // Shown empty rather than failing again on every repaint.
            const int width = qMin(kColumnBlock, ncols_ - b * kColumnBlock);
            // Null values at full width make the block count as converted. For 130 columns the
            // last block is 130 - 128 = 2 wide.
            for (size_t i = first; i < last; ++i) window[i]->parts[size_t(b)] = QVector<QVariant>(width);
            throw;
        }
    }
    return part[col - b * kColumnBlock];
}

// Builds the cells of n consecutive rows aside and stores them at the very end, so a throw halfway
// leaves every row's block empty.
void FrameCache::convert_(const RowPtr* rows, qint64 n, int block) {
    const qint64 begin = rows[0]->row;
    const int c0 = block * kColumnBlock, c1 = qMin(ncols_, c0 + kColumnBlock);
    std::vector<QVector<QVariant>> cells(size_t(n), QVector<QVariant>(c1 - c0));
    // The row vectors start out sharing one QVector's data; the non-const operator[] gives each
    // its own copy at the first write.
    auto cell = [&](qint64 i, int j) -> QVariant& { return cells[size_t(i)][j - c0]; };
    bool needs_window_array = false, has_object_columns = false;
    for (int j = c0; j < c1; ++j) {
        needs_window_array |= columns_[j].kind == 'W';
        has_object_columns |= columns_[j].kind == 'G';
    }

    // What only Python can answer, under one acquisition.
    if (needs_window_array || has_object_columns) {
        Gil gil;
        ++python_calls_;
        PyObject* isna = py_->isna.ptr();
        // Makes the display value of one Python object; nulls become an empty string. The order of
        // the tests matters, from cheap checks on common types down to a call into Python.
        auto from_object = [&](PyObject* o) -> QVariant {
            if (o == Py_None) return QString();
            if (PyFloat_Check(o)) {
                const double d = PyFloat_AS_DOUBLE(o);
                return std::isnan(d) ? QString() : fmt_.format_float(d);
            }
            // Must come before the integer test, because Python's bool is a subclass of int.
            if (PyBool_Check(o)) return bool_text(o == Py_True);
            if (PyLong_Check(o)) {
                int overflow = 0;
                const long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
                if (!overflow) return qlonglong(v);
                // Reached outside the signed range: 2^63 still fits as unsigned, while 2^64 and
                // large negatives raise an error, which is cleared so that they become text.
                const unsigned long long u = PyLong_AsUnsignedLongLong(o);
                if (!PyErr_Occurred()) return qulonglong(u);
                PyErr_Clear();
                return str_text(o, cell_chars_);
            }
            if (PyUnicode_CheckExact(o)) return unicode_text(o, cell_chars_);
            if (PyBytes_CheckExact(o)) return bytes_text(o, cell_chars_);
            if (Py_TYPE(o) == reinterpret_cast<PyTypeObject*>(py_->decimal_type.ptr())) {
                // 0E-10 is shown as 0.0000000000, as a database writes it
                PyObject* s = PyObject_Format(o, py_->fixed_point.ptr());
                if (!s) throw py::error_already_set();
                QString out = unicode_text(s, cell_chars_);
                Py_DECREF(s);
                return out;
            }
            // Whatever is left may be a missing-value marker such as pandas.NaT, so the engine
            // decides. Only the True object itself counts as null.
            PyObject* na = PyObject_CallOneArg(isna, o);
            if (!na) throw py::error_already_set();
            const bool is_null = na == Py_True;
            Py_DECREF(na);
            return is_null ? QString() : str_text(o, cell_chars_);
        };
        for (int j = c0; j < c1; ++j) {
            const Column& c = columns_[j];
            if (c.kind != 'G') continue;
            for (qint64 i = 0; i < n; ++i)
                cell(i, j) = from_object(load<PyObject*>(c.raw.ptr + (begin + i) * c.raw.stride0));
        }
        if (needs_window_array) {
            // The rows' own to_numpy() across all columns: its dtype is the
            // frame's common one, whatever block is shown.
            py::tuple w = py_->mod.attr("grid_window")(py_->df, begin, begin + n);
            // Held in a variable so that the memory behind r.ptr outlives the loops below.
            py::object arr = w[0];
            const Raw r = raw_of(w[1]);
            for (int j = c0; j < c1; ++j) {
                if (columns_[j].kind != 'W') continue;
                // j is the position in the whole frame, since the window array spans all columns,
                // but its rows start at 0 and not at begin.
                const char* base = r.ptr + j * r.stride1;
                auto at = [&](qint64 i) { return base + i * r.stride0; };
                if (r.kind == 'O') {
                    for (qint64 i = 0; i < n; ++i) cell(i, j) = from_object(load<PyObject*>(at(i)));
                } else if (r.native && r.kind == 'f' && r.itemsize == 8) {
                    for (qint64 i = 0; i < n; ++i) {
                        const double d = load<double>(at(i));
                        cell(i, j) = std::isnan(d) ? QString() : fmt_.format_float(d);
                    }
                } else if (r.native && (r.kind == 'i' || r.kind == 'u') && r.itemsize <= 8) {
                    quint64 big;
                    for (qint64 i = 0; i < n; ++i) {
                        const qint64 v = int_at(at(i), r.kind, r.itemsize, &big);
                        // Stored as text, unlike the numbers a column of kind 'I' gives.
                        cell(i, j) = digits(v, big);
                    }
                } else if (r.kind == 'b') {
                    for (qint64 i = 0; i < n; ++i) cell(i, j) = bool_text(*at(i) != 0);
                } else {
                    // The rest, such as float32 or foreign byte order, is turned into text by
                    // Python one column at a time.
                    py::list texts = py_->mod.attr("grid_texts")(arr[py::make_tuple(py::slice(0, n, 1), j)]);
                    for (qint64 i = 0; i < n; ++i) cell(i, j) = unicode_text(texts[size_t(i)].ptr(), cell_chars_);
                }
            }
        }
    }

    // Plain numbers, read where numpy keeps them: no Python needed.
    for (int j = c0; j < c1; ++j) {
        const Column& c = columns_[j];
        const Raw& r = c.raw;
        auto at = [&](qint64 i) { return r.ptr + (begin + i) * r.stride0; };
        // Kinds 'W' and 'G' were filled above and fall through to the default.
        switch (c.kind) {
        case 'F':
            for (qint64 i = 0; i < n; ++i) {
                const double d = real_at(at(i), r.kind, r.itemsize);
                cell(i, j) = std::isnan(d) ? QString() : fmt_.format_float(d);
            }
            break;
        case 'I': {
            quint64 big;
            for (qint64 i = 0; i < n; ++i) {
                const qint64 v = int_at(at(i), r.kind, r.itemsize, &big);
                // Stays a number in the QVariant, unsigned when it is too large for the signed
                // type.
                cell(i, j) = big ? QVariant(qulonglong(big)) : QVariant(qlonglong(v));
            }
            break;
        }
        case 'D': {
            quint64 big;
            for (qint64 i = 0; i < n; ++i) {
                const qint64 v = int_at(at(i), r.kind, r.itemsize, &big);
                cell(i, j) = digits(v, big);
            }
            break;
        }
        case 'B':
            for (qint64 i = 0; i < n; ++i) cell(i, j) = bool_text(*at(i) != 0);
            break;
        case 'M':
            for (qint64 i = 0; i < n; ++i) {
                const qint64 v = load<qint64>(at(i));
                // The smallest 64-bit integer is how numpy stores NaT, so it shows as empty.
                cell(i, j) = v == std::numeric_limits<qint64>::min() ? QString() : timestamp_text(v);
            }
            break;
        default:
            break;
        }
    }
    // Published only after every column succeeded.
    for (qint64 i = 0; i < n; ++i) rows[i]->parts[size_t(block)] = std::move(cells[size_t(i)]);
}

}  // namespace halvora_grid
