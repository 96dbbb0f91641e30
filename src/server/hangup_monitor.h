// One shared thread that waits (epoll) for the peers of connections whose
// handler is running to close, and tells the owner at once. It lets a
// request's context end when the client goes away, also while the handler
// writes nothing.
#pragma once

#include <cstdint>
#include <functional>

namespace quorvane::server {

class HangupMonitor {
 public:
  static HangupMonitor& Instance();

  // Calls on_hangup once, on the monitor thread, when the socket fails or,
  // with half_close_counts, as soon as the peer has closed its sending side. It must not
  // block and must only touch state it owns (shared pointers). Returns the
  // watch id, or 0 when fd could not be watched.
  std::uint64_t Watch(int fd, bool half_close_counts, std::function<void()> on_hangup);
  // After Unwatch returns, on_hangup is not called any more unless it is
  // already running; it may still be running, so it may not refer to state
  // that dies with the caller. Call before fd is closed.
  void Unwatch(std::uint64_t id, int fd);

 private:
  HangupMonitor();
  void Loop();
  struct Impl;
  Impl* impl_;
};

}  // namespace quorvane::server
