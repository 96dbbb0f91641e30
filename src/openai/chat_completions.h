// POST /v1/chat/completions, the OpenAI-style chat completions endpoint:
// decode, validate, convert into the core's conversation and write its
// prompt, run the agent, and answer whole or as a stream of chunks.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "chat/admission.h"
#include "chat/service.h"
#include "chat/toolcalls.h"
#include "http/http.h"
#include "openai/wire.h"

namespace quorvane::openai {

void HandleChatCompletions(const chat::Service& s, http::ResponseWriter& w, http::Request& r);

// With tools that declare at least one tool, the reply's call blocks come
// back as tool calls; with none, the reply is text only.
// The options of a chat request that shape its reply.
struct ChatReplyOptions {
  chat::ToolSet tools;
  bool includeUsage = false;  // stream: one more chunk with the usage
  bool jsonOutput = false;    // whole reply: a fenced JSON value is unwrapped
};

// `turn` is the admitted request: its prompt, models and session, and the
// claim that learns the reply once it has gone out whole.
void streamChat(const chat::Service& s, http::ResponseWriter& w, http::Request& r,
                const chat::Admitted& turn, const std::string& chatID, std::int64_t created,
                const ChatReplyOptions& opts);
void nonStreamChat(const chat::Service& s, http::ResponseWriter& w, http::Request& r,
                   const chat::Admitted& turn, const std::string& chatID, std::int64_t created,
                   const ChatReplyOptions& opts);

}  // namespace quorvane::openai
