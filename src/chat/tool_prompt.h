// The caller's tools on the prompt side, for every API: the tool set a
// request declares (checked, and OpenAI's tool_choice read into it), the
// system parts that offer the tools to the agent and tell it how to call
// them, or only list them, and the blocks in which earlier calls and their
// results are written back into the conversation. The prompt builder
// (chat/prompt.h) puts them together.
//
// Caller text (the descriptions) passes the sanitiser; tool names, call ids
// and arguments do not (they are quoted or re-encoded instead, so that they
// cannot break the blocks around them).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "chat/toolcalls.h"

namespace quorvane::chat {

// The checks every API's tool set passes, whatever its wire form: an error
// (for a 400) when a name is empty or repeated (tools[i].<nameField>), or a
// named choice is not declared.
base::Error checkToolSet(const ToolSet& set, std::string_view nameField);

// OpenAI's tool_choice, raw ("none", "auto", "required", or a function by
// name, nested in chat requests and flat in Responses requests), into `set`;
// an error for a string it does not know. Both OpenAI-style APIs read it, so
// it lives here rather than in either's folder.
base::Error readOpenAIToolChoice(std::string_view raw, ToolSet& set);

// How a tool's JSON schema is written into a prompt. Compact: as sent,
// without white space (the tool-call section). Indented: with sorted keys and
// two-space indentation, so that the same schema always reads the same
// whatever order the client sent (the tool list of a request without the
// tool-call form). A schema that cannot be read is kept as sent, an absent
// one is "{}".
enum class SchemaLayout { Compact, Indented };
std::string schemaText(std::string_view raw, SchemaLayout layout);

// The system part that declares the tools and gives the instruction for
// calling them under the set's choice.
std::string toolCallSection(const ToolSet& tools);

// The system part that only lists tools, for an agent that is offered no
// calls: it is told to describe the calls it would make in plain text. The
// schemas are indented; "" when there are no tools.
std::string toolListing(const std::vector<ToolDeclaration>& tools);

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

}  // namespace quorvane::chat
