/*
 * Writes tool calls as text and reads tool results back out of a prompt. ToolResultBodies scans
 * for opening tags, uses QuotedEnd to get past the quoted id, and collects the bodies;
 * FillResultReply then puts those into a scripted reply. Malformed blocks are passed over without
 * an error.
 */
#include "tool_text.h"

#include "base/quote.h"

namespace fake_agent {

namespace {

constexpr std::string_view kResultOpen = "<tool_result tool_use_id=\"";
constexpr std::string_view kIsError = " is_error=\"true\"";
constexpr std::string_view kResultClose = "\n</tool_result>";

// The end of the %q-quoted string whose opening quote is just before s[i]:
// the index of its closing quote, or npos. A raw line feed ends the search,
// since %q never writes one.
std::size_t QuotedEnd(std::string_view s, std::size_t i) {
  for (; i < s.size(); ++i) {
    if (s[i] == '\\') {
      // Together with the loop's own step this passes the escaped character, so \" does not end
      // the string.
      ++i;
    } else if (s[i] == '"') {
      return i;
    } else if (s[i] == '\n') {
      break;
    }
  }
  return std::string_view::npos;
}

}  // namespace

std::string CallBlock(std::string_view name_and_args) {
  const std::size_t blank = name_and_args.find_first_of(" \t");
  const std::string_view name = name_and_args.substr(0, blank);
  const std::string_view args =
      blank == std::string_view::npos ? "{}" : name_and_args.substr(blank + 1);
  return "<tool_use name=" + quorvane::base::Quote(name) + ">\n" + std::string(args) +
         "\n</tool_use>";
}

std::vector<std::string> ToolResultBodies(std::string_view text) {
  std::vector<std::string> bodies;
  std::size_t pos = 0;
  while ((pos = text.find(kResultOpen, pos)) != std::string_view::npos) {
    const std::size_t id_end = QuotedEnd(text, pos + kResultOpen.size());
    // Moving on before the checks lets every continue below resume behind this tag instead of
    // finding it again.
    pos += kResultOpen.size();
    if (id_end == std::string_view::npos) continue;
    std::size_t after = id_end + 1;
    if (text.substr(after).starts_with(kIsError)) after += kIsError.size();
    if (!text.substr(after).starts_with(">\n")) continue;
    const std::size_t body = after + 2;
    // The line feed after the tag is already consumed, so an empty body needs a second one before
    // the closing tag.
    const std::size_t close = text.find(kResultClose, body);
    if (close == std::string_view::npos) continue;
    bodies.emplace_back(text.substr(body, close - body));
    pos = close + kResultClose.size();
  }
  return bodies;
}

std::string FillResultReply(std::string_view text, const std::vector<std::string>& bodies) {
  static constexpr std::string_view kOne = "{result}", kCount = "{results}";
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    // The closing brace keeps this from matching "{results}": with bodies "a" and "b", "{results}:
    // {result}" becomes "2: b".
    if (text.substr(i).starts_with(kOne)) {
      if (!bodies.empty()) out += bodies.back();
      i += kOne.size();
    } else if (text.substr(i).starts_with(kCount)) {
      out += std::to_string(bodies.size());
      i += kCount.size();
    } else {
      out += text[i++];
    }
  }
  return out;
}

}  // namespace fake_agent
