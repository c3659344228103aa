// A csv file read in parallel, outside the interpreter lock, giving the very
// frame pandas.read_csv(path) gives with its defaults. The file is split at
// record boundaries; a first pass settles each column's type the way pandas'
// parser would, a second converts the cells straight into numpy buffers, and
// text values are made into Python strings once per distinct value.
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

#include <array>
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
#include <unordered_set>
#include <utility>
#include <vector>

#include "native/kernels.h"
#include "native/native.h"
#include "native/text_dict.h"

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
    // pandas adds each digit to a double; the digits are gathered as an
    // integer here instead, which gives that double to the bit: up to 16
    // digits every step is exact but the last, one rounding of the exact
    // integer; the 17th is pandas' own step on that double
    uint64_t acc = 0;
    int exponent = 0, digits = 0, decimals = 0;
    constexpr int kMaxDigits = 17;
    for (; s < end && is_digit(*s); ++s) {
        if (digits < kMaxDigits) {
            acc = acc * 10 + uint64_t(*s - '0');
            ++digits;
        } else {
            ++exponent;
        }
    }
    if (s < end && *s == '.') {
        ++s;
        for (; digits < kMaxDigits && s < end && is_digit(*s); ++s) {
            acc = acc * 10 + uint64_t(*s - '0');
            ++digits;
            ++decimals;
        }
        if (digits >= kMaxDigits)
            while (s < end && is_digit(*s)) ++s;
        exponent -= decimals;
    }
    if (digits == 0) return FloatRead::no;
    // acc < 10^17 fits int64, whose conversion is one instruction
    double number = digits < kMaxDigits ? static_cast<double>(static_cast<int64_t>(acc))
                                        : static_cast<double>(static_cast<int64_t>(acc / 10)) * 10. + static_cast<double>(acc % 10);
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
    if ((n != 3 && n != 8) || (s[0] | 0x20) != 'i') return 0;
    const char* word = n == 3 ? "inf" : "infinity";
    for (size_t i = 0; i < n; ++i)
        if ((s[i] | 0x20) != word[i]) return 0;
    return sign;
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
    if (n == 4 && (s[0] == 'T' || s[0] == 't')) {
        if (std::memcmp(s, "True", 4) == 0 || std::memcmp(s, "TRUE", 4) == 0 || std::memcmp(s, "true", 4) == 0)
            return 1;
    } else if (n == 5 && (s[0] == 'F' || s[0] == 'f')) {
        if (std::memcmp(s, "False", 5) == 0 || std::memcmp(s, "FALSE", 5) == 0 || std::memcmp(s, "false", 5) == 0)
            return 0;
    }
    return -1;
}

class NaSpellings {
public:
    explicit NaSpellings(const std::vector<std::string>& words) {
        for (const auto& w : words) {
            if (w.size() >= by_len_.size()) {
                by_len_.resize(w.size() + 1);
                first_.resize(w.size() + 1);
            }
            by_len_[w.size()].push_back(w);
            if (!w.empty()) first_[w.size()][static_cast<unsigned char>(w[0]) >> 6] |= 1ull << (w[0] & 63);
        }
        empty_ = !by_len_.empty() && !by_len_[0].empty();
        // a cell starting with any other byte can be none of the numbers,
        // truth values, infinities or these spellings
        static const char kNotPlain[] = "0123456789+-. \t\n\v\f\r\0iItTfF";
        for (size_t i = 0; i + 1 < sizeof kNotPlain; ++i) set(unplain_, kNotPlain[i]);
        for (const auto& w : words)
            if (!w.empty()) set(unplain_, w[0]);
    }
    // Whether a cell of n > 0 bytes starting with c is text unless it holds a NUL.
    bool plain_text(char c) const {
        const unsigned char u = static_cast<unsigned char>(c);
        return !((unplain_[u >> 6] >> (u & 63)) & 1);
    }
    bool has(const char* s, size_t n) const {
        if (n == 0) return empty_;
        if (n >= by_len_.size()) return false;
        const unsigned char c = static_cast<unsigned char>(s[0]);
        if (!((first_[n][c >> 6] >> (c & 63)) & 1)) return false;
        for (const auto& w : by_len_[n])
            if (std::equal(s, s + n, w.data())) return true;
        return false;
    }

private:
    std::vector<std::vector<std::string>> by_len_;
    static void set(std::array<uint64_t, 4>& bits, char c) {
        const unsigned char u = static_cast<unsigned char>(c);
        bits[u >> 6] |= uint64_t(1) << (u & 63);
    }
    std::vector<std::array<uint64_t, 4>> first_;  // first bytes of the spellings of each length
    std::array<uint64_t, 4> unplain_{};
    bool empty_ = false;
};

constexpr int64_t kExactInt = int64_t(1) << 53;

// nul: whether the cell may hold a NUL byte (its chunk has one)
uint8_t classify(const char* s, size_t n, const NaSpellings& na, bool nul = true) {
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
            const uint8_t inner = classify(s + a, b - a, na, nul);
            if (inner & (kInt | kFloat | kUnsure)) return kUnsure;
        }
    }
    if (nul && n && std::memchr(s, '\0', n)) return kUnsure;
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

constexpr uint32_t kMissing = UINT32_MAX;

enum class Kind { int64, float64, boolean, object_bool, object_text };

struct Chunk {
    const char* begin;
    const char* end;
    size_t rows = 0;
    size_t first_row = 0;
    size_t room_end = 0;  // the end of the rows its line ends leave room for
    bool nul = true;      // whether a NUL byte is among its bytes
    std::vector<uint8_t> flags;
    // its distinct text values, by column: pandas too shares equal strings
    // only within a chunk of rows
    std::vector<std::unique_ptr<TextDict>> dicts;
};

// Pages taken as PageAlloc takes them, left as the system gives them
// (zeros) rather than written once on one thread before use.
template <class T>
struct RowsAlloc : PageAlloc<T> {
    template <class U>
    struct rebind {
        using other = RowsAlloc<U>;
    };
    RowsAlloc() = default;
    template <class U>
    RowsAlloc(const RowsAlloc<U>&) {}
    template <class U>
    void construct(U*) noexcept {}
    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};

struct Column {
    Kind kind = Kind::float64;
    void* out = nullptr;          // this column's row of its block
    // object columns: each row's code, written by the converter for every record
    std::vector<uint32_t, RowsAlloc<uint32_t>> codes;
    // text shared across the whole column, when the chunks repeat each
    // other's values enough to pay for it: the values split by hash into
    // parts, each chunk's codes mapped to (part, number in the part)
    std::vector<std::unique_ptr<TextDict>> parts;
    std::vector<PageVector<uint32_t>> to_shared;
    double distinct = 1;         // share of distinct values among the first records' texts
    size_t sampled = 0;          // how many distinct texts those were
};

// The first records: what each column's cells are, and how often its texts repeat.
struct Sampler {
    const NaSpellings& na;
    std::vector<uint8_t> flags;
    std::vector<std::unordered_set<std::string>> texts;
    std::vector<size_t> count;
    explicit Sampler(const NaSpellings& n, size_t ncols) : na(n), flags(ncols, 0), texts(ncols), count(ncols, 0) {}
    void cell(size_t col, const char* s, size_t n, bool) {
        const uint8_t f = classify(s, n, na);
        flags[col] |= f;
        if (f == kText) {
            texts[col].emplace(s, n);
            ++count[col];
        }
    }
    void row() {}
};

// Converts each cell for the kind its column is taken to have, and notes
// what the cell is, so that a kind taken wrongly is seen afterwards.
struct Converter {
    const NaSpellings& na;
    std::vector<Column>& cols;
    Chunk& chunk;
    size_t row_at;
    PyThreadState* cancel;  // the reading thread's, looked at every 16,384 records
    void cell(size_t col, const char* s, size_t n, bool owned) {
        if (row_at >= chunk.room_end) throw GiveUp{"more records than line ends"};
        Column& c = cols[col];
        uint8_t& flags = chunk.flags[col];
        switch (c.kind) {
            case Kind::int64: {
                int64_t v = 0;
                bool nz;
                if (read_int(s, n, v, nz) == IntRead::yes) {
                    flags |= kInt | ((nz || v >= kExactInt || v <= -kExactInt) ? kWideInt : 0);
                } else {
                    flags |= classify(s, n, na, chunk.nul);
                }
                static_cast<int64_t*>(c.out)[row_at] = v;
                break;
            }
            case Kind::float64: {
                double d = std::numeric_limits<double>::quiet_NaN();
                int64_t v;
                bool nz;
                if (na.has(s, n)) {
                    flags |= kNa;
                } else if (read_int(s, n, v, nz) == IntRead::yes) {
                    flags |= kInt | ((nz || v >= kExactInt || v <= -kExactInt) ? kWideInt : 0);
                    d = static_cast<double>(v);
                } else if (read_float(s, s + n, d) == FloatRead::yes) {
                    flags |= kFloat;
                } else if (const int inf = infinity_of(s, n)) {
                    flags |= kFloat;
                    d = inf * HUGE_VAL;
                } else {
                    flags |= classify(s, n, na, chunk.nul);
                }
                static_cast<double*>(c.out)[row_at] = d;
                break;
            }
            case Kind::boolean:
            case Kind::object_bool: {
                uint32_t code = kMissing;
                if (na.has(s, n)) {
                    flags |= kNa;
                } else if (const int b = bool_of(s, n); b >= 0) {
                    flags |= kBool;
                    code = static_cast<uint32_t>(b);
                } else {
                    flags |= classify(s, n, na, chunk.nul);
                }
                if (c.kind == Kind::boolean) static_cast<bool*>(c.out)[row_at] = code == 1;
                else c.codes[row_at] = code;
                break;
            }
            case Kind::object_text: {
                const uint8_t f = n && !chunk.nul && na.plain_text(s[0]) ? kText : classify(s, n, na, chunk.nul);
                flags |= f;
                if (f != kText) {
                    c.codes[row_at] = kMissing;
                    break;
                }
                auto& dict = chunk.dicts[col];
                if (!dict) {
                    // a plain one holds every value; a table starts near the
                    // first records' count, as few of them can tell how many
                    // values a column of repeats has in all (a table too
                    // large for the cache makes each look-up a miss)
                    const size_t rows = chunk.room_end - row_at;
                    const bool plain = c.distinct > 0.9;
                    const size_t guess = static_cast<size_t>(c.distinct * double(rows)) + 16;
                    dict = std::make_unique<TextDict>(plain ? guess : std::min(guess, std::max<size_t>(c.sampled * 4, 1024)),
                                                      plain);
                }
                c.codes[row_at] = dict->code_of(s, n, owned);
                break;
            }
        }
    }
    void row() {
        ++row_at;
        if ((++chunk.rows & 0x3FFF) == 0 && CancelScope::pending(cancel)) throw Stopped();
    }
};

int usable_cpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
    return std::max(1u, std::thread::hardware_concurrency());
}

// Runs job(chunk index, worker) over every chunk on n workers; the first
// GiveUp stops them all and is thrown again here, and so does a cancellation
// of the calling thread, seen between chunks or by a job.
template <class Job>
void run_parallel(size_t nchunks, int nworkers, Job job) {
    PyThreadState* const ts = CancelScope::current();
    std::atomic<size_t> next{0};
    std::atomic<bool> stop{false}, stopped{false};
    std::string why;
    std::mutex why_mutex;
    const auto work = [&](int w) {
        try {
            for (size_t i; !stop && (i = next++) < nchunks;) {
                if (CancelScope::pending(ts)) throw Stopped();
                job(i, w);
            }
        } catch (const Stopped&) {
            stopped = true;
            stop = true;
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
    if (stopped) throw Stopped();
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

// The kind pandas gives a column from what its cells are; throws when this
// reader cannot be sure of it.
Kind kind_of(uint8_t f, const std::string& name) {
    if (f & kUnsure) throw GiveUp{"column '" + name + "' holds a value left to pandas"};
    const bool numeric = f & (kInt | kFloat);
    if (f & kText) {
        if (numeric || (f & kBool)) throw GiveUp{"column '" + name + "' mixes numbers and text"};
        return Kind::object_text;
    }
    if (f & kBool) {
        if (numeric) throw GiveUp{"column '" + name + "' mixes numbers and truth values"};
        return (f & kNa) ? Kind::object_bool : Kind::boolean;
    }
    if (f & kFloat) {
        // an integer cell may be cast or read as a float, by where pandas' own chunks fall
        if (f & kWideInt) throw GiveUp{"column '" + name + "' has integers a float cannot carry"};
        return Kind::float64;
    }
    return (f & kInt) && !(f & kNa) ? Kind::int64 : Kind::float64;
}

bool is_object(Kind k) { return k == Kind::object_text || k == Kind::object_bool; }

// One 2-D array per dtype, a row per column, as a frame's blocks are laid out.
struct Blocks {
    std::vector<py::array> arrays;
    std::vector<std::vector<size_t>> positions;
};

Blocks make_blocks(std::vector<Column>& cols, size_t nrows) {
    static const Kind order[] = {Kind::float64, Kind::int64, Kind::boolean, Kind::object_text};
    Blocks b;
    const py::ssize_t n = static_cast<py::ssize_t>(nrows);
    for (const Kind k : order) {
        std::vector<size_t> pos;
        for (size_t j = 0; j < cols.size(); ++j)
            if (cols[j].kind == k || (k == Kind::object_text && cols[j].kind == Kind::object_bool)) pos.push_back(j);
        if (pos.empty()) continue;
        const std::vector<py::ssize_t> shape{static_cast<py::ssize_t>(pos.size()), n};
        py::array a;
        switch (k) {
            case Kind::float64: a = py::array_t<double>(shape); break;
            case Kind::int64: a = py::array_t<int64_t>(shape); break;
            case Kind::boolean: a = py::array_t<bool>(shape); break;
            default: a = py::array(py::dtype("O"), shape);  // NULLs, each filled once later
        }
        char* base = static_cast<char*>(a.mutable_data());
        for (size_t r = 0; r < pos.size(); ++r) {
            Column& c = cols[pos[r]];
            c.out = base + r * nrows * a.itemsize();
            if (is_object(c.kind)) {
                decltype(c.codes)().swap(c.codes);
                c.codes.resize(nrows);
            }
        }
        b.arrays.push_back(a);
        b.positions.push_back(pos);
    }
    return b;
}

constexpr int kPartBits = 5;  // at most 32 parts
constexpr uint32_t kInPart = (uint32_t(1) << (32 - kPartBits)) - 1;

// How much a text column's chunks repeat each other's values, told by the
// values whose hash falls in one share of all hashes: an equal value falls
// in it in every chunk, so the share's distinct hashes stand for the column's.
struct Repeats {
    bool worth = false;   // the first two chunks' values repeat enough to share them
    size_t distinct = 0;  // how many distinct values the whole column likely has
};

Repeats repeats_of(const std::vector<Chunk>& chunks, size_t col) {
    size_t total = 0;
    for (const Chunk& ch : chunks)
        if (const TextDict* d = ch.dicts[col].get()) total += d->values().size();
    uint64_t rate = 1;  // one value in rate is looked at, some 64 K in all
    while (total / (rate * 2) >= (size_t(1) << 16)) rate *= 2;
    const uint64_t mask = rate - 1;
    std::vector<uint64_t> all, first;
    size_t held = 0, first_kept = 0;
    for (const Chunk& ch : chunks) {
        const TextDict* d = ch.dicts[col].get();
        if (!d) continue;
        for (const auto& t : d->values())
            if (((t.hash >> 20) & mask) == 0) all.push_back(t.hash);
        if (held++ < 2) first_kept = all.size();
    }
    Repeats r;
    first.assign(all.begin(), all.begin() + ptrdiff_t(first_kept));
    const auto distinct = [](std::vector<uint64_t>& v) {
        std::sort(v.begin(), v.end());
        return size_t(std::unique(v.begin(), v.end()) - v.begin());
    };
    if (held >= 2) r.worth = distinct(first) * 20 <= first_kept * 19;
    r.distinct = distinct(all) * rate;
    return r;
}

// A chunk's values of one column grouped by the part their hash falls in:
// the values of part p are at[p] … at[p + 1] of index.
struct ByPart {
    PageVector<uint32_t> index;
    std::vector<uint32_t> at;
};

uint32_t part_of(const TextDict::Text& t, uint32_t nparts) { return static_cast<uint32_t>((t.hash >> 40) % nparts); }

// Part p of the column's values: every chunk's values whose hash falls in it.
void share_part(Column& c, const std::vector<Chunk>& chunks, size_t col, uint32_t p, const std::vector<ByPart>& by_part) {
    TextDict& part = *c.parts[p];
    for (size_t i = 0; i < chunks.size(); ++i) {
        const TextDict* d = chunks[i].dicts[col].get();
        if (!d) continue;
        const auto& values = d->values();
        uint32_t* remap = c.to_shared[i].data();
        const ByPart& b = by_part[i];
        const uint32_t first = b.at[p], last = b.at[p + 1];
        // the look-ups a few values ahead are begun early: each reads memory
        // far apart, the slot, then the value it names, then that text
        const auto ahead = [&](uint32_t at, int step) {
            if (at < last) part.prefetch(values[b.index[at]].hash, step);
        };
        for (uint32_t at = first; at < last; ++at) {
            ahead(at + 24, 0);
            ahead(at + 16, 1);
            ahead(at + 8, 2);
            const uint32_t k = b.index[at];
            const auto& t = values[k];
            const uint32_t code = part.code_of(t.s, t.n, t.hash, false);
            if (code > kInPart) throw GiveUp{"too many distinct texts"};
            remap[k] = (p << (32 - kPartBits)) | code;
        }
    }
}

void share_text(std::vector<Column>& cols, std::vector<Chunk>& chunks, int workers) {
    std::vector<size_t> texts, shared;
    for (size_t j = 0; j < cols.size(); ++j)
        if (cols[j].kind == Kind::object_text) texts.push_back(j);
    std::vector<Repeats> seen(texts.size());
    run_parallel(texts.size(), workers, [&](size_t t, int) { seen[t] = repeats_of(chunks, texts[t]); });
    std::vector<size_t> likely;  // each shared column's likely count of distinct values
    for (size_t t = 0; t < texts.size(); ++t)
        if (seen[t].worth) {
            shared.push_back(texts[t]);
            likely.push_back(seen[t].distinct);
        }
    if (shared.empty()) return;
    // parts small enough that a table and its values stay near the core
    const uint32_t nparts = uint32_t(1) << kPartBits;
    // by_part[s][i]: chunk i's values of shared column s
    std::vector<std::vector<ByPart>> by_part(shared.size());
    for (size_t s = 0; s < shared.size(); ++s) {
        Column& c = cols[shared[s]];
        c.parts.resize(nparts);
        c.to_shared.resize(chunks.size());
        by_part[s].resize(chunks.size());
    }
    // counted first, so that each list is made once at its size
    run_parallel(chunks.size(), workers, [&](size_t i, int) {
        for (size_t s = 0; s < shared.size(); ++s) {
            const TextDict* d = chunks[i].dicts[shared[s]].get();
            if (!d) continue;
            const auto& values = d->values();
            cols[shared[s]].to_shared[i].resize(values.size());
            ByPart& b = by_part[s][i];
            b.at.assign(nparts + 1, 0);
            for (const auto& t : values) ++b.at[part_of(t, nparts) + 1];
            for (uint32_t p = 0; p < nparts; ++p) b.at[p + 1] += b.at[p];
            std::vector<uint32_t> next(b.at.begin(), b.at.end() - 1);
            b.index.resize(values.size());
            for (uint32_t k = 0; k < values.size(); ++k) b.index[next[part_of(values[k], nparts)]++] = k;
        }
    });
    run_parallel(shared.size() * nparts, workers, [&](size_t t, int) {
        const size_t s = t / nparts;
        const uint32_t p = static_cast<uint32_t>(t % nparts);
        // made at the size its values likely reach, so that it seldom grows;
        // not at the most they could reach, which repeated values never fill
        size_t most = 0;
        for (const ByPart& b : by_part[s])
            if (!b.at.empty()) most += b.at[p + 1] - b.at[p];
        const size_t likely_here = likely[s] / nparts + likely[s] / nparts / 8 + 64;
        cols[shared[s]].parts[p] = std::make_unique<TextDict>(std::min(most, likely_here));
        share_part(cols[shared[s]], chunks, shared[s], p, by_part[s]);
    });
}

py::object read_csv(const std::string& path, const std::vector<std::string>& na_words, size_t chunk_bytes,
                    int workers) {
    const NaSpellings na(na_words);
    const CancelScope cancel;
    std::unique_ptr<MappedFile> file;
    std::vector<std::string> names;
    std::vector<Chunk> chunks;
    std::vector<Column> cols;
    std::vector<size_t> slot;  // where each chunk's rows start, room for its line ends
    size_t room = 0, nrows = 0;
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
            if (chunk_bytes == 0) chunk_bytes = std::max<size_t>(1 << 20, (end - p) / (size_t(workers) * 2) + 1);
            chunks = split(p, end, chunk_bytes, workers, ncols);
            if (chunks.empty()) throw GiveUp{"no data rows"};
            // a chunk has at most as many records as line ends (one more at the end)
            std::vector<size_t> lines(chunks.size(), 0);
            run_parallel(chunks.size(), workers, [&](size_t i, int) {
                size_t k = 0;
                for (const char* q = chunks[i].begin;
                     (q = static_cast<const char*>(std::memchr(q, '\n', chunks[i].end - q))); ++q)
                    ++k;
                lines[i] = k + (chunks[i].end[-1] != '\n');
                chunks[i].nul = std::memchr(chunks[i].begin, '\0', chunks[i].end - chunks[i].begin) != nullptr;
            });
            for (size_t i = 0; i < chunks.size(); ++i) {
                slot.push_back(room);
                room += lines[i];
                chunks[i].room_end = room;
            }

            // the first records tell each column's likely kind
            Sampler sample(na, ncols);
            scan(chunks[0].begin, chunks[0].end, ncols, sample, unq, 2000);
            cols.resize(ncols);
            for (size_t j = 0; j < ncols; ++j) {
                cols[j].kind = kind_of(sample.flags[j], names[j]);
                if (sample.count[j]) cols[j].distinct = double(sample.texts[j].size()) / double(sample.count[j]);
                cols[j].sampled = sample.texts[j].size();
            }
        }
        PyThreadState* const cancel_ts = CancelScope::current();
        Blocks blocks;
        for (int attempt = 0;; ++attempt) {
            blocks = make_blocks(cols, room);
            std::vector<Kind> taken(cols.size());
            {
                py::gil_scoped_release release;
                for (auto& ch : chunks) {
                    ch.rows = 0;
                    std::fill(ch.flags.begin(), ch.flags.end(), 0);
                    ch.dicts.clear();
                    ch.dicts.resize(cols.size());
                }
                run_parallel(chunks.size(), workers, [&](size_t i, int) {
                    Converter c{na, cols, chunks[i], slot[i], cancel_ts};
                    std::string u;
                    scan(chunks[i].begin, chunks[i].end, cols.size(), c, u, SIZE_MAX);
                });
                std::vector<uint8_t> flags(cols.size(), 0);
                nrows = 0;
                for (auto& ch : chunks) {
                    ch.first_row = nrows;
                    nrows += ch.rows;
                    for (size_t j = 0; j < cols.size(); ++j) flags[j] |= ch.flags[j];
                }
                if (nrows == 0) throw GiveUp{"no data rows"};
                for (size_t j = 0; j < cols.size(); ++j) taken[j] = kind_of(flags[j], names[j]);
            }
            bool same = true;
            for (size_t j = 0; j < cols.size(); ++j) {
                same = same && taken[j] == cols[j].kind;
                cols[j].kind = taken[j];
            }
            if (same) break;
            if (attempt > 0) throw GiveUp{"the columns' kinds did not settle"};
        }

        // blank lines and line ends inside quotes leave room unused: close it up
        if (nrows != room) {
            Blocks exact;
            for (size_t b = 0; b < blocks.arrays.size(); ++b) {
                const py::array& a = blocks.arrays[b];
                if (a.dtype().kind() == 'O') {
                    const std::vector<py::ssize_t> shape{a.shape(0), static_cast<py::ssize_t>(nrows)};
                    exact.arrays.push_back(py::array(py::dtype("O"), shape));
                } else {
                    const std::vector<py::ssize_t> shape{a.shape(0), static_cast<py::ssize_t>(nrows)};
                    py::array e(a.dtype(), shape);
                    const size_t item = a.itemsize();
                    const char* src = static_cast<const char*>(a.data());
                    char* dst = static_cast<char*>(e.mutable_data());
                    for (py::ssize_t r = 0; r < a.shape(0); ++r)
                        for (size_t i = 0; i < chunks.size(); ++i)
                            std::memcpy(dst + (r * nrows + chunks[i].first_row) * item,
                                        src + (r * room + slot[i]) * item, chunks[i].rows * item);
                    exact.arrays.push_back(e);
                }
                exact.positions.push_back(blocks.positions[b]);
            }
            blocks = std::move(exact);
        }
        {
            py::gil_scoped_release release;
            share_text(cols, chunks, workers);
        }

        // object rows: one str per distinct value (each chunk's, or the
        // column's where its chunks share them), only allocated under the lock
        py::object nan = py::module_::import("numpy").attr("nan");
        for (size_t b = 0; b < blocks.arrays.size(); ++b) {
            py::array& a = blocks.arrays[b];
            if (a.dtype().kind() != 'O') continue;
            auto** base = static_cast<PyObject**>(a.mutable_data());
            for (size_t r = 0; r < blocks.positions[b].size(); ++r) {
                const size_t j = blocks.positions[b][r];
                Column& c = cols[j];
                PyObject** items = base + r * nrows;
                const bool shared = !c.parts.empty();
                // each distinct value's number among all of the column's: the
                // values of source k (a part where the chunks share them, else
                // a chunk) from at[k]
                std::vector<const TextDict*> sources;
                if (c.kind == Kind::object_text) {
                    if (shared)
                        for (const auto& part : c.parts) sources.push_back(part.get());
                    else
                        for (const Chunk& ch : chunks) sources.push_back(ch.dicts[j].get());
                }
                std::vector<size_t> at(sources.size() + 1, 0);
                for (size_t k = 0; k < sources.size(); ++k)
                    at[k + 1] = at[k] + (sources[k] ? sources[k]->values().size() : 0);
                const auto slot_of = [&](size_t i, uint32_t code) -> size_t {
                    if (!shared) return at[i] + code;
                    const uint32_t m = c.to_shared[i][code];
                    return at[m >> (32 - kPartBits)] + (m & kInPart);
                };
                // written on every core, so that no one thread touches all their pages first
                std::unique_ptr<TextRef[]> texts(new TextRef[at.back()]);
                std::unique_ptr<uint32_t[]> refs(new uint32_t[at.back()]);
                std::atomic<size_t> missing{0}, truths[2] = {{0}, {0}};
                {
                    py::gil_scoped_release release;
                    run_parallel(sources.size(), workers, [&](size_t k, int) {
                        if (!sources[k]) return;
                        const auto& values = sources[k]->values();
                        for (size_t v = 0; v < values.size(); ++v) {
                            texts[at[k] + v] = {values[v].s, values[v].n};
                            refs[at[k] + v] = 0;
                        }
                    });
                    run_parallel(chunks.size(), workers, [&](size_t i, int) {
                        const uint32_t* codes = c.codes.data() + slot[i];
                        size_t none = 0, t[2] = {0, 0};
                        // a chunk's own values are counted in place; shared
                        // ones first here, then added once per value, so that
                        // the chunks do not contend for the common values
                        std::vector<uint32_t> own;
                        if (shared) own.assign(chunks[i].dicts[j] ? chunks[i].dicts[j]->values().size() : 0, 0);
                        uint32_t* count = shared ? own.data() : refs.get() + (sources.empty() ? 0 : at[i]);
                        for (size_t k = 0; k < chunks[i].rows; ++k) {
                            const uint32_t code = codes[k];
                            if (code == kMissing) ++none;
                            else if (c.kind == Kind::object_bool) ++t[code];
                            else ++count[code];
                        }
                        for (uint32_t code = 0; code < own.size(); ++code)
                            if (own[code]) __atomic_fetch_add(&refs[slot_of(i, code)], own[code], __ATOMIC_RELAXED);
                        missing += none;
                        truths[0] += t[0];
                        truths[1] += t[1];
                    });
                }
                std::vector<PyObject*> objs;
                if (!make_strs(texts.get(), at.back(), refs.get(), objs, workers))
                    throw GiveUp{"column '" + names[j] + "' holds text that is not UTF-8"};

                {
                    py::gil_scoped_release release;
                    // the rows take the references made for them: no stopping halfway
                    const NoCancel whole;
                    PyObject* truth[2] = {Py_False, Py_True};
                    run_parallel(chunks.size(), workers, [&](size_t i, int) {
                        const uint32_t* codes = c.codes.data() + slot[i];
                        PyObject** out = items + chunks[i].first_row;
                        for (size_t k = 0; k < chunks[i].rows; ++k) {
                            const uint32_t code = codes[k];
                            out[k] = code == kMissing ? nan.ptr()
                                     : c.kind == Kind::object_bool ? truth[code]
                                                                   : objs[slot_of(i, code)];
                        }
                    });
                }
                Py_SET_REFCNT(nan.ptr(), Py_REFCNT(nan.ptr()) + Py_ssize_t(missing.load()));
                Py_SET_REFCNT(Py_False, Py_REFCNT(Py_False) + Py_ssize_t(truths[0].load()));
                Py_SET_REFCNT(Py_True, Py_REFCNT(Py_True) + Py_ssize_t(truths[1].load()));
                decltype(c.codes)().swap(c.codes);
                c.parts.clear();
                c.to_shared.clear();
            }
        }
        py::list out_names, out_blocks;
        for (size_t j = 0; j < names.size(); ++j) {
            PyObject* name = PyUnicode_DecodeUTF8(names[j].data(), static_cast<Py_ssize_t>(names[j].size()), "strict");
            if (!name) {
                PyErr_Clear();
                throw GiveUp{"a column name is not UTF-8"};
            }
            out_names.append(py::reinterpret_steal<py::object>(name));
        }
        for (size_t b = 0; b < blocks.arrays.size(); ++b)
            out_blocks.append(py::make_tuple(blocks.arrays[b], py::cast(blocks.positions[b])));
        return py::make_tuple(out_names, out_blocks, nrows, py::int_(static_cast<py::ssize_t>(chunks.size())));
    } catch (const GiveUp& g) {
        return py::str(g.why);
    }
}

}  // namespace

void register_csv(py::module_& m) {
    m.def("csv_read", &read_csv, py::arg("path"), py::arg("na_values"), py::arg("chunk_bytes") = 0,
          py::arg("workers") = 0,
          "Reads a csv file as pandas.read_csv(path) would with its defaults: (names, [(2-D block, column "
          "positions)], rows, chunks), or the "
          "reason (a str) it leaves the file to pandas. Use hlv_engine.io.csv_fast.read instead.");
}

}  // namespace hlv_native
