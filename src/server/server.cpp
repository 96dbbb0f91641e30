#include "server/server.h"

#include <unistd.h>

#include "server/connection.h"
#include "server/middleware.h"

namespace quorvane::server {

Server::Server(std::shared_ptr<const config::Config> cfg, std::shared_ptr<bridge::Bridge> br)
    : cfg_(std::move(cfg)), br_(std::move(br)), log_color_(::isatty(1) == 1) {
  buildRouter();
  Handler route = [this](ResponseWriter& w, Request& r) { mux_.ServeHTTP(w, r); };
  chain_ = recoverer(requestLogger(corsMiddleware(std::move(route), &cfg_->AllowedOrigins),
                                   &log_sink_, &log_color_));
}

void Server::buildRouter() {
  mux_.Handle("GET", "/v1/models", [this](ResponseWriter& w, Request& r) { handleListModels(w, r); });
  mux_.HandlePrefix("GET", "/v1/models/", [this](ResponseWriter& w, Request& r) { handleGetModel(w, r); });
  mux_.Handle("POST", "/v1/chat/completions",
              [this](ResponseWriter& w, Request& r) { handleChatCompletions(w, r); });
  mux_.Handle("POST", "/v1/messages",
              [this](ResponseWriter& w, Request& r) { handleAnthropicMessages(w, r); });
  mux_.Handle("POST", "/v1/messages/count_tokens",
              [this](ResponseWriter& w, Request& r) { handleCountTokens(w, r); });
  mux_.Handle("POST", "/v1/responses", [this](ResponseWriter& w, Request& r) { handleResponses(w, r); });
  mux_.Handle("GET", "/health", [this](ResponseWriter& w, Request& r) { handleHealth(w, r); });
}

void Server::SetRequestLog(RequestLogSink sink, bool color) {
  log_sink_ = std::move(sink);
  log_color_ = color;
}

void Server::ServeHTTP(ResponseWriter& w, Request& r) { chain_(w, r); }

base::Error Server::Run() {
  auto fd = listenLoopback(cfg_->Port);
  if (!fd) return fd.error();
  base::Error err = Serve(*fd);
  ::close(*fd);
  return err;
}

base::Error Server::Serve(int listen_fd) {
  return serveListener(listen_fd, chain_);
}

std::unique_ptr<Server> New(std::shared_ptr<const config::Config> cfg,
                            std::shared_ptr<bridge::Bridge> br) {
  return std::make_unique<Server>(std::move(cfg), std::move(br));
}

}  // namespace quorvane::server
