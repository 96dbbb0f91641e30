// JSON reading: one pass over the text into a tree of Nodes that a Document
// holds.
//
// - Every node keeps the verbatim text of its value (raw()), a view into the
//   Document's own copy of the input: keep the Document alive as long as its
//   nodes, or views taken from them, are in use. Copies of a Document share
//   the text.
// - Strings are unescaped into UTF-8; each byte that is not part of valid
//   UTF-8, and each \u escape of a surrogate that is not half of a pair,
//   reads as U+FFFD. Numbers keep their text and convert on demand.
// - White space is space, tab, newline and carriage return. Nesting deeper
//   than 1000 levels of arrays and objects is an error. Errors read like
//   "invalid character 'x' after object key" or "unexpected end of JSON input".
// - A repeated member name is kept as often as it occurs, in order, and which
//   one counts is up to the user: Find, FindExact and ToValue take the last,
//   WriteNode and Compact keep the first.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json_value.h"
#include "base/json_writer.h"

namespace quorvane::base::json {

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
// repeated name only the first), strings with the writer's escapes, numbers
// as they were written. Compact, what the input's layout was, and free of the
// raw "<" and ">" that would let a string close a tag around it.
void WriteNode(Writer& w, const Node& n);
std::string Compact(const Node& n);

}  // namespace quorvane::base::json
