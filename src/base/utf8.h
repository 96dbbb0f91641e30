// Decoding and encoding of UTF-8 text one code point at a time.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quorvane::base {

// Decodes one shortest-form UTF-8 sequence at the start of s (no surrogates,
// nothing above U+10FFFF) into out. Returns its length (1 to 4), or 0 when s
// is empty or does not start with a valid sequence; out is then unchanged.
std::size_t DecodeUTF8(std::string_view s, char32_t& out);

// Appends the UTF-8 form of the code point r (at most U+10FFFF) to out.
void AppendUTF8(std::string& out, char32_t r);

}  // namespace quorvane::base
