// POST /v1/responses, the OpenAI Responses API: the request's tools as the
// core's tool set, and its instructions and input items as the core's
// conversation, which the one prompt builder writes.
#pragma once

#include <string>

#include "base/error.h"
#include "chat/conversation.h"
#include "chat/prompt.h"
#include "chat/toolcalls.h"
#include "responses/wire.h"

namespace quorvane::responses {

// Without tools offered, every item is a line of its own, calls and their
// outputs labelled, so that no turn is lost.
inline constexpr chat::PlainForm kResponsesPlainForm = chat::PlainForm::LabelledLines;

// The function tools of a Responses request, whose tools and named choice
// are flat ({"type":"function","name":…}), with its tool_choice and
// parallel_tool_calls; no tools when it declares none. An error (for a 400)
// as for a chat request.
base::Result<chat::ToolSet> toolSetFromResponses(const types::ResponsesRequest& req);

// The instructions as system text; message items with their roles
// (developer and system are system text, unknown roles the user's), their
// text, images and files as parts whose text runs together; function calls
// as calls of an assistant message (joining the assistant message just
// before them); their outputs as results of tool messages; a reference to
// an earlier output (which is not kept) as an assistant message saying so.
// Other item types are left out. `tools` are the tools offered.
chat::Conversation conversationFromResponses(const types::ResponsesRequest& req,
                                             const chat::ToolSet& tools);

// The endpoint's prompt: the sectioned form when tools are offered, else
// kResponsesPlainForm.
std::string buildPromptFromResponses(const types::ResponsesRequest& req,
                                     const chat::ToolSet& tools);

}  // namespace quorvane::responses
