// The tools of an OpenAI-style request: its function tools and tool_choice
// as the core's tool set, and the prompt of a chat request that declares
// tools, in the core's sectioned form.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "chat/toolcalls.h"
#include "openai/wire.h"

namespace quorvane::openai {

// The function tools of a chat request with its tool_choice and
// parallel_tool_calls; no tools when it declares none. An error (for a 400)
// when a name is empty or repeated, or tool_choice names an undeclared tool.
base::Result<chat::ToolSet> toolSetFromChat(const types::ChatCompletionRequest& req);

// The prompt of a chat request that declares tools: system and developer
// messages join the system part before the tool section; assistant messages
// carry their calls as blocks; consecutive tool messages form one user block
// of results.
std::string buildPromptFromChatWithTools(const types::ChatCompletionRequest& req,
                                         const chat::ToolSet& tools);

}  // namespace quorvane::openai
