// Running the service binary from a test: free ports, the environment it
// gets, a running service with its standard error, and a configuration
// naming the stand-in agent.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/process.h"
#include "config/test_files.h"
#include "support/paths.h"

extern char** environ;

namespace quorvane::testing {

using namespace std::chrono_literals;

// A loopback port nobody listens on right now.
inline int FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ADD_FAILURE() << "bind";
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

inline bool Listening(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// The test's own environment with some variables set (value) or removed (nullopt).
inline std::vector<std::string> EnvWith(
    const std::map<std::string, std::optional<std::string>>& changes) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    if (!changes.contains(entry.substr(0, entry.find('=')))) env.push_back(entry);
  }
  for (const auto& [k, v] : changes) {
    if (v) env.push_back(k + "=" + *v);
  }
  return env;
}

// A running service; killed and reaped when the test ends.
class Service {
 public:
  Service(std::vector<std::string> args, std::vector<std::string> env = EnvWith({})) {
    base::ProcessOptions o;
    o.program = ServiceBinaryPath();
    o.args = std::move(args);
    o.env = std::move(env);
    o.stderr_mode = base::StderrMode::Pipe;
    auto p = base::Process::Start(o);
    if (!p) {
      ADD_FAILURE() << p.error().message();
      return;
    }
    proc_ = std::move(*p);
  }
  ~Service() {
    if (proc_) {
      proc_->Kill();
      (void)proc_->Wait();  // killed: its status says nothing
    }
  }

  // Reads standard error until it holds `needle` (true), or it ends or the
  // limit passes (false).
  bool WaitFor(const std::string& needle, std::chrono::milliseconds limit = 30s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (err_.find(needle) == std::string::npos) {
      if (!proc_ || !proc_->stderr_pipe().valid()) return false;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left <= 0ms) return false;
      pollfd p{proc_->stderr_pipe().get(), POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[4096];
      const ssize_t n = ::read(p.fd, buf, sizeof buf);
      if (n <= 0) return false;
      err_.append(buf, static_cast<std::size_t>(n));
    }
    return true;
  }
  // Whatever standard error holds by now, without waiting for more.
  const std::string& Drain() {
    while (proc_ && proc_->stderr_pipe().valid()) {
      pollfd p{proc_->stderr_pipe().get(), POLLIN, 0};
      if (::poll(&p, 1, 0) <= 0) break;
      char buf[4096];
      const ssize_t n = ::read(p.fd, buf, sizeof buf);
      if (n <= 0) break;
      err_.append(buf, static_cast<std::size_t>(n));
    }
    return err_;
  }
  const std::string& err() const { return err_; }
  base::Process& proc() { return *proc_; }

  // Sends sig to the service (not to its agents' process groups).
  void Signal(int sig) {
    if (proc_) ::kill(proc_->pid(), sig);
  }
  // Waits for the service to end, killing it after `limit`; its exit error
  // (empty for status 0; "signal: killed" when the limit passed).
  base::Error AwaitExit(std::chrono::milliseconds limit) {
    if (!proc_) return base::Error::New("no service");
    auto bound = base::WithTimeout(base::Context::Background(), limit);
    base::ScopedCancel release(bound.cancel);
    proc_->BindContext(bound.ctx);
    return proc_->Wait();
  }

 private:
  std::unique_ptr<base::Process> proc_;
  std::string err_;
};

// A temporary config naming the stand-in agent and a free port.
struct AgentConfig {
  TempDir dir;
  int port = FreePort();
  std::string config;
  explicit AgentConfig(const std::string& extra = "", bool with_port = true) {
    std::string yaml = "cursor_cli_path: " + std::string(FakeAgentPath()) + "\n";
    if (with_port) yaml += "port: " + std::to_string(port) + "\n";
    config = dir.Write("config.yaml", yaml + extra);
  }
};

}  // namespace quorvane::testing
