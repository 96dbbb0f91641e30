#include "base/json_template.h"

#include <stdexcept>

#include "base/json_writer.h"

namespace quorvane::base::json {

Template CutAtEmptyString(std::string_view json, std::string_view name) {
  std::string member = "\"";
  member += name;
  member += "\":";
  const std::size_t at = json.find(member + "\"\"");
  if (at == std::string_view::npos) {
    throw std::logic_error("no empty string member \"" + std::string(name) + "\" to cut at");
  }
  const std::size_t value = at + member.size();
  return {std::string(json.substr(0, value)), std::string(json.substr(value + 2))};
}

void AppendTemplated(std::string& out, const Template& t, std::string_view value) {
  out += t.Prefix;
  AppendString(out, value);
  out += t.Suffix;
}

}  // namespace quorvane::base::json
