#include "base/json_writer.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <string>

#include "base/json_internal.h"
#include "base/json_reader.h"
#include "base/utf8.h"

namespace quorvane::base::json {

namespace {

using internal::kHex;

// Bytes that AppendString cannot copy as they are, as a table: strings are
// scanned byte by byte, and one load beats seven comparisons.
constexpr std::array<bool, 256> kNeedsEscape = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 256; ++c) {
    t[static_cast<std::size_t>(c)] =
        c < 0x20 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&' || c >= 0x80;
  }
  return t;
}();

bool NeedsEscape(unsigned char c) { return kNeedsEscape[c]; }

}  // namespace

void AppendString(std::string& out, std::string_view s) {
  std::size_t i = 0;
  while (i < s.size() && !NeedsEscape(static_cast<unsigned char>(s[i]))) ++i;
  if (i == s.size()) {
    // Nothing to escape, the usual case (member names, most values): the
    // quotes and the bytes go in with one write.
    const std::size_t at = out.size();
    const std::size_t size = at + s.size() + 2;
    // The size is passed in again rather than read from the callback's
    // second argument, which g++ 12's library sets to the new capacity.
    out.resize_and_overwrite(size, [&](char* p, std::size_t) {
      p[at] = '"';
      if (!s.empty()) std::memcpy(p + at + 1, s.data(), s.size());
      p[size - 1] = '"';
      return size;
    });
    return;
  }
  out += '"';
  std::size_t start = 0;  // first byte not yet copied
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (!NeedsEscape(c)) {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      char32_t r;
      const std::size_t n = DecodeUTF8(s.substr(i), r);
      // U+2028 and U+2029 break JavaScript string literals, so they go escaped.
      const bool separator = n != 0 && (r == 0x2028 || r == 0x2029);
      if (n != 0 && !separator) {
        i += n;
        continue;
      }
      out.append(s.data() + start, i - start);
      if (separator) {
        out += r == 0x2028 ? "\\u2028" : "\\u2029";
        i += 3;
      } else {
        out += "\\ufffd";
        ++i;
      }
      start = i;
      continue;
    }
    out.append(s.data() + start, i - start);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
    }
    ++i;
    start = i;
  }
  out.append(s.data() + start, s.size() - start);
  out += '"';
}

bool AppendDouble(std::string& out, double d) {
  if (!std::isfinite(d)) return false;
  const double a = std::fabs(d);
  const bool exponent = a != 0 && (a < 1e-6 || a >= 1e21);
  char buf[64];
  if (!exponent && a >= 9007199254740992.0) {
    // Every double from 2^53 up is a whole number, and the fixed form would
    // spell out its exact value (12345678901234567168); the shortest digits
    // that read back the same, padded with zeros, are 12345678901234567000.
    const auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    const std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
    const std::size_t e = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e)) {
      if (c == '-') out += '-';
      if (c >= '0' && c <= '9') digits += c;
    }
    int exp10 = 0;
    std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+'), sci.data() + sci.size(), exp10);
    out += digits;
    out.append(static_cast<std::size_t>(exp10 + 1) - digits.size(), '0');
    return true;
  }
  const auto r = std::to_chars(buf, buf + sizeof buf, d,
                               exponent ? std::chars_format::scientific : std::chars_format::fixed);
  std::size_t n = static_cast<std::size_t>(r.ptr - buf);
  // "1e-07" reads better as "1e-7"; positive exponents keep their form.
  if (exponent && n >= 4 && buf[n - 4] == 'e' && buf[n - 3] == '-' && buf[n - 2] == '0') {
    buf[n - 2] = buf[n - 1];
    --n;
  }
  out.append(buf, n);
  return true;
}

// ---- Writer ----

Writer::Writer(std::string& out, int indent) : out_(out), indent_(indent) {}

void Writer::Newline() {
  if (indent_ <= 0) return;
  out_ += '\n';
  out_.append(counts_.size() * static_cast<std::size_t>(indent_), ' ');
}

void Writer::BeforeValue() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (counts_.empty()) return;
  if (counts_.back() > 0) out_ += ',';
  Newline();
  ++counts_.back();
}

Writer& Writer::BeginObject() {
  BeforeValue();
  out_ += '{';
  counts_.push_back(0);
  return *this;
}

Writer& Writer::EndObject() {
  const int n = counts_.empty() ? 0 : counts_.back();
  if (!counts_.empty()) counts_.pop_back();
  if (n > 0) Newline();
  out_ += '}';
  return *this;
}

Writer& Writer::BeginArray() {
  BeforeValue();
  out_ += '[';
  counts_.push_back(0);
  return *this;
}

Writer& Writer::EndArray() {
  const int n = counts_.empty() ? 0 : counts_.back();
  if (!counts_.empty()) counts_.pop_back();
  if (n > 0) Newline();
  out_ += ']';
  return *this;
}

Writer& Writer::Key(std::string_view k) {
  if (!counts_.empty()) {
    if (counts_.back() > 0) out_ += ',';
    Newline();
    ++counts_.back();
  }
  AppendString(out_, k);
  out_ += ':';
  if (indent_ > 0) out_ += ' ';
  after_key_ = true;
  return *this;
}

Writer& Writer::String(std::string_view s) {
  BeforeValue();
  AppendString(out_, s);
  return *this;
}

Writer& Writer::Int(std::int64_t v) {
  BeforeValue();
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
  return *this;
}

Writer& Writer::Uint(std::uint64_t v) {
  BeforeValue();
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
  return *this;
}

Writer& Writer::Double(double v) {
  BeforeValue();
  if (!AppendDouble(out_, v)) {
    ok_ = false;
    out_ += "null";
  }
  return *this;
}

Writer& Writer::Bool(bool v) {
  BeforeValue();
  out_ += v ? "true" : "false";
  return *this;
}

Writer& Writer::Null() {
  BeforeValue();
  out_ += "null";
  return *this;
}

namespace {

// Writes the valid JSON text t indented, starting at nesting level depth:
// white space between tokens is dropped and layout added as the Writer does
// it; member order and number texts stay as they were. Strings are copied
// with <, >, & and the line separators escaped, as all output has them.
void AppendReindented(std::string& out, std::string_view t, std::size_t depth, int indent) {
  const auto newline = [&] {
    out += '\n';
    out.append(depth * static_cast<std::size_t>(indent), ' ');
  };
  const auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  const auto next_token = [&](std::size_t i) {
    while (i < t.size() && is_space(t[i])) ++i;
    return i;
  };
  for (std::size_t i = 0; i < t.size(); ++i) {
    const char c = t[i];
    switch (c) {
      case ' ':
      case '\t':
      case '\n':
      case '\r': break;
      case '{':
      case '[': {
        const std::size_t j = next_token(i + 1);
        if (j < t.size() && (t[j] == '}' || t[j] == ']')) {
          out += c;
          out += t[j];
          i = j;
        } else {
          out += c;
          ++depth;
          newline();
        }
        break;
      }
      case '}':
      case ']':
        --depth;
        newline();
        out += c;
        break;
      case ',':
        out += ',';
        newline();
        break;
      case ':': out += ": "; break;
      case '"': {
        out += '"';
        for (++i; i < t.size() && t[i] != '"'; ++i) {
          const char s = t[i];
          if (s == '\\') {
            out += s;
            out += t[++i];
          } else if (s == '<') {
            out += "\\u003c";
          } else if (s == '>') {
            out += "\\u003e";
          } else if (s == '&') {
            out += "\\u0026";
          } else if (s == '\xE2' && i + 2 < t.size() && t[i + 1] == '\x80' &&
                     (t[i + 2] == '\xA8' || t[i + 2] == '\xA9')) {
            out += t[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
            i += 2;
          } else {
            out += s;
          }
        }
        out += '"';
        break;
      }
      default: out += c;
    }
  }
}

std::string_view TrimSpace(std::string_view s) {
  const auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

Writer& Writer::Raw(std::string_view json_text) {
  BeforeValue();
  if (json_text.empty()) {
    out_ += "null";
    return *this;
  }
  if (indent_ <= 0) {
    out_ += json_text;
    return *this;
  }
  // Only valid JSON can be laid out; anything else goes out as it is and
  // marks the output as faulty.
  if (!ParseWhole(json_text)) {
    ok_ = false;
    out_ += json_text;
    return *this;
  }
  AppendReindented(out_, TrimSpace(json_text), counts_.size(), indent_);
  return *this;
}

}  // namespace quorvane::base::json
