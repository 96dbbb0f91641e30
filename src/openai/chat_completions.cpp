// POST /v1/chat/completions: the conversation becomes one prompt ("role:
// content" lines, or the sectioned form when tools are offered); the agent
// answers it whole or as a stream of chunks.
#include "openai/chat_completions.h"

#include <cctype>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/strings.h"
#include "bridge/bridge.h"
#include "chat/admission.h"
#include "chat/agent_start.h"
#include "chat/conversation.h"
#include "chat/prompt.h"
#include "chat/relay.h"
#include "chat/reply.h"
#include "chat/tool_prompt.h"
#include "chat/toolcalls.h"
#include "http/replies.h"
#include "openai/conversation.h"
#include "openai/stream.h"
#include "openai/tools.h"

namespace quorvane::openai {

namespace {

// Why the reply ended, as chat clients read it: its calls, else the reason
// the agent gave ("length" for either of its limits, "content_filter" for a
// refusal).
std::string finishReasonOf(bool madeCalls, bridge::StopReason stop) {
  if (madeCalls) return "tool_calls";
  switch (stop) {
    case bridge::StopReason::MaxTokens:
    case bridge::StopReason::MaxTurnRequests: return "length";
    case bridge::StopReason::Refusal: return "content_filter";
    case bridge::StopReason::EndTurn:
    case bridge::StopReason::Cancelled: break;
  }
  return "stop";
}

}  // namespace

void HandleChatCompletions(const chat::Service& s, http::ResponseWriter& w, http::Request& r) {
  auto req = types::DecodeChatCompletionRequest(r.body);
  if (!req) {
    chat::writeError(w, 400, "invalid request body: " + req.error().message(),
                     "invalid_request_error");
    return;
  }
  if (req->Messages.empty()) {
    chat::writeError(w, 400, "messages must not be empty", "invalid_request_error");
    return;
  }
  for (const auto& m : req->Messages) {
    // The prompt's first characters are the first role, and the prompt is an
    // argument of the agent's command line: it must never read as an option.
    if (!m.Role.empty() && m.Role[0] == '-') {
      chat::writeError(w, 400, "invalid message role", "invalid_request_error");
      return;
    }
  }
  if (req->N && *req->N > 1) {
    chat::writeError(w, 400, "n greater than 1 is not supported", "invalid_request_error");
    return;
  }
  ChatReplyOptions opts;
  opts.includeUsage = req->IncludeUsage;
  chat::ToolSet& tools = opts.tools;
  if (s.cfg().ToolCalls) {
    auto set = toolSetFromChat(*req);
    if (!set) {
      chat::writeError(w, 400, set.error().message(), "invalid_request_error");
      return;
    }
    tools = std::move(*set);
  }
  const chat::Conversation conversation = conversationFromChat(*req, tools);
  opts.jsonOutput = conversation.JSONOutput.has_value();
  std::optional<chat::Admitted> admitted =
      chat::admit(s, w, r, req->Model, conversation, kChatPlainForm, "chat completions");
  if (!admitted) return;
  std::string chatID = "chatcmpl-" + std::to_string(chat::unixNanos());
  std::int64_t created = chat::unixSeconds();
  if (req->Stream) {
    streamChat(s, w, r, *admitted, chatID, created, opts);
  } else {
    nonStreamChat(s, w, r, *admitted, chatID, created, opts);
  }
}

void streamChat(const chat::Service& s, http::ResponseWriter& w, http::Request& r,
                const chat::Admitted& turn, const std::string& chatID, std::int64_t created,
                const ChatReplyOptions& opts) {
  const std::string& prompt = turn.prompt;
  const std::string& displayModel = turn.displayModel;
  const chat::ToolSet& tools = opts.tools;
  auto [ctx, cancel] = chat::agentContext(r);
  base::ScopedCancel release(cancel);

  // A call that got no agent in time is answered before the stream opens.
  std::optional<bridge::ExecuteStreams> started = chat::startTurn(s, w, ctx, turn);
  if (!started) return;
  const bridge::ExecuteStreams& streams = *started;
  SSEWriter sse(w);

  types::Delta roleDelta;
  roleDelta.Role = "assistant";
  if (sse.WriteChunk(types::NewChatCompletionChunk(chatID, created, displayModel, roleDelta))) {
    return;
  }

  // Every piece goes out in the same chunk; only its content changes.
  const types::JSONTemplate pieceChunk =
      types::NewContentChunkTemplate(chatID, created, displayModel);
  std::size_t textBytes = 0;
  // The reply as the client puts it together.
  std::string sentText;
  std::vector<chat::SentCall> sentCalls;
  auto sendText = [&](const std::string& piece) {
    textBytes += piece.size();
    sentText += piece;
    sse.WriteChunk(pieceChunk, piece);
    return true;
  };

  std::int64_t calls = 0;
  std::size_t argumentBytes = 0;
  chat::ReplySplitter pieces(tools, sendText, [&](const chat::AgentToolCall& c) {
    types::ToolCall call;
    call.Index = calls++;
    call.ID = chat::newToolCallID("call_");
    call.Type = "function";
    call.Function = {c.Name, c.Arguments};
    argumentBytes += c.Arguments.size();
    sentCalls.push_back({call.ID, c.Name, c.Arguments});
    types::Delta delta;
    delta.ToolCalls.push_back(std::move(call));
    return !sse.WriteChunk(
        types::NewChatCompletionChunk(chatID, created, displayModel, std::move(delta)));
  });

  // The agent's reasoning goes out as it comes, in chunks of its own.
  const types::JSONTemplate reasoningChunk =
      types::NewReasoningChunkTemplate(chatID, created, displayModel);
  chat::RelayHandlers handlers;
  handlers.onPiece = [&](const std::string& piece) { return pieces.Piece(piece); };
  handlers.onReasoning = [&](const std::string& piece) {
    sse.WriteChunk(reasoningChunk, piece);
    return true;
  };
  // Chunks of items that are already waiting share one flush.
  handlers.flush = [&] { sse.Flush(); };
  handlers.keepAlive = chat::keepAliveBy(sse, [&] { sse.WriteComment("keep-alive"); });
  sse.DeferFlush(true);
  chat::RelayOutcome outcome = chat::relayReply(streams, handlers);
  sse.DeferFlush(false);
  if (outcome.end == chat::RelayEnd::Stopped || !pieces.Finish()) return;
  if (base::Error failure = chat::replyFailure(outcome, streams)) {
    sse.WriteError(failure.message());
    return;
  }

  types::Usage usage = chat::openAIUsage(prompt, textBytes + argumentBytes, outcome.usage);
  types::ChatCompletionChunk final =
      types::NewChatCompletionChunk(chatID, created, displayModel, types::Delta{});
  final.Choices[0].FinishReason = finishReasonOf(calls > 0, outcome.stop);
  final.Usage = usage;
  (void)sse.WriteChunk(final);
  if (opts.includeUsage) {
    // The usage on a chunk of its own, without choices, as clients that ask
    // for it read it.
    final.Choices.clear();
    (void)sse.WriteChunk(final);
  }
  sse.WriteDone();
  turn.succeeded(chat::assistantReply(std::move(sentText), sentCalls));
}

void nonStreamChat(const chat::Service& s, http::ResponseWriter& w, http::Request& r,
                   const chat::Admitted& turn, const std::string& chatID, std::int64_t created,
                   const ChatReplyOptions& opts) {
  const std::string& prompt = turn.prompt;
  const std::string& displayModel = turn.displayModel;
  const chat::ToolSet& tools = opts.tools;
  auto [ctx, cancel] = chat::agentContext(r);
  base::ScopedCancel release(cancel);
  base::Result<chat::CollectedReply> reply = chat::wholeTurn(s, ctx, turn);
  if (!reply) {
    chat::writeAgentError(w, reply.error(), "internal_error");
    return;
  }
  std::string& text = reply->text;
  if (opts.jsonOutput) text = chat::unwrapJSONFence(std::move(text));
  types::ChatCompletionResponse resp;
  resp.ID = chatID;
  resp.Object = "chat.completion";
  resp.Created = created;
  resp.Model = displayModel;
  types::Choice choice;
  choice.Index = 0;
  choice.Message.Role = "assistant";
  choice.Message.ReasoningContent = std::move(reply->reasoning);
  if (tools.Tools.empty()) {
    resp.Usage = chat::openAIUsage(prompt, text.size(), reply->usage);
    choice.Message.Content = std::move(text);
  } else {
    chat::SplitReply split = chat::SplitToolCalls(text, tools);
    std::size_t completionBytes = split.Text.size();
    for (chat::AgentToolCall& c : split.Calls) {
      completionBytes += c.Arguments.size();
      types::ToolCall call;
      call.ID = chat::newToolCallID("call_");
      call.Type = "function";
      call.Function = {std::move(c.Name), std::move(c.Arguments)};
      choice.Message.ToolCalls.push_back(std::move(call));
    }
    // Only white space around the calls is no answer text.
    if (!choice.Message.ToolCalls.empty() && base::TrimSpace(split.Text).empty()) {
      split.Text.clear();
    }
    choice.Message.Content = std::move(split.Text);
    resp.Usage = chat::openAIUsage(prompt, completionBytes, reply->usage);
  }
  choice.FinishReason = finishReasonOf(!choice.Message.ToolCalls.empty(), reply->stop);
  std::vector<chat::SentCall> sentCalls;
  for (const types::ToolCall& c : choice.Message.ToolCalls) {
    sentCalls.push_back({c.ID, c.Function.Name, c.Function.Arguments});
  }
  const std::string sentText = choice.Message.Content;
  resp.Choices.push_back(std::move(choice));
  http::writeJSON(w, 200, types::ToJSON(resp));
  turn.succeeded(chat::assistantReply(sentText, sentCalls));
}

}  // namespace quorvane::openai
