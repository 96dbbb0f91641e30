// The one short line that tells a client which of its own tools the agent
// has begun: the tool's name and its main argument, as in `read README.md`,
// `grep "TODO"` or `shell ls -la`. It is built from the call's arguments
// only, never from its output, holds no line breaks or other control
// characters, and is cut at kMaxActivityBytes (at a character boundary,
// with "…").
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/json.h"

namespace quorvane::converter {

inline constexpr std::size_t kMaxActivityBytes = 160;

// `tool` is the agent's name of the tool (a stream-json member name such as
// "readToolCall", or an ACP kind such as "read"): camel case is written as
// lower-case words and a "ToolCall" ending is dropped. `args` is the call's
// arguments object, or null; its main argument is the first string among
// the members that name what the tool works on (a command, a path, a
// pattern, a query, a URL), patterns and queries in double quotes.
std::string activityLine(std::string_view tool, const base::json::Node* args);

// A text the agent gave to describe a call (an ACP title) made into such a
// line; empty when nothing printable is left.
std::string activityTitle(std::string_view title);

}  // namespace quorvane::converter
