#include "chat/reply.h"

#include <cctype>
#include <chrono>
#include <optional>
#include <string>

#include "base/json.h"
#include "base/strings.h"
#include "chat/relay.h"
#include "http/replies.h"

namespace quorvane::chat {

std::int64_t estimateTokens(std::size_t bytes) {
  return maxInt(1, static_cast<std::int64_t>((bytes + 2) / 4));
}

types::Usage estimateUsage(std::string_view prompt, std::string_view content) {
  return usageOf(prompt, content.size());
}

types::Usage usageOf(std::string_view prompt, std::size_t completionBytes) {
  types::Usage u;
  u.PromptTokens = estimateTokens(prompt.size());
  u.CompletionTokens = estimateTokens(completionBytes);
  u.TotalTokens = u.PromptTokens + u.CompletionTokens;
  return u;
}

types::Usage openAIUsage(std::string_view prompt, std::size_t completionBytes,
                         const std::optional<bridge::AgentUsage>& agent) {
  if (!agent) return usageOf(prompt, completionBytes);
  types::Usage u;
  u.PromptTokens = agent->InputTokens + agent->CacheReadTokens + agent->CacheWriteTokens;
  u.CompletionTokens = agent->OutputTokens;
  u.TotalTokens = u.PromptTokens + u.CompletionTokens;
  u.CachedTokens = agent->CacheReadTokens;
  return u;
}

std::int64_t maxInt(std::int64_t a, std::int64_t b) { return a > b ? a : b; }

base::ContextAndCancel agentContext(const http::Request& r) {
  // Derived from the request's context, so it also ends when the client goes
  // away or the handler returns. No deadline here: a call may first wait for
  // an agent, and the transport bounds the agent's work from its start.
  return base::WithCancel(r.ctx);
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
  if (!schema || schema->is_null()) return kPlain;
  return "Answer with a single JSON value that matches this JSON schema, and nothing else: no text "
         "around it and no code fence. Schema: " +
         base::json::Compact(*schema);
}

std::string withJSONOutputInstruction(std::string prompt, const std::string& instruction) {
  constexpr std::string_view kOpenLabel = "\n\nAssistant:";
  if (prompt.ends_with(kOpenLabel)) {
    prompt.insert(prompt.size() - kOpenLabel.size(), "\n\n" + instruction);
    return prompt;
  }
  return prompt + "\n\n" + instruction;
}

std::string unwrapJSONFence(std::string text) {
  std::string_view t = base::TrimSpace(text);
  if (!t.starts_with("```") || !t.ends_with("```") || t.size() < 6) return text;
  const std::size_t firstLine = t.find('\n');
  if (firstLine == std::string_view::npos) return text;
  // The opening fence may name the language, nothing else.
  for (char c : t.substr(3, firstLine - 3)) {
    if (!std::isalnum(static_cast<unsigned char>(c))) return text;
  }
  std::string_view inner = t.substr(firstLine + 1, t.size() - 3 - (firstLine + 1));
  if (inner.find("```") != std::string_view::npos) return text;
  inner = base::TrimSpace(inner);
  if (!base::json::ParseWhole(inner)) return text;
  return std::string(inner);
}

void writeError(http::ResponseWriter& w, int status, std::string_view message,
                std::string_view type) {
  http::writeJSON(
      w, status,
      types::ToJSON(types::NewErrorResponse(std::string(message), std::string(type), "")));
}

base::Result<CollectedReply> wholeReply(bridge::Bridge& br, const base::Context& ctx,
                                        const std::string& prompt, const std::string& cursorModel,
                                        const std::string& sessionKey) {
  auto reply = collectWholeReply(br.Execute(ctx, prompt, cursorModel, sessionKey));
  if (reply) reply->reasoning = std::string(base::TrimSpace(reply->reasoning));
  return reply;
}

void writeAgentError(http::ResponseWriter& w, const base::Error& err, std::string_view type) {
  // When a client that waited too long for an agent may try again.
  constexpr std::string_view kOverloadedRetryAfter = "5";
  int status = 500;
  if (err.Is(base::ErrorKind::ShuttingDown)) {
    status = 503;
  } else if (err.Is(base::ErrorKind::Overloaded)) {
    status = 503;
    type = "overloaded_error";
    w.Header().Set("Retry-After", kOverloadedRetryAfter);
  } else if (err.Is(base::ErrorKind::PromptTooLarge)) {
    status = 413;
    type = "invalid_request_error";
  } else if (err.Is(base::ErrorKind::InvalidPrompt)) {
    status = 400;
    type = "invalid_request_error";
  }
  writeError(w, status, err.message(), type);
}

}  // namespace quorvane::chat
