/*
 * Gives the text helpers their behaviour: white space is judged on decoded code points, while case
 * folding and joining work on plain bytes. TrimSpace decodes through DecodeUTF8 from both ends and
 * stops at the first sequence that is invalid or not white space.
 */
#include "base/strings.h"

#include <cstdint>

#include "base/utf8.h"

namespace quorvane::base {

bool IsUnicodeSpace(char32_t c) {
  switch (c) {
    case U' ':
    case U'\t':
    case U'\n':
    case U'\v':
    case U'\f':
    case U'\r':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000: return true;
    default: return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty()) {
    char32_t c;
    const std::size_t n = DecodeUTF8(s, c);
    // n is tested first because c is not set when decoding fails.
    if (n == 0 || !IsUnicodeSpace(c)) break;
    s.remove_prefix(n);
  }
  while (!s.empty()) {
    // The last sequence starts at most three continuation bytes back.
    std::size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 &&
           (static_cast<std::uint8_t>(s[start]) & 0xC0) == 0x80) {
      --start;
    }
    char32_t c;
    const std::size_t n = DecodeUTF8(s.substr(start), c);
    // The decoded sequence must reach exactly to the end. For "a", space, 0x80 the tail is two
    // bytes but n is 1, so the space stays.
    if (n != s.size() - start || !IsUnicodeSpace(c)) break;
    s.remove_suffix(n);
  }
  return s;
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

std::string LowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = LowerASCII(c);
  return out;
}

}  // namespace quorvane::base
