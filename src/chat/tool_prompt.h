// The caller's tools on the prompt side, for both APIs: the tool set a
// request declares (checked), the prompt section that offers the tools to
// the agent and tells it how to call them, and the blocks in which earlier
// calls and their results are written back into the conversation.
//
// A request that declares tools is flattened into the sectioned prompt of
// the Anthropic-style endpoint, whichever API it came from, so the agent
// reads one conversation form: "System:" with the system text and the tool
// section, then "User: " and "Assistant: " blocks, then an open
// "Assistant:". Caller text passes the sanitiser; tool names, call ids and
// arguments do not (they are quoted or re-encoded instead, so that they
// cannot break the blocks around them).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "chat/toolcalls.h"
#include "types/anthropic.h"
#include "types/responses.h"
#include "types/types.h"

namespace quorvane::server {

// The function tools of a chat request with its tool_choice and
// parallel_tool_calls; no tools when it declares none. An error (for a 400)
// when a name is empty or repeated, or tool_choice names an undeclared tool.
base::Result<chat::ToolSet> toolSetFromChat(const types::ChatCompletionRequest& req);
// The same for an Anthropic-style request.
base::Result<chat::ToolSet> toolSetFromAnthropic(const types::AnthropicMessagesRequest& req);
// The same for a Responses request, whose function tools and named choice
// are flat ({"type":"function","name":…}).
base::Result<chat::ToolSet> toolSetFromResponses(const types::ResponsesRequest& req);

// The system part that declares the tools and gives the instruction for
// calling them under the set's choice.
std::string toolCallSection(const chat::ToolSet& tools);

// "<tool_use id=ID name=NAME>\nARGS\n</tool_use>", id and name quoted.
std::string toolUseBlock(std::string_view id, std::string_view name, std::string_view args);
// "<tool_result tool_use_id=ID[ is_error="true"]>\nBODY\n</tool_result>".
std::string toolResultBlock(std::string_view id, bool isError, std::string_view body);
// Arguments of an earlier call as the agent reads them: JSON text written
// again compactly, "{}" for none, and text that is not JSON as a JSON string.
std::string callArguments(std::string_view json);

// A fresh id for a call the agent made: prefix ("call_", "toolu_") and 24
// random letters and digits.
std::string newToolCallID(std::string_view prefix);

// "System:\n" and the system parts (when there are any), the conversation
// blocks, "\n\nAssistant:".
std::string sectionedPrompt(const std::vector<std::string>& system,
                            const std::vector<std::string>& conversation);

// The prompt of a chat request that declares tools: system and developer
// messages join the system part before the tool section; assistant messages
// carry their calls as blocks; consecutive tool messages form one user block
// of results.
std::string buildPromptFromChatWithTools(const types::ChatCompletionRequest& req,
                                         const chat::ToolSet& tools);

}  // namespace quorvane::server
