// Runs a Server on an ephemeral loopback port on a thread of its own, for
// tests that talk to it over real connections. The destructor stops
// accepting, shuts down open connections and waits for their handlers.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "config/config.h"
#include "server/server.h"
#include "support/fake_bridge.h"
#include "support/http_client.h"

namespace quorvane::testing {

class TestServer {
 public:
  struct Options {
    config::Config cfg;  // Port is replaced by the ephemeral port
    // Null: a new FakeBridge.
    std::shared_ptr<bridge::Bridge> bridge;
    // Runs before serving starts: register extra routes, say.
    std::function<void(server::Server&)> setup;
    // Collect request-log lines (LogLines) instead of writing them to
    // standard output.
    bool capture_log = true;
    bool log_color = false;
  };

  TestServer();
  explicit TestServer(Options opts);
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  int port() const { return port_; }
  server::Server& server() { return *server_; }
  const config::Config& cfg() const { return *cfg_; }
  // The fake bridge; fails the test when another bridge was given.
  FakeBridge& fake();
  std::vector<std::string> LogLines() const;

  // One request on a new connection.
  HttpResponse Fetch(std::string_view method, std::string_view target,
                     const HeaderList& headers = {}, std::string_view body = {}) const;

 private:
  std::shared_ptr<const config::Config> cfg_;
  std::shared_ptr<bridge::Bridge> bridge_;
  std::unique_ptr<server::Server> server_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::thread serving_;
  mutable std::mutex log_mu_;
  std::vector<std::string> log_lines_;
};

}  // namespace quorvane::testing
