// The HTTP server around the endpoints: middleware, router, listener, and
// the handlers of the routes.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "bridge/bridge.h"
#include "chat/service.h"
#include "config/config.h"
#include "http/connection.h"
#include "http/hangup_monitor.h"
#include "http/http.h"
#include "http/middleware.h"
#include "http/replies.h"
#include "http/router.h"
#include "server/health.h"
#include "server/models.h"

namespace quorvane::server {

// The HTTP layer's words, as every handler of this service speaks them.
using http::ConnectionLimits;
using http::Handler;
using http::HangupMonitor;
using http::Headers;
using http::Request;
using http::RequestLogSink;
using http::ResponseWriter;
using http::Router;
using http::writeJSON;

class Server {
 public:
  // Builds the router and the middleware chain.
  Server(std::shared_ptr<const config::Config> cfg, std::shared_ptr<bridge::Bridge> br);
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Makes the hang-up monitor, listens on 127.0.0.1:<port> and serves;
  // returns with an error, or without one after Stop.
  base::Error Run();
  // Serves on an already bound and listening loopback socket (tests: port 0),
  // which stays the caller's to close. Returns when accepting fails for good
  // (after Stop, or shutdown() of the socket), once every open connection
  // has been shut down and its handler has returned; the error is empty
  // after Stop.
  base::Error Serve(int listen_fd);
  // Stops serving, from any thread, any number of times, also before Run or
  // Serve (which then return at once): accepting ends, the context of every
  // request ends with "service shutting down" (so a whole reply becomes 503
  // and a stream ends with its error frame), connections between requests
  // close at once and the others once their answer is written (bounded by
  // the limits' shutdownGrace).
  void Stop();

  // The full handler chain (middleware and router), as served.
  void ServeHTTP(ResponseWriter& w, Request& r);

  // Route handlers.
  void handleHealth(ResponseWriter& w, Request& r);
  void handleListModels(ResponseWriter& w, Request& r);
  void handleGetModel(ResponseWriter& w, Request& r);

  const config::Config& cfg() const { return *cfg_; }
  bridge::Bridge& br() const { return *br_; }

  // Hooks for tests; call before Run or Serve.
  // The router, to register extra routes.
  Router& mux() { return mux_; }
  // Where request-log lines go and whether they are coloured. By default they
  // go to standard output, coloured when it is a terminal.
  void SetRequestLog(RequestLogSink sink, bool color);
  // The connection layer's time limits and connection count.
  void SetConnectionLimits(const ConnectionLimits& limits) { limits_ = limits; }

 private:
  void buildRouter();
  base::Error serveWith(int listen_fd, HangupMonitor& monitor);

  std::shared_ptr<const config::Config> cfg_;
  std::shared_ptr<bridge::Bridge> br_;
  // What the chat endpoints are given of this server.
  chat::Service chat_;
  Router mux_;
  Handler chain_;
  RequestLogSink log_sink_;
  bool log_color_ = false;
  ConnectionLimits limits_;
  ModelCache models_;
  RecentHealth health_{kHealthReuse};
  // Every request's context derives from it; Stop ends it.
  base::ContextAndCancel root_;
  std::mutex stop_mu_;
  bool stopped_ = false;
  int listen_fd_ = -1;  // while serving
};

std::unique_ptr<Server> New(std::shared_ptr<const config::Config> cfg,
                            std::shared_ptr<bridge::Bridge> br);

}  // namespace quorvane::server
