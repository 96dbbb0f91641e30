// A chat-completions request as the core's conversation, and the prompt the
// endpoint gives the agent for it.
#pragma once

#include <string>

#include "chat/conversation.h"
#include "chat/prompt.h"
#include "chat/toolcalls.h"
#include "openai/wire.h"

namespace quorvane::openai {

// Without tools offered, a chat conversation is one "role: content" line
// per message, with the role as the client sent it.
inline constexpr chat::PlainForm kChatPlainForm = chat::PlainForm::RoleLines;

// System and developer messages are system text, tool messages results,
// assistant messages their text and calls; any other role is the user's.
// Each message's content is the one text its decoder made of it. `tools`
// are the tools offered (none when tool calls are off); response_format
// gives the JSON output instruction.
chat::Conversation conversationFromChat(const types::ChatCompletionRequest& req,
                                        const chat::ToolSet& tools);

// The endpoint's prompt: the conversation written in the sectioned form when
// tools are offered, else in kChatPlainForm.
std::string buildPromptFromChat(const types::ChatCompletionRequest& req,
                                const chat::ToolSet& tools);

}  // namespace quorvane::openai
