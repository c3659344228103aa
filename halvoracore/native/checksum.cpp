// CRC-32 of large buffers for the worker's channel: a frame of tens of
// megabytes is announced with its checksum before it is sent, so summing it
// on one thread would hold the answer back.
#include <zlib.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "native/native.h"

namespace py = pybind11;

namespace hlv_native {

namespace {

uLong sum(uLong c, const unsigned char* p, size_t n) {
    while (n > 0) {
        const uInt step = uInt(std::min<size_t>(n, size_t(1) << 30));
        c = crc32(c, p, step);
        p += step;
        n -= step;
    }
    return c;
}

// zlib's crc32(data, value): parts summed on threads, then combined.
unsigned long crc32_of(py::buffer data, unsigned long value) {
    const py::buffer_info info = data.request();
    if (!PyBuffer_IsContiguous(info.view(), 'C')) throw py::value_error("crc32 needs a contiguous buffer");
    const auto* p = static_cast<const unsigned char*>(info.ptr);
    const size_t size = size_t(info.size) * size_t(info.itemsize);
    constexpr size_t kPart = 4 << 20;
    const size_t parts = std::min<size_t>({size / kPart, size_t(std::max(1u, std::thread::hardware_concurrency())), 8});
    py::gil_scoped_release released;
    if (parts < 2) return sum(uLong(value), p, size);
    const size_t len = size / parts;
    std::vector<uLong> sums(parts, 0);
    std::vector<std::thread> threads;
    for (size_t i = 1; i < parts; ++i)
        threads.emplace_back([&, i] { sums[i] = sum(crc32(0L, Z_NULL, 0), p + i * len, i + 1 == parts ? size - i * len : len); });
    sums[0] = sum(uLong(value), p, len);
    for (auto& t : threads) t.join();
    uLong c = sums[0];
    for (size_t i = 1; i < parts; ++i) c = crc32_combine(c, sums[i], z_off_t(i + 1 == parts ? size - i * len : len));
    return c;
}

}  // namespace

void register_checksum(py::module_& m) {
    m.def("crc32", &crc32_of, py::arg("data"), py::arg("value") = 0,
          "zlib.crc32(data, value), summed on several threads for a large buffer.");
}

}  // namespace hlv_native
