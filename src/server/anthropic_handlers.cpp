// POST /v1/messages: the Anthropic-style request becomes one sectioned
// prompt; the agent answers it whole or as a stream of named events (message
// start, one text block filled by deltas, message end).
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "base/json.h"
#include "bridge/bridge.h"
#include "converter/modelmap.h"
#include "server/anthropic.h"
#include "server/handlers.h"
#include "server/relay.h"
#include "server/sse.h"
#include "types/anthropic.h"

namespace quorvane::server {

using base::json::Value;

void Server::handleAnthropicMessages(ResponseWriter& w, Request& r) {
  auto req = types::DecodeAnthropicMessagesRequest(r.body);
  if (!req) {
    writeError(w, 400, "invalid request body: " + req.error().message(), "invalid_request_error");
    return;
  }
  if (req->MaxTokens <= 0) {
    writeError(w, 400, "max_tokens is required", "invalid_request_error");
    return;
  }
  if (req->Messages.empty()) {
    writeError(w, 400, "messages must not be empty", "invalid_request_error");
    return;
  }
  std::string displayModel = req->Model.empty() ? cfg().DefaultModel : req->Model;
  std::string cursorModel = converter::ResolveToCursorModel(displayModel);
  // The model is an argument of the agent's command line: client text must
  // never read there as an option.
  if (!cursorModel.empty() && cursorModel[0] == '-') {
    writeError(w, 400, "invalid model name", "invalid_request_error");
    return;
  }
  std::string sessionKey = ensureSessionHeader(w, r);
  std::string msgID = "msg_" + std::to_string(unixNanos());
  std::string prompt = buildPromptFromAnthropicMessages(*req);
  if (req->Stream) {
    streamAnthropicMessages(*this, w, r, prompt, cursorModel, displayModel, msgID, sessionKey);
  } else {
    nonStreamAnthropicMessages(*this, w, r, prompt, cursorModel, displayModel, msgID, sessionKey);
  }
}

void writeAnthropicSSE(SSEWriter& sse, const Value& event) {
  std::string json;
  base::json::Writer jw(json);
  base::json::Write(jw, event);
  if (!jw.ok()) return;
  std::string_view name;
  if (const auto* obj = std::get_if<Value::Object>(&event.variant())) {
    if (auto it = obj->find("type"); it != obj->end()) {
      if (const auto* s = std::get_if<std::string>(&it->second.variant())) name = *s;
    }
  }
  // Clients dispatch on the event line; an event without a type has none.
  if (name.empty()) {
    sse.WriteData(json);
  } else {
    sse.WriteEvent(name, json);
  }
}

namespace {

Value messageStartEvent(const std::string& msgID, const std::string& displayModel,
                        std::int64_t inputTokens) {
  return Value::Object{
      {"message", Value::Object{
                      {"content", Value::Array{}},
                      {"id", msgID},
                      {"model", displayModel},
                      {"role", "assistant"},
                      {"stop_reason", nullptr},
                      {"stop_sequence", nullptr},
                      {"type", "message"},
                      {"usage", Value::Object{{"input_tokens", inputTokens},
                                              {"output_tokens", std::int64_t{0}}}},
                  }},
      {"type", "message_start"},
  };
}

Value contentBlockStartEvent() {
  return Value::Object{
      {"content_block", Value::Object{{"text", ""}, {"type", "text"}}},
      {"index", 0},
      {"type", "content_block_start"},
  };
}

Value contentBlockDeltaEvent(std::string text) {
  return Value::Object{
      {"delta", Value::Object{{"text", std::move(text)}, {"type", "text_delta"}}},
      {"index", 0},
      {"type", "content_block_delta"},
  };
}

Value contentBlockStopEvent() {
  return Value::Object{{"index", 0}, {"type", "content_block_stop"}};
}

Value messageDeltaEvent(std::int64_t outputTokens) {
  return Value::Object{
      {"delta", Value::Object{{"stop_reason", "end_turn"}, {"stop_sequence", nullptr}}},
      {"type", "message_delta"},
      {"usage", Value::Object{{"output_tokens", outputTokens}}},
  };
}

Value messageStopEvent() { return Value::Object{{"type", "message_stop"}}; }

Value errorEvent(const std::string& message) {
  return Value::Object{
      {"error", Value::Object{{"message", message}, {"type", "api_error"}}},
      {"type", "error"},
  };
}

}  // namespace

void streamAnthropicMessages(Server& s, ResponseWriter& w, Request& r, const std::string& prompt,
                             const std::string& cursorModel, const std::string& displayModel,
                             const std::string& msgID, const std::string& sessionKey) {
  SSEWriter sse(w);
  auto [ctx, cancel] = agentContext(s, r);
  base::ScopedCancel release(cancel);

  bridge::ExecuteStreams streams = s.br().Execute(ctx, prompt, cursorModel, sessionKey);

  writeAnthropicSSE(sse, messageStartEvent(msgID, displayModel, estimateTokens(prompt.size())));
  writeAnthropicSSE(sse, contentBlockStartEvent());

  std::string text;
  // Events of items that are already waiting share one flush.
  sse.DeferFlush(true);
  RelayOutcome outcome = relayReply(
      streams, s.br().itemKind(), msgID,
      [&](const std::string& piece) {
        text += piece;
        writeAnthropicSSE(sse, contentBlockDeltaEvent(piece));
        return true;
      },
      [&] { sse.Flush(); });
  sse.DeferFlush(false);
  if (outcome.end == RelayEnd::AgentError) {
    writeAnthropicSSE(sse, errorEvent(outcome.error));
    return;
  }

  // A failed agent (it could not start, exited with a failure, ran out of
  // time) leaves its error here when its output ends; ending with "end_turn"
  // would pass the failure off as a complete answer. After the agent's own
  // report of a finished turn, whatever the ending process leaves is dropped.
  if (outcome.end == RelayEnd::QueueClosed) {
    if (base::Error bridgeErr = takeBridgeError(streams)) {
      writeAnthropicSSE(sse, errorEvent(bridgeErr.message()));
      return;
    }
  }

  writeAnthropicSSE(sse, contentBlockStopEvent());
  writeAnthropicSSE(sse, messageDeltaEvent(maxInt(1, static_cast<std::int64_t>(text.size() / 4))));
  writeAnthropicSSE(sse, messageStopEvent());
}

void nonStreamAnthropicMessages(Server& s, ResponseWriter& w, Request& r,
                                const std::string& prompt, const std::string& cursorModel,
                                const std::string& displayModel, const std::string& msgID,
                                const std::string& sessionKey) {
  auto [ctx, cancel] = agentContext(s, r);
  base::ScopedCancel release(cancel);
  base::Result<std::string> reply = s.br().ExecuteSync(ctx, prompt, cursorModel, sessionKey);
  if (!reply) {
    writeError(w, 500, reply.error().message(), "api_error");
    return;
  }
  types::AnthropicMessagesResponse resp;
  resp.ID = msgID;
  resp.Type = "message";
  resp.Role = "assistant";
  resp.Content.push_back(types::AnthropicTextBlock{"text", *reply});
  resp.Model = displayModel;
  resp.StopReason = "end_turn";
  types::Usage usage = estimateUsage(prompt, *reply);
  resp.Usage.InputTokens = usage.PromptTokens;
  resp.Usage.OutputTokens = usage.CompletionTokens;
  writeJSON(w, 200, types::ToJSON(resp));
}

}  // namespace quorvane::server
