#include "base/json_value.h"

#include <string>
#include <utility>
#include <variant>

namespace quorvane::base::json {

// Anything else the value held is dropped, and a missing key is added as null, even by a mere
// read.
Value& Value::operator[](const std::string& key) {
  if (!is_object()) v_ = Object{};
  return std::get<Object>(v_)[key];
}

// v is separate from this value, so x.push_back(x) with x = 5 gives [5].
void Value::push_back(Value v) {
  if (!is_array()) v_ = Array{};
  std::get<Array>(v_).push_back(std::move(v));
}

namespace {

struct ValueWriter {
  Writer& w;
  void operator()(std::nullptr_t) const { w.Null(); }
  void operator()(bool b) const { w.Bool(b); }
  void operator()(std::int64_t i) const { w.Int(i); }
  void operator()(double d) const { w.Double(d); }
  void operator()(const std::string& s) const { w.String(s); }
  void operator()(const Value::Array& a) const {
    w.BeginArray();
    for (const Value& v : a) Write(w, v);
    w.EndArray();
  }
  void operator()(const Value::Object& o) const {
    w.BeginObject();
    for (const auto& [k, v] : o) {
      w.Key(k);
      Write(w, v);
    }
    w.EndObject();
  }
  void operator()(const RawJSON& r) const { w.Raw(r.text); }
};

}  // namespace

void Write(Writer& w, const Value& v) { std::visit(ValueWriter{w}, v.variant()); }

std::string Marshal(const Value& v) {
  std::string out;
  Writer w(out);
  Write(w, v);
  return out;
}

std::string MarshalIndent(const Value& v) {
  std::string out;
  Writer w(out, 2);
  Write(w, v);
  return out;
}

}  // namespace quorvane::base::json
