// A csv file read in parallel, outside the interpreter lock, giving the very
// frame pandas.read_csv(path) gives with its defaults. The file is split at
// record boundaries; a first pass settles each column's type the way pandas'
// parser would, a second converts the cells straight into numpy buffers, and
// text values are made into Python strings once per distinct value and worker.
// Whatever this reader cannot settle exactly as pandas does (irregular
// quoting, numbers with spaces, integers beyond int64, a column mixing
// numbers and text, ...) makes it give up with a reason: the caller then
// hands the file to pandas, so the result is always the same frame.
#include <fcntl.h>
#include <pybind11/numpy.h>
#include <pybind11/stl.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "native/native.h"

namespace py = pybind11;

namespace hlv_native {

namespace {

struct GiveUp {
    std::string why;
};

class MappedFile {
public:
    explicit MappedFile(const std::string& path) {
        fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd_ < 0) throw GiveUp{"the file cannot be opened"};
        struct stat st {};
        if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) throw GiveUp{"not a regular file"};
        size_ = static_cast<size_t>(st.st_size);
        if (size_ == 0) return;
        void* p = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd_, 0);
        if (p == MAP_FAILED) throw GiveUp{"the file cannot be mapped"};
        data_ = static_cast<const char*>(p);
        ::madvise(const_cast<char*>(data_), size_, MADV_WILLNEED);
    }
    ~MappedFile() {
        if (data_) ::munmap(const_cast<char*>(data_), size_);
        if (fd_ >= 0) ::close(fd_);
    }
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;
    const char* data() const { return data_; }
    size_t size() const { return size_; }

private:
    int fd_ = -1;
    const char* data_ = nullptr;
    size_t size_ = 0;
};

// What a cell can be, as pandas' parser tries the types in turn.
enum : uint8_t {
    kNa = 1,         // one of the NA spellings
    kInt = 2,        // an integer that fits int64
    kFloat = 4,      // a float pandas reads as one (inf included)
    kBool = 8,       // True / False spellings
    kText = 16,      // anything else
    kUnsure = 32,    // a case this reader leaves to pandas
    kWideInt = 64,   // an integer a float column could read otherwise than its cast
};

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }
inline bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

struct Powers {
    double e[309];
    Powers() {
        char buf[16];
        for (int i = 0; i <= 308; ++i) {
            std::snprintf(buf, sizeof buf, "1e%d", i);
            e[i] = std::strtod(buf, nullptr);
        }
    }
};
const Powers& powers() {
    static const Powers p;
    return p;
}

enum class FloatRead { yes, no, unsure };

// pandas' default ("high") float reading, to the last bit: at most 17
// significant digits are taken (further integer digits scale, further
// decimals are dropped), then one multiplication or division by a power of
// ten. Overflow is "not a float", as it is for pandas.
FloatRead read_float(const char* s, const char* end, double& out) {
    const double* e = powers().e;
    bool neg = false;
    if (s < end && (*s == '-' || *s == '+')) neg = *s++ == '-';
    double number = 0;
    int exponent = 0, digits = 0, decimals = 0;
    constexpr int kMaxDigits = 17;
    for (; s < end && is_digit(*s); ++s) {
        if (digits < kMaxDigits) {
            number = number * 10. + (*s - '0');
            ++digits;
        } else {
            ++exponent;
        }
    }
    if (s < end && *s == '.') {
        ++s;
        for (; digits < kMaxDigits && s < end && is_digit(*s); ++s) {
            number = number * 10. + (*s - '0');
            ++digits;
            ++decimals;
        }
        if (digits >= kMaxDigits)
            while (s < end && is_digit(*s)) ++s;
        exponent -= decimals;
    }
    if (digits == 0) return FloatRead::no;
    if (neg) number = -number;
    if (s < end && (*s == 'e' || *s == 'E')) {
        ++s;
        bool eneg = false;
        if (s < end && (*s == '-' || *s == '+')) eneg = *s++ == '-';
        int n = 0, ed = 0;
        for (; ed < kMaxDigits && s < end && is_digit(*s); ++s, ++ed) {
            if (ed >= 9) return FloatRead::unsure;  // pandas' own int would overflow
            n = n * 10 + (*s - '0');
        }
        if (ed == 0) return FloatRead::no;
        exponent += eneg ? -n : n;
    }
    if (s != end) return FloatRead::no;
    if (exponent > 308) return FloatRead::no;
    if (exponent > 0) {
        number *= e[exponent];
    } else if (exponent < -308) {
        if (exponent < -616) {
            number = 0.;
        } else {
            number /= e[-308 - exponent];
            number /= e[308];
        }
    } else {
        number /= e[-exponent];
    }
    if (number == HUGE_VAL || number == -HUGE_VAL) return FloatRead::no;
    out = number;
    return FloatRead::yes;
}

// +1 for an infinity pandas reads, -1 for its negative, 0 otherwise.
int infinity_of(const char* s, size_t n) {
    int sign = 1;
    if (n && (*s == '+' || *s == '-')) {
        sign = *s == '-' ? -1 : 1;
        ++s;
        --n;
    }
    const auto is = [&](const char* word) {
        const size_t w = std::strlen(word);
        if (w != n) return false;
        for (size_t i = 0; i < n; ++i)
            if ((s[i] | 0x20) != word[i]) return false;
        return true;
    };
    return is("inf") || is("infinity") ? sign : 0;
}

enum class IntRead { yes, no, overflow };

IntRead read_int(const char* s, size_t n, int64_t& out, bool& negzero) {
    size_t i = 0;
    bool neg = false;
    if (n && (s[0] == '-' || s[0] == '+')) {
        neg = s[0] == '-';
        i = 1;
    }
    if (i == n) return IntRead::no;
    uint64_t acc = 0;
    bool over = false;
    for (; i < n; ++i) {
        if (!is_digit(s[i])) return IntRead::no;
        const uint64_t d = static_cast<uint64_t>(s[i] - '0');
        if (acc > (UINT64_MAX - d) / 10) over = true;
        acc = acc * 10 + d;
    }
    constexpr uint64_t kMin = uint64_t(1) << 63;
    if (over || (neg ? acc > kMin : acc > kMin - 1)) return IntRead::overflow;
    out = neg ? static_cast<int64_t>(0 - acc) : static_cast<int64_t>(acc);
    negzero = neg && acc == 0;
    return IntRead::yes;
}

int bool_of(const char* s, size_t n) {
    const auto eq = [&](const char* w) { return std::strlen(w) == n && std::memcmp(s, w, n) == 0; };
    if (eq("True") || eq("TRUE") || eq("true")) return 1;
    if (eq("False") || eq("FALSE") || eq("false")) return 0;
    return -1;
}

class NaSpellings {
public:
    explicit NaSpellings(const std::vector<std::string>& words) {
        for (const auto& w : words) {
            if (w.size() >= by_len_.size()) by_len_.resize(w.size() + 1);
            by_len_[w.size()].push_back(w);
        }
    }
    bool has(const char* s, size_t n) const {
        if (n >= by_len_.size()) return false;
        for (const auto& w : by_len_[n])
            if (std::memcmp(w.data(), s, n) == 0) return true;
        return false;
    }

private:
    std::vector<std::vector<std::string>> by_len_;
};

constexpr int64_t kExactInt = int64_t(1) << 53;

uint8_t classify(const char* s, size_t n, const NaSpellings& na) {
    if (na.has(s, n)) return kNa;
    int64_t v;
    bool negzero = false;
    switch (read_int(s, n, v, negzero)) {
        case IntRead::yes: return kInt | ((negzero || v >= kExactInt || v <= -kExactInt) ? kWideInt : 0);
        case IntRead::overflow: return kUnsure;
        case IntRead::no: break;
    }
    double d;
    switch (read_float(s, s + n, d)) {
        case FloatRead::yes: return kFloat;
        case FloatRead::unsure: return kUnsure;
        case FloatRead::no: break;
    }
    if (infinity_of(s, n)) return kFloat;
    if (bool_of(s, n) >= 0) return kBool;
    if (n && (is_space(s[0]) || is_space(s[n - 1]))) {
        // pandas reads numbers with spaces around them as numbers
        size_t a = 0, b = n;
        while (a < b && is_space(s[a])) ++a;
        while (b > a && is_space(s[b - 1])) --b;
        if (a < b) {
            const uint8_t inner = classify(s + a, b - a, na);
            if (inner & (kInt | kFloat | kUnsure)) return kUnsure;
        }
    }
    for (size_t i = 0; i < n; ++i)
        if (s[i] == '\0') return kUnsure;
    return kText;
}

// Splits [p, end) into records and fields as pandas' tokenizer does with its
// defaults, for the regular cases: blank lines (and lines of spaces) skipped, "" inside quotes,
// CRLF or LF line ends. Anything else (a quote inside an unquoted field, text
// after a closing quote, a lone CR, an unterminated quote) gives up.
template <class Visitor>
const char* scan(const char* p, const char* end, size_t ncols, Visitor& v, std::string& unq, size_t max_records) {
    size_t records = 0;
    while (p < end && records < max_records) {
        if (*p == '\n') {
            ++p;
            continue;
        }
        if (*p == '\r') {
            if (p + 1 < end && p[1] == '\n') {
                p += 2;
                continue;
            }
            throw GiveUp{"a line ends with a lone carriage return"};
        }
        if (*p == ' ' || *p == '\t') {
            // a line of spaces and tabs only is blank to pandas too
            const char* q = p;
            while (q < end && (*q == ' ' || *q == '\t')) ++q;
            if (q == end || *q == '\n' || *q == '\r') {
                p = q;
                continue;
            }
        }
        size_t col = 0;
        while (true) {
            const char* cell;
            size_t len;
            bool owned = false;
            if (p < end && *p == '"') {
                const char* q = ++p;
                bool escaped = false;
                while (true) {
                    const char* hit = static_cast<const char*>(std::memchr(q, '"', end - q));
                    if (!hit) throw GiveUp{"a quoted field does not end"};
                    if (hit + 1 < end && hit[1] == '"') {
                        escaped = true;
                        q = hit + 2;
                        continue;
                    }
                    q = hit;
                    break;
                }
                if (escaped) {
                    unq.clear();
                    for (const char* r = p; r < q; ++r) {
                        unq.push_back(*r);
                        if (*r == '"') ++r;
                    }
                    cell = unq.data();
                    len = unq.size();
                    owned = true;
                } else {
                    cell = p;
                    len = static_cast<size_t>(q - p);
                }
                p = q + 1;
                if (p < end && *p != ',' && *p != '\n' && *p != '\r') throw GiveUp{"text follows a closing quote"};
            } else {
                const char* q = p;
                while (q < end && *q != ',' && *q != '\n' && *q != '\r') {
                    if (*q == '"') throw GiveUp{"a quote inside an unquoted field"};
                    ++q;
                }
                cell = p;
                len = static_cast<size_t>(q - p);
                p = q;
            }
            if (ncols && col >= ncols) throw GiveUp{"a record has more fields than the header"};
            v.cell(col++, cell, len, owned);
            if (p < end && *p == ',') {
                ++p;
                continue;
            }
            if (p < end && *p == '\r') {
                if (p + 1 < end && p[1] == '\n') {
                    p += 2;
                } else {
                    throw GiveUp{"a line ends with a lone carriage return"};
                }
            } else if (p < end) {
                ++p;  // '\n'
            }
            break;
        }
        if (ncols && col != ncols) throw GiveUp{"a record has fewer fields than the header"};
        v.row();
        ++records;
    }
    return p;
}

// Distinct text values of one column seen by one worker.
class TextDict {
public:
    uint32_t code_of(const char* s, size_t n, bool owned) {
        if (values_.size() * 2 >= table_.size()) grow();
        const uint64_t h = hash(s, n);
        size_t i = h & (table_.size() - 1);
        while (uint32_t slot = table_[i]) {
            const auto& [vs, vn] = values_[slot - 1];
            if (vn == n && std::memcmp(vs, s, n) == 0) return slot - 1;
            i = (i + 1) & (table_.size() - 1);
        }
        if (owned) {
            owned_.emplace_back(s, n);
            s = owned_.back().data();
        }
        values_.emplace_back(s, n);
        table_[i] = static_cast<uint32_t>(values_.size());
        return static_cast<uint32_t>(values_.size() - 1);
    }
    const std::vector<std::pair<const char*, size_t>>& values() const { return values_; }

private:
    static uint64_t hash(const char* s, size_t n) {
        uint64_t h = 0x9E3779B97F4A7C15ull ^ n;
        size_t i = 0;
        for (; i + 8 <= n; i += 8) {
            uint64_t w;
            std::memcpy(&w, s + i, 8);
            h = (h ^ w) * 0xff51afd7ed558ccdull;
            h ^= h >> 32;
        }
        uint64_t w = 0;
        std::memcpy(&w, s + i, n - i);
        h = (h ^ w) * 0xc4ceb9fe1a85ec53ull;
        return h ^ (h >> 29);
    }
    void grow() {
        std::vector<uint32_t> t(table_.empty() ? 64 : table_.size() * 2, 0);
        for (uint32_t k = 0; k < values_.size(); ++k) {
            size_t i = hash(values_[k].first, values_[k].second) & (t.size() - 1);
            while (t[i]) i = (i + 1) & (t.size() - 1);
            t[i] = k + 1;
        }
        table_.swap(t);
    }
    std::vector<uint32_t> table_;
    std::vector<std::pair<const char*, size_t>> values_;
    std::deque<std::string> owned_;
};

constexpr uint32_t kMissing = UINT32_MAX;

enum class Kind { int64, float64, boolean, object_bool, object_text };

struct Chunk {
    const char* begin;
    const char* end;
    size_t rows = 0;
    size_t first_row = 0;
    int worker = -1;
    std::vector<uint8_t> flags;
};

struct Column {
    Kind kind = Kind::float64;
    bool has_float = false;
    void* out = nullptr;           // int64 / double / bool buffer
    std::vector<uint32_t> codes;   // object columns
};

struct Classifier {
    const NaSpellings& na;
    Chunk& chunk;
    void cell(size_t col, const char* s, size_t n, bool) { chunk.flags[col] |= classify(s, n, na); }
    void row() { ++chunk.rows; }
};

struct Converter {
    const NaSpellings& na;
    std::vector<Column>& cols;
    std::vector<TextDict>& dicts;  // this worker's, one per column
    size_t row_at;
    void cell(size_t col, const char* s, size_t n, bool owned) {
        Column& c = cols[col];
        switch (c.kind) {
            case Kind::int64: {
                int64_t v = 0;
                bool nz;
                read_int(s, n, v, nz);
                static_cast<int64_t*>(c.out)[row_at] = v;
                break;
            }
            case Kind::float64: {
                double d = std::numeric_limits<double>::quiet_NaN();
                if (!na.has(s, n)) {
                    int64_t v;
                    bool nz;
                    if (read_int(s, n, v, nz) == IntRead::yes) {
                        d = static_cast<double>(v);
                    } else if (read_float(s, s + n, d) != FloatRead::yes) {
                        d = infinity_of(s, n) * HUGE_VAL;
                    }
                }
                static_cast<double*>(c.out)[row_at] = d;
                break;
            }
            case Kind::boolean: static_cast<bool*>(c.out)[row_at] = bool_of(s, n) == 1; break;
            case Kind::object_bool: c.codes[row_at] = na.has(s, n) ? kMissing : static_cast<uint32_t>(bool_of(s, n)); break;
            case Kind::object_text: c.codes[row_at] = na.has(s, n) ? kMissing : dicts[col].code_of(s, n, owned); break;
        }
    }
    void row() { ++row_at; }
};

int usable_cpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
    return std::max(1u, std::thread::hardware_concurrency());
}

// Runs job(chunk index, worker) over every chunk on n workers; the first
// GiveUp stops them all and is thrown again here.
template <class Job>
void run_parallel(size_t nchunks, int nworkers, Job job) {
    std::atomic<size_t> next{0};
    std::atomic<bool> stop{false};
    std::string why;
    std::mutex why_mutex;
    const auto work = [&](int w) {
        try {
            for (size_t i; !stop && (i = next++) < nchunks;) job(i, w);
        } catch (const GiveUp& g) {
            std::lock_guard<std::mutex> lock(why_mutex);
            if (!stop.exchange(true)) why = g.why;
        } catch (const std::bad_alloc&) {
            std::lock_guard<std::mutex> lock(why_mutex);
            if (!stop.exchange(true)) why = "out of memory";
        }
    };
    std::vector<std::thread> threads;
    nworkers = static_cast<int>(std::min<size_t>(static_cast<size_t>(std::max(nworkers, 1)), std::max<size_t>(nchunks, 1)));
    for (int w = 1; w < nworkers; ++w) threads.emplace_back(work, w);
    work(0);
    for (auto& t : threads) t.join();
    if (stop) throw GiveUp{why};
}

struct Header {
    size_t ncols = 0;
    std::vector<std::string> names;
    void cell(size_t, const char* s, size_t n, bool) { names.emplace_back(s, n); }
    void row() {}
};

struct Counter {
    size_t n = 0;
    void cell(size_t, const char*, size_t, bool) { ++n; }
    void row() {}
};

// Chunk starts: nominal split points moved to the next line end outside
// quotes. Quotes only ever open at a field's start and close before a
// separator here (scan gives up otherwise), so the parity of the quotes before
// a point tells whether it is inside a quoted field.
std::vector<Chunk> split(const char* begin, const char* end, size_t chunk_bytes, int workers, size_t ncols) {
    const size_t size = static_cast<size_t>(end - begin);
    const size_t n = std::max<size_t>(1, std::min<size_t>(size / std::max<size_t>(chunk_bytes, 1), 1 << 16));
    std::vector<const char*> nominal(n + 1);
    for (size_t i = 0; i <= n; ++i) nominal[i] = begin + size * i / n;
    std::vector<uint8_t> parity(n, 0);
    run_parallel(n, workers, [&](size_t i, int) {
        size_t q = 0;
        for (const char* p = nominal[i]; (p = static_cast<const char*>(std::memchr(p, '"', nominal[i + 1] - p)));
             ++p)
            ++q;
        parity[i] = q & 1;
    });
    std::vector<const char*> starts{begin};
    uint8_t odd = 0;
    for (size_t i = 1; i < n; ++i) {
        odd ^= parity[i - 1];
        const char* p = nominal[i];
        uint8_t inside = odd;
        const char* limit = nominal[i + 1];
        for (; p < limit; ++p) {
            if (*p == '"') inside ^= 1;
            else if (*p == '\n' && !inside) break;
        }
        if (p < limit && p + 1 > starts.back()) starts.push_back(p + 1);
    }
    starts.push_back(end);
    std::vector<Chunk> chunks;
    for (size_t i = 0; i + 1 < starts.size(); ++i) {
        if (starts[i] >= starts[i + 1]) continue;
        Chunk c;
        c.begin = starts[i];
        c.end = starts[i + 1];
        c.flags.assign(ncols, 0);
        chunks.push_back(std::move(c));
    }
    return chunks;
}

py::object read_csv(const std::string& path, const std::vector<std::string>& na_words, size_t chunk_bytes,
                    int workers) {
    const NaSpellings na(na_words);
    std::unique_ptr<MappedFile> file;
    std::vector<std::string> names;
    std::vector<Chunk> chunks;
    std::vector<Column> cols;
    std::vector<std::vector<TextDict>> dicts;
    size_t nrows = 0;
    try {
        if (workers <= 0) workers = usable_cpus();
        {
            py::gil_scoped_release release;
            file = std::make_unique<MappedFile>(path);
            const char* p = file->data();
            const char* end = p + file->size();
            if (file->size() >= 3 && std::memcmp(p, "\xEF\xBB\xBF", 3) == 0) p += 3;
            std::string unq;
            Header head;
            p = scan(p, end, 0, head, unq, 1);
            names = std::move(head.names);
            if (names.empty()) throw GiveUp{"no header"};
            for (size_t i = 0; i < names.size(); ++i) {
                if (names[i].empty()) throw GiveUp{"a column without a name"};
                for (size_t j = 0; j < i; ++j)
                    if (names[j] == names[i]) throw GiveUp{"two columns of the same name"};
            }
            const size_t ncols = names.size();
            if (chunk_bytes == 0) chunk_bytes = std::max<size_t>(1 << 20, (end - p) / (size_t(workers) * 4) + 1);
            chunks = split(p, end, chunk_bytes, workers, ncols);
            run_parallel(chunks.size(), workers, [&](size_t i, int) {
                Classifier c{na, chunks[i]};
                std::string u;
                scan(chunks[i].begin, chunks[i].end, ncols, c, u, SIZE_MAX);
            });
            std::vector<uint8_t> flags(ncols, 0);
            for (auto& c : chunks) {
                c.first_row = nrows;
                nrows += c.rows;
                for (size_t j = 0; j < ncols; ++j) flags[j] |= c.flags[j];
            }
            if (nrows == 0) throw GiveUp{"no data rows"};
            cols.resize(ncols);
            for (size_t j = 0; j < ncols; ++j) {
                const uint8_t f = flags[j];
                Column& c = cols[j];
                if (f & kUnsure) throw GiveUp{"column '" + names[j] + "' holds a value left to pandas"};
                const bool numeric = f & (kInt | kFloat);
                if (f & kText) {
                    if (numeric || (f & kBool)) throw GiveUp{"column '" + names[j] + "' mixes numbers and text"};
                    c.kind = Kind::object_text;
                } else if (f & kBool) {
                    if (numeric) throw GiveUp{"column '" + names[j] + "' mixes numbers and truth values"};
                    c.kind = (f & kNa) ? Kind::object_bool : Kind::boolean;
                } else if (f & kFloat) {
                    if (f & kWideInt) throw GiveUp{"column '" + names[j] + "' has integers a float cannot carry"};
                    c.kind = Kind::float64;
                } else if ((f & kInt) && !(f & kNa)) {
                    c.kind = Kind::int64;
                } else {
                    c.kind = Kind::float64;
                }
                if (c.kind == Kind::object_text || c.kind == Kind::object_bool) c.codes.resize(nrows);
            }
        }
        // numpy buffers are made under the lock, filled without it
        std::vector<py::array> arrays(names.size());
        for (size_t j = 0; j < cols.size(); ++j) {
            const py::ssize_t n = static_cast<py::ssize_t>(nrows);
            switch (cols[j].kind) {
                case Kind::int64: arrays[j] = py::array_t<int64_t>(n); break;
                case Kind::float64: arrays[j] = py::array_t<double>(n); break;
                case Kind::boolean: arrays[j] = py::array_t<bool>(n); break;
                default: continue;
            }
            cols[j].out = arrays[j].mutable_data();
        }
        {
            py::gil_scoped_release release;
            dicts.resize(workers);
            for (auto& d : dicts) d.resize(cols.size());
            run_parallel(chunks.size(), workers, [&](size_t i, int w) {
                chunks[i].worker = w;
                Converter c{na, cols, dicts[w], chunks[i].first_row};
                std::string u;
                scan(chunks[i].begin, chunks[i].end, cols.size(), c, u, SIZE_MAX);
            });
        }
        py::object nan = py::module_::import("numpy").attr("nan");
        py::object np_empty = py::module_::import("numpy").attr("empty");
        for (size_t j = 0; j < cols.size(); ++j) {
            Column& c = cols[j];
            if (c.kind != Kind::object_text && c.kind != Kind::object_bool) continue;
            py::array arr = np_empty(nrows, "object");
            auto** items = static_cast<PyObject**>(arr.mutable_data());
            if (c.kind == Kind::object_bool) {
                PyObject* vals[2] = {Py_False, Py_True};
                for (size_t r = 0; r < nrows; ++r) {
                    PyObject* o = c.codes[r] == kMissing ? nan.ptr() : vals[c.codes[r]];
                    Py_INCREF(o);
                    Py_SETREF(items[r], o);
                }
            } else {
                std::vector<std::vector<PyObject*>> made(dicts.size());
                struct Release {
                    std::vector<std::vector<PyObject*>>& m;
                    ~Release() {
                        for (auto& v : m)
                            for (PyObject* o : v) Py_XDECREF(o);
                    }
                } release{made};
                for (const Chunk& ch : chunks) {
                    const auto& values = dicts[ch.worker][j].values();
                    auto& objs = made[ch.worker];
                    if (objs.size() < values.size()) objs.resize(values.size(), nullptr);
                    for (size_t r = ch.first_row; r < ch.first_row + ch.rows; ++r) {
                        const uint32_t code = c.codes[r];
                        PyObject* o;
                        if (code == kMissing) {
                            o = nan.ptr();
                        } else {
                            o = objs[code];
                            if (!o) {
                                o = PyUnicode_DecodeUTF8(values[code].first, static_cast<Py_ssize_t>(values[code].second),
                                                         "strict");
                                if (!o) {
                                    PyErr_Clear();
                                    throw GiveUp{"column '" + names[j] + "' holds text that is not UTF-8"};
                                }
                                objs[code] = o;
                            }
                        }
                        Py_INCREF(o);
                        Py_SETREF(items[r], o);
                    }
                }
                std::vector<uint32_t>().swap(c.codes);
            }
            arrays[j] = arr;
        }
        py::list out_names, out_arrays;
        for (size_t j = 0; j < names.size(); ++j) {
            PyObject* name = PyUnicode_DecodeUTF8(names[j].data(), static_cast<Py_ssize_t>(names[j].size()), "strict");
            if (!name) {
                PyErr_Clear();
                throw GiveUp{"a column name is not UTF-8"};
            }
            out_names.append(py::reinterpret_steal<py::object>(name));
            out_arrays.append(arrays[j]);
        }
        return py::make_tuple(out_names, out_arrays, py::int_(static_cast<py::ssize_t>(chunks.size())));
    } catch (const GiveUp& g) {
        return py::str(g.why);
    }
}

}  // namespace

void register_csv(py::module_& m) {
    m.def("csv_read", &read_csv, py::arg("path"), py::arg("na_values"), py::arg("chunk_bytes") = 0,
          py::arg("workers") = 0,
          "Reads a csv file as pandas.read_csv(path) would with its defaults: (names, arrays, chunks), or the "
          "reason (a str) it leaves the file to pandas. Use hlv_engine.io.csv_fast.read instead.");
}

}  // namespace hlv_native
