#include "chat/caller_text.h"

#include <array>

#include "base/json.h"
#include "base/quote.h"

namespace quorvane::chat {

namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool startsWithFolded(std::string_view s, std::string_view word) {
  if (s.size() < word.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    if (lower(s[i]) != word[i]) return false;
  }
  return true;
}

bool blank(char c) { return c == ' ' || c == '\t'; }

// Whether the "<" at s[0] opens a call or result tag.
bool opensTag(std::string_view s) {
  std::size_t i = 1;
  while (i < s.size() && blank(s[i])) ++i;
  if (i < s.size() && s[i] == '/') ++i;
  while (i < s.size() && blank(s[i])) ++i;
  const std::string_view rest = s.substr(i);
  return startsWithFolded(rest, "tool_use") || startsWithFolded(rest, "tool_result");
}

constexpr std::array<std::string_view, 6> kLabels = {"system", "user",      "assistant",
                                                     "tool",   "developer", "human"};

// Whether the line that starts at s[0] would read as a label.
bool opensLabel(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size() && blank(s[i])) ++i;
  for (std::string_view label : kLabels) {
    if (!startsWithFolded(s.substr(i), label)) continue;
    std::size_t j = i + label.size();
    while (j < s.size() && blank(s[j])) ++j;
    if (j < s.size() && s[j] == ':') return true;
  }
  return false;
}

bool lineBreak(char c) { return c == '\n' || c == '\r'; }

std::string neutral(std::string_view text, std::string_view lessThan, bool labels) {
  std::string out;
  out.reserve(text.size());
  bool lineStart = true;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (lineStart && labels && opensLabel(text.substr(i))) out += "> ";
    lineStart = false;
    if (c == '<' && opensTag(text.substr(i))) {
      out += lessThan;
      continue;
    }
    out += c;
    // U+2028 and U+2029 end a line for some readers as well.
    if (lineBreak(c) || ((c == '\xA8' || c == '\xA9') && i >= 2 && text[i - 1] == '\x80' &&
                         text[i - 2] == '\xE2')) {
      lineStart = true;
    }
  }
  return out;
}

}  // namespace

std::string neutralText(std::string_view text) { return neutral(text, "&lt;", true); }

std::string neutralJSON(std::string_view json) {
  if (!base::json::ParseWhole(json)) return neutralText(json);
  return neutral(json, "\\u003c", false);
}

std::string neutralName(std::string_view name) {
  bool plain = !name.empty();
  for (const char c : name) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) plain = false;
  }
  return neutralText(plain ? std::string(name) : base::Quote(name));
}

}  // namespace quorvane::chat
