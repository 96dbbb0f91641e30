// POST /v1/messages, the Anthropic-style messages endpoint, and POST
// /v1/messages/count_tokens, the estimate of the prompt it would build.
#pragma once

#include "chat/service.h"
#include "http/http.h"

namespace quorvane::anthropic {

void HandleMessages(const chat::Service& s, http::ResponseWriter& w, http::Request& r);
void HandleCountTokens(const chat::Service& s, http::ResponseWriter& w, http::Request& r);

}  // namespace quorvane::anthropic
