// The pages of a parquet file of any writer checked before DuckDB decodes
// them (parquet_check.h), for Python.
#include <pybind11/stl.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <stdexcept>
#include <thread>

#include "native/native.h"
#include "native/parquet_check.h"

namespace py = pybind11;

namespace hlv_native {

namespace {

// None, or the reason the file cannot be read; positions None: every
// column. The bytes [offset, offset + size) of path are the file.
py::object check_file(const std::string& path, const std::optional<std::vector<int64_t>>& positions, int64_t start,
                      int64_t stop, int64_t offset, int64_t size, double most) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return py::str("it cannot be opened");
    struct stat st;
    // Opening a directory read-only succeeds, so the kind is tested here; only for a regular file
    // is st_size the byte count that the checks below rely on.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return py::str("it is not a file");
    }
    const uint64_t whole = static_cast<uint64_t>(st.st_size);
    // The size is compared with what is left after offset, not added to it, so no sum can
    // overflow: with 100 bytes, offset 90 and size 20, 20 > 10 is refused. A negative size passes
    // and means up to the end.
    if (offset < 0 || static_cast<uint64_t>(offset) > whole ||
        (size >= 0 && static_cast<uint64_t>(size) > whole - offset)) {
        ::close(fd);
        return py::str("it is cut short");
    }
    const size_t n = size >= 0 ? static_cast<size_t>(size) : static_cast<size_t>(whole - offset);
    // The smallest frame is 12 bytes: PAR1 at the front, then a 4-byte footer length and PAR1 at
    // the end.
    if (n < 12) {
        ::close(fd);
        return py::str("it is not a parquet file (or is cut short)");
    }
    // mmap takes only page-aligned file offsets, so the whole file is mapped and offset is added
    // to the pointer later. The mapping outlives the descriptor, which can be closed at once.
    void* p = ::mmap(nullptr, whole, PROT_READ, MAP_PRIVATE, fd, 0);
    ::close(fd);
    if (p == MAP_FAILED) return py::str("it cannot be read");
    ::madvise(p, whole, MADV_SEQUENTIAL);
    sizes::Read want;
    want.rows_from = start;
    want.rows_to = stop;
    // Zero, a negative number, NaN or anything from kSaturated up leaves want.most as Read set it.
    if (most > 0 && most < static_cast<double>(sizes::kSaturated)) want.most = static_cast<uint64_t>(most);
    // hardware_concurrency may return 0 when the count is unknown.
    want.threads = std::max(1u, std::thread::hardware_concurrency());
    if (positions) {
        want.all_fields = false;
        want.positions = *positions;
    }
    std::string why;
    {
        // Nothing in this block touches a Python object; the reason stays a std::string until the
        // GIL is held again.
        py::gil_scoped_release release;
        try {
            check::validate(static_cast<const uint8_t*>(p) + offset, n, want);
        } catch (const sizes::Damaged& d) {
            why = d.why;
        } catch (const std::bad_alloc&) {
            why = "its pages declare more than can be held";
        }
    }
    ::munmap(p, whole);
    if (why.empty()) return py::none();
    return py::str(why);
}

// Adds to the file at path, as DuckDB wrote it, the CRC-32 of its bytes
// before the footer (check::kSealKey), which reads then compare.
void seal_file(const std::string& path) {
    py::gil_scoped_release release;
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("cannot open the file written");
    struct stat st;
    std::string footer;
    size_t data_end = 0;
    if (::fstat(fd, &st) == 0 && st.st_size >= 12) {
        const size_t n = static_cast<size_t>(st.st_size);
        void* p = ::mmap(nullptr, n, PROT_READ, MAP_SHARED, fd, 0);
        if (p != MAP_FAILED) {
            const auto* d = static_cast<const uint8_t*>(p);
            try {
                uint32_t len;
                std::memcpy(&len, d + n - 8, 4);
                // The file ends with the footer, its length and PAR1: for 1000 bytes and a length
                // of 200, the data ends at 792 and the CRC covers bytes 0 to 791.
                data_end = n - 8 - len;
                footer = check::footer_with(d, n, check::kSealKey, std::to_string(check::crc_of(d, data_end)));
            } catch (const sizes::Damaged&) {
                footer.clear();
            }
            ::munmap(p, n);
        }
    }
    // An empty footer stands for each failure above: fstat, a short file, mmap or Damaged.
    if (footer.empty()) {
        ::close(fd);
        throw std::runtime_error("the file written has no footer to seal");
    }
    // Taken before the appends, as the length counts the footer without the 8 bytes after it.
    const uint32_t len = static_cast<uint32_t>(footer.size());
    footer.append(reinterpret_cast<const char*>(&len), 4);
    footer += "PAR1";
    // Writing starts where the old footer did, so the bytes under the CRC stay as they were. A
    // short write counts as failure and skips the truncation, which drops what a longer old tail
    // would leave behind.
    bool ok = ::pwrite(fd, footer.data(), footer.size(), static_cast<off_t>(data_end)) ==
                  static_cast<ssize_t>(footer.size()) &&
              ::ftruncate(fd, static_cast<off_t>(data_end + footer.size())) == 0;
    ::close(fd);
    if (!ok) throw std::runtime_error("cannot seal the file written");
}

}  // namespace

void register_parquet_check(py::module_& m) {
    m.def("parquet_check", &check_file, py::arg("path"), py::arg("positions") = py::none(), py::arg("start") = 0,
          py::arg("stop") = -1, py::arg("offset") = 0, py::arg("size") = -1, py::arg("most") = 0,
          "None, or why the pages of the columns at positions (None: all) of the row groups holding rows "
          "[start, stop) (stop < 0: to the end) cannot be read: checksums, levels, runs, dictionary indices "
          "and values checked before DuckDB decodes them; most > 0: no page is decompressed into more bytes. Use hlv_engine.io.parquet instead.");
    // Failure here raises RuntimeError, whereas parquet_check returns its reason as text.
    m.def("parquet_seal", &seal_file, py::arg("path"),
          "Adds the CRC-32 of the data of the file DuckDB wrote at path to its footer, which reads compare.");
}

}  // namespace hlv_native
