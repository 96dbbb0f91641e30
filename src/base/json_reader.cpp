#include "base/json_reader.h"

#include <simdjson.h>

#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <string>
#include <system_error>
#include <tuple>
#include <unordered_set>
#include <utility>

#include "base/json_internal.h"
#include "base/strings.h"
#include "base/utf8.h"

namespace quorvane::base::json {

namespace {

using internal::kHex;

constexpr std::uint32_t kReplacement = 0xFFFD;

// Appends s, replacing every byte that does not belong to a valid UTF-8
// sequence by U+FFFD.
void AppendSanitizedUtf8(std::string& out, std::string_view s) {
  if (simdjson::validate_utf8(s.data(), s.size())) {
    out += s;
    return;
  }
  for (std::size_t i = 0; i < s.size();) {
    char32_t r;
    const std::size_t n = DecodeUTF8(s.substr(i), r);
    if (n == 0) {
      AppendUTF8(out, kReplacement);
      ++i;
    } else {
      out.append(s, i, n);
      i += n;
    }
  }
}

}  // namespace

const char* KindName(Kind k) {
  switch (k) {
    case Kind::Null: return "null";
    case Kind::Bool: return "bool";
    case Kind::Number: return "number";
    case Kind::String: return "string";
    case Kind::Array: return "array";
    case Kind::Object: return "object";
  }
  return "unknown";
}

namespace {

constexpr int kMaxDepth = 1000;
// Members or items an object or array gets room for at its first one.
constexpr std::size_t kFirstRoom = 4;

// Bytes that end a run of plain bytes inside a string literal: the closing
// quote, a backslash and the control characters, which are errors.
constexpr std::array<bool, 256> kStringStop = [] {
  std::array<bool, 256> t{};
  for (std::size_t c = 0; c < 0x20; ++c) t[c] = true;
  t['"'] = true;
  t['\\'] = true;
  return t;
}();

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The character as it is shown in syntax errors: 'x', or an escape for bytes
// that do not print.
std::string QuoteChar(char c) {
  const auto u = static_cast<unsigned char>(c);
  switch (c) {
    case '\'': return "'\\''";
    case '\n': return "'\\n'";
    case '\r': return "'\\r'";
    case '\t': return "'\\t'";
    default: break;
  }
  if (u >= 0x20 && u < 0x7F) return std::string("'") + c + "'";
  std::string s = "'\\x";
  s += kHex[u >> 4];
  s += kHex[u & 0xF];
  s += '\'';
  return s;
}

}  // namespace

// Recursive descent over the text, one pass: every node records the span of
// its value, strings are unescaped as they are met.
class Parser {
 public:
  explicit Parser(std::string_view text) : t_(text) {}

  static Result<Document> Parse(std::string_view text, bool whole) {
    Document doc;
    doc.text_ = std::make_shared<const std::string>(text);
    Parser p(*doc.text_);
    p.SkipSpace();
    if (Error e = p.ParseValue(doc.root_, 0)) return Fail(std::move(e));
    if (whole) {
      p.SkipSpace();
      if (!p.AtEnd()) return Fail(p.Invalid("after top-level value"));
    }
    return doc;
  }

 private:
  bool AtEnd() const { return pos_ >= t_.size(); }

  void SkipSpace() {
    while (pos_ < t_.size()) {
      const char c = t_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      ++pos_;
    }
  }

  static Error Eof() { return Error::New("unexpected end of JSON input"); }
  Error Invalid(std::string_view where) const {
    std::string m = "invalid character ";
    m += QuoteChar(t_[pos_]);
    m += ' ';
    m += where;
    return Error::New(std::move(m));
  }

  Error ParseValue(Node& n, int depth) {
    if (AtEnd()) return Eof();
    const std::size_t start = pos_;
    Error e;
    switch (t_[pos_]) {
      case '{': e = ParseObject(n, depth + 1); break;
      case '[': e = ParseArray(n, depth + 1); break;
      case '"':
        n.kind_ = Kind::String;
        e = ParseString(n.str_);
        break;
      case 't':
        n.kind_ = Kind::Bool;
        n.bool_ = true;
        e = ParseLiteral("true");
        break;
      case 'f':
        n.kind_ = Kind::Bool;
        e = ParseLiteral("false");
        break;
      case 'n':
        n.kind_ = Kind::Null;
        e = ParseLiteral("null");
        break;
      default:
        if (t_[pos_] == '-' || IsDigit(t_[pos_])) {
          n.kind_ = Kind::Number;
          e = ParseNumber();
        } else {
          e = Invalid("looking for beginning of value");
        }
    }
    if (e) return e;
    n.raw_ = t_.substr(start, pos_ - start);
    return Error();
  }

  Error ParseObject(Node& n, int depth) {
    if (depth > kMaxDepth) return DepthError();
    n.kind_ = Kind::Object;
    ++pos_;
    SkipSpace();
    if (AtEnd()) return Eof();
    if (t_[pos_] == '}') {
      ++pos_;
      return Error();
    }
    for (;;) {
      SkipSpace();
      if (AtEnd()) return Eof();
      if (t_[pos_] != '"') return Invalid("looking for beginning of object key string");
      std::string key;
      if (Error e = ParseString(key)) return e;
      SkipSpace();
      if (AtEnd()) return Eof();
      if (t_[pos_] != ':') return Invalid("after object key");
      ++pos_;
      SkipSpace();
      // Room for a few members at once: growing one by one moves every node
      // parsed so far each time.
      if (n.members_.empty()) n.members_.reserve(kFirstRoom);
      n.members_.emplace_back(std::piecewise_construct, std::forward_as_tuple(std::move(key)),
                              std::forward_as_tuple());
      if (Error e = ParseValue(n.members_.back().second, depth)) return e;
      SkipSpace();
      if (AtEnd()) return Eof();
      if (t_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (t_[pos_] == '}') {
        ++pos_;
        return Error();
      }
      return Invalid("after object key:value pair");
    }
  }

  Error ParseArray(Node& n, int depth) {
    if (depth > kMaxDepth) return DepthError();
    n.kind_ = Kind::Array;
    ++pos_;
    SkipSpace();
    if (AtEnd()) return Eof();
    if (t_[pos_] == ']') {
      ++pos_;
      return Error();
    }
    n.items_.reserve(kFirstRoom);
    for (;;) {
      SkipSpace();
      n.items_.emplace_back();
      if (Error e = ParseValue(n.items_.back(), depth)) return e;
      SkipSpace();
      if (AtEnd()) return Eof();
      if (t_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (t_[pos_] == ']') {
        ++pos_;
        return Error();
      }
      return Invalid("after array element");
    }
  }

  static Error DepthError() {
    return Error::New("JSON nested too deeply (more than " + std::to_string(kMaxDepth) +
                      " levels of arrays and objects)");
  }

  Error ParseLiteral(std::string_view word) {
    for (std::size_t k = 0; k < word.size(); ++k, ++pos_) {
      if (AtEnd()) return Eof();
      if (t_[pos_] != word[k]) {
        std::string where = "in literal ";
        where += word;
        where += " (expecting ";
        where += QuoteChar(word[k]);
        where += ')';
        return Invalid(where);
      }
    }
    return Error();
  }

  Error ParseNumber() {
    if (t_[pos_] == '-') {
      ++pos_;
      if (AtEnd()) return Eof();
    }
    if (t_[pos_] == '0') {
      ++pos_;
    } else if (IsDigit(t_[pos_])) {
      while (!AtEnd() && IsDigit(t_[pos_])) ++pos_;
    } else {
      return Invalid("in numeric literal");
    }
    if (!AtEnd() && t_[pos_] == '.') {
      ++pos_;
      if (AtEnd()) return Eof();
      if (!IsDigit(t_[pos_])) return Invalid("after decimal point in numeric literal");
      while (!AtEnd() && IsDigit(t_[pos_])) ++pos_;
    }
    if (!AtEnd() && (t_[pos_] == 'e' || t_[pos_] == 'E')) {
      ++pos_;
      if (!AtEnd() && (t_[pos_] == '+' || t_[pos_] == '-')) ++pos_;
      if (AtEnd()) return Eof();
      if (!IsDigit(t_[pos_])) return Invalid("in exponent of numeric literal");
      while (!AtEnd() && IsDigit(t_[pos_])) ++pos_;
    }
    return Error();
  }

  // Reads four hex digits at pos_, or returns -1 without moving when they
  // are not there.
  int PeekHex4(std::size_t at) const {
    if (at + 4 > t_.size()) return -1;
    int v = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      const int h = HexValue(t_[at + k]);
      if (h < 0) return -1;
      v = v * 16 + h;
    }
    return v;
  }

  // Appends a run of unescaped string bytes; `high` is the bitwise or of
  // them, so a run of plain ASCII skips the UTF-8 check.
  static void AppendRun(std::string& out, std::string_view run, unsigned char high) {
    if (high < 0x80) {
      out += run;
    } else {
      AppendSanitizedUtf8(out, run);
    }
  }

  Error ParseString(std::string& out) {
    ++pos_;  // opening quote
    std::size_t run = pos_;
    unsigned char high = 0;
    for (;;) {
      // Plain bytes, the bulk of most strings, with one test each.
      while (pos_ < t_.size() && !kStringStop[static_cast<unsigned char>(t_[pos_])]) {
        high |= static_cast<unsigned char>(t_[pos_]);
        ++pos_;
      }
      if (AtEnd()) return Eof();
      const auto c = static_cast<unsigned char>(t_[pos_]);
      if (c == '"') {
        AppendRun(out, t_.substr(run, pos_ - run), high);
        ++pos_;
        return Error();
      }
      if (c < 0x20) return Invalid("in string literal");
      AppendRun(out, t_.substr(run, pos_ - run), high);
      high = 0;
      ++pos_;
      if (AtEnd()) return Eof();
      switch (t_[pos_]) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u':
          if (Error e = ParseUnicodeEscape(out)) return e;
          run = pos_;
          continue;
        default: return Invalid("in string escape code");
      }
      ++pos_;
      run = pos_;
    }
  }

  // pos_ at the 'u' of a \u escape; leaves pos_ after the escape (and after
  // a following low-surrogate escape that pairs with it).
  Error ParseUnicodeEscape(std::string& out) {
    ++pos_;
    for (std::size_t k = 0; k < 4; ++k, ++pos_) {
      if (AtEnd()) return Eof();
      if (HexValue(t_[pos_]) < 0) return Invalid("in \\u hexadecimal character escape");
    }
    const auto cp = static_cast<std::uint32_t>(PeekHex4(pos_ - 4));
    if (cp < 0xD800 || cp > 0xDFFF) {
      AppendUTF8(out, cp);
      return Error();
    }
    if (cp < 0xDC00 && pos_ + 1 < t_.size() && t_[pos_] == '\\' && t_[pos_ + 1] == 'u') {
      const int lo = PeekHex4(pos_ + 2);
      if (lo >= 0xDC00 && lo <= 0xDFFF) {
        AppendUTF8(out,
                   0x10000 + ((cp - 0xD800) << 10) + (static_cast<std::uint32_t>(lo) - 0xDC00));
        pos_ += 6;
        return Error();
      }
    }
    // A surrogate that is not half of a pair stands for no character.
    AppendUTF8(out, kReplacement);
    return Error();
  }

  std::string_view t_;
  std::size_t pos_ = 0;
};

Result<Document> ParseFirst(std::string_view text) { return Parser::Parse(text, false); }
Result<Document> ParseWhole(std::string_view text) { return Parser::Parse(text, true); }

Result<std::int64_t> Node::AsInt64() const {
  if (kind_ != Kind::Number) return Fail(std::string("expected a number, got ") + KindName(kind_));
  if (raw_.find_first_of(".eE") != std::string_view::npos) {
    return Fail("number " + std::string(raw_) + " is not an integer");
  }
  std::int64_t v = 0;
  const auto r = std::from_chars(raw_.data(), raw_.data() + raw_.size(), v);
  if (r.ec == std::errc::result_out_of_range) {
    return Fail("number " + std::string(raw_) + " is out of range for a 64-bit integer");
  }
  if (r.ec != std::errc() || r.ptr != raw_.data() + raw_.size()) {
    return Fail("invalid number " + std::string(raw_));
  }
  return v;
}

Result<double> Node::AsDouble() const {
  if (kind_ != Kind::Number) return Fail(std::string("expected a number, got ") + KindName(kind_));
  double v = 0;
  const auto r = std::from_chars(raw_.data(), raw_.data() + raw_.size(), v);
  if (r.ec == std::errc::result_out_of_range) {
    // Too small numbers round to zero or a subnormal; only too large ones fail.
    const std::string s(raw_);
    v = std::strtod(s.c_str(), nullptr);
    if (std::isinf(v)) return Fail("number " + s + " is out of range for a double");
    return v;
  }
  if (r.ec != std::errc() || r.ptr != raw_.data() + raw_.size()) {
    return Fail("invalid number " + std::string(raw_));
  }
  return v;
}

const Node* Node::FindExact(std::string_view name) const {
  for (auto it = members_.rbegin(); it != members_.rend(); ++it) {
    if (it->first == name) return &it->second;
  }
  return nullptr;
}

const Node* Node::Find(std::string_view name) const {
  // The exact name first: the case-folding comparison is only needed when
  // it is not there.
  if (const Node* exact = FindExact(name)) return exact;
  for (auto it = members_.rbegin(); it != members_.rend(); ++it) {
    if (EqualFold(it->first, name)) return &it->second;
  }
  return nullptr;
}

namespace {

// Next character of s at i with ASCII letters (and the two non-ASCII
// characters that fold onto them, the Kelvin sign and the long s) folded to
// lower case. A byte outside valid UTF-8 is its own, distinct character.
std::uint32_t NextFolded(std::string_view s, std::size_t& i) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return static_cast<unsigned char>(LowerASCII(s[i++]));
  char32_t cp;
  const std::size_t n = DecodeUTF8(s.substr(i), cp);
  if (n == 0) {
    ++i;
    return 0x110000u + c;
  }
  i += n;
  if (cp == 0x212A) return 'k';
  if (cp == 0x017F) return 's';
  return cp;
}

}  // namespace

bool EqualFold(std::string_view a, std::string_view b) {
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    const auto ca = static_cast<unsigned char>(a[i]);
    const auto cb = static_cast<unsigned char>(b[j]);
    if ((ca | cb) < 0x80) {
      // Both ASCII, the usual case: no decoding.
      if (LowerASCII(a[i]) != LowerASCII(b[j])) return false;
      ++i;
      ++j;
      continue;
    }
    if (NextFolded(a, i) != NextFolded(b, j)) return false;
  }
  return i == a.size() && j == b.size();
}

Result<Value> ToValue(const Node& n) {
  switch (n.kind()) {
    case Kind::Null: return Value();
    case Kind::Bool: return Value(n.boolean());
    case Kind::String: return Value(n.str());
    case Kind::Number: {
      auto d = n.AsDouble();
      if (!d) return Fail(d.error());
      return Value(*d);
    }
    case Kind::Array: {
      Value::Array a;
      a.reserve(n.items().size());
      for (const Node& item : n.items()) {
        auto v = ToValue(item);
        if (!v) return v;
        a.push_back(std::move(*v));
      }
      return Value(std::move(a));
    }
    case Kind::Object: {
      Value::Object o;
      for (const auto& [k, m] : n.members()) {
        auto v = ToValue(m);
        if (!v) return v;
        o[k] = std::move(*v);  // a repeated name: the later member wins
      }
      return Value(std::move(o));
    }
  }
  return Value();
}

void WriteNode(Writer& w, const Node& n) {
  switch (n.kind()) {
    case Kind::Null: w.Null(); return;
    case Kind::Bool: w.Bool(n.boolean()); return;
    case Kind::String: w.String(n.str()); return;
    case Kind::Number: w.Raw(n.raw()); return;
    case Kind::Array:
      w.BeginArray();
      for (const Node& item : n.items()) WriteNode(w, item);
      w.EndArray();
      return;
    case Kind::Object: {
      w.BeginObject();
      std::unordered_set<std::string_view> seen;
      for (const auto& [k, m] : n.members()) {
        if (!seen.insert(k).second) continue;
        w.Key(k);
        WriteNode(w, m);
      }
      w.EndObject();
      return;
    }
  }
}

std::string Compact(const Node& n) {
  std::string out;
  Writer w(out);
  WriteNode(w, n);
  return out;
}

}  // namespace quorvane::base::json
