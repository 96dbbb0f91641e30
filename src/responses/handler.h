// POST /v1/responses, the OpenAI Responses API: decode, validate, convert
// into the core's conversation and write its prompt, run the agent, and
// answer with a response object or a stream of typed events.
#pragma once

#include "chat/service.h"
#include "http/http.h"

namespace quorvane::responses {

void HandleResponses(const chat::Service& s, http::ResponseWriter& w, http::Request& r);

}  // namespace quorvane::responses
