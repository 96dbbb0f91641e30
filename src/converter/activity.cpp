#include "converter/activity.h"

#include <array>

#include "base/strings.h"
#include "base/utf8.h"

namespace quorvane::converter {

namespace {

struct MainArgument {
  std::string_view member;
  bool quoted;  // a search term reads better set apart
};

// In the order in which they name what the tool works on: a search's
// pattern before the directory it searches.
constexpr std::array<MainArgument, 12> kMainArguments = {{
    {"command", false},
    {"pattern", true},
    {"globPattern", true},
    {"query", true},
    {"searchTerm", true},
    {"path", false},
    {"filePath", false},
    {"file_path", false},
    {"targetFile", false},
    {"directory", false},
    {"url", false},
    {"name", false},
}};

// "readToolCall" -> "read", "webSearchToolCall" -> "web search".
std::string toolWords(std::string_view tool) {
  if (tool.ends_with("ToolCall") && tool.size() > 8) tool.remove_suffix(8);
  std::string out;
  for (const char c : tool) {
    if (c >= 'A' && c <= 'Z') {
      if (!out.empty() && out.back() != ' ') out += ' ';
      out += static_cast<char>(c - 'A' + 'a');
    } else if (c == '_' || c == '-') {
      if (!out.empty() && out.back() != ' ') out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

// One line: control characters become spaces, runs of white space one space,
// and the result is cut to the limit at a character boundary.
std::string oneLine(std::string_view s) {
  std::string out;
  bool space = false;
  for (std::size_t i = 0; i < s.size();) {
    char32_t r = 0;
    std::size_t n = base::DecodeUTF8(s.substr(i), r);
    if (n == 0) {
      // Not UTF-8: the byte stands for U+FFFD.
      n = 1;
      r = 0xFFFD;
    }
    if (r < 0x20 || r == 0x7F || (r >= 0x80 && r < 0xA0) || base::IsUnicodeSpace(r)) {
      space = !out.empty();
      i += n;
      continue;
    }
    std::string piece =
        r == 0xFFFD && n == 1 ? std::string("\xEF\xBF\xBD") : std::string(s.substr(i, n));
    const std::size_t need = (space ? 1 : 0) + piece.size();
    if (out.size() + need > kMaxActivityBytes - 3) {
      out += "\xE2\x80\xA6";  // …
      return out;
    }
    if (space) out += ' ';
    space = false;
    out += piece;
    i += n;
  }
  return out;
}

}  // namespace

std::string activityLine(std::string_view tool, const base::json::Node* args) {
  std::string line = toolWords(tool);
  if (args && args->kind() == base::json::Kind::Object) {
    for (const MainArgument& a : kMainArguments) {
      const base::json::Node* v = args->Find(a.member);
      if (!v || v->kind() != base::json::Kind::String || base::TrimSpace(v->str()).empty())
        continue;
      line += ' ';
      if (a.quoted) {
        line += '"' + v->str() + '"';
      } else {
        line += v->str();
      }
      break;
    }
  }
  return oneLine(line);
}

std::string activityTitle(std::string_view title) { return oneLine(title); }

}  // namespace quorvane::converter
