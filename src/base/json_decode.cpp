/*
 * Turns parsed JSON nodes into plain C++ values, checking the kind first and reporting a mismatch
 * through TypeError. The Get functions look a member up in an object and pass the node and its
 * name to the matching Decode function; the optional forms go through DecodeOptional, which treats
 * null differently. Targets are written only after the checks have passed, so a failed read leaves
 * the old value in place.
 */
#include "base/json_decode.h"

#include <utility>

namespace quorvane::base::json {

const char* DescribeKind(const Node& v) { return base::json::KindName(v.kind()); }

Error TypeError(const Node& v, std::string_view field, std::string_view type) {
  std::string m = "json: cannot unmarshal ";
  m += DescribeKind(v);
  if (v.kind() == base::json::Kind::Number) {
    m += ' ';
    // The number's own text shows why it was refused, as in "number 1.5" for an int64.
    m += v.raw();
  }
  if (field.empty()) {
    m += " into value";
  } else {
    m += " into field \"";
    m += field;
    m += '"';
  }
  m += " of type ";
  m += type;
  return Error::New(std::move(m));
}

Error DecodeString(const Node& v, std::string_view field, std::string& out) {
  if (v.is_null()) return {};
  if (v.kind() != base::json::Kind::String) return TypeError(v, field, "string");
  out = v.str();
  return {};
}

Error DecodeBool(const Node& v, std::string_view field, bool& out) {
  if (v.is_null()) return {};
  if (v.kind() != base::json::Kind::Bool) return TypeError(v, field, "bool");
  out = v.boolean();
  return {};
}

Error DecodeInt64(const Node& v, std::string_view field, std::int64_t& out) {
  if (v.is_null()) return {};
  if (v.kind() != base::json::Kind::Number) return TypeError(v, field, "int64");
  // AsInt64 refuses a fraction or exponent even when the value is whole, so 1.0 and 1e3 fail here,
  // as does 9223372036854775808, one past the largest int64.
  auto n = v.AsInt64();
  if (!n) return TypeError(v, field, "int64");
  out = *n;
  return {};
}

Error DecodeDouble(const Node& v, std::string_view field, double& out) {
  if (v.is_null()) return {};
  if (v.kind() != base::json::Kind::Number) return TypeError(v, field, "float64");
  // Fails for a number too large for a double, such as 1e999; one too small is rounded instead.
  auto d = v.AsDouble();
  if (!d) return TypeError(v, field, "float64");
  out = *d;
  return {};
}

void DecodeRaw(const Node& v, std::string& out) { out.assign(v.raw()); }

// A false return has two meanings, so the caller must look at err afterwards. Null does not clear
// err, which therefore has to be empty on entry.
bool BeginRecord(const Node& v, std::string_view field, std::string_view type, Error& err) {
  if (v.is_null()) return false;
  if (v.kind() != base::json::Kind::Object) {
    err = TypeError(v, field, type);
    return false;
  }
  return true;
}

Error GetString(const Node& obj, std::string_view name, std::string& out) {
  const Node* v = obj.Find(name);
  return v ? DecodeString(*v, name, out) : Error();
}

Error GetBool(const Node& obj, std::string_view name, bool& out) {
  const Node* v = obj.Find(name);
  return v ? DecodeBool(*v, name, out) : Error();
}

Error GetInt64(const Node& obj, std::string_view name, std::int64_t& out) {
  const Node* v = obj.Find(name);
  return v ? DecodeInt64(*v, name, out) : Error();
}

Error GetDouble(const Node& obj, std::string_view name, double& out) {
  const Node* v = obj.Find(name);
  return v ? DecodeDouble(*v, name, out) : Error();
}

Error GetOptionalString(const Node& obj, std::string_view name, std::optional<std::string>& out) {
  const Node* v = obj.Find(name);
  // Three outcomes: a missing member keeps what out held, null resets it, and a value of the right
  // type replaces it.
  return v ? DecodeOptional(*v, name, out, DecodeString) : Error();
}

Error GetOptionalBool(const Node& obj, std::string_view name, std::optional<bool>& out) {
  const Node* v = obj.Find(name);
  return v ? DecodeOptional(*v, name, out, DecodeBool) : Error();
}

Error GetOptionalInt64(const Node& obj, std::string_view name, std::optional<std::int64_t>& out) {
  const Node* v = obj.Find(name);
  return v ? DecodeOptional(*v, name, out, DecodeInt64) : Error();
}

Error GetOptionalDouble(const Node& obj, std::string_view name, std::optional<double>& out) {
  const Node* v = obj.Find(name);
  return v ? DecodeOptional(*v, name, out, DecodeDouble) : Error();
}

void GetRaw(const Node& obj, std::string_view name, std::string& out) {
  // No null test here: a null member overwrites out with the text "null", which keeps it apart
  // from a missing one.
  if (const Node* v = obj.Find(name)) DecodeRaw(*v, out);
}

}  // namespace quorvane::base::json
