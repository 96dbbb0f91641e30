/*
 * Reports health as JSON, running the check under the request's context with a limit of five
 * seconds. A failed check still gives status 200 and "ok"; its error text appears in cursor_cli
 * alone.
 */
#include <chrono>

#include "base/context.h"
#include "base/json.h"
#include "base/version.h"
#include "server/server.h"

namespace quorvane::server {

void Server::handleHealth(ResponseWriter& w, Request& r) {
  using namespace std::chrono_literals;
  auto [ctx, cancel] = base::WithTimeout(r.ctx, 5s);
  base::ScopedCancel release(cancel);

  base::Error err = br().CheckHealth(ctx);
  std::string cli = err ? "unavailable: " + err.message() : "available";

  base::json::Value reply = base::json::Value::MakeObject();
  reply["cursor_cli"] = cli;
  reply["status"] = "ok";
  reply["version"] = base::kVersion;
  writeJSON(w, 200, base::json::Marshal(reply));
}

}  // namespace quorvane::server
