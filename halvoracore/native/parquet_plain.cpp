// Parquet files of plain numeric columns written straight from numpy buffers:
// data pages compressed with zstd, one page per column chunk, 64-bit integers
// delta-encoded where that is smaller (sequences, times, small ranges: fewer
// bytes to sync), the footer in Thrift's compact protocol. Going through DuckDB would copy every
// value into a table first and then encode it again; for numbers that costs
// many times the bytes themselves. DuckDB reads the files as usual.
#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <fcntl.h>
#include <zlib.h>
#include <zstd.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <initializer_list>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "native/kernels.h"
#include "native/native.h"
#include "native/parquet_duck.h"
#include "native/parquet_plain.h"
#include "native/text_dict.h"
#include "native/utf8_encode.h"

namespace py = pybind11;

namespace hlv_native {

namespace {

using namespace plain;

struct PlainColumn {
    std::string name;
    const PlainType* type;
    const char* data;
    const uint8_t* mask;  // not 0 = missing; null when nothing is missing
    py::object owners[2];
};

struct ChunkInfo {
    int64_t offset, size;
    int32_t encoding;
    int64_t dict_size;  // its dictionary page's bytes, before the data page
    int32_t codec;
    int64_t raw;  // its bytes once decompressed
};

// Written through one descriptor. With writeback, the disk's writeback of
// what is written starts every few megabytes, while the rest is encoded: the
// fsync that makes a save durable then waits for little more than the tail.
class File {
public:
    // at >= 0: written into the file from that offset on (a member of an
    // archive its caller lays out), the rest of the file left as it is.
    File(const std::string& path, bool writeback, int64_t at) : path_(path), writeback_(writeback) {
        fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (at >= 0 ? 0 : O_TRUNC), 0666);
        if (fd_ < 0) fail();
        base_ = std::max<int64_t>(at, 0);
        if (at >= 0 && ::lseek(fd_, at, SEEK_SET) != at) fail();
    }
    ~File() {
        if (fd_ >= 0) ::close(fd_);
    }
    // The pieces in one call; a short write carries on where it stopped.
    void write(std::initializer_list<std::pair<const void*, size_t>> pieces) {
        iovec parts[4];
        int k = 0;
        for (const auto& [p, n] : pieces) parts[k++] = {const_cast<void*>(p), n};
        iovec* v = parts;
        size_t done = 0;
        for (;;) {
            while (k > 0 && done >= v->iov_len) {
                done -= v->iov_len;
                ++v;
                --k;
            }
            if (k == 0) break;
            v->iov_base = static_cast<char*>(v->iov_base) + done;
            v->iov_len -= done;
            const ssize_t w = ::writev(fd_, v, k);
            if (w < 0 && errno == EINTR) {
                done = 0;
                continue;
            }
            if (w <= 0) fail();
            done = static_cast<size_t>(w);
            pos += w;
        }
#ifdef __linux__
        if (writeback_ && pos - started_ >= kWritebackStep) {
            // Only a start: errors, if any, come from the fsync after.
            ::sync_file_range(fd_, base_ + started_, pos - started_, SYNC_FILE_RANGE_WRITE);
            started_ = pos;
        }
#endif
    }
    void close() {
        const int fd = fd_;
        fd_ = -1;
        if (::close(fd) != 0) fail();
    }
    int64_t pos = 0;

private:
    static constexpr int64_t kWritebackStep = int64_t(2) << 20;
    [[noreturn]] void fail() {
        if (errno == 0) errno = EIO;
        throw DuckError("Cannot write '" + path_ + "': " + std::strerror(errno));
    }
    std::string path_;
    bool writeback_;
    int fd_ = -1;
    int64_t started_ = 0, base_ = 0;
};

// Eight bytes as the bits of one, the first lowest: 1 for a byte that is not
// zero (flip 0) or for one that is (flip 0xFF).
inline uint8_t pack8(const uint8_t* p, uint8_t flip) {
    uint64_t x;
    std::memcpy(&x, p, 8);
    x = (((x & 0x7F7F7F7F7F7F7F7FULL) + 0x7F7F7F7F7F7F7F7FULL) | x) & 0x8080808080808080ULL;
    return static_cast<uint8_t>(((x >> 7) * 0x0102040810204080ULL) >> 56) ^ flip;
}

// n bytes as (n + 7) / 8 bytes of bits, those past n zero.
void pack_bits(const uint8_t* p, size_t n, uint8_t flip, char* out) {
    size_t i = 0;
    for (; i + 8 <= n; i += 8) *out++ = static_cast<char>(pack8(p + i, flip));
    if (i < n) {
        uint8_t tail[8] = {};
        std::memcpy(tail, p + i, n - i);
        *out = static_cast<char>(pack8(tail, flip) & ((1u << (n - i)) - 1));
    }
}

// The items of rows [0, n) whose mask byte is zero, end to end; out has
// room for one item more than those.
template <size_t W>
size_t compact(const char* data, const uint8_t* mask, size_t n, char* out) {
    size_t k = 0;
    for (size_t i = 0; i < n; ++i) {
        std::memcpy(out + k * W, data + i * W, W);
        k += !mask[i];
    }
    return k;
}

size_t compact(const char* data, const uint8_t* mask, size_t n, size_t item, char* out) {
    switch (item) {
        case 1: return compact<1>(data, mask, n, out);
        case 4: return compact<4>(data, mask, n, out);
        default: return compact<8>(data, mask, n, out);
    }
}

// A buffer that grows and is never cleared: every byte used is written.
class Scratch {
public:
    char* get(size_t n) {
        if (n > size_) {
            buf_.reset(new char[n]);
            size_ = n;
        }
        return buf_.get();
    }

private:
    std::unique_ptr<char[]> buf_;
    size_t size_ = 0;
};

// Definition levels (1 = present) of rows [a, b) as a length-prefixed
// RLE/bit-packed run, and the count of present rows.
size_t levels(const uint8_t* mask, size_t a, size_t b, std::string& out) {
    Compact c;
    const size_t n = b - a;
    size_t missing = 0;
    if (mask)
        for (size_t i = a; i < b; ++i) missing += mask[i] != 0;
    if (!missing) {
        c.varint(static_cast<uint64_t>(n) << 1);
        c.out.push_back(1);
    } else {
        const size_t groups = (n + 7) / 8;
        c.varint((static_cast<uint64_t>(groups) << 1) | 1);
        const size_t at = c.out.size();
        c.out.resize(at + groups);
        pack_bits(mask + a, n, 0xFF, &c.out[at]);
    }
    const uint32_t len = static_cast<uint32_t>(c.out.size());
    out.assign(reinterpret_cast<const char*>(&len), 4);
    out += c.out;
    return n - missing;
}

// One column chunk's page, encoded: its values point into the column's own
// buffer or into the page's scratch. A text chunk's dictionary page, if
// any, comes first: dict its header and values.
struct Page {
    std::string header, lv;
    Scratch packed, kept, delta;
    const char* values = nullptr;
    size_t values_size = 0;
    int32_t encoding = kPlain;
    std::string dict;
    size_t dict_size = 0;  // 0: no dictionary page
    uLong crc = 0;         // of the page's bytes, as the archive holding the file sums them
    size_t dict_head = 0;  // the dictionary page's header, of dict_size
    uLong dict_crc = 0, data_crc = 0;  // of the bodies as written, as their headers carry them
    int32_t codec = kUncompressed;
    size_t raw = 0;  // the chunk's bytes once decompressed
    Scratch zipped, zipped_dict;
    // a text chunk's values: where each present row's bytes are
    std::vector<plain::Bytes> texts;
    std::string utf8;  // those that are not ASCII, encoded here
};

// Parquet's page sizes are 32-bit; a text chunk past this goes to DuckDB,
// which splits it into pages.
constexpr size_t kMaxPage = size_t(1) << 30;
struct TooLarge {};

// raw: the body's bytes once decompressed, body: as written, crc: the
// CRC-32 of those written bytes, which every reader may check
std::string page_header(int32_t type, size_t raw, size_t body, size_t values, int32_t encoding, uLong crc) {
    Compact h;
    h.begin();
    h.i32(1, type);
    h.i32(2, static_cast<int64_t>(raw));
    h.i32(3, static_cast<int64_t>(body));
    h.i32(4, static_cast<int32_t>(static_cast<uint32_t>(crc)));
    if (type == kDictionaryPage) {
        h.field(7, Compact::kStruct);
        h.begin();
        h.i32(1, static_cast<int64_t>(values));
        h.i32(2, kPlain);
        h.end();
    } else {
        h.field(5, Compact::kStruct);
        h.begin();
        h.i32(1, static_cast<int64_t>(values));
        h.i32(2, encoding);
        h.i32(3, kRle);
        h.i32(4, kRle);
        h.end();
    }
    h.end();
    return std::move(h.out);
}

// The UTF-8 bytes of a str, read without the GIL: the column's objects are
// held by the caller and a str never changes. ASCII is the str's own
// bytes; other text is encoded into out (its offset in n's place until the
// page is done, as out may move). False for a lone surrogate, which UTF-8
// cannot carry.
bool utf8_of(PyObject* o, plain::Bytes& b, std::string& out, bool& moved) {
    const Py_ssize_t len = PyUnicode_GET_LENGTH(o);
    const void* data = PyUnicode_DATA(o);
    if (PyUnicode_IS_ASCII(o)) {
        b = {static_cast<const uint8_t*>(data), static_cast<uint32_t>(len)};
        moved = false;
        return static_cast<size_t>(len) <= UINT32_MAX;
    }
    const int kind = PyUnicode_KIND(o);
    const size_t at = out.size();
    for (Py_ssize_t i = 0; i < len; ++i) {
        const uint32_t c = kind == PyUnicode_1BYTE_KIND ? static_cast<const uint8_t*>(data)[i]
                           : kind == PyUnicode_2BYTE_KIND ? static_cast<const uint16_t*>(data)[i]
                                                          : static_cast<const uint32_t*>(data)[i];
        if (!hlv_native::utf8_encode<true>(c, [&out](char b) { out.push_back(b); })) return false;
    }
    if (out.size() - at > UINT32_MAX) return false;
    b = {reinterpret_cast<const uint8_t*>(at), static_cast<uint32_t>(out.size() - at)};
    moved = true;
    return true;
}

uLong crc_of(uLong c, const void* p, size_t n) {
    const auto* b = static_cast<const Bytef*>(p);
    while (n > 0) {
        const uInt step = uInt(std::min<size_t>(n, size_t(1) << 30));
        c = crc32(c, b, step);
        b += step;
        n -= step;
    }
    return c;
}

size_t page_size(const Page& pg) { return pg.dict_size + pg.header.size() + pg.lv.size() + pg.values_size; }

// Summed where the page is made, on its thread: the file's sum is then
// those sums combined in file order. The bodies were summed for their
// headers already: only the headers are summed here.
void sum_page(Page& pg) {
    uLong c = crc32(0L, Z_NULL, 0);
    if (pg.dict_size) {
        c = crc_of(c, pg.dict.data(), pg.dict_head);
        c = crc32_combine(c, pg.dict_crc, z_off_t(pg.dict_size - pg.dict_head));
    }
    c = crc_of(c, pg.header.data(), pg.header.size());
    pg.crc = crc32_combine(c, pg.data_crc, z_off_t(pg.lv.size() + pg.values_size));
}

void put_u32(std::string& out, uint32_t v) { out.append(reinterpret_cast<const char*>(&v), 4); }

// Pages are compressed at zstd's fastest level: a save is bound by how fast
// it encodes, and this already writes fewer bytes than DuckDB's snappy.
constexpr int kZstdLevel = 1;

// The pieces one after the other as one zstd frame into out: its size, or 0
// where it does not pay (no smaller) or would stand for more than the reader
// takes (kMaxExpansion).
size_t zstd_pieces(std::initializer_list<std::pair<const char*, size_t>> pieces, Scratch& out) {
    size_t raw = 0;
    for (const auto& [p, n] : pieces) raw += n;
    if (raw == 0) return 0;
    thread_local const std::unique_ptr<ZSTD_CCtx, size_t (*)(ZSTD_CCtx*)> cctx(ZSTD_createCCtx(), ZSTD_freeCCtx);
    if (!cctx) throw std::bad_alloc();
    ZSTD_CCtx_reset(cctx.get(), ZSTD_reset_session_only);
    ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_compressionLevel, kZstdLevel);
    ZSTD_CCtx_setPledgedSrcSize(cctx.get(), raw);
    const size_t bound = ZSTD_compressBound(raw);
    ZSTD_outBuffer o{out.get(bound), bound, 0};
    size_t left = pieces.size();
    for (const auto& [p, n] : pieces) {
        ZSTD_inBuffer in{p, n, 0};
        const ZSTD_EndDirective how = --left ? ZSTD_e_continue : ZSTD_e_end;
        for (;;) {
            const size_t r = ZSTD_compressStream2(cctx.get(), &o, &in, how);
            if (ZSTD_isError(r)) throw std::bad_alloc();
            if (how == ZSTD_e_end ? r == 0 : in.pos == in.size) break;
        }
    }
    if (o.pos >= raw || raw > kMaxExpansion * o.pos) return 0;
    return o.pos;
}

// The chunk's pages compressed where that pays for the chunk as a whole
// (one codec a chunk): its data page, and its dictionary page when
// dict_body (the dictionary's values; dict_count of them) is not null.
void compress_chunk(Page& pg, size_t n, const std::string* dict_body, size_t dict_count) {
    const size_t data_raw = pg.lv.size() + pg.values_size;
    const size_t data_z = zstd_pieces({{pg.lv.data(), pg.lv.size()}, {pg.values, pg.values_size}}, pg.zipped);
    size_t dict_z = 0;
    if (dict_body) dict_z = zstd_pieces({{dict_body->data(), dict_body->size()}}, pg.zipped_dict);
    const bool pays = data_z && (!dict_body || dict_z);
    pg.codec = pays ? kZstd : kUncompressed;
    const uLong empty = crc32(0L, Z_NULL, 0);
    if (dict_body) {
        const char* stored = pays ? pg.zipped_dict.get(dict_z) : dict_body->data();
        const size_t stored_size = pays ? dict_z : dict_body->size();
        pg.dict_crc = crc_of(empty, stored, stored_size);
        std::string dict = page_header(kDictionaryPage, dict_body->size(), stored_size, dict_count, kPlain, pg.dict_crc);
        const size_t head = dict.size();
        dict.append(stored, stored_size);
        pg.dict.swap(dict);
        pg.dict_size = pg.dict.size();
        pg.dict_head = head;
        pg.raw = head + dict_body->size();
    } else {
        pg.dict_size = 0;
        pg.raw = 0;
    }
    if (pays) {
        pg.lv.clear();
        pg.values = pg.zipped.get(data_z);
        pg.values_size = data_z;
    }
    pg.data_crc = crc_of(crc_of(empty, pg.lv.data(), pg.lv.size()), pg.values, pg.values_size);
    pg.header = page_header(kDataPage, data_raw, pays ? data_z : data_raw, n, pg.encoding, pg.data_crc);
    pg.raw += pg.header.size() + data_raw;
}

// A text chunk: a dictionary page and the rows' indices where values repeat
// (at most one distinct value in two rows), PLAIN values otherwise.
void encode_text_page(const PlainColumn& col, size_t a, size_t b, Page& pg) {
    const size_t n = b - a;
    const uint8_t* mask = col.mask;
    const size_t present = levels(col.mask, a, b, pg.lv);
    auto* const items = reinterpret_cast<PyObject* const*>(col.data);
    pg.texts.resize(present);
    pg.utf8.clear();
    std::vector<uint8_t> moved(present);
    size_t k = 0;
    for (size_t i = a; i < b; ++i) {
        if (mask && mask[i]) continue;
        PyObject* o = items[i];
        if (!o || !PyUnicode_Check(o) || !PyUnicode_IS_READY(o))
            throw std::invalid_argument("Column '" + col.name + "' holds a value that is not text at row " +
                                        std::to_string(i + 1));
        bool m = false;
        if (!utf8_of(o, pg.texts[k], pg.utf8, m))
            throw std::invalid_argument("Column '" + col.name + "' holds text that is not valid Unicode at row " +
                                        std::to_string(i + 1));
        moved[k++] = m;
    }
    for (size_t j = 0; j < present; ++j)
        if (moved[j]) pg.texts[j].p = reinterpret_cast<const uint8_t*>(pg.utf8.data()) + reinterpret_cast<uintptr_t>(pg.texts[j].p);
    // the distinct values while they stay at most half the rows
    std::vector<uint32_t> codes(present);
    size_t dict_count = 0;
    bool repeats = present >= 2;
    if (repeats) {
        TextDict dict(std::min<size_t>(present / 2 + 1, 4096));
        for (size_t j = 0; j < present; ++j) {
            codes[j] = dict.code_of(reinterpret_cast<const char*>(pg.texts[j].p), pg.texts[j].n, false);
            const size_t seen = dict.values().size();
            // texts that hardly repeat show it early
            if (seen * 2 > present || (j == 4095 && seen > 3900)) {
                repeats = false;
                break;
            }
        }
        dict_count = dict.values().size();
        if (repeats) {
            pg.dict.clear();
            for (const auto& t : dict.values()) {
                put_u32(pg.dict, static_cast<uint32_t>(t.n));
                pg.dict.append(t.s, t.n);
            }
        }
    }
    std::string& body = pg.utf8;  // done with: the pages' bytes follow
    std::string dict_body;
    if (repeats) {
        if (pg.dict.size() > kMaxPage) throw TooLarge();
        dict_body.swap(pg.dict);
        // indices: a bit width, then one bit-packed run of groups of eight
        const int w = std::max(1, 64 - __builtin_clzll(static_cast<uint64_t>(dict_count - 1) | 1));
        const size_t groups = (present + 7) / 8;
        Compact run;
        run.varint((static_cast<uint64_t>(groups) << 1) | 1);
        std::string ix(1, static_cast<char>(w));
        ix += run.out;
        const size_t at = ix.size();
        ix.resize(at + groups * w + 8 * w);
        uint64_t block[32];
        char* o = &ix[at];
        for (size_t j = 0; j < present; j += 32) {
            const size_t m = std::min<size_t>(32, present - j);
            for (size_t q = 0; q < 32; ++q) block[q] = q < m ? codes[j + q] : 0;
            o = kPack32[w](block, o);
        }
        ix.resize(at + groups * w);
        body.swap(ix);
        pg.encoding = kRleDictionary;
    } else {
        size_t total = 0;
        for (const auto& t : pg.texts) total += 4 + t.n;
        if (total > kMaxPage) throw TooLarge();
        std::string plain_values;
        plain_values.reserve(total);
        for (const auto& t : pg.texts) {
            put_u32(plain_values, t.n);
            plain_values.append(reinterpret_cast<const char*>(t.p), t.n);
        }
        body.swap(plain_values);
        pg.encoding = kPlain;
    }
    pg.values = body.data();
    pg.values_size = body.size();
    compress_chunk(pg, n, repeats ? &dict_body : nullptr, dict_count);
    sum_page(pg);
}

constexpr size_t kBatchBytes = size_t(8) << 20;

void encode_page(const PlainColumn& col, size_t a, size_t b, Page& pg) {
    const size_t n = b - a;
    const uint8_t* mask = col.mask ? col.mask + a : nullptr;
    const size_t present = levels(col.mask, a, b, pg.lv);
    const size_t item = col.type->itemsize;
    const char* values = col.data + a * item;
    size_t values_size = present * item;
    if (col.type->physical == kBoolean) {
        const char* bytes = values;
        if (present != n) {
            char* out = pg.kept.get(n + 1);
            compact(values, mask, n, 1, out);
            bytes = out;
        }
        values_size = (present + 7) / 8;
        char* out = pg.packed.get(values_size);
        pack_bits(reinterpret_cast<const uint8_t*>(bytes), present, 0, out);
        values = out;
    } else if (present != n) {
        char* out = pg.packed.get(values_size + item);
        compact(values, mask, n, item, out);
        values = out;
    }
    pg.encoding = kPlain;
    if (col.type->physical == kInt64 && present >= 2) {
        char* out = pg.delta.get(delta_bound(present));
        const size_t size = delta_encode(values, present, out);
        if (size < values_size) {
            pg.encoding = kDeltaBinaryPacked;
            values = out;
            values_size = size;
        }
    }
    pg.values = values;
    pg.values_size = values_size;
    compress_chunk(pg, n, nullptr, 0);
    sum_page(pg);
}

// (size, CRC-32) of the file written; None when a text chunk is too large
// for one page: DuckDB writes such a frame.
py::object write_plain(const std::string& path, const py::list& columns, size_t nrows, const std::string& meta_json,
                       size_t row_group_size, bool writeback, int64_t at) {
    std::vector<PlainColumn> cols;
    for (const auto& item : columns) {
        auto tup = item.cast<py::tuple>();
        PlainColumn col;
        col.name = tup[0].cast<std::string>();
        // DuckDB never writes an empty name; this is the one it gives.
        if (col.name.empty()) col.name = "column_" + std::to_string(cols.size());
        const auto tname = tup[1].cast<std::string>();
        col.type = nullptr;
        for (const auto& t : kPlainTypes)
            if (tname == t.name) col.type = &t;
        if (!col.type) throw std::invalid_argument("Column '" + col.name + "' is not a plain column");
        auto data = tup[2].cast<py::array>();
        if (data.ndim() != 1 || static_cast<size_t>(data.shape(0)) != nrows || data.dtype().kind() != col.type->kind ||
            static_cast<size_t>(data.itemsize()) != col.type->itemsize || !(data.flags() & py::array::c_style))
            throw std::invalid_argument("Data of column '" + col.name + "' does not match its type");
        col.data = static_cast<const char*>(data.data());
        col.owners[0] = data;
        col.mask = nullptr;
        if (!tup[3].is_none()) {
            auto mask = tup[3].cast<py::array>();
            if (mask.ndim() != 1 || static_cast<size_t>(mask.shape(0)) != nrows || mask.dtype().kind() != 'b' ||
                !(mask.flags() & py::array::c_style))
                throw std::invalid_argument("Mask of column '" + col.name + "' does not match");
            col.mask = static_cast<const uint8_t*>(mask.data());
            col.owners[1] = mask;
        }
        cols.push_back(std::move(col));
    }
    if (cols.empty() || nrows == 0) throw std::invalid_argument("A plain parquet file needs columns and rows");
    // Groups as DuckDB cuts them: its default, or the size asked for rounded
    // up to whole vectors of 2048 rows.
    if (row_group_size == 0) row_group_size = 122880;
    row_group_size = (row_group_size + 2047) / 2048 * 2048;
    // Page sizes are 32-bit in the format.
    if (row_group_size > (size_t(1) << 27)) row_group_size = size_t(1) << 27;

    std::vector<std::vector<ChunkInfo>> chunks;  // [row group][column]
    uLong crc = 0;
    int64_t size = 0;
    std::vector<size_t> group_rows;
    try {
        py::gil_scoped_release release;
        File f(path, writeback, at);
        f.write({{"PAR1", 4}});
        crc = crc_of(crc32(0L, Z_NULL, 0), "PAR1", 4);
        // Pages are encoded in batches of row groups, in parallel, each batch
        // while the one before is written: the disk is busy from the start.
        // A batch holds about kBatchBytes of values, so the copies encoding
        // makes stay bounded however large the frame.
        // (a text's bytes taken as a dozen or so a value)
        size_t row_bytes = 0;
        for (const auto& col : cols) row_bytes += col.type->itemsize + (col.type->physical == kByteArray ? 16 : 0);
        // A small frame is written on the caller's thread alone.
        const size_t nthreads =
            nrows * cols.size() < (size_t(1) << 18) ? 1 : static_cast<size_t>(std::min(cpus(), 16));
        // enough chunks in a batch to keep the threads busy, and a row group a
        // thread: a column slower than the others (text) is then encoded on
        // all of them, not on one while the rest wait
        const size_t batch_groups =
            std::max({kBatchBytes / std::max<size_t>(1, row_bytes * row_group_size), nthreads,
                      (2 * nthreads + cols.size() - 1) / cols.size()});
        const size_t ngroups = (nrows + row_group_size - 1) / row_group_size;
        // The first batch is one row group, so that writing starts at once.
        std::vector<size_t> starts{0};
        for (size_t g = 1; g < ngroups; g += batch_groups) starts.push_back(g);
        starts.push_back(ngroups);
        std::vector<Page> pages[2];
        for (auto& p : pages) p.resize(std::min(ngroups, batch_groups) * cols.size());
        // Out of memory in a thread of ours is raised by the caller, once.
        std::mutex failed_lock;
        std::exception_ptr failed;
        const auto encode = [&](size_t g0, size_t g1, std::vector<Page>& out) {
            const size_t tasks = (g1 - g0) * cols.size();
            std::atomic<size_t> next{0};
            const auto work = [&] {
                try {
                    for (size_t t = next++; t < tasks; t = next++) {
                        const size_t a = (g0 + t / cols.size()) * row_group_size;
                        const PlainColumn& col = cols[t % cols.size()];
                        if (col.type->physical == kByteArray)
                            encode_text_page(col, a, std::min(nrows, a + row_group_size), out[t]);
                        else
                            encode_page(col, a, std::min(nrows, a + row_group_size), out[t]);
                    }
                } catch (...) {
                    next = tasks;
                    std::lock_guard<std::mutex> hold(failed_lock);
                    if (!failed) failed = std::current_exception();
                }
            };
            std::vector<std::thread> threads;
            for (size_t i = 1; i < std::min(nthreads, tasks); ++i) threads.emplace_back(work);
            work();
            for (auto& th : threads) th.join();
        };
        encode(starts[0], starts[1], pages[0]);
        for (size_t b = 0, k = 0; b + 1 < starts.size(); ++b, k ^= 1) {
            if (failed) std::rethrow_exception(failed);
            const size_t g0 = starts[b], g1 = starts[b + 1];
            std::thread ahead;
            if (b + 2 < starts.size())
                ahead = std::thread(encode, g1, starts[b + 2], std::ref(pages[k ^ 1]));
            try {
                for (size_t g = g0; g < g1; ++g) {
                    chunks.emplace_back();
                    group_rows.push_back(std::min(nrows, (g + 1) * row_group_size) - g * row_group_size);
                    for (size_t j = 0; j < cols.size(); ++j) {
                        const Page& pg = pages[k][(g - g0) * cols.size() + j];
                        const int64_t start = f.pos;
                        f.write({{pg.dict.data(), pg.dict_size}, {pg.header.data(), pg.header.size()},
                                 {pg.lv.data(), pg.lv.size()}, {pg.values, pg.values_size}});
                        chunks.back().push_back({start, f.pos - start, pg.encoding, int64_t(pg.dict_size), pg.codec,
                                                 int64_t(pg.raw)});
                        crc = crc32_combine(crc, pg.crc, z_off_t(page_size(pg)));
                    }
                }
            } catch (...) {
                if (ahead.joinable()) ahead.join();
                throw;
            }
            if (ahead.joinable()) ahead.join();
        }
        if (failed) std::rethrow_exception(failed);

        Compact m;
        m.begin();
        m.i32(1, 1);
        m.list(2, Compact::kStruct, cols.size() + 1);
        m.begin();
        m.binary(4, "duckdb_schema");
        m.i32(5, static_cast<int64_t>(cols.size()));
        m.end();
        for (const auto& col : cols) {
            m.begin();
            m.i32(1, col.type->physical);
            m.i32(3, kOptional);
            m.binary(4, col.name);
            if (col.type->logical == kLogicalString) {
                m.i32(6, kUtf8);
                m.field(10, Compact::kStruct);  // logicalType
                m.begin();
                m.field(1, Compact::kStruct);  // STRING
                m.begin();
                m.end();
                m.end();
            } else if (col.type->logical == kLogicalTimestamp) {
                m.field(10, Compact::kStruct);  // logicalType
                m.begin();
                m.field(8, Compact::kStruct);  // TIMESTAMP
                m.begin();
                m.boolean(1, false);
                m.field(2, Compact::kStruct);
                m.begin();
                m.field(3, Compact::kStruct);  // NANOS
                m.begin();
                m.end();
                m.end();
                m.end();
                m.end();
            }
            m.end();
        }
        m.i64(3, static_cast<int64_t>(nrows));
        m.list(4, Compact::kStruct, chunks.size());
        for (size_t g = 0; g < chunks.size(); ++g) {
            m.begin();
            m.list(1, Compact::kStruct, cols.size());
            int64_t total = 0;
            for (size_t j = 0; j < cols.size(); ++j) {
                const ChunkInfo& c = chunks[g][j];
                total += c.raw;
                m.begin();
                m.i64(2, c.offset);
                m.field(3, Compact::kStruct);
                m.begin();
                m.i32(1, cols[j].type->physical);
                m.list(2, Compact::kI32, c.dict_size ? 3 : 2);
                m.varint(Compact::zigzag(c.encoding));
                m.varint(Compact::zigzag(kRle));
                if (c.dict_size) m.varint(Compact::zigzag(kPlain));
                m.list(3, Compact::kBinary, 1);
                m.bytes(cols[j].name);
                m.i32(4, c.codec);
                m.i64(5, static_cast<int64_t>(group_rows[g]));
                m.i64(6, c.raw);
                m.i64(7, c.size);
                m.i64(9, c.offset + c.dict_size);
                if (c.dict_size) m.i64(11, c.offset);
                m.end();
                m.end();
            }
            m.i64(2, total);
            m.i64(3, static_cast<int64_t>(group_rows[g]));
            m.end();
        }
        m.list(5, Compact::kStruct, 1);
        m.begin();
        m.binary(1, "halvora");
        m.binary(2, meta_json);
        m.end();
        m.binary(6, kCreatedBy);
        m.end();
        const uint32_t len = static_cast<uint32_t>(m.out.size());
        f.write({{m.out.data(), m.out.size()}, {&len, 4}, {"PAR1", 4}});
        crc = crc_of(crc_of(crc_of(crc, m.out.data(), m.out.size()), &len, 4), "PAR1", 4);
        size = f.pos;
        f.close();
    } catch (const TooLarge&) {
        return py::none();
    }
    return py::make_tuple(size, static_cast<unsigned long>(crc));
}

// Per row of an object column: 0 for a str, 1 None, 2 a float NaN, 3 na
// (pandas' NA); None when it holds anything else. Read without the GIL, as
// the writer reads the column.
py::object text_kinds(const py::array& values, const py::object& na) {
    if (values.ndim() != 1 || values.dtype().kind() != 'O' || !(values.flags() & py::array::c_style))
        throw std::invalid_argument("text_kinds needs a contiguous object array");
    const size_t n = static_cast<size_t>(values.shape(0));
    auto* const items = static_cast<PyObject* const*>(values.data());
    PyObject* const na_obj = na.ptr();
    py::array_t<uint8_t> out(static_cast<py::ssize_t>(n));
    uint8_t* kinds = out.mutable_data();
    std::atomic<bool> other{false};
    {
        py::gil_scoped_release release;
        const int nthreads = n < (size_t(1) << 16) ? 1 : std::min(cpus(), 16);
        const size_t parts = parts_for(n, nthreads);
        parallel_for(parts, nthreads, [&](size_t p) {
            for (size_t i = part_begin(n, parts, p), e = part_begin(n, parts, p + 1); i < e && !other; ++i) {
                PyObject* o = items[i];
                if (o && PyUnicode_Check(o)) kinds[i] = 0;
                else if (o == Py_None) kinds[i] = 1;
                else if (o && PyFloat_Check(o) && std::isnan(PyFloat_AS_DOUBLE(o))) kinds[i] = 2;
                else if (o == na_obj) kinds[i] = 3;
                else other = true;
            }
        });
    }
    if (other) return py::none();
    return std::move(out);
}

}  // namespace

void register_parquet_plain(py::module_& m) {
    m.def("parquet_write_plain", &write_plain, py::arg("path"), py::arg("columns"), py::arg("nrows"),
          py::arg("meta_json"), py::arg("row_group_size") = 0, py::arg("writeback") = false, py::arg("at") = -1,
          "Writes plain numeric and text columns [(name, type, data, mask)] as zstd-compressed pages: (size, "
          "crc32), or None when a text is too large for them (nothing is then promised of path); at >= 0: "
          "into path from that offset; writeback: "
          "starts the disk's writeback as it goes, for a caller that syncs the file next. "
          "Use hlv_engine.io.parquet.write_frame instead.");
    m.def("parquet_text_kinds", &text_kinds, py::arg("values"), py::arg("na"),
          "Per row of an object array: 0 str, 1 None, 2 float NaN, 3 na; None when it holds anything else.");
    register_parquet_plain_read(m);
}

}  // namespace hlv_native
