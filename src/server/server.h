// The HTTP server around the endpoints: middleware, router, listener, and
// the handlers of the four routes.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/error.h"
#include "bridge/bridge.h"
#include "config/config.h"
#include "server/http.h"
#include "server/router.h"

namespace quorvane::server {

class Server {
 public:
  // Builds the router.
  Server(std::shared_ptr<const config::Config> cfg, std::shared_ptr<bridge::Bridge> br);

  // Listens on 127.0.0.1:<port> and serves; returns only with an error.
  base::Error Run();
  // Listens on an already bound loopback listener (tests: port 0). Same as Run.
  base::Error Serve(int listen_fd);

  // The full handler chain (middleware and router), as served.
  void ServeHTTP(ResponseWriter& w, Request& r);

  // Route handlers.
  void handleHealth(ResponseWriter& w, Request& r);
  void handleListModels(ResponseWriter& w, Request& r);
  void handleChatCompletions(ResponseWriter& w, Request& r);
  void handleAnthropicMessages(ResponseWriter& w, Request& r);

  const config::Config& cfg() const { return *cfg_; }
  bridge::Bridge& br() const { return *br_; }

 private:
  std::shared_ptr<const config::Config> cfg_;
  std::shared_ptr<bridge::Bridge> br_;
  Router mux_;
};

std::unique_ptr<Server> New(std::shared_ptr<const config::Config> cfg,
                            std::shared_ptr<bridge::Bridge> br);

// Sets Content-Type "application/json", the status, and writes value's JSON
// and a newline. `json` is the already encoded body.
void writeJSON(ResponseWriter& w, int status, std::string_view json);

// The request's trimmed X-Cursor-Session-ID, or a new "csess_<ns>" key; echoed
// in the response header.
std::string ensureSessionHeader(ResponseWriter& w, const Request& r);

}  // namespace quorvane::server
