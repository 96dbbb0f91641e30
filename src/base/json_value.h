// Free-form JSON values (json::Value), built as maps and lists and written
// through the Writer.
//
// - Objects are maps keyed by std::string, so they are written with their
//   keys in ascending byte order, whatever order they were set in; a record
//   whose members must keep a declared order is written with Writer directly.
// - Numbers are 64-bit integers (int widens) or doubles; strings are kept as
//   given and escaped when written (json_writer.h has the bytes).
// - RawJSON is JSON text kept undecoded, written through Writer::Raw: as it is
//   by Marshal, so it must be valid JSON; re-laid out by MarshalIndent.
// - Marshal and MarshalIndent cannot report a NaN or an infinity, which come
//   out as null; write to a Writer of your own to see them in its ok().
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/json_writer.h"

namespace quorvane::base::json {

// Verbatim JSON text kept undecoded.
struct RawJSON {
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
  Value(RawJSON r) : v_(std::move(r)) {}

  static Value MakeObject() { return Value(Object{}); }
  static Value MakeArray() { return Value(Array{}); }

  bool is_object() const { return std::holds_alternative<Object>(v_); }
  bool is_array() const { return std::holds_alternative<Array>(v_); }
  // Object member access; a value that is not an object (null, say) becomes an
  // empty one first.
  Value& operator[](const std::string& key);
  // Array append; a value that is not an array (null, say) becomes an empty
  // one first.
  void push_back(Value v);

  const auto& variant() const { return v_; }

 private:
  std::variant<std::nullptr_t, bool, std::int64_t, double, std::string, Array, Object, RawJSON> v_;
};

void Write(Writer& w, const Value& v);
std::string Marshal(const Value& v);        // compact
std::string MarshalIndent(const Value& v);  // two-space indentation, no final newline

}  // namespace quorvane::base::json
