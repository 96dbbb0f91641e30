#include <chrono>
#include <string>

#include "chat/session.h"

#include "base/strings.h"
#include "chat/reply.h"

namespace quorvane::chat {

namespace {

constexpr std::string_view kSessionHeader = "X-Cursor-Session-ID";

}  // namespace

bool checkSessionKey(http::ResponseWriter& w, const http::Request& r) {
  if (base::TrimSpace(r.headers.Get(kSessionHeader)).size() <= kMaxSessionKeyBytes) return true;
  writeError(w, 400,
             std::string(kSessionHeader) + " must be at most " +
                 std::to_string(kMaxSessionKeyBytes) + " bytes long",
             "invalid_request_error");
  return false;
}

std::string requestSessionKey(const http::Request& r) {
  return std::string(base::TrimSpace(r.headers.Get(kSessionHeader)));
}

std::string newSessionKey() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  return "csess_" + std::to_string(ns);
}

void setSessionHeader(http::ResponseWriter& w, const std::string& key) {
  w.Header().Set(kSessionHeader, key);
  std::string expose = w.Header().Get("Access-Control-Expose-Headers");
  if (expose.empty()) {
    w.Header().Set("Access-Control-Expose-Headers", kSessionHeader);
  } else if (base::LowerASCII(expose).find(base::LowerASCII(kSessionHeader)) == std::string::npos) {
    w.Header().Set("Access-Control-Expose-Headers", expose + ", " + std::string(kSessionHeader));
  }
}

std::string ensureSessionHeader(http::ResponseWriter& w, const http::Request& r) {
  std::string key = requestSessionKey(r);
  if (key.empty()) key = newSessionKey();
  setSessionHeader(w, key);
  return key;
}

}  // namespace quorvane::chat
