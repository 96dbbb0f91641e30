#include "base/surrogates.h"

#include <cstddef>

#include "base/utf8.h"

namespace quorvane::base {

namespace {

constexpr std::string_view kReplacementUTF8 = "\xEF\xBF\xBD";

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of the \u escape at s[at] (its backslash), or -1.
int escapeAt(std::string_view s, std::size_t at) {
  if (at + 6 > s.size() || s[at] != '\\' || s[at + 1] != 'u') return -1;
  int v = 0;
  for (std::size_t k = 2; k < 6; ++k) {
    const int h = hexDigit(s[at + k]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

bool isHigh(int u) { return u >= 0xD800 && u <= 0xDBFF; }
bool isLow(int u) { return u >= 0xDC00 && u <= 0xDFFF; }

}  // namespace

LoneSurrogates LiteralLoneSurrogates(std::string_view literal) {
  LoneSurrogates ends;
  if (literal.size() < 2 || literal.front() != '"' || literal.back() != '"') return ends;
  const std::size_t close = literal.size() - 1;
  if (const int u = escapeAt(literal, 1); isLow(u) && 7 <= close) {
    ends.leading = static_cast<char16_t>(u);
  }
  // Walk the escapes, so that an escaped backslash before "u" is not read as
  // one, and a high half that a low one follows counts as paired.
  for (std::size_t i = 1; i < close;) {
    if (literal[i] != '\\') {
      ++i;
      continue;
    }
    const int u = escapeAt(literal, i);
    if (u < 0) {
      i += 2;
      continue;
    }
    if (isHigh(u) && isLow(escapeAt(literal, i + 6))) {
      i += 12;
      continue;
    }
    if (isHigh(u) && i + 6 == close) ends.trailing = static_cast<char16_t>(u);
    i += 6;
  }
  return ends;
}

void SurrogateJoiner::Join(std::string& text, LoneSurrogates ends) {
  // A piece without text neither pairs nor breaks a held half.
  if (text.empty()) return;
  if (held_ != 0) {
    if (ends.leading != 0 && text.starts_with(kReplacementUTF8)) {
      std::string pair;
      AppendUTF8(pair, 0x10000 + ((static_cast<char32_t>(held_) - 0xD800) << 10) +
                           (static_cast<char32_t>(ends.leading) - 0xDC00));
      text.replace(0, kReplacementUTF8.size(), pair);
    } else {
      text.insert(0, kReplacementUTF8);
    }
    held_ = 0;
  }
  if (ends.trailing != 0 && text.ends_with(kReplacementUTF8)) {
    text.resize(text.size() - kReplacementUTF8.size());
    held_ = ends.trailing;
  }
}

void SurrogateJoiner::Release(std::string& out) {
  if (held_ == 0) return;
  out += kReplacementUTF8;
  held_ = 0;
}

}  // namespace quorvane::base
