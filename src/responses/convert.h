// POST /v1/responses, the OpenAI Responses API: the request's input items
// flattened into the prompt as the chat endpoint flattens its messages, and
// the reply as a response object, whole or as a stream of typed events.
#pragma once

#include <string>

#include "base/error.h"
#include "chat/toolcalls.h"
#include "openai/wire.h"
#include "responses/wire.h"

namespace quorvane::responses {

// The function tools of a Responses request, whose tools and named choice
// are flat ({"type":"function","name":…}), with its tool_choice and
// parallel_tool_calls; no tools when it declares none. An error (for a 400)
// as for a chat request.
base::Result<chat::ToolSet> toolSetFromResponses(const types::ResponsesRequest& req);

// The conversation as chat messages: the instructions as a system message,
// message items with their roles (developer kept, unknown ones as user),
// images and files as "[Image]" and "[File: name]", function calls as tool
// calls of an assistant message (joining the assistant message just before
// them), their outputs as tool messages, a reference to an earlier output
// (which is not kept) as an assistant message saying so. Other item types
// are skipped.
types::ChatCompletionRequest chatFromResponses(const types::ResponsesRequest& req);

// With tools, the sectioned prompt of tool calls; without, one
// "role: content" line per message as the chat endpoint writes them, with
// developer read as system and every call and output on a labelled line of
// its own, so that no turn is lost.
std::string buildPromptFromResponses(const types::ResponsesRequest& req,
                                     const chat::ToolSet& tools);

}  // namespace quorvane::responses
