// Reading back the files parquet_plain.cpp writes: the columns of the whole
// file or of one row group straight into numpy arrays. Kept apart from the
// writer and from DuckDB so that hlv_plain, a module of this reader alone,
// serves processes that only read such files (the Dask engine's workers)
// without loading DuckDB.
#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "native/kernels.h"
#include "native/native.h"
#include "native/parquet_plain.h"
#include "native/radix_partition.h"
#include "native/text_dict.h"

#ifndef MADV_POPULATE_READ
#define MADV_POPULATE_READ 22  // older kernels refuse it: WILLNEED then
#endif

namespace py = pybind11;

namespace hlv_native {

namespace {

using namespace plain;

class Mapped {
public:
    explicit Mapped(const std::string& path) {
        fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd_ < 0) return;
        struct stat st;
        if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 12) return;
        size_ = static_cast<size_t>(st.st_size);
        void* p = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd_, 0);
        if (p == MAP_FAILED) return;
        data_ = static_cast<const uint8_t*>(p);
    }
    ~Mapped() {
        if (data_) ::munmap(const_cast<uint8_t*>(data_), size_);
        if (fd_ >= 0) ::close(fd_);
    }
    const uint8_t* data() const { return data_; }
    size_t size() const { return size_; }
    // Faults in only the bytes a read will touch: mapping the whole file in
    // would make each reader of one row group hold all of it.
    void populate(int64_t offset, int64_t size) const {
        if (!data_ || offset < 0 || size <= 0 || static_cast<size_t>(offset) >= size_) return;
        static const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
        const size_t from = static_cast<size_t>(offset) / page * page;
        const size_t to = std::min(size_, static_cast<size_t>(offset + size));
        void* at = const_cast<uint8_t*>(data_) + from;
        if (::madvise(at, to - from, MADV_POPULATE_READ) != 0) ::madvise(at, to - from, MADV_WILLNEED);
    }

private:
    int fd_ = -1;
    const uint8_t* data_ = nullptr;
    size_t size_ = 0;
};

// A text column's distinct values as str, each made once: the GIL is held
// only while they are allocated; their bytes and the rows are filled on
// every core. items: each group's items end to end (base[g] where group g's
// start); index: per row its group's item, kNoItem where missing.
class TextColumn {
public:
    TextColumn(std::vector<std::vector<Bytes>>& items, const uint32_t* index, const std::vector<int64_t>& group_start,
               int nthreads)
        : groups_(items), index_(index), start_(group_start), nthreads_(nthreads) {}
    ~TextColumn() { release(); }

    // Fills out (nrows NULL pointers) with the rows' str and None; false
    // for text that is not UTF-8. Called with the GIL.
    bool fill(PyObject** out) {
        const size_t ngroups = groups_.size();
        base_.assign(ngroups + 1, 0);
        for (size_t g = 0; g < ngroups; ++g) base_[g + 1] = base_[g] + groups_[g].size();
        const size_t nitems = base_[ngroups];
        size_t missing = 0;
        std::vector<TextRef> texts;
        {
            py::gil_scoped_release released;
            // fresh memory, first written by the threads that fill it
            items_.reset(new Bytes[nitems]);
            parallel_for(ngroups, nthreads_, [&](size_t g) {
                std::copy(groups_[g].begin(), groups_[g].end(), items_.get() + base_[g]);
                std::vector<Bytes>().swap(groups_[g]);
            });
            number(nitems);
            // the rows' references, counted per item by the group that holds it
            std::unique_ptr<uint32_t[]> item_refs(new uint32_t[nitems]);
            std::atomic<size_t> none{0};
            parallel_for(ngroups, nthreads_, [&](size_t g) {
                std::fill(item_refs.get() + base_[g], item_refs.get() + base_[g + 1], 0u);
                size_t k = 0;
                for (int64_t i = start_[g]; i < start_[g + 1]; ++i) {
                    const uint32_t x = index_[i];
                    if (x == kNoItem) ++k;
                    else ++item_refs[base_[g] + x];
                }
                none += k;
            });
            missing = none;
            refs_.assign(distinct_.size(), 0);
            const size_t parts = parts_for(nitems, nthreads_);
            parallel_for(parts, nthreads_, [&](size_t p) {
                for (size_t u = part_begin(nitems, parts, p), e = part_begin(nitems, parts, p + 1); u < e; ++u)
                    if (item_refs[u]) __atomic_fetch_add(&refs_[id(u)], item_refs[u], __ATOMIC_RELAXED);
            });
            texts.resize(distinct_.size());
            for (size_t d = 0; d < texts.size(); ++d)
                texts[d] = {reinterpret_cast<const char*>(items_[distinct_[d]].p), items_[distinct_[d]].n};
        }
        if (!make_strs(texts.data(), texts.size(), refs_.data(), objects_, nthreads_)) return false;
        {
            py::gil_scoped_release released;
            // past this point the rows hold references: no stopping halfway
            const NoCancel whole;
            parallel_for(groups_.size(), nthreads_, [&](size_t g) {
                for (int64_t i = start_[g]; i < start_[g + 1]; ++i) {
                    const uint32_t x = index_[i];
                    out[i] = x == kNoItem ? Py_None : objects_[id(base_[g] + x)];
                }
            });
        }
        Py_SET_REFCNT(Py_None, Py_REFCNT(Py_None) + Py_ssize_t(missing));
        objects_.clear();  // the rows own them now
        return true;
    }

private:
    // The distinct texts among the items, when numbering them pays: the
    // items are few beside the rows (dictionaries), or the first two groups
    // share values. Otherwise each item is its own value.
    void number(size_t nitems) {
        size_t rows = size_t(start_.back() - start_.front());
        bool share = groups_.size() > 1 && nitems * 2 <= rows;
        if (!share && groups_.size() > 1) {
            // the items of a sixteenth of the hashes: equal texts fall in it
            // together, so it repeats as much as the whole does
            const size_t a = base_[2] - base_[0];
            TextDict both(a / 16 + 16);
            size_t seen = 0;
            for (size_t u = 0; u < a; ++u) {
                const char* t = reinterpret_cast<const char*>(items_[u].p);
                const uint64_t h = TextDict::hash(t, items_[u].n);
                if (h >> 60) continue;
                both.code_of(t, items_[u].n, h, false);
                ++seen;
            }
            share = both.values().size() * 20 <= seen * 19;
        }
        if (!share) {
            distinct_.resize(nitems);
            for (size_t u = 0; u < nitems; ++u) distinct_[u] = uint32_t(u);
            return;
        }
        // Numbered by parts of their hash, each small enough for its table to
        // stay in a core's cache: each item's hash, length and first 16 bytes
        // gathered end to end by part, then numbered by one thread; texts of
        // at most 16 bytes are compared without reading them again.
        const size_t nparts = std::min<size_t>(4096, std::max<size_t>(size_t(std::max(1, nthreads_)) * 2,
                                                                      nitems / kPartItems + 1));
        const auto part_of = [nparts](uint64_t h) { return size_t(((h >> 32) * nparts) >> 32); };
        const auto hash_of = [this](size_t u) {
            return TextDict::hash(reinterpret_cast<const char*>(items_[u].p), items_[u].n);
        };
        auto by_hash = radix_partition<size_t>(nitems, parts_for(nitems, nthreads_), nparts, nthreads_,
                                               RadixChecks::None, hash_of, part_of);
        const std::vector<size_t>& part_start = by_hash.starts;
        // left unset: each is written first on the thread that fills it
        std::unique_ptr<Item[]> recs(new Item[nitems]);
        by_hash.scatter([&](size_t u, uint64_t h, size_t at) {
            Item& it = recs[at];
            it.hash = h;
            it.head[0] = it.head[1] = 0;
            std::memcpy(it.head, items_[u].p, std::min<size_t>(items_[u].n, sizeof it.head));
            it.n = items_[u].n;
            it.u = uint32_t(u);
        });
        std::vector<std::vector<uint32_t>> firsts(nparts);
        parallel_for(nparts, nthreads_, [&](size_t p) {
            std::vector<uint64_t>& table = part_table();
            const size_t k0 = part_start[p], k1 = part_start[p + 1];
            size_t slots = 64;
            while (slots < (k1 - k0) * 2) slots *= 2;
            table.assign(slots, 0);
            const size_t mask = slots - 1;
            auto& first = firsts[p];
            for (size_t k = k0; k < k1; ++k) {
                Item& it = recs[k];
                const uint32_t tag = uint32_t(it.hash >> 32);
                size_t i = it.hash & mask;
                uint32_t c = kNoItem;
                while (const uint64_t slot = table[i]) {
                    if (uint32_t(slot) == tag && same(recs[first[(slot >> 32) - 1]], it)) {
                        c = uint32_t((slot >> 32) - 1);
                        break;
                    }
                    i = (i + 1) & mask;
                }
                if (c == kNoItem) {
                    c = uint32_t(first.size());
                    first.push_back(uint32_t(k));
                    table[i] = (uint64_t(c + 1) << 32) | tag;
                }
                it.hash = c;  // the hash is done with: the item's number in its part
            }
        });
        std::vector<uint64_t>().swap(part_table());  // the calling thread's, kept no longer
        std::vector<size_t> first_id(nparts + 1, 0);
        for (size_t p = 0; p < nparts; ++p) first_id[p + 1] = first_id[p] + firsts[p].size();
        distinct_.resize(first_id[nparts]);
        ids_.reset(new uint32_t[nitems]);
        parallel_for(nparts, nthreads_, [&](size_t p) {
            for (size_t c = 0; c < firsts[p].size(); ++c) distinct_[first_id[p] + c] = recs[firsts[p][c]].u;
            for (size_t k = part_start[p]; k < part_start[p + 1]; ++k)
                ids_[recs[k].u] = uint32_t(first_id[p] + recs[k].hash);
        });
    }
    // An item as numbering reads it.
    struct Item {
        uint64_t hash;
        uint64_t head[2];  // its first 16 bytes, zeros after its end
        uint32_t n, u;
    };
    static constexpr size_t kPartItems = 32768;
    // A thread's table, reused from part to part: fresh pages cost more than clearing.
    static std::vector<uint64_t>& part_table() {
        thread_local std::vector<uint64_t> table;
        return table;
    }
    bool same(const Item& a, const Item& b) const {
        if (a.n != b.n || a.head[0] != b.head[0] || a.head[1] != b.head[1]) return false;
        return a.n <= sizeof a.head ||
               std::memcmp(items_[a.u].p + sizeof a.head, items_[b.u].p + sizeof a.head, a.n - sizeof a.head) == 0;
    }
    uint32_t id(size_t item) const { return ids_ ? ids_[item] : uint32_t(item); }
    void release() {
        for (PyObject* o : objects_) Py_XDECREF(o);
        objects_.clear();
    }

    std::vector<std::vector<Bytes>>& groups_;
    const uint32_t* index_;
    const std::vector<int64_t>& start_;
    int nthreads_;
    std::vector<size_t> base_;
    std::unique_ptr<Bytes[]> items_;
    std::unique_ptr<uint32_t[]> ids_;
    std::vector<uint32_t> distinct_, refs_;
    std::vector<PyObject*> objects_;
};

// None, or (metadata json, nrows, [(name, type, data, mask)]) of the columns
// at positions, the whole file or one row group. offset and size: the file's
// bytes within path (a member stored in an archive).
py::object read_plain(const std::string& path, const std::vector<int64_t>& positions, int64_t row_group,
                      int64_t offset, int64_t size) {
    const CancelScope cancel;
    Mapped m(path);
    if (!m.data() || offset < 0 || static_cast<uint64_t>(offset) > m.size()) return py::none();
    const size_t avail = m.size() - static_cast<size_t>(offset);
    if (size < 0) size = static_cast<int64_t>(avail);
    if (static_cast<uint64_t>(size) > avail) return py::none();
    const uint8_t* const base = m.data() + offset;
    PlainFile file;
    try {
        if (!parse_footer(base, static_cast<size_t>(size), file)) return py::none();
    } catch (const Reader::Bad&) {
        return py::none();
    }
    size_t g0 = 0, g1 = file.chunks.size();
    if (row_group >= 0) {
        if (static_cast<size_t>(row_group) >= g1) return py::none();
        g0 = static_cast<size_t>(row_group);
        g1 = g0 + 1;
    }
    int64_t nrows = 0;
    for (size_t g = g0; g < g1; ++g) nrows += file.group_rows[g];
    for (int64_t p : positions)
        if (p < 0 || static_cast<size_t>(p) >= file.columns.size()) return py::none();
    for (size_t g = g0; g < g1; ++g)
        for (int64_t p : positions) {
            const auto& c = file.chunks[g][static_cast<size_t>(p)];
            m.populate(offset + c.offset, c.size);
        }
    struct Out {
        const PlainType* type;
        py::array data;
        py::array mask;
        char* bytes;
        bool* mask_bytes;
        bool missing = false;
        // text: each row's item of its group, and each group's items (and
        // the decompressed bytes they point into)
        std::vector<uint32_t> index;
        std::vector<std::vector<Bytes>> items;
        std::vector<std::vector<uint8_t>> held;
    };
    const size_t ngroups = g1 - g0;
    std::vector<Out> outs;
    for (int64_t p : positions) {
        const PlainType* t = file.columns[static_cast<size_t>(p)].type;
        const std::vector<py::ssize_t> shape{static_cast<py::ssize_t>(nrows)};
        const bool text = t->physical == kByteArray;
        // object rows start as NULL, each filled once
        Out o{t, py::array(py::dtype(text ? std::string("O") : t->physical == kBoolean ? std::string("bool")
                                                             : std::string(1, t->kind) + std::to_string(t->itemsize)),
                           shape),
              py::array_t<bool>(shape), nullptr, nullptr};
        o.bytes = static_cast<char*>(o.data.mutable_data());
        o.mask_bytes = static_cast<bool*>(o.mask.mutable_data());
        if (text) {
            o.index.resize(static_cast<size_t>(nrows));
            o.items.resize(ngroups);
            o.held.resize(ngroups);
        }
        outs.push_back(std::move(o));
    }
    // Chunks read in parallel: each goes to its own rows of its own column.
    std::vector<int64_t> group_start(ngroups + 1, 0);
    for (size_t g = g0; g < g1; ++g) group_start[g - g0 + 1] = group_start[g - g0] + file.group_rows[g];
    const size_t tasks = positions.size() * ngroups;
    std::vector<char> task_missing(tasks, 0);
    std::atomic<bool> ok{true};
    const int nthreads = std::min(cpus(), 16);
    {
        py::gil_scoped_release release;
        parallel_for(tasks, nthreads, [&](size_t t) {
            thread_local std::vector<uint8_t> present, body;
            if (!ok) return;
            const size_t j = t / ngroups, g = g0 + t % ngroups;
            Out& o = outs[j];
            const int64_t at = group_start[g - g0];
            const auto& chunk = file.chunks[g][static_cast<size_t>(positions[j])];
            bool missing = false;
            try {
                const bool read =
                    o.type->physical == kByteArray
                        ? read_text_chunk(base, chunk, file.group_rows[g], o.items[g - g0], o.index.data() + at,
                                          present, missing, o.held[g - g0], body)
                        : read_chunk(base, chunk, o.type, file.group_rows[g], o.bytes + at * o.type->itemsize,
                                     o.mask_bytes + at, present, missing, body);
                if (!read) ok = false;
                if (o.type->physical == kByteArray)
                    for (int64_t i = at; i < at + file.group_rows[g]; ++i) o.mask_bytes[i] = o.index[i] == kNoItem;
            } catch (const Reader::Bad&) {
                ok = false;
            }
            task_missing[t] = missing;
        });
    }
    for (size_t t = 0; t < tasks; ++t)
        if (task_missing[t]) outs[t / ngroups].missing = true;
    if (!ok) return py::none();
    for (auto& o : outs) {
        if (o.type->physical != kByteArray) continue;
        TextColumn column(o.items, o.index.data(), group_start, nthreads);
        if (!column.fill(reinterpret_cast<PyObject**>(o.bytes))) return py::none();
        std::vector<uint32_t>().swap(o.index);
        std::vector<std::vector<uint8_t>>().swap(o.held);
    }
    py::list cols;
    for (size_t j = 0; j < outs.size(); ++j)
        cols.append(py::make_tuple(file.columns[static_cast<size_t>(positions[j])].name, outs[j].type->name,
                                   outs[j].data, outs[j].missing ? py::object(outs[j].mask) : py::object(py::none())));
    py::list groups;
    for (int64_t r : file.group_rows) groups.append(r);
    return py::make_tuple(py::bytes(file.meta), static_cast<int64_t>(file.columns.size()), groups, nrows, cols);
}

}  // namespace

void register_parquet_plain_read(py::module_& m) {
    m.def("parquet_read_plain", &read_plain, py::arg("path"), py::arg("positions"), py::arg("row_group") = -1,
          py::arg("offset") = 0, py::arg("size") = -1,
          "None for a file not written by parquet_write_plain (or the bytes [offset, offset + size) of path), "
          "else (metadata, column count, rows per group, "
          "nrows, [(name, type, data, mask)]). Use hlv_engine.io.parquet.read_frame instead.");
}

}  // namespace hlv_native
