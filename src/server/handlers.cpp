// POST /v1/chat/completions: the conversation becomes one "role: content"
// prompt, the agent answers it whole or as a stream of chunks.
#include "server/handlers.h"

#include <cctype>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/strings.h"
#include "bridge/bridge.h"
#include "converter/modelmap.h"
#include "converter/toolcalls.h"
#include "sanitize/sanitize.h"
#include "server/relay.h"
#include "server/sse.h"
#include "server/tools.h"

namespace quorvane::server {

// Rounds to the nearest multiple of four bytes per token, halves upward: 5 bytes give 7 / 4 = 1, 6
// bytes give 8 / 4 = 2. Zero bytes would give 0, which the floor raises to 1.
std::int64_t estimateTokens(std::size_t bytes) {
  return maxInt(1, static_cast<std::int64_t>((bytes + 2) / 4));
}

types::Usage estimateUsage(std::string_view prompt, std::string_view content) {
  return usageOf(prompt, content.size());
}

// Takes the completion as a byte count so that a streamed reply can be counted piece by piece
// without being kept. Both parts have a floor of 1, so an empty reply still adds one token: a
// 10-byte prompt and no answer give 3 + 1 = 4.
types::Usage usageOf(std::string_view prompt, std::size_t completionBytes) {
  types::Usage u;
  u.PromptTokens = estimateTokens(prompt.size());
  u.CompletionTokens = estimateTokens(completionBytes);
  u.TotalTokens = u.PromptTokens + u.CompletionTokens;
  return u;
}

std::int64_t maxInt(std::int64_t a, std::int64_t b) { return a > b ? a : b; }

// Timeout is counted in seconds. The caller owns the returned cancel; both reply functions hand it
// to a ScopedCancel so that every way out of them releases the context.
base::ContextAndCancel agentContext(const Server& s, const Request& r) {
  // Derived from the request's context, so it also ends when the client goes
  // away or the handler returns; the deadline bounds the agent's work.
  return base::WithTimeout(r.ctx, std::chrono::seconds(s.cfg().Timeout));
}

std::int64_t unixNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::int64_t unixSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Returns nullopt when the prompt should stay as it is. A format that does not parse, is not an
// object or has an unknown type is ignored here, not refused, so the request goes on as plain
// text.
std::optional<std::string> jsonOutputInstruction(std::string_view responseFormat) {
  if (responseFormat.empty()) return std::nullopt;
  auto doc = base::json::ParseWhole(responseFormat);
  if (!doc || doc->root().kind() != base::json::Kind::Object) return std::nullopt;
  const base::json::Node* type = doc->root().Find("type");
  if (!type || type->kind() != base::json::Kind::String) return std::nullopt;
  const std::string kPlain =
      "Answer with a single JSON value and nothing else: no text around it and no code fence.";
  if (type->str() == "json_object") return kPlain;
  if (type->str() != "json_schema") return std::nullopt;
  const base::json::Node* jsonSchema = doc->root().Find("json_schema");
  const base::json::Node* schema = jsonSchema && jsonSchema->kind() == base::json::Kind::Object
                                       ? jsonSchema->Find("schema")
                                       : nullptr;
  // A json_schema request without a usable schema still asked for JSON, so it gets the general
  // instruction instead of none.
  if (!schema || schema->is_null()) return kPlain;
  return "Answer with a single JSON value that matches this JSON schema, and nothing else: no text "
         "around it and no code fence. Schema: " +
         base::json::Compact(*schema);
}

// A prompt that ends with the open label must keep it last, since that is where the answer
// continues. "user: hi\n\nAssistant:" becomes "user: hi\n\n<instruction>\n\nAssistant:"; any other
// prompt gets the instruction at its end.
std::string withJsonOutputInstruction(std::string prompt, const std::string& instruction) {
  constexpr std::string_view kOpenLabel = "\n\nAssistant:";
  if (prompt.ends_with(kOpenLabel)) {
    prompt.insert(prompt.size() - kOpenLabel.size(), "\n\n" + instruction);
    return prompt;
  }
  return prompt + "\n\n" + instruction;
}

// Strips a code fence around a whole reply, and returns the text untouched, outer white space
// included, whenever it is not exactly one fence around valid JSON. Thus "```json\n{}\n```"
// becomes "{}".
std::string unwrapJsonFence(std::string text) {
  std::string_view t = base::TrimSpace(text);
  // Below six characters the opening and closing fence would share backticks, as in "```" alone,
  // which both starts and ends with one.
  if (!t.starts_with("```") || !t.ends_with("```") || t.size() < 6) return text;
  const std::size_t firstLine = t.find('\n');
  if (firstLine == std::string_view::npos) return text;
  // The opening fence may name the language, nothing else.
  for (char c : t.substr(3, firstLine - 3)) {
    // A space or a carriage return also fails this test, so a first line ending in "\r\n" leaves
    // the reply as it was.
    if (!std::isalnum(static_cast<unsigned char>(c))) return text;
  }
  // The length cannot wrap below zero: the last three characters are backticks, so the newline
  // lies before them. For "```json\n{}\n```" the size is 14 and the newline is at 7, giving 14 - 3
  // - 8 = 3 characters, "{}\n".
  std::string_view inner = t.substr(firstLine + 1, t.size() - 3 - (firstLine + 1));
  // Another fence inside means several blocks, or backticks within a JSON string; either way the
  // reply is left whole.
  if (inner.find("```") != std::string_view::npos) return text;
  inner = base::TrimSpace(inner);
  if (!base::json::ParseWhole(inner)) return text;
  return std::string(inner);
}

void writeError(ResponseWriter& w, int status, std::string_view message, std::string_view type) {
  writeJSON(w, status,
            types::ToJSON(types::NewErrorResponse(std::string(message), std::string(type), "")));
}

base::Result<std::string> wholeReply(Server& s, const base::Context& ctx, const std::string& prompt,
                                     const std::string& cursorModel, const std::string& sessionKey,
                                     const std::string& replyID) {
  return collectReply(s.br().Execute(ctx, prompt, cursorModel, sessionKey), s.br().itemKind(),
                      replyID);
}

// The caller's type is kept for statuses 500 and 503. Errors caused by the prompt itself replace
// it, because the client has to change the request.
void writeAgentError(ResponseWriter& w, const base::Error& err, std::string_view type) {
  int status = 500;
  if (err.Is(base::ErrorKind::ShuttingDown)) {
    status = 503;
  } else if (err.Is(base::ErrorKind::PromptTooLarge)) {
    status = 413;
    type = "invalid_request_error";
  } else if (err.Is(base::ErrorKind::InvalidPrompt)) {
    status = 400;
    type = "invalid_request_error";
  }
  writeError(w, status, err.message(), type);
}

// Each check that fails writes its own error reply and returns, so nothing reaches the agent until
// all have passed. The prompt must be complete, JSON instruction included, before CheckPrompt sees
// it.
void Server::handleChatCompletions(ResponseWriter& w, Request& r) {
  auto req = types::DecodeChatCompletionRequest(r.body);
  if (!req) {
    writeError(w, 400, "invalid request body: " + req.error().message(), "invalid_request_error");
    return;
  }
  if (req->Messages.empty()) {
    writeError(w, 400, "messages must not be empty", "invalid_request_error");
    return;
  }
  for (const auto& m : req->Messages) {
    // The prompt's first characters are the first role, and the prompt is an
    // argument of the agent's command line: it must never read as an option.
    if (!m.Role.empty() && m.Role[0] == '-') {
      writeError(w, 400, "invalid message role", "invalid_request_error");
      return;
    }
  }
  // An absent n passes, and so does any value up to 1; one choice is produced in each case.
  if (req->N && *req->N > 1) {
    writeError(w, 400, "n greater than 1 is not supported", "invalid_request_error");
    return;
  }
  ChatReplyOptions opts;
  opts.includeUsage = req->IncludeUsage;
  // A reference into opts, so filling it below also hands the set to the reply functions. With
  // ToolCalls off it stays empty, and they treat the reply as plain text.
  converter::ToolSet& tools = opts.tools;
  if (cfg().ToolCalls) {
    auto set = toolSetFromChat(*req);
    if (!set) {
      writeError(w, 400, set.error().message(), "invalid_request_error");
      return;
    }
    tools = std::move(*set);
  }
  std::string prompt;
  if (!tools.Tools.empty()) {
    prompt = buildPromptFromChatWithTools(*req, tools);
  } else {
    // Two messages become "system: Be brief\nuser: Hi". The content goes through sanitize::Text,
    // while the role is copied as sent, after the check above.
    for (std::size_t i = 0; i < req->Messages.size(); ++i) {
      const auto& m = req->Messages[i];
      if (i > 0) prompt += '\n';
      prompt += m.Role;
      prompt += ": ";
      prompt += sanitize::Text(m.Content);
    }
  }
  if (std::optional<std::string> json = jsonOutputInstruction(req->ResponseFormat)) {
    prompt = withJsonOutputInstruction(std::move(prompt), *json);
    opts.jsonOutput = true;
  }
  // The client sees displayModel, the name it asked for, in the reply; the agent gets the name the
  // aliases resolve to. The check is on the resolved name, as that is the one passed on.
  std::string displayModel = req->Model.empty() ? cfg().DefaultModel : req->Model;
  std::string cursorModel = converter::ResolveToCursorModel(displayModel, cfg().ModelAliases);
  if (base::Error e = bridge::checkModelArgument(cursorModel)) {
    writeError(w, 400, e.message(), "invalid_request_error");
    return;
  }
  // Refused before a stream opens, so that a stream gets the status too.
  if (base::Error e = br().CheckPrompt(prompt)) {
    writeAgentError(w, e, "invalid_request_error");
    return;
  }
  std::string sessionKey = ensureSessionHeader(w, r);
  std::string chatID = "chatcmpl-" + std::to_string(unixNanos());
  std::int64_t created = unixSeconds();
  if (req->Stream) {
    streamChat(*this, w, r, prompt, cursorModel, displayModel, chatID, created, sessionKey, opts);
  } else {
    nonStreamChat(*this, w, r, prompt, cursorModel, displayModel, chatID, created, sessionKey,
                  opts);
  }
}

void streamChat(Server& s, ResponseWriter& w, Request& r, const std::string& prompt,
                const std::string& cursorModel, const std::string& displayModel,
                const std::string& chatID, std::int64_t created, const std::string& sessionKey,
                const ChatReplyOptions& opts) {
  const converter::ToolSet& tools = opts.tools;
  SSEWriter sse(w);
  auto [ctx, cancel] = agentContext(s, r);
  base::ScopedCancel release(cancel);

  bridge::ExecuteStreams streams = s.br().Execute(ctx, prompt, cursorModel, sessionKey);

  types::Delta roleDelta;
  roleDelta.Role = "assistant";
  if (sse.WriteChunk(types::NewChatCompletionChunk(chatID, created, displayModel, roleDelta))) {
    return;
  }

  // Every piece goes out in the same chunk; only its content changes.
  const types::JsonTemplate pieceChunk =
      types::NewContentChunkTemplate(chatID, created, displayModel);
  std::size_t textBytes = 0;
  auto sendText = [&](const std::string& piece) {
    textBytes += piece.size();
    sse.WriteChunk(pieceChunk, piece);
    return true;
  };

  std::int64_t calls = 0;
  std::size_t argumentBytes = 0;
  ReplySplitter pieces(tools, sendText, [&](const converter::AgentToolCall& c) {
    types::ToolCall call;
    call.Index = calls++;
    call.ID = newToolCallID("call_");
    call.Type = "function";
    call.Function = {c.Name, c.Arguments};
    argumentBytes += c.Arguments.size();
    types::Delta delta;
    delta.ToolCalls.push_back(std::move(call));
    return !sse.WriteChunk(
        types::NewChatCompletionChunk(chatID, created, displayModel, std::move(delta)));
  });

  // Chunks of items that are already waiting share one flush.
  sse.DeferFlush(true);
  RelayOutcome outcome = relayReply(
      streams, s.br().itemKind(), chatID,
      [&](const std::string& piece) { return pieces.Piece(piece); }, [&] { sse.Flush(); });
  sse.DeferFlush(false);
  if (outcome.end == RelayEnd::Stopped || !pieces.Finish()) return;
  if (base::Error failure = replyFailure(outcome, streams)) {
    sse.WriteError(failure.message());
    return;
  }

  types::Usage usage = usageOf(prompt, textBytes + argumentBytes);
  types::ChatCompletionChunk final =
      types::NewChatCompletionChunk(chatID, created, displayModel, types::Delta{});
  final.Choices[0].FinishReason = calls > 0 ? "tool_calls" : "stop";
  final.Usage = usage;
  (void)sse.WriteChunk(final);
  if (opts.includeUsage) {
    // The usage on a chunk of its own, without choices, as clients that ask
    // for it read it.
    final.Choices.clear();
    (void)sse.WriteChunk(final);
  }
  sse.WriteDone();
}

void nonStreamChat(Server& s, ResponseWriter& w, Request& r, const std::string& prompt,
                   const std::string& cursorModel, const std::string& displayModel,
                   const std::string& chatID, std::int64_t created, const std::string& sessionKey,
                   const ChatReplyOptions& opts) {
  const converter::ToolSet& tools = opts.tools;
  auto [ctx, cancel] = agentContext(s, r);
  base::ScopedCancel release(cancel);
  base::Result<std::string> reply = wholeReply(s, ctx, prompt, cursorModel, sessionKey, chatID);
  if (!reply) {
    writeAgentError(w, reply.error(), "internal_error");
    return;
  }
  if (opts.jsonOutput) *reply = unwrapJsonFence(std::move(*reply));
  types::ChatCompletionResponse resp;
  resp.ID = chatID;
  resp.Object = "chat.completion";
  resp.Created = created;
  resp.Model = displayModel;
  types::Choice choice;
  choice.Index = 0;
  choice.Message.Role = "assistant";
  choice.FinishReason = "stop";
  if (tools.Tools.empty()) {
    choice.Message.Content = *reply;
    resp.Usage = estimateUsage(prompt, *reply);
  } else {
    converter::SplitReply split = converter::SplitToolCalls(*reply, tools);
    std::size_t completionBytes = split.Text.size();
    for (converter::AgentToolCall& c : split.Calls) {
      completionBytes += c.Arguments.size();
      types::ToolCall call;
      call.ID = newToolCallID("call_");
      call.Type = "function";
      call.Function = {std::move(c.Name), std::move(c.Arguments)};
      choice.Message.ToolCalls.push_back(std::move(call));
    }
    if (!choice.Message.ToolCalls.empty()) {
      choice.FinishReason = "tool_calls";
      // Only white space around the calls is no answer text.
      if (base::TrimSpace(split.Text).empty()) split.Text.clear();
    }
    choice.Message.Content = std::move(split.Text);
    resp.Usage = usageOf(prompt, completionBytes);
  }
  resp.Choices.push_back(std::move(choice));
  writeJSON(w, 200, types::ToJSON(resp));
}

}  // namespace quorvane::server
