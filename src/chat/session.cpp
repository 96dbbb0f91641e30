#include <chrono>
#include <string>

#include "base/strings.h"
#include "server/handlers.h"
#include "server/server.h"

namespace quorvane::server {

namespace {

constexpr std::string_view kSessionHeader = "X-Cursor-Session-ID";

}  // namespace

bool checkSessionKey(ResponseWriter& w, const Request& r) {
  if (base::TrimSpace(r.headers.Get(kSessionHeader)).size() <= kMaxSessionKeyBytes) return true;
  writeError(w, 400,
             std::string(kSessionHeader) + " must be at most " +
                 std::to_string(kMaxSessionKeyBytes) + " bytes long",
             "invalid_request_error");
  return false;
}

std::string ensureSessionHeader(ResponseWriter& w, const Request& r) {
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

}  // namespace quorvane::server
