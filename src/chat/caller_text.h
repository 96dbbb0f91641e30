// Caller text written into a prompt so that it cannot forge the prompt's
// structure: no text that came from a client (message text, tool results,
// tool names, descriptions and schemas, attachment names, roles, earlier
// call ids and arguments) can read there as one of the tags of a call or a
// result (<tool_use ...>, </tool_use>, <tool_result ...>, </tool_result>),
// or as a section or turn label at the start of a line (System:, User:,
// Assistant:, and the line forms' system:, user:, assistant:, tool:,
// developer:, in any letter case). The agent can still read what the text
// says:
//   - the "<" that would open such a tag is written "&lt;" in text, and
//     "\u003c" in JSON (the same JSON value);
//   - a line that would begin with such a label begins with "> " first, as
//     a quoted line.
// Everything else is written as it came.
#pragma once

#include <string>
#include <string_view>

namespace quorvane::chat {

std::string neutralText(std::string_view text);
// For JSON text (arguments, schemas): the same value with no tag in it. JSON
// has no line breaks outside its strings' escapes, so no label can start a
// line; text that is no JSON is written as neutralText writes it.
std::string neutralJSON(std::string_view json);
// A name written unquoted on a line of its own (a tool listing): as it is
// when it is one line of printable text, else as a quoted literal; and
// neutral.
std::string neutralName(std::string_view name);

}  // namespace quorvane::chat
