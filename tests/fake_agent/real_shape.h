// The stream-json output of the real agent (shape=real), as far as the
// plain shape has no counterpart: an answer cut into segments by the agent's
// own tool calls, the lines around those calls, its reasoning, and the raw
// characters of its JSON.
//
// In a reply text "{tool}" marks one of the agent's own tool calls, which ends
// a segment, and "{cut}" the exact places where a segment's deltas split.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fake_agent {

// The text of one segment as its {cut} markers split it: one element when
// it holds none.
struct Segment {
  std::vector<std::string> cuts;
  std::string Text() const;
};
using Segments = std::vector<Segment>;

// text split at its {tool} and {cut} markers, which are dropped: always at
// least one segment, each with at least one (maybe empty) piece.
Segments SplitAtMarkers(std::string_view text);
// Every segment's text, glued with no separator (what the result line holds).
std::string Glued(const Segments& segments);

// A stream-json line with the \u escapes of printable characters (which the
// service's JSON writer uses for <, >, &, U+2028, U+2029 and U+FFFD) turned
// back into the characters, as the real agent writes them; control
// characters stay escaped.
std::string RawCharacters(std::string_view json);

// Milliseconds since the epoch, for the timestamp_ms members.
std::int64_t NowMs();

// A thinking line: a delta holding text, or (nullopt) the completed line.
std::string ThinkingLine(const std::optional<std::string>& text, const std::string& session_id);
// The started or completed line of the agent's own tool call number n (1, 2,
// …): a read of README.md, its call id holding a line feed as captures show.
std::string ToolCallLine(bool completed, std::size_t n, const std::string& session_id);
// The two lines of an agent reconnecting in the middle of a reply.
std::string ConnectionLine(const std::string& session_id);
std::string RetryLine(const std::string& session_id);

// The model_call_id of the agent's own tool call number n.
std::string ModelCallId(std::size_t n);

}  // namespace fake_agent
