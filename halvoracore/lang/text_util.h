#pragma once
// UTF-8 <-> code points. Positions users see are code-point offsets, the same
// as Python string indices.
#include <string>

namespace halvoracore::lang {

// Invalid bytes become U+FFFD, so any input decodes.
std::u32string utf8_decode(const std::string& s);
std::string utf8_encode(const std::u32string& s);
void utf8_append(std::string& out, char32_t c);

}  // namespace halvoracore::lang
