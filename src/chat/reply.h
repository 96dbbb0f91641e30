// What every chat endpoint does alike around the agent call, whatever its
// API: token estimates, the agent call's context, the whole reply made of
// the stream, the JSON error answers, and the JSON output mode.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "bridge/bridge.h"
#include "chat/relay.h"
#include "http/http.h"
#include "types/types.h"

namespace quorvane::chat {

// Token counts estimated from byte lengths: a quarter of the length, rounded
// half away from zero, at least 1.
std::int64_t estimateTokens(std::size_t bytes);
types::Usage estimateUsage(std::string_view prompt, std::string_view content);
// The same for a reply of completionBytes bytes (text and call arguments).
types::Usage usageOf(std::string_view prompt, std::size_t completionBytes);
// The usage in OpenAI's counting: the agent's own counts when it gave them
// (the prompt is its input with what it read from and wrote to its cache,
// and the cache read is the cached part), else usageOf's estimate.
types::Usage openAIUsage(std::string_view prompt, std::size_t completionBytes,
                         const std::optional<bridge::AgentUsage>& agent);
std::int64_t maxInt(std::int64_t a, std::int64_t b);

// The context of one agent call: the request's context, which ends when the
// client goes away or the handler returns. The configured timeout is not
// applied here: the transport applies it from the moment the agent starts on
// the call, since a call may first wait for a slot or worker.
base::ContextAndCancel agentContext(const http::Request& r);

// Nanoseconds and seconds since the Unix epoch, for ids and "created".
std::int64_t unixNanos();
std::int64_t unixSeconds();

// The whole reply of one agent call, made of the stream the transport
// delivers (collectWholeReply), so that it is the answer a stream of the
// same call gets; its text and its reasoning trimmed.
base::Result<CollectedReply> wholeReply(bridge::Bridge& br, const base::Context& ctx,
                                        const std::string& prompt, const std::string& cursorModel,
                                        const std::string& sessionKey);

// The JSON error envelope with the given status.
void writeError(http::ResponseWriter& w, int status, std::string_view message,
                std::string_view type);
// The answer to a failed whole-reply agent call: 503 while the service is
// shutting down, 503 overloaded_error with Retry-After for a call that
// waited too long for an agent (ErrorKind::Overloaded), 413 or 400
// (invalid_request_error) for a prompt the agent cannot be given, else 500
// with the endpoint's own error type.
void writeAgentError(http::ResponseWriter& w, const base::Error& err, std::string_view type);

// JSON output (response_format): the instruction added to the end of the
// prompt for {"type":"json_object"} or {"type":"json_schema",...}; none for
// "text", for an absent format and for kinds this service does not know.
std::optional<std::string> jsonOutputInstruction(std::string_view responseFormat);
// The prompt with the instruction at its end (before a closing
// "Assistant:" label, where there is one).
std::string withJSONOutputInstruction(std::string prompt, const std::string& instruction);
// A reply that is one JSON value inside one Markdown code fence, without
// the fence; any other text as it is.
std::string unwrapJSONFence(std::string text);

}  // namespace quorvane::chat
