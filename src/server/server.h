// The HTTP server around the endpoints: middleware, router, listener, and
// the handlers of the routes.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "bridge/bridge.h"
#include "config/config.h"
#include "server/http.h"
#include "server/router.h"

namespace quorvane::server {

// Receives one request-log line (with its final newline) per call.
using RequestLogSink = std::function<void(std::string_view line)>;

class Server {
 public:
  // Builds the router and the middleware chain.
  Server(std::shared_ptr<const config::Config> cfg, std::shared_ptr<bridge::Bridge> br);
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Listens on 127.0.0.1:<port> and serves; returns only with an error.
  base::Error Run();
  // Serves on an already bound and listening loopback socket (tests: port 0),
  // which stays the caller's to close. Returns when accepting fails for good
  // (for instance after shutdown() of the socket), once every open connection
  // has been shut down and its handler has returned.
  base::Error Serve(int listen_fd);

  // The full handler chain (middleware and router), as served.
  void ServeHTTP(ResponseWriter& w, Request& r);

  // Route handlers.
  void handleHealth(ResponseWriter& w, Request& r);
  void handleListModels(ResponseWriter& w, Request& r);
  void handleGetModel(ResponseWriter& w, Request& r);
  void handleCountTokens(ResponseWriter& w, Request& r);
  void handleChatCompletions(ResponseWriter& w, Request& r);
  void handleAnthropicMessages(ResponseWriter& w, Request& r);
  void handleResponses(ResponseWriter& w, Request& r);

  const config::Config& cfg() const { return *cfg_; }
  bridge::Bridge& br() const { return *br_; }

  // Hooks for tests; call before Run or Serve.
  // The router, to register extra routes.
  Router& mux() { return mux_; }
  // Where request-log lines go and whether they are coloured. By default they
  // go to standard output, coloured when it is a terminal.
  void SetRequestLog(RequestLogSink sink, bool color);

 private:
  void buildRouter();

  std::shared_ptr<const config::Config> cfg_;
  std::shared_ptr<bridge::Bridge> br_;
  Router mux_;
  Handler chain_;
  RequestLogSink log_sink_;
  bool log_color_ = false;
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
