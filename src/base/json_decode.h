// Decoding JSON records from a Node tree, with the same rules for every layer.
//
// The rules every record reader here follows:
// - a member is looked up by its exact name, else by a name that differs only
//   in letter case (Node::Find); members a record does not know are ignored;
// - a missing member, or a JSON null for a plain member, leaves the target as
//   it was (the record's empty value); for an optional member null means absent;
// - a value of the wrong JSON type is an error naming the member and both types,
//   e.g. `json: cannot unmarshal number into field "stream" of type bool`;
// - integers must be written without fraction or exponent and fit 64 bits;
// - a raw member keeps the verbatim text of its value ("null" included).
//
// A record reader has the shape
//   base::Error DecodeX(const Node& v, std::string_view field, X& out);
// where v is the value (null leaves out unchanged, a non-object is an error)
// and field names the member holding it, for error texts ("" at the top).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace quorvane::base::json {

// Name of a node's JSON kind as used in error texts.
const char* DescribeKind(const Node& v);

// "json: cannot unmarshal <kind> into field "<field>" of type <type>"; numbers
// show their text ("number 1.5"); an empty field reads "into value of type".
Error TypeError(const Node& v, std::string_view field, std::string_view type);

// ---- Values ----

Error DecodeString(const Node& v, std::string_view field, std::string& out);

Error DecodeBool(const Node& v, std::string_view field, bool& out);

Error DecodeInt64(const Node& v, std::string_view field, std::int64_t& out);

Error DecodeDouble(const Node& v, std::string_view field, double& out);

// Verbatim text of the value; a JSON null is kept as the text "null".
void DecodeRaw(const Node& v, std::string& out);

// An optional value: null makes it absent, anything else is decoded by the
// plain decoder (so its type is checked the same way).
template <class T, class F>
Error DecodeOptional(const Node& v, std::string_view field, std::optional<T>& out, F decode) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  T value{};
  if (Error e = decode(v, field, value)) return e;
  out = std::move(value);
  return {};
}

// The start of every record reader: true when v is an object whose members
// should be read; false with err empty for null; false with err set otherwise.
bool BeginRecord(const Node& v, std::string_view field, std::string_view type, Error& err);

// A list whose elements are read by elem(const Node&, std::string_view, T&).
// Null leaves out unchanged; otherwise out is replaced by the decoded list. A
// null element is an empty T.
template <class T, class F>
Error DecodeList(const Node& v, std::string_view field, std::string_view list_type,
                 std::vector<T>& out, F elem) {
  if (v.is_null()) return {};
  if (v.kind() != base::json::Kind::Array) return TypeError(v, field, list_type);
  std::vector<T> items;
  items.reserve(v.items().size());
  for (const Node& item : v.items()) {
    T value{};
    if (Error e = elem(item, field, value)) return e;
    items.push_back(std::move(value));
  }
  out = std::move(items);
  return {};
}

// The tolerant form of content members: a JSON string becomes the single item
// from_string(text) (a null reads as the empty string, so it too gives one
// item); anything else must be a list of items read by elem, and the error of
// that reading is the error.
template <class T, class FromString, class Elem>
Error DecodeStringOrList(const Node& v, std::string_view field, std::string_view list_type,
                         std::vector<T>& out, FromString from_string, Elem elem) {
  if (v.is_null() || v.kind() == base::json::Kind::String) {
    std::vector<T> one;
    one.push_back(from_string(v.is_null() ? std::string() : v.str()));
    out = std::move(one);
    return {};
  }
  if (v.kind() != base::json::Kind::Array) return TypeError(v, field, list_type);
  return DecodeList(v, field, list_type, out, elem);
}

// ---- Members of an object node ----
// Each looks the member up with Node::Find; a missing member changes nothing.

Error GetString(const Node& obj, std::string_view name, std::string& out);

Error GetBool(const Node& obj, std::string_view name, bool& out);

Error GetInt64(const Node& obj, std::string_view name, std::int64_t& out);

Error GetDouble(const Node& obj, std::string_view name, double& out);

Error GetOptionalString(const Node& obj, std::string_view name, std::optional<std::string>& out);

Error GetOptionalBool(const Node& obj, std::string_view name, std::optional<bool>& out);

Error GetOptionalInt64(const Node& obj, std::string_view name, std::optional<std::int64_t>& out);

Error GetOptionalDouble(const Node& obj, std::string_view name, std::optional<double>& out);

// Raw member: verbatim text when present (also "null"), untouched when missing.
void GetRaw(const Node& obj, std::string_view name, std::string& out);

// A nested record read by decode(const Node&, std::string_view, T&).
template <class T, class F>
Error GetRecord(const Node& obj, std::string_view name, T& out, F decode) {
  const Node* v = obj.Find(name);
  return v ? decode(*v, name, out) : Error();
}

// An optional nested record: null makes it absent.
template <class T, class F>
Error GetOptionalRecord(const Node& obj, std::string_view name, std::optional<T>& out, F decode) {
  const Node* v = obj.Find(name);
  return v ? DecodeOptional(*v, name, out, decode) : Error();
}

template <class T, class F>
Error GetList(const Node& obj, std::string_view name, std::string_view list_type,
              std::vector<T>& out, F elem) {
  const Node* v = obj.Find(name);
  return v ? DecodeList(*v, name, list_type, out, elem) : Error();
}

// A whole record from a parsed document (or any root node). Null decodes to
// the empty record.
template <class T, class F>
base::Result<T> DecodeRoot(const Node& root, F decode) {
  T out{};
  if (Error e = decode(root, std::string_view(), out)) return base::Fail(std::move(e));
  return out;
}

}  // namespace quorvane::base::json
