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
#include <string>
#include <thread>
#include <vector>

#include "native/native.h"
#include "native/parquet_plain.h"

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

// None, or (metadata json, nrows, [(name, type, data, mask)]) of the columns
// at positions, the whole file or one row group.
py::object read_plain(const std::string& path, const std::vector<int64_t>& positions, int64_t row_group) {
    Mapped m(path);
    if (!m.data()) return py::none();
    PlainFile file;
    try {
        if (!parse_footer(m.data(), m.size(), file)) return py::none();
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
            m.populate(c.offset, c.size);
        }
    struct Out {
        const PlainType* type;
        py::array data;
        py::array mask;
        char* bytes;
        bool* mask_bytes;
        bool missing = false;
    };
    std::vector<Out> outs;
    for (int64_t p : positions) {
        const PlainType* t = file.columns[static_cast<size_t>(p)].type;
        const std::vector<py::ssize_t> shape{static_cast<py::ssize_t>(nrows)};
        Out o{t, py::array(py::dtype(t->physical == kBoolean ? std::string("bool")
                                                             : std::string(1, t->kind) + std::to_string(t->itemsize)),
                           shape),
              py::array_t<bool>(shape), nullptr, nullptr};
        o.bytes = static_cast<char*>(o.data.mutable_data());
        o.mask_bytes = static_cast<bool*>(o.mask.mutable_data());
        outs.push_back(std::move(o));
    }
    // Chunks read in parallel: each goes to its own rows of its own column.
    std::vector<int64_t> group_start(g1 - g0 + 1, 0);
    for (size_t g = g0; g < g1; ++g) group_start[g - g0 + 1] = group_start[g - g0] + file.group_rows[g];
    const size_t ngroups = g1 - g0;
    const size_t tasks = positions.size() * ngroups;
    std::vector<char> task_missing(tasks, 0);
    std::atomic<size_t> next{0};
    std::atomic<bool> ok{true};
    {
        py::gil_scoped_release release;
        const auto work = [&] {
            std::vector<uint8_t> present;
            for (size_t t = next++; t < tasks && ok; t = next++) {
                const size_t j = t / ngroups, g = g0 + t % ngroups;
                Out& o = outs[j];
                const int64_t at = group_start[g - g0];
                bool missing = false;
                try {
                    if (!read_chunk(m.data(), file.chunks[g][static_cast<size_t>(positions[j])], o.type,
                                    file.group_rows[g], o.bytes + at * o.type->itemsize, o.mask_bytes + at, present,
                                    missing))
                        ok = false;
                } catch (const Reader::Bad&) {
                    ok = false;
                }
                task_missing[t] = missing;
            }
        };
        const size_t nthreads =
            std::min<size_t>({tasks, 8, std::max(1u, std::thread::hardware_concurrency())});
        std::vector<std::thread> threads;
        for (size_t i = 1; i < nthreads; ++i) threads.emplace_back(work);
        work();
        for (auto& th : threads) th.join();
    }
    for (size_t t = 0; t < tasks; ++t)
        if (task_missing[t]) outs[t / ngroups].missing = true;
    if (!ok) return py::none();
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
          "None for a file not written by parquet_write_plain, else (metadata, column count, rows per group, "
          "nrows, [(name, type, data, mask)]). Use hlv_engine.io.parquet.read_frame instead.");
}

}  // namespace hlv_native
