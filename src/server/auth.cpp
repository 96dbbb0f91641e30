#include "server/auth.h"

#include <utility>

#include "base/strings.h"
#include "http/replies.h"
#include "types/types.h"

namespace quorvane::server {

namespace {

// Equal in time that depends on the lengths only, not on where they differ.
bool sameKey(std::string_view a, std::string_view b) {
  unsigned char diff = a.size() == b.size() ? 0 : 1;
  for (std::size_t i = 0; i < a.size(); ++i) {
    diff |= static_cast<unsigned char>(a[i] ^ (b.empty() ? 0 : b[i % b.size()]));
  }
  return diff == 0;
}

std::string bearerOf(std::string_view authorization) {
  const std::string_view v = base::TrimSpace(authorization);
  if (v.size() < 7 || base::LowerASCII(std::string(v.substr(0, 7))) != "bearer ") return {};
  return std::string(base::TrimSpace(v.substr(7)));
}

}  // namespace

bool carriesKey(const http::Request& r, const std::string& key) {
  bool ok = false;
  for (const std::string& v : r.headers.Values("Authorization")) {
    ok = sameKey(bearerOf(v), key) || ok;
  }
  for (const std::string& v : r.headers.Values("x-api-key")) {
    ok = sameKey(base::TrimSpace(v), key) || ok;
  }
  return ok;
}

http::Handler requireKey(http::Handler next, std::string key) {
  return [next = std::move(next), key = std::move(key)](http::ResponseWriter& w, http::Request& r) {
    if (key.empty() || r.path == "/health" || carriesKey(r, key)) {
      next(w, r);
      return;
    }
    // Each API's clients read their own error shape.
    const bool anthropic = r.path.starts_with("/v1/messages") || r.headers.Has("anthropic-version");
    const std::string message = "invalid or missing API key";
    const types::ErrorResponse e =
        anthropic ? types::NewErrorResponse(message, "authentication_error", "")
                  : types::NewErrorResponse(message, "invalid_request_error", "invalid_api_key");
    w.Header().Set("WWW-Authenticate", "Bearer");
    http::writeJSON(w, 401, types::ToJSON(e));
  };
}

}  // namespace quorvane::server
