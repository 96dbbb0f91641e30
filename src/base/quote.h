// Double-quoted string literals with escapes, written the way log values and
// prompt attributes (id=%q) need them:
//   - '"' and '\\' get a backslash; \a \b \f \n \r \t \v for those controls;
//   - other control bytes, DEL and bytes that are not valid UTF-8: \x + 2 hex;
//   - other non-printable runes (every space but the ASCII blank among them):
//     \u + 4 hex, or \U + 8 hex above U+FFFF;
//   - everything else, non-ASCII letters included, as is.
// Hex digits are lower case.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quorvane::base {

// Letters, marks, numbers, punctuation, symbols and the ASCII blank.
bool IsPrint(char32_t r);

void AppendQuoted(std::string& out, std::string_view s);
std::string Quote(std::string_view s);

}  // namespace quorvane::base
