#include "server/server.h"

#include <sys/socket.h>
#include <unistd.h>

#include "anthropic/messages.h"
#include "chat/session.h"
#include "http/connection.h"
#include "http/hangup_monitor.h"
#include "http/middleware.h"
#include "openai/chat_completions.h"
#include "responses/handler.h"
#include "server/auth.h"

namespace quorvane::server {

Server::Server(std::shared_ptr<const config::Config> cfg, std::shared_ptr<bridge::Bridge> br)
    : cfg_(std::move(cfg)),
      br_(std::move(br)),
      chat_(cfg_, br_),
      log_color_(::isatty(1) == 1),
      root_(base::WithCancel(base::Context::Background())) {
  buildRouter();
  Handler route = [this](ResponseWriter& w, Request& r) { mux_.ServeHTTP(w, r); };
  // The key is checked after the CORS checks, which answer pre-flights.
  route = requireKey(std::move(route), cfg_->APIKey);
  chain_ = http::recoverer(http::requestLogger(
      http::corsMiddleware(std::move(route), &cfg_->AllowedOrigins), &log_sink_, &log_color_));
}

void Server::buildRouter() {
  // The chat endpoints keep the session key (in the ACP session map), so
  // its length is bounded before anything else looks at it.
  using ChatHandler = void (*)(const chat::Service&, ResponseWriter&, Request&);
  auto chat = [this](ChatHandler handle) {
    return [this, handle](ResponseWriter& w, Request& r) {
      if (chat::checkSessionKey(w, r)) handle(chat_, w, r);
    };
  };
  mux_.Handle("GET", "/v1/models",
              [this](ResponseWriter& w, Request& r) { handleListModels(w, r); });
  mux_.HandlePrefix("GET", "/v1/models/",
                    [this](ResponseWriter& w, Request& r) { handleGetModel(w, r); });
  mux_.Handle("POST", "/v1/chat/completions", chat(&openai::HandleChatCompletions));
  mux_.Handle("POST", "/v1/messages", chat(&anthropic::HandleMessages));
  mux_.Handle("POST", "/v1/messages/count_tokens",
              [this](ResponseWriter& w, Request& r) { anthropic::HandleCountTokens(chat_, w, r); });
  mux_.Handle("POST", "/v1/responses", chat(&responses::HandleResponses));
  mux_.Handle("GET", "/health", [this](ResponseWriter& w, Request& r) { handleHealth(w, r); });
}

void Server::SetRequestLog(RequestLogSink sink, bool color) {
  log_sink_ = std::move(sink);
  log_color_ = color;
}

void Server::ServeHTTP(ResponseWriter& w, Request& r) { chain_(w, r); }

base::Error Server::Run() {
  // Before the port opens: without it, hang-ups would go unnoticed.
  auto monitor = HangupMonitor::Start();
  if (!monitor) return monitor.error();
  {
    std::lock_guard lk(stop_mu_);
    if (stopped_) return base::Error();
  }
  auto fd = http::listenLoopback(cfg_->Port);
  if (!fd) return fd.error();
  base::Error err = serveWith(*fd, **monitor);
  ::close(*fd);
  return err;
}

base::Error Server::Serve(int listen_fd) {
  auto monitor = HangupMonitor::Start();
  if (!monitor) return monitor.error();
  return serveWith(listen_fd, **monitor);
}

base::Error Server::serveWith(int listen_fd, HangupMonitor& monitor) {
  {
    std::lock_guard lk(stop_mu_);
    if (stopped_) return base::Error();
    listen_fd_ = listen_fd;
  }
  base::Error err = http::serveListener(listen_fd, chain_, root_.ctx, monitor, limits_);
  std::lock_guard lk(stop_mu_);
  // From here the descriptor may be closed and its number reused.
  listen_fd_ = -1;
  return stopped_ ? base::Error() : err;
}

void Server::Stop() {
  std::lock_guard lk(stop_mu_);
  if (stopped_) return;
  stopped_ = true;
  // The contexts first, so that the handlers are already ending when the
  // listener's connections are looked at.
  root_.cancel(base::ShuttingDownError());
  // Makes accept fail for good.
  if (listen_fd_ >= 0) ::shutdown(listen_fd_, SHUT_RDWR);
}

std::unique_ptr<Server> New(std::shared_ptr<const config::Config> cfg,
                            std::shared_ptr<bridge::Bridge> br) {
  return std::make_unique<Server>(std::move(cfg), std::move(br));
}

}  // namespace quorvane::server
