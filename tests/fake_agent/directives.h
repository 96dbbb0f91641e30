// Scripting of the stand-in agent's --print runs through directives embedded
// in the prompt text (and defaults from $FAKE_AGENT_DIRECTIVES):
//
//   [[fake: reply=Hello world; pieces=3; mode=cumulative]]
//
// Items are separated by ';', each "key=value" or a bare "key" (meaning 1).
// Spaces around keys and values are dropped. In values, \n, \t, \s (space),
// \; \] and \\ stand for themselves. Several blocks may appear; later ones
// override earlier keys, and the calls of the last block holding a "call"
// item replace those of earlier blocks. README.md lists the keys.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fake_agent {

struct Script {
  enum class Mode { Incremental, Cumulative };
  enum class End { Result, Error, None };
  enum class Hang { No, Before, After };

  std::optional<std::string> reply;  // default text when unset (and no calls)
  bool echo = false;                 // reply with the prompt itself
  std::vector<std::string> calls;    // tool-call blocks after the reply text
  // The whole answer once the prompt holds a tool result.
  std::optional<std::string> result_reply;
  Mode mode = Mode::Incremental;
  int pieces = 1;
  bool final_full = false;  // one more assistant line with the whole text
  End end = End::Result;
  std::string error_text;  // "result" text of an is_error line
  int exit_status = 0;
  std::optional<std::string> stderr_text;
  std::size_t big_line = 0;  // bytes of one extra over-long line (0: none)
  Hang hang = Hang::No;
  // Seconds a detached helper keeps stdout open (0: no helper).
  int hold_stdout = 0;
  // Close stdout after the output and run on instead of exiting.
  bool close_stdout = false;
  // A directory made in the working directory and left read-only, with a
  // read-only subdirectory holding a file (empty: none).
  std::string readonly_dir;
  int delay_ms = 0;
  int noise = 0;  // lines that are not JSON
  int blank = 0;  // empty and white-space-only lines
  bool pad = false;
  bool crlf = false;
  long flood = 0;                        // assistant lines written as fast as possible
  std::optional<std::int64_t> usage_in;  // usage numbers; defaults from byte lengths
  std::optional<std::int64_t> usage_out;
  // Cache counts: written when given (and as 0 in the real shape).
  std::optional<std::int64_t> usage_cache_read;
  std::optional<std::int64_t> usage_cache_write;
  bool no_usage = false;

  // The stream-json output: as ever, or in the real agent's shape
  // (real_shape.h), to which the members after shape apply.
  enum class Shape { Plain, Real };
  enum class FinalFlush { Whole, Segment, None };
  Shape shape = Shape::Plain;
  std::optional<std::string> thinking;  // reasoning printed before the answer
  FinalFlush final_flush = FinalFlush::Whole;
  int drop_delta = 0;      // 1-based answer delta left out (0: none)
  bool reconnect = false;  // a reconnect at each of the agent's own tool calls
  long tool_ms = 0;        // how long each of the agent's own tool calls runs
};

// One item of a block: "key=value", or a bare key with the value "1"; the
// value with its escapes resolved.
struct DirectiveItem {
  std::string key;
  std::string value;
};

// The bodies of every block in text, in order. Sets err (and stops) at a
// block without its closing "]]".
std::vector<std::string_view> DirectiveBlocks(std::string_view text, std::string& err);
// The items of every block in text, in order; err as for DirectiveBlocks.
std::vector<DirectiveItem> ParseDirectiveItems(std::string_view text, std::string& err);
// The items of one block body ("reply=x; pieces=2").
std::vector<DirectiveItem> ParseDirectiveBody(std::string_view body);

// Applies every directive block found in text to script. Returns an error
// text for an unknown key or a bad value (empty when all is well).
std::string ApplyDirectives(std::string_view text, Script& script);

// Applies one block body ("reply=x; pieces=2"), as used by $FAKE_AGENT_DIRECTIVES.
std::string ApplyDirectiveBody(std::string_view body, Script& script);

// The default reply of an unscripted run.
inline constexpr const char* kDefaultReply = "Hello from the stand-in agent.";

}  // namespace fake_agent
