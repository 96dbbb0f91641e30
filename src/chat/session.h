// The session key that ties requests to one agent session: the request's
// X-Cursor-Session-ID header, trimmed, or a new key; every chat endpoint
// sets it on its answer once the request has passed every check.
#pragma once

#include <cstddef>
#include <string>

#include "http/http.h"

namespace quorvane::chat {

// The request's trimmed X-Cursor-Session-ID, or a new "csess_<ns>" key; echoed
// in the response header.
std::string ensureSessionHeader(http::ResponseWriter& w, const http::Request& r);
// Its parts: the request's trimmed key (empty for none), a new key, and the
// key set on the answer (and exposed to browser clients).
std::string requestSessionKey(const http::Request& r);
std::string newSessionKey();
void setSessionHeader(http::ResponseWriter& w, const std::string& key);

// The longest session key a chat request may send.
inline constexpr std::size_t kMaxSessionKeyBytes = 1024;
// False, with the 400 invalid_request_error answer written, when the
// request's session key (trimmed) is longer than kMaxSessionKeyBytes.
bool checkSessionKey(http::ResponseWriter& w, const http::Request& r);

}  // namespace quorvane::chat
