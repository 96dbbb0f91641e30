#include "support/test_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

#include <gtest/gtest.h>

#include "base/error.h"

namespace quorvane::testing {

namespace {

// A listening socket on 127.0.0.1 with a port the kernel picks.
int listenEphemeral(int* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error(std::string("socket: ") + base::ErrnoText(errno));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = 0;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      ::listen(fd, SOMAXCONN) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    int e = errno;
    ::close(fd);
    throw std::runtime_error(std::string("listen: ") + base::ErrnoText(e));
  }
  *port = ntohs(sa.sin_port);
  return fd;
}

}  // namespace

TestServer::TestServer() : TestServer(Options{}) {}

TestServer::TestServer(Options opts) {
  listen_fd_ = listenEphemeral(&port_);
  opts.cfg.Port = port_;
  cfg_ = std::make_shared<const config::Config>(std::move(opts.cfg));
  bridge_ = opts.bridge ? opts.bridge : std::make_shared<FakeBridge>();
  server_ = server::New(cfg_, bridge_);
  if (opts.capture_log) {
    server_->SetRequestLog(
        [this](std::string_view line) {
          std::lock_guard lk(log_mu_);
          log_lines_.emplace_back(line);
        },
        opts.log_color);
  }
  if (opts.setup) opts.setup(*server_);
  // Serving ends when the destructor shuts the socket down; requests that
  // cannot be served show in the tests' own answers.
  serving_ = std::thread([this] { (void)server_->Serve(listen_fd_); });
}

TestServer::~TestServer() {
  // Makes accept fail, so Serve shuts down the connections and returns.
  ::shutdown(listen_fd_, SHUT_RDWR);
  serving_.join();
  ::close(listen_fd_);
  // As the service does once it has stopped serving: what calls leave to
  // clean up is gone before the test ends.
  bridge_->Shutdown();
}

FakeBridge& TestServer::fake() {
  auto* f = dynamic_cast<FakeBridge*>(bridge_.get());
  if (f == nullptr) {
    ADD_FAILURE() << "the test server does not run on a FakeBridge";
    throw std::logic_error("not a FakeBridge");
  }
  return *f;
}

std::vector<std::string> TestServer::LogLines() const {
  std::lock_guard lk(log_mu_);
  return log_lines_;
}

HttpResponse TestServer::Fetch(std::string_view method, std::string_view target,
                               const HeaderList& headers, std::string_view body) const {
  return testing::Fetch(port_, method, target, headers, body);
}

}  // namespace quorvane::testing
