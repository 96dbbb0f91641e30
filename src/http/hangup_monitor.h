// A thread that waits (epoll) for the peers of connections whose handler is
// running to close, and tells the owner at once. It lets a request's context
// end when the client goes away, also while the handler writes nothing.
//
// The server makes its monitor when it starts serving, so that a monitor
// that cannot be made fails the start instead of leaving hang-ups unnoticed.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "base/error.h"

namespace quorvane::http {

class HangupMonitor {
 public:
  // The epoll set and its thread; "hang-up monitor: epoll_create1: ..." (or
  // the like) when either cannot be made.
  static base::Result<std::unique_ptr<HangupMonitor>> Start();
  // Stops and joins the thread. Every watch must have been removed.
  ~HangupMonitor();
  HangupMonitor(const HangupMonitor&) = delete;
  HangupMonitor& operator=(const HangupMonitor&) = delete;

  // Calls on_hangup once, on the monitor thread, when the socket fails or,
  // with half_close_counts, as soon as the peer has closed its sending side.
  // It must not block and must only touch state it owns (shared pointers).
  // Returns the watch id, or 0 when fd could not be watched.
  std::uint64_t Watch(int fd, bool half_close_counts, std::function<void()> on_hangup);
  // After Unwatch returns, on_hangup is not called any more unless it is
  // already running; it may still be running, so it may not refer to state
  // that dies with the caller. Call before fd is closed.
  void Unwatch(std::uint64_t id, int fd);

  struct Impl;

 private:
  explicit HangupMonitor(std::unique_ptr<Impl> impl);
  void Loop();
  std::unique_ptr<Impl> impl_;
};

}  // namespace quorvane::http
