// Small string helpers shared across folders.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quorvane::base {

// True for the code points that Unicode calls white space: ASCII space, \t,
// \n, \v, \f, \r, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029,
// U+202F, U+205F and U+3000.
bool IsUnicodeSpace(char32_t c);

// s without leading and trailing white space (as IsUnicodeSpace defines it,
// decoded as UTF-8). Bytes that are not valid UTF-8 are never trimmed.
std::string_view TrimSpace(std::string_view s);

// c with the ASCII letters A-Z made lower case; every other byte unchanged.
constexpr char LowerASCII(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}
// s with the ASCII letters A-Z made lower case; every other byte unchanged.
std::string LowerASCII(std::string_view s);

// The parts with sep between each two.
std::string Join(const std::vector<std::string>& parts, std::string_view sep);

}  // namespace quorvane::base
