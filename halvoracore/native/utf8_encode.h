#pragma once
// The UTF-8 encoder of the kernels and the language's texts: one code point
// (below 0x110000) a call, each byte handed to put(char), so the caller keeps
// its own buffer (a pointer, a string). No Python, no GUI.
#include <cstdint>

namespace hlv_native {

inline bool is_surrogate(uint32_t c) { return c >= 0xD800 && c < 0xE000; }

// A surrogate (U+D800 to U+DFFF) is no character: with RefuseSurrogates it is
// not written and the answer is false; without, it is written as it stands.
template <bool RefuseSurrogates, class Put>
inline bool utf8_encode(uint32_t c, Put&& put) {
    if (c < 0x80) {
        put(char(c));
    } else if (c < 0x800) {
        put(char(0xC0 | (c >> 6)));
        put(char(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        if constexpr (RefuseSurrogates) {
            if (is_surrogate(c)) return false;
        }
        put(char(0xE0 | (c >> 12)));
        put(char(0x80 | ((c >> 6) & 0x3F)));
        put(char(0x80 | (c & 0x3F)));
    } else {
        put(char(0xF0 | (c >> 18)));
        put(char(0x80 | ((c >> 12) & 0x3F)));
        put(char(0x80 | ((c >> 6) & 0x3F)));
        put(char(0x80 | (c & 0x3F)));
    }
    return true;
}

}  // namespace hlv_native
