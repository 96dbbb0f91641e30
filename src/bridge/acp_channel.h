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
  std::string Params;  // raw JSON text; "null" when present as null; empty when absent
  std::string Result;  // likewise
  std::optional<acpError> Error;  // a JSON null counts as absent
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
