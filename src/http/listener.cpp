#include "http/connection.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "base/context.h"
#include "base/log.h"
#include "http/conn_tracker.h"
#include "http/replies.h"
#include "http/request_reader.h"

namespace quorvane::http {

namespace {

using namespace std::chrono_literals;

using Clock = std::chrono::steady_clock;

// Answers a connection over the limit without a thread of its own: the
// answer fits in the empty send buffer, and input already there is read
// first so that closing does not reset the connection under the answer.
void refuseConnection(int fd) {
  const std::string body = errorEnvelope("too many open connections", "overloaded_error") + "\n";
  const std::string answer =
      "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json\r\n"
      "Connection: close\r\nContent-Length: " +
      std::to_string(body.size()) + "\r\n\r\n" + body;
  (void)::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  ::shutdown(fd, SHUT_WR);
  char buf[4096];
  for (int i = 0; i < 16; ++i) {
    if (::recv(fd, buf, sizeof buf, MSG_DONTWAIT) <= 0) break;
  }
  ::close(fd);
}

std::string formatAddr(const sockaddr_storage& ss) {
  char host[INET6_ADDRSTRLEN] = "";
  if (ss.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    ::inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
    return std::string(host) + ":" + std::to_string(ntohs(a->sin_port));
  }
  if (ss.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    ::inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
    return "[" + std::string(host) + "]:" + std::to_string(ntohs(a->sin6_port));
  }
  return "unknown";
}

std::string localAddr(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "unknown";
  return formatAddr(ss);
}

}  // namespace

bool setBusy(ConnTracker& t, int fd, bool busy) {
  std::lock_guard lk(t.mu);
  t.conns[fd] = busy;
  if (!busy) t.changed.notify_all();
  return !t.stopping;
}

base::Result<int> listenLoopback(std::int64_t port) {
  if (port < 0 || port > 65535) {
    return base::Fail("listen tcp: address " + std::to_string(port) + ": invalid port");
  }
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Fail("listen tcp " + addr + ": socket: " + base::ErrnoText(errno));
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<std::uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    int e = errno;
    ::close(fd);
    return base::Fail("listen tcp " + addr + ": bind: " + base::ErrnoText(e));
  }
  if (::listen(fd, SOMAXCONN) != 0) {
    int e = errno;
    ::close(fd);
    return base::Fail("listen tcp " + addr + ": listen: " + base::ErrnoText(e));
  }
  return fd;
}

base::Error serveListener(int listen_fd, const Handler& handler, const base::Context& root,
                          HangupMonitor& monitor, const ConnectionLimits& limits) {
  auto tracker = std::make_shared<ConnTracker>();
  const ConnEnv env{handler, root, monitor, limits, tracker};
  const std::string addr = localAddr(listen_fd);
  const auto stall =
      std::chrono::duration_cast<std::chrono::microseconds>(limits.stallTimeout).count();
  const timeval stall_tv{static_cast<time_t>(stall / 1000000),
                         static_cast<suseconds_t>(stall % 1000000)};
  std::chrono::milliseconds backoff{0};
  base::Error err;
  for (;;) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    int fd = ::accept4(listen_fd, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC);
    if (fd < 0) {
      int e = errno;
      if (e == EINTR || e == ECONNABORTED || e == EPROTO) continue;
      if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM) {
        // Out of descriptors or memory: try again a little later, or as soon
        // as a connection closes and frees one.
        backoff = backoff == 0ms ? 5ms : std::min<std::chrono::milliseconds>(backoff * 2, 1000ms);
        base::DefaultLogger()->Error(
            "accept failed, retrying",
            {{"error", base::ErrnoText(e)}, {"retry_in", base::Duration(backoff)}});
        std::unique_lock lk(tracker->mu);
        tracker->changed.wait_for(lk, backoff);
        continue;
      }
      err = base::Error::New("accept tcp " + addr + ": accept: " + base::ErrnoText(e));
      break;
    }
    backoff = 0ms;
    const auto opened = Clock::now();
    {
      std::unique_lock lk(tracker->mu);
      if (tracker->conns.size() >= limits.maxConnections) {
        const bool first = !tracker->full;
        tracker->full = true;
        lk.unlock();
        if (first) {
          base::DefaultLogger()->Warn(
              "connection limit reached, refusing connections",
              {{"limit", static_cast<std::uint64_t>(limits.maxConnections)}});
        }
        refuseConnection(fd);
        continue;
      }
      tracker->full = false;
      tracker->conns.emplace(fd, false);
    }
    int one = 1;
    // Tokens must reach the client at once, not wait for a fuller packet.
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // A send that the client accepts nothing of for this long fails.
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &stall_tv, sizeof stall_tv);
    std::string remote = formatAddr(ss);
    auto finish = [tracker, fd] {
      std::lock_guard lk(tracker->mu);
      tracker->conns.erase(fd);
      ::close(fd);
      tracker->changed.notify_all();
    };
    try {
      std::thread([fd, remote = std::move(remote), &env, opened, finish] {
        serveConnection(fd, remote, env, opened);
        finish();
      }).detach();
    } catch (const std::system_error& e) {
      base::DefaultLogger()->Error("cannot start connection thread",
                                   {{"error", std::string(e.what())}});
      finish();
    }
  }
  std::unique_lock lk(tracker->mu);
  tracker->stopping = true;
  auto shutdownWhere = [&](bool busyToo) {
    for (const auto& [fd, busy] : tracker->conns) {
      if (busyToo || !busy) ::shutdown(fd, SHUT_RDWR);
    }
  };
  shutdownWhere(false);
  if (root.Ended()) {
    // The handlers still running have seen their contexts end and are
    // writing their last answers.
    tracker->changed.wait_for(lk, limits.shutdownGrace, [&] {
      for (const auto& [fd, busy] : tracker->conns) {
        if (busy) return false;
      }
      return true;
    });
  }
  shutdownWhere(true);
  tracker->changed.wait(lk, [&] { return tracker->conns.empty(); });
  return err;
}

}  // namespace quorvane::http
