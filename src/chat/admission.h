// The last checks of a chat request, the same on every endpoint and in one
// order, once the endpoint has decoded and validated the request and built
// its prompt: the model, then the prompt, then the session key.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "chat/service.h"
#include "http/http.h"

namespace quorvane::chat {

struct Admitted {
  std::string displayModel;  // the request's model, or the default
  std::string cursorModel;   // the agent's name for it
  std::string sessionKey;    // set on the answer
};

// The request's model (or the configured default) mapped to the agent's,
// refused (400) when it would read as an option of the agent's command line;
// the prompt refused (413 or 400) when the transport cannot take it, before
// any stream opens so that a stream gets the status too; then the session
// key, set on the answer. Nothing, with the answer written, when a check
// fails.
std::optional<Admitted> admit(const Service& s, http::ResponseWriter& w, const http::Request& r,
                              std::string_view model, const std::string& prompt);

}  // namespace quorvane::chat
