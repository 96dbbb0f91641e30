// The JSON-RPC 2.0 envelope spoken with an ACP agent process, one object per
// line: writing requests and replies, reading lines, and the pure parts of
// handling the agent's own messages (answer text, fixed replies).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "base/signal.h"
#include "base/surrogates.h"

namespace quorvane::bridge {

// The "error" member of a reply. The code is read and never used.
struct acpError {
  std::int64_t Code = 0;
  std::string Message;
};

// One message, as read from or written to the agent.
struct acpMessage {
  std::string JSONRPC;
  std::optional<std::int64_t> ID;  // a JSON null counts as absent
  std::string Method;
  std::string Params;             // raw JSON text; "null" when present as null; empty when absent
  std::string Result;             // likewise
  std::optional<acpError> Error;  // a JSON null counts as absent
  // Of a "session/update": extractACPText of its params, taken while the
  // line is read so that the params are not read a second time.
  std::string UpdateText;
  // Of an "agent_thought_chunk" update: its text, read as answer text is.
  std::string UpdateThought;
  bool UpdateIsThought = false;
  // The lone surrogate escapes at the two ends of the literals of
  // UpdateText or UpdateThought: a character split between two updates
  // (see base/surrogates.h).
  base::LoneSurrogates UpdateEnds;
  // Of a "tool_call" update (the start of one of the agent's own tools):
  // the line that names it (its title, else its kind and main argument).
  std::string UpdateActivity;
};

// What a waiting request receives: the raw result (possibly empty) and the
// error of the reply, if any. A reply may carry both. `replied` tells the
// agent's own reply from a wait that failed (the agent gone, a time limit).
struct acpResponse {
  std::string result;
  base::Error err;
  bool replied = false;
};

// Parses one line. Fails for anything but a JSON object whose members have
// the envelope's types (an "id" that is a string or has a fraction fails).
base::Result<acpMessage> parseACPMessage(std::string_view line);

// parseACPMessage for the lines of one agent, which are mostly chunks of its
// answer that differ only in their text: after an update whose text one
// string holds, a line with the same bytes before and after that string is
// the same message with another text, and only the string is read.
class acpLineReader {
 public:
  base::Result<acpMessage> Parse(std::string_view line);

 private:
  // That line up to the quote that opens its text, and from the quote that
  // closes it on; empty before the first such line.
  std::string before_;
  std::string after_;
  acpMessage last_;
  // Where the text's literal stands in last_.Params, without its quotes.
  std::size_t textInParams_ = 0;
  std::size_t lastLiteral_ = 0;
};

// The request line without its line feed: members in the order jsonrpc, id,
// method, params. Params that cannot be serialised are left out.
std::string marshalACPRequest(std::int64_t id, const std::string& method,
                              const std::optional<base::json::Value>& params);

// The notification line without its line feed: members in the order
// jsonrpc, method, params; no id.
std::string marshalACPNotification(const std::string& method,
                                   const std::optional<base::json::Value>& params);

// Writes one request line (JSON text and line feed in one write).
base::Error sendACP(int stdinFd, std::int64_t id, const std::string& method,
                    const std::optional<base::json::Value>& params);

// Writes one notification line (JSON text and line feed in one write).
base::Error notifyACP(int stdinFd, const std::string& method,
                      const std::optional<base::json::Value>& params);

// Writes one line (text without its line feed) to a non-blocking stdin,
// giving up when stop is raised while the agent takes no more: `stopped`
// then says the line may be cut short.
base::Error writeACPLineUntil(int stdinFd, std::string line, const base::Signal& stop,
                              bool& stopped);

// Writes one reply line {"id":..,"jsonrpc":"2.0","result":..}.
base::Error respondACP(int stdinFd, std::int64_t id, const base::json::Value& result);

// The agent's message text carried by the params of a "session/update", or
// the empty string (thoughts, tool calls, plans and other kinds carry none).
std::string extractACPText(std::string_view params);

// The fixed result with which the client answers an agent request of this
// method, or nothing when the method gets no reply: "reject-once" for every
// permission request, approval for every plan, the first option for every
// question, an empty object for any other "cursor/" method.
std::optional<base::json::Value> agentRequestReply(std::string_view method,
                                                   std::string_view params);

}  // namespace quorvane::bridge
