// JSON writing and reading for the wire formats.
//
// Writing follows the wire rules: compact by default (or two-space indented),
// <, > and & inside strings as \u003c, \u003e, \u0026, U+2028/U+2029 as
// \u2028/\u2029, each byte that is not part of valid UTF-8 as the escape
// \ufffd (U+FFFD), doubles in the shortest form that reads back the same
// (exponent form below 1e-6 and from 1e21 up). Records write their members
// in declared order through Writer; maps (Value objects) are written with keys
// in ascending byte order.
//
// Reading parses in one pass into a Node tree in which every node keeps the
// verbatim text of its value, so members can be kept as raw JSON. Strings are
// unescaped into UTF-8; bytes that are not valid UTF-8 and \u escapes of lone
// surrogates read as U+FFFD. Nesting deeper than 1000 levels is an error.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.h"

namespace quorvane::base::json {

// Appends s as a JSON string literal (with the quotes) to out.
void AppendString(std::string& out, std::string_view s);
// Appends a double in the shortest round-trip form; false (nothing written)
// for NaN and infinities, which JSON cannot hold.
bool AppendDouble(std::string& out, double d);

// Streaming writer. Separators and indentation are handled for the caller.
class Writer {
 public:
  // indent 0 writes compactly; 2 writes two-space indentation with "key": value.
  explicit Writer(std::string& out, int indent = 0);

  Writer& BeginObject();
  Writer& EndObject();
  Writer& BeginArray();
  Writer& EndArray();
  Writer& Key(std::string_view k);
  Writer& String(std::string_view s);
  Writer& Int(std::int64_t v);
  Writer& Uint(std::uint64_t v);
  // NaN and infinities are recorded as a failure (see ok()) and written as null.
  Writer& Double(double v);
  Writer& Bool(bool v);
  Writer& Null();
  // Inserts a JSON text as the next value: verbatim in compact mode;
  // re-indented in indent mode. Empty text is written as null.
  Writer& Raw(std::string_view json_text);

  // False when a value could not be written (a NaN, say).
  bool ok() const { return ok_; }

 private:
  void BeforeValue();
  void Newline();
  std::string& out_;
  int indent_;
  bool ok_ = true;
  // One entry per open container: number of members/items written so far.
  // The first levels are kept inside the writer, so that writing a small
  // record allocates nothing besides its output.
  class Counts {
   public:
    bool empty() const { return size_ == 0; }
    std::size_t size() const { return size_; }
    int& back() { return size_ <= kInline ? inline_[size_ - 1] : deep_[size_ - kInline - 1]; }
    void push_back(int v) {
      if (size_ < kInline) {
        inline_[size_] = v;
      } else {
        deep_.push_back(v);
      }
      ++size_;
    }
    void pop_back() {
      --size_;
      if (size_ >= kInline) deep_.pop_back();
    }

   private:
    static constexpr std::size_t kInline = 8;
    int inline_[kInline] = {};
    std::vector<int> deep_;
    std::size_t size_ = 0;
  };
  Counts counts_;
  bool after_key_ = false;
};

// Verbatim JSON text kept undecoded.
struct RawJson {
  std::string text;
};

// A free-form JSON value, for objects built as maps (written with sorted keys).
class Value {
 public:
  using Array = std::vector<Value>;
  using Object = std::map<std::string, Value>;  // std::string orders by bytes

  Value() : v_(nullptr) {}
  Value(std::nullptr_t) : v_(nullptr) {}
  Value(bool b) : v_(b) {}
  Value(int i) : v_(static_cast<std::int64_t>(i)) {}
  Value(std::int64_t i) : v_(i) {}
  Value(double d) : v_(d) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(Array a) : v_(std::move(a)) {}
  Value(Object o) : v_(std::move(o)) {}
  Value(RawJson r) : v_(std::move(r)) {}

  static Value MakeObject() { return Value(Object{}); }
  static Value MakeArray() { return Value(Array{}); }

  bool is_object() const { return std::holds_alternative<Object>(v_); }
  bool is_array() const { return std::holds_alternative<Array>(v_); }
  // Object member access; turns a null value into an object first.
  Value& operator[](const std::string& key);
  // Array append; turns a null value into an array first.
  void push_back(Value v);

  const auto& variant() const { return v_; }

 private:
  std::variant<std::nullptr_t, bool, std::int64_t, double, std::string, Array, Object, RawJson> v_;
};

void Write(Writer& w, const Value& v);
std::string Marshal(const Value& v);        // compact
std::string MarshalIndent(const Value& v);  // two-space indentation, no final newline

// ---- Reading ----

enum class Kind { Null, Bool, Number, String, Array, Object };
const char* KindName(Kind k);  // "null", "bool", "number", "string", "array", "object"

class Node {
 public:
  Kind kind() const { return kind_; }
  bool is_null() const { return kind_ == Kind::Null; }
  // The value's verbatim text as it stood in the input.
  std::string_view raw() const { return raw_; }

  bool boolean() const { return bool_; }
  // Unescaped string value (String nodes).
  const std::string& str() const { return str_; }
  // Number as a 64-bit signed integer; an error for fractions, exponents and
  // values out of range.
  Result<std::int64_t> AsInt64() const;
  Result<double> AsDouble() const;

  const std::vector<Node>& items() const { return items_; }
  const std::vector<std::pair<std::string, Node>>& members() const { return members_; }

  // The member with exactly this name (the last one when repeated); null
  // when there is none or this is not an object.
  const Node* FindExact(std::string_view name) const;
  // The member with exactly this name, else one whose name differs only in
  // letter case; null when neither exists.
  const Node* Find(std::string_view name) const;

 private:
  friend class Parser;
  Kind kind_ = Kind::Null;
  std::string_view raw_;
  bool bool_ = false;
  std::string str_;
  std::vector<Node> items_;
  std::vector<std::pair<std::string, Node>> members_;
};

// A parsed text; nodes point into the text it holds.
class Document {
 public:
  const Node& root() const { return root_; }
  std::string_view text() const { return *text_; }

 private:
  friend class Parser;
  std::shared_ptr<const std::string> text_;
  Node root_;
};

// The first JSON value of text; whatever follows it is ignored (request bodies).
// Empty input is the error "unexpected end of JSON input".
Result<Document> ParseFirst(std::string_view text);
// The whole text as one JSON value, white space around it allowed (lines).
Result<Document> ParseWhole(std::string_view text);

// Case-insensitive name comparison used for member matching.
bool EqualFold(std::string_view a, std::string_view b);

// A parsed value as generic maps and lists: every number becomes a double
// (an error when it is too large for one), a repeated member name keeps the
// later value. Written again, objects come out with sorted keys.
Result<Value> ToValue(const Node& n);

// A parsed value written again through w: members in their order (of a
// repeated name only the first, as the readers take it), strings with the
// writer's escapes, numbers as they were written. Compact, what the input's
// layout was, and free of the raw "<" and ">" that would let a string close
// a tag around it.
void WriteNode(Writer& w, const Node& n);
std::string Compact(const Node& n);

}  // namespace quorvane::base::json
