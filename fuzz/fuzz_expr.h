/*
 * Runs a parser over fuzzer bytes and traps when its result breaks a rule. run splits the input
 * into a text and column names and hands both to the parser; it then walks the returned tree with
 * check_tree, or tests the position and message of a ParseError. Another exception type is not
 * caught here and ends the process.
 */
#pragma once
// Shared harness of the filter and formula targets. Input: the text, then
// optionally NUL-separated column names (else a fixed set), so the fuzzer
// also explores names holding "]", quotes and spaces.
#include <cstdint>
#include <string>
#include <vector>

#include "lang/expr.h"
#include "lang/text_util.h"

namespace fuzz {

using halvoracore::lang::Node;

inline void check(bool ok) {
    if (!ok) __builtin_trap();
}

inline void check_tree(const Node& n, size_t text_len, size_t ncols) {
    check(n.depth >= 1 && n.depth <= halvoracore::lang::max_tree_depth);
    // A position may equal the length, which is the spot just after the last character.
    check(n.position >= 0 && size_t(n.position) <= text_len);
    using K = Node::Kind;
    switch (n.kind) {
    case K::Cmp:
    case K::Arith:
    case K::Method: check(n.kids.size() == 2); break;
    case K::Not:
    case K::Neg: check(n.kids.size() == 1); break;
    case K::Or:
    case K::And: check(n.kids.size() >= 2); break;
    case K::Col: check(n.index >= 0 && size_t(n.index) < ncols); break;
    default: break;
    }
    for (const Node& k : n.kids) check_tree(k, text_len, ncols);
}

template <class Parse>
int run(const uint8_t* data, size_t size, Parse parse) {
    const std::string in(reinterpret_cast<const char*>(data), size);
    const size_t nul = in.find('\0');
    const std::string text = in.substr(0, nul);
    std::vector<std::string> cols;
    if (nul == std::string::npos) {
        cols = {"a", "b", "age", "city", "price", "x]y", "it's", "a b", "0", "städte"};
    } else {
        size_t at = nul + 1;
        for (;;) {
            const size_t next = in.find('\0', at);
            // Without a further NUL, next is npos and substr stops at the end of the input. The
            // bytes "a\0b\0" give the names "b" and "", so empty names occur too.
            cols.push_back(in.substr(at, next - at));
            if (next == std::string::npos) break;
            at = next + 1;
        }
    }
    const size_t len = halvoracore::lang::utf8_decode(text).size();
    try {
        check_tree(parse(text, cols), len, cols.size());
    } catch (const halvoracore::lang::ParseError& e) {
        check(e.position >= 0 && size_t(e.position) <= len);
        check(std::string(e.what()).find(" at position " + std::to_string(e.position)) != std::string::npos);
    }
    return 0;
}

}  // namespace fuzz
