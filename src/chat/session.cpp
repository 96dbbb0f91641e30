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

std::string ensureSessionHeader(http::ResponseWriter& w, const http::Request& r) {
  std::string key(base::TrimSpace(r.headers.Get(kSessionHeader)));
  if (key.empty()) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
    key = "csess_" + std::to_string(ns);
  }
  w.Header().Set(kSessionHeader, key);

  std::string expose = w.Header().Get("Access-Control-Expose-Headers");
  if (expose.empty()) {
    w.Header().Set("Access-Control-Expose-Headers", kSessionHeader);
  } else if (base::LowerASCII(expose).find(base::LowerASCII(kSessionHeader)) == std::string::npos) {
    w.Header().Set("Access-Control-Expose-Headers", expose + ", " + std::string(kSessionHeader));
  }
  return key;
}

}  // namespace quorvane::chat
