// The tools of an OpenAI-style chat request: its function tools, tool_choice
// and parallel_tool_calls as the core's tool set.
#pragma once

#include "base/error.h"
#include "chat/toolcalls.h"
#include "openai/wire.h"

namespace quorvane::openai {

// The function tools of a chat request with its tool_choice and
// parallel_tool_calls; no tools when it declares none. An error (for a 400)
// when a name is empty or repeated, tool_choice is a word it does not know,
// or it names an undeclared tool.
base::Result<chat::ToolSet> toolSetFromChat(const types::ChatCompletionRequest& req);

}  // namespace quorvane::openai
