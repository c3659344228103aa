// What a read of a parquet file declares it will take, for Python: judged
// before the file reaches a decoder (ours or DuckDB's).
#include <pybind11/stl.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>

#include "native/native.h"
#include "native/parquet_sizes.h"

namespace py = pybind11;

namespace hlv_native {

namespace {

// (bytes, None) or (None, the reason the file cannot be read); positions
// None: every column. The bytes [offset, offset + size) of path are the file.
py::tuple declared(const std::string& path, const std::optional<std::vector<int64_t>>& positions, int64_t start,
                   int64_t stop, int64_t offset, int64_t size, double most) {
    // Same three-part shape as a successful answer, so the caller can unpack either one; None in
    // first place marks a refusal.
    const auto refused = [](const std::string& why) { return py::make_tuple(py::none(), why, py::list()); };
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return refused("it cannot be opened");
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return refused("it is not a file");
    }
    const uint64_t whole = static_cast<uint64_t>(st.st_size);
    // The offset is checked first so that whole - offset cannot wrap below zero, and size is
    // compared with that remainder rather than added to offset, which could overflow. With 100
    // bytes, offset 90 and size 20, 20 > 10 is refused.
    if (offset < 0 || static_cast<uint64_t>(offset) > whole || (size >= 0 && static_cast<uint64_t>(size) > whole - offset)) {
        ::close(fd);
        return refused("it is cut short");
    }
    const size_t n = size >= 0 ? static_cast<size_t>(size) : static_cast<size_t>(whole - offset);
    // Two 4-byte magic marks and the 4-byte footer length already take 12 bytes.
    if (n < 12 || whole == 0) {
        ::close(fd);
        return refused("it is not a parquet file (or is cut short)");
    }
    // Mapped from 0, since mmap takes only page-aligned offsets; the caller's offset is added to
    // the pointer below. The mapping outlives the descriptor, closed next.
    void* p = ::mmap(nullptr, whole, PROT_READ, MAP_PRIVATE, fd, 0);
    ::close(fd);
    if (p == MAP_FAILED) return refused("it cannot be read");
    sizes::Read want;
    want.rows_from = start;
    want.rows_to = stop;
    // Zero, a negative, NaN or anything from kSaturated up leaves want.most at its default.
    if (most > 0 && most < static_cast<double>(sizes::kSaturated)) want.most = static_cast<uint64_t>(most);
    // An empty list is not None: it still turns all_fields off.
    if (positions) {
        want.all_fields = false;
        want.positions = *positions;
    }
    std::string why;
    sizes::Declared got;
    {
        // No Python object is touched without the GIL: results wait in got and why, and the tuples
        // are built once it is held again.
        py::gil_scoped_release release;
        try {
            got = sizes::declared(static_cast<const uint8_t*>(p) + offset, n, want);
        } catch (const sizes::Damaged& d) {
            why = d.why;
        } catch (const sizes::TooLarge& t) {
            // Not a refusal: why stays empty, so this figure is returned as the bytes, while
            // dictionary_chunk keeps its initial value because got was never assigned.
            got.bytes = t.bytes;
        }
    }
    ::munmap(p, whole);
    if (!why.empty()) return refused(why);
    return py::make_tuple(got.bytes, py::none(), got.dictionary_chunk);
}

}  // namespace

void register_parquet_sizes(py::module_& m) {
    m.def("parquet_declared", &declared, py::arg("path"), py::arg("positions") = py::none(), py::arg("start") = 0,
          py::arg("stop") = -1, py::arg("offset") = 0, py::arg("size") = -1, py::arg("most") = 0,
          "(bytes, None, chunks): what reading the columns at positions (None: all) of the row groups holding "
          "rows [start, stop) (stop < 0: to the end) takes by what the file declares, and per column read the "
          "bytes of one of DuckDB's chunks of rows at its longest dictionary entry; (None, reason, []) for a "
          "file that cannot be read; most > 0: the footer is read no further once its metadata alone takes "
          "more. Use hlv_engine.io.parquet instead.");
}

}  // namespace hlv_native
