// POST /v1/messages: the Anthropic-style request becomes one sectioned
// prompt; the agent answers it whole or as a stream of named events (message
// start, one text block filled by deltas, message end).
#include "anthropic/messages.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "anthropic/prompt.h"
#include "anthropic/wire.h"
#include "base/json.h"
#include "base/strings.h"
#include "bridge/bridge.h"
#include "chat/admission.h"
#include "chat/agent_start.h"
#include "chat/prompt.h"
#include "chat/relay.h"
#include "chat/reply.h"
#include "chat/tool_prompt.h"
#include "chat/toolcalls.h"
#include "http/event_stream.h"
#include "http/replies.h"

namespace quorvane::anthropic {

using base::json::Value;

namespace {

// The body of a messages request with the tools it offers, checked; on a
// failure the 400 answer is written and nothing is returned. Counting
// tokens asks for no max_tokens.
std::optional<std::pair<types::AnthropicMessagesRequest, chat::ToolSet>> readMessagesRequest(
    const chat::Service& s, http::ResponseWriter& w, const http::Request& r, bool needMaxTokens) {
  auto req = types::DecodeAnthropicMessagesRequest(r.body);
  if (!req) {
    chat::writeError(w, 400, "invalid request body: " + req.error().message(),
                     "invalid_request_error");
    return std::nullopt;
  }
  if (needMaxTokens && req->MaxTokens <= 0) {
    chat::writeError(w, 400, "max_tokens is required", "invalid_request_error");
    return std::nullopt;
  }
  if (req->Messages.empty()) {
    chat::writeError(w, 400, "messages must not be empty", "invalid_request_error");
    return std::nullopt;
  }
  // A thread's earlier turns live with the server that made it; answering
  // its newest messages alone would lose them without a word.
  if (!req->Thread.empty() && req->Thread != "null" && req->Thread != "false") {
    chat::writeError(w, 400,
                     "message threads are not supported: send the whole conversation in messages "
                     "(thread: false)",
                     "invalid_request_error");
    return std::nullopt;
  }
  chat::ToolSet tools;
  if (s.cfg().ToolCalls) {
    auto set = toolSetFromAnthropic(*req);
    if (!set) {
      chat::writeError(w, 400, set.error().message(), "invalid_request_error");
      return std::nullopt;
    }
    tools = std::move(*set);
  }
  return std::make_pair(std::move(*req), std::move(tools));
}

}  // namespace

void HandleMessages(const chat::Service& s, http::ResponseWriter& w, http::Request& r) {
  auto read = readMessagesRequest(s, w, r, true);
  if (!read) return;
  auto& [req, tools] = *read;
  std::optional<chat::Admitted> admitted = chat::admit(
      s, w, r, req.Model, conversationFromAnthropic(req, tools), kAnthropicPlainForm, "messages");
  if (!admitted) return;
  std::string msgID = "msg_" + std::to_string(chat::unixNanos());
  const bool thinking = req.WantsThinking();
  if (req.Stream) {
    streamAnthropicMessages(s, w, r, *admitted, msgID, tools, thinking);
  } else {
    nonStreamAnthropicMessages(s, w, r, *admitted, msgID, tools, thinking);
  }
}

void HandleCountTokens(const chat::Service& s, http::ResponseWriter& w, http::Request& r) {
  auto read = readMessagesRequest(s, w, r, false);
  if (!read) return;
  // The estimate of the prompt the messages endpoint would build, as its
  // usage counts it; no agent runs.
  const std::string prompt =
      chat::buildPrompt(conversationFromAnthropic(read->first, read->second), kAnthropicPlainForm);
  http::writeJSON(w, 200,
                  "{\"input_tokens\":" + std::to_string(chat::estimateTokens(prompt.size())) + "}");
}

void writeAnthropicSSE(http::EventStream& sse, const Value& event) {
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
      {"message",
       Value::Object{
           {"content", Value::Array{}},
           {"id", msgID},
           {"model", displayModel},
           {"role", "assistant"},
           {"stop_reason", nullptr},
           {"stop_sequence", nullptr},
           {"type", "message"},
           {"usage",
            Value::Object{{"input_tokens", inputTokens}, {"output_tokens", std::int64_t{0}}}},
       }},
      {"type", "message_start"},
  };
}

Value thinkingStartEvent(std::int64_t index) {
  return Value::Object{
      {"content_block", Value::Object{{"signature", ""}, {"thinking", ""}, {"type", "thinking"}}},
      {"index", index},
      {"type", "content_block_start"},
  };
}

Value thinkingDeltaEvent(std::int64_t index, std::string thinking) {
  return Value::Object{
      {"delta", Value::Object{{"thinking", std::move(thinking)}, {"type", "thinking_delta"}}},
      {"index", index},
      {"type", "content_block_delta"},
  };
}

Value signatureDeltaEvent(std::int64_t index, std::string signature) {
  return Value::Object{
      {"delta", Value::Object{{"signature", std::move(signature)}, {"type", "signature_delta"}}},
      {"index", index},
      {"type", "content_block_delta"},
  };
}

Value contentBlockStartEvent(std::int64_t index) {
  return Value::Object{
      {"content_block", Value::Object{{"text", ""}, {"type", "text"}}},
      {"index", index},
      {"type", "content_block_start"},
  };
}

Value contentBlockDeltaEvent(std::int64_t index, std::string text) {
  return Value::Object{
      {"delta", Value::Object{{"text", std::move(text)}, {"type", "text_delta"}}},
      {"index", index},
      {"type", "content_block_delta"},
  };
}

Value toolUseStartEvent(std::int64_t index, std::string id, std::string name) {
  return Value::Object{
      {"content_block", Value::Object{{"id", std::move(id)},
                                      {"input", Value::Object{}},
                                      {"name", std::move(name)},
                                      {"type", "tool_use"}}},
      {"index", index},
      {"type", "content_block_start"},
  };
}

Value inputJSONDeltaEvent(std::int64_t index, std::string partialJSON) {
  return Value::Object{
      {"delta",
       Value::Object{{"partial_json", std::move(partialJSON)}, {"type", "input_json_delta"}}},
      {"index", index},
      {"type", "content_block_delta"},
  };
}

Value contentBlockStopEvent(std::int64_t index) {
  return Value::Object{{"index", index}, {"type", "content_block_stop"}};
}

// With the agent's own counts, the usage gives them all, as they come only
// at the end; else the estimate of the output.
Value messageDeltaEvent(std::string_view stopReason, const types::AnthropicUsage& usage,
                        bool agentCounts) {
  Value::Object u{{"output_tokens", usage.OutputTokens}};
  if (agentCounts) {
    u["input_tokens"] = usage.InputTokens;
    u["cache_creation_input_tokens"] = usage.CacheCreationInputTokens.value_or(0);
    u["cache_read_input_tokens"] = usage.CacheReadInputTokens.value_or(0);
  }
  return Value::Object{
      {"delta", Value::Object{{"stop_reason", stopReason}, {"stop_sequence", nullptr}}},
      {"type", "message_delta"},
      {"usage", std::move(u)},
  };
}

// Why the reply ended, as Anthropic clients read it: its calls, else the
// reason the agent gave.
std::string stopReasonOf(bool madeCalls, bridge::StopReason stop) {
  if (madeCalls) return "tool_use";
  switch (stop) {
    case bridge::StopReason::MaxTokens:
    case bridge::StopReason::MaxTurnRequests: return "max_tokens";
    case bridge::StopReason::Refusal: return "refusal";
    case bridge::StopReason::EndTurn:
    case bridge::StopReason::Cancelled: break;
  }
  return "end_turn";
}

// The agent's own counts (input without the cache, as Anthropic counts it),
// else the estimate of the output alone.
types::AnthropicUsage usageOf(const std::string& prompt, std::size_t outputBytes,
                              const std::optional<bridge::AgentUsage>& agent) {
  types::AnthropicUsage u;
  if (agent) {
    u.InputTokens = agent->InputTokens;
    u.OutputTokens = agent->OutputTokens;
    u.CacheCreationInputTokens = agent->CacheWriteTokens;
    u.CacheReadInputTokens = agent->CacheReadTokens;
    return u;
  }
  const types::Usage estimate = chat::usageOf(prompt, outputBytes);
  u.InputTokens = estimate.PromptTokens;
  u.OutputTokens = estimate.CompletionTokens;
  return u;
}

Value messageStopEvent() { return Value::Object{{"type", "message_stop"}}; }

Value errorEvent(const std::string& message) {
  return Value::Object{
      {"error", Value::Object{{"message", message}, {"type", "api_error"}}},
      {"type", "error"},
  };
}

}  // namespace

void streamAnthropicMessages(const chat::Service& s, http::ResponseWriter& w, http::Request& r,
                             const chat::Admitted& turn, const std::string& msgID,
                             const chat::ToolSet& tools, bool thinking) {
  const std::string& prompt = turn.prompt;
  const std::string& displayModel = turn.displayModel;
  auto [ctx, cancel] = chat::agentContext(r);
  base::ScopedCancel release(cancel);

  // A call that got no agent in time is answered before the stream opens.
  std::optional<bridge::ExecuteStreams> started = chat::startTurn(s, w, ctx, turn);
  if (!started) return;
  const bridge::ExecuteStreams& streams = *started;
  http::EventStream sse(w);

  writeAnthropicSSE(sse,
                    messageStartEvent(msgID, displayModel, chat::estimateTokens(prompt.size())));

  // Content blocks in order: the reasoning, when asked for, in a thinking
  // block before the answer; a text block stays open while text comes, and
  // each call is a tool_use block of its own. Without tools or thinking
  // there is one text block, opened before any output.
  std::int64_t index = 0;
  bool textOpen = false;
  bool thinkingOpen = false;
  // Text or a call has gone out: a thinking block now would split the
  // answer, so later reasoning is not sent.
  bool answered = false;
  std::size_t outputBytes = 0;
  // The reply as the client puts it together.
  std::string sentText;
  std::vector<chat::SentCall> sentCalls;
  // The text deltas of a block differ only in their text, the thinking
  // deltas in their thinking.
  types::JSONTemplate textDelta;
  types::JSONTemplate thinkingDelta;
  auto openText = [&] {
    writeAnthropicSSE(sse, contentBlockStartEvent(index));
    textOpen = true;
    textDelta = base::json::CutAtEmptyString(base::json::Marshal(contentBlockDeltaEvent(index, "")),
                                             "text");
  };
  auto closeThinking = [&] {
    if (!thinkingOpen) return;
    writeAnthropicSSE(sse, signatureDeltaEvent(index, chat::newToolCallID("sig_")));
    writeAnthropicSSE(sse, contentBlockStopEvent(index++));
    thinkingOpen = false;
  };
  chat::ReplySplitter pieces(
      tools,
      [&](const std::string& piece) {
        answered = true;
        closeThinking();
        if (!textOpen) openText();
        outputBytes += piece.size();
        sentText += piece;
        sse.WriteEvent("content_block_delta", textDelta, piece);
        return true;
      },
      [&](const chat::AgentToolCall& c) {
        answered = true;
        closeThinking();
        if (textOpen) {
          writeAnthropicSSE(sse, contentBlockStopEvent(index++));
          textOpen = false;
        }
        std::string id = chat::newToolCallID("toolu_");
        sentCalls.push_back({id, c.Name, c.Arguments});
        writeAnthropicSSE(sse, toolUseStartEvent(index, std::move(id), c.Name));
        writeAnthropicSSE(sse, inputJSONDeltaEvent(index, c.Arguments));
        writeAnthropicSSE(sse, contentBlockStopEvent(index++));
        outputBytes += c.Arguments.size();
        return true;
      });
  if (tools.Tools.empty() && !thinking) openText();

  chat::RelayHandlers handlers;
  handlers.onPiece = [&](const std::string& piece) { return pieces.Piece(piece); };
  if (thinking) {
    handlers.onReasoning = [&](const std::string& piece) {
      if (answered) return true;
      if (!thinkingOpen) {
        writeAnthropicSSE(sse, thinkingStartEvent(index));
        thinkingOpen = true;
        thinkingDelta = base::json::CutAtEmptyString(
            base::json::Marshal(thinkingDeltaEvent(index, "")), "thinking");
      }
      sse.WriteEvent("content_block_delta", thinkingDelta, piece);
      return true;
    };
  }
  // Events of items that are already waiting share one flush.
  handlers.flush = [&] { sse.Flush(); };
  handlers.keepAlive = chat::keepAliveBy(sse, [&] {
    writeAnthropicSSE(sse, Value::Object{{"type", "ping"}});
    sse.Flush();
  });
  sse.DeferFlush(true);
  chat::RelayOutcome outcome = chat::relayReply(streams, handlers);
  sse.DeferFlush(false);
  pieces.Finish();
  // Ending with "end_turn" after a failure would pass it off as a complete
  // answer.
  if (base::Error failure = chat::replyFailure(outcome, streams)) {
    writeAnthropicSSE(sse, errorEvent(failure.message()));
    return;
  }

  closeThinking();
  // A reply without any output still has its one (empty) text block.
  if (!answered && !textOpen) openText();
  if (textOpen) writeAnthropicSSE(sse, contentBlockStopEvent(index));
  types::AnthropicUsage usage = usageOf(prompt, outputBytes, outcome.usage);
  // The stream's own estimate counts whole tokens of the output only.
  if (!outcome.usage)
    usage.OutputTokens = chat::maxInt(1, static_cast<std::int64_t>(outputBytes / 4));
  writeAnthropicSSE(sse, messageDeltaEvent(stopReasonOf(pieces.Calls() > 0, outcome.stop), usage,
                                           outcome.usage.has_value()));
  writeAnthropicSSE(sse, messageStopEvent());
  turn.succeeded(chat::assistantReply(std::move(sentText), sentCalls));
}

void nonStreamAnthropicMessages(const chat::Service& s, http::ResponseWriter& w, http::Request& r,
                                const chat::Admitted& turn, const std::string& msgID,
                                const chat::ToolSet& tools, bool thinking) {
  const std::string& prompt = turn.prompt;
  const std::string& displayModel = turn.displayModel;
  auto [ctx, cancel] = chat::agentContext(r);
  base::ScopedCancel release(cancel);
  base::Result<chat::CollectedReply> reply = chat::wholeTurn(s, ctx, turn);
  if (!reply) {
    chat::writeAgentError(w, reply.error(), "api_error");
    return;
  }
  types::AnthropicMessagesResponse resp;
  resp.ID = msgID;
  resp.Type = "message";
  resp.Role = "assistant";
  resp.Model = displayModel;
  if (thinking && !reply->reasoning.empty()) {
    types::AnthropicTextBlock block;
    block.Type = "thinking";
    block.Thinking = std::move(reply->reasoning);
    block.Signature = chat::newToolCallID("sig_");
    resp.Content.push_back(std::move(block));
  }
  chat::SplitReply split;
  if (tools.Tools.empty()) {
    split.Text = std::move(reply->text);
  } else {
    split = chat::SplitToolCalls(reply->text, tools);
  }
  std::size_t outputBytes = split.Text.size();
  // Only white space around the calls is no answer text.
  if (split.Calls.empty() || !base::TrimSpace(split.Text).empty()) {
    resp.Content.push_back(types::AnthropicTextBlock{"text", split.Text, {}, {}, {}});
  }
  for (chat::AgentToolCall& c : split.Calls) {
    outputBytes += c.Arguments.size();
    types::AnthropicTextBlock block;
    block.Type = "tool_use";
    block.ID = chat::newToolCallID("toolu_");
    block.Name = std::move(c.Name);
    block.Input = std::move(c.Arguments);
    resp.Content.push_back(std::move(block));
  }
  resp.StopReason = stopReasonOf(!split.Calls.empty(), reply->stop);
  resp.Usage = usageOf(prompt, outputBytes, reply->usage);
  std::string sentText;
  std::vector<chat::SentCall> sentCalls;
  for (const types::AnthropicTextBlock& b : resp.Content) {
    if (b.Type == "text") sentText += b.Text;
    if (b.Type == "tool_use") sentCalls.push_back({b.ID, b.Name, b.Input});
  }
  http::writeJSON(w, 200, types::ToJSON(resp));
  turn.succeeded(chat::assistantReply(std::move(sentText), sentCalls));
}

}  // namespace quorvane::anthropic
