// JSON text with a hole for one string value, for frames of a stream that
// differ only in that value: the parts around it are made once, and each
// value is escaped straight between them.
#pragma once

#include <string>
#include <string_view>

namespace quorvane::base::json {

struct Template {
  std::string Prefix;
  std::string Suffix;
};

// The template of json around the value of its member `name`, which json
// holds as the empty string: the first `"name":""` is cut out. Inside a
// string every quote is escaped, so these bytes can only be such a member;
// json must hold no other one before it. JSON without one is a caller's
// error: std::logic_error.
Template CutAtEmptyString(std::string_view json, std::string_view name);

// The template's parts with value, escaped, between them.
void AppendTemplated(std::string& out, const Template& t, std::string_view value);

}  // namespace quorvane::base::json
