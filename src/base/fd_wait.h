// Waiting on descriptors within a context's life: the pieces that the
// child-process code (process.cpp) and the line reader (line_reader.cpp)
// share. Internal to those two; nothing else includes it.
//
// A ContextWake is made for one context and polled together with the
// descriptors being read; it stays readable once the context has ended, so a
// poll that includes it never outlasts the context.
#pragma once

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstddef>
#include <cstdint>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/fd.h"

namespace quorvane::base {

// Once a context has ended, a reader still takes what its descriptors hold
// without waiting, up to this much, so that the last output of a killed
// process is kept but a writer that never stops cannot hold the reader.
inline constexpr std::size_t kReadAfterContextEnd = 4u << 20;

// True when fd has something to give without waiting.
inline bool Readable(int fd) {
  pollfd pfd{fd, POLLIN, 0};
  int rc;
  do {
    rc = ::poll(&pfd, 1, 0);
  } while (rc < 0 && errno == EINTR);
  return rc > 0;
}

// A poll timeout for the time left until `deadline`, rounded up so that the
// wait never ends before it.
inline int TimeoutUntil(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<std::int64_t>(left, 0, INT_MAX));
}

// A descriptor that turns readable when a context ends, polled together with
// the descriptors being read: a descendant of a killed child may keep a pipe
// open, and the reading must end with the context all the same. One eventfd,
// made once for as many waits as the owner makes with that context.
class ContextWake {
 public:
  explicit ContextWake(const Context& ctx) : ctx_(ctx) {
    fd_ = Fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!fd_.valid()) {
      err_ = Error::New("wake descriptor: " + ErrnoText(errno));
      return;
    }
    // Runs at once when ctx has already ended. Nothing reads the counter:
    // once set, the descriptor stays readable, as the context stays ended.
    reg_ = ctx.OnDone([fd = fd_.get()] { RaiseEventFd(fd); });
  }
  ContextWake(const ContextWake&) = delete;
  ContextWake& operator=(const ContextWake&) = delete;

  // Empty when the wake descriptor is in place.
  const Error& error() const { return err_; }
  int fd() const { return fd_.get(); }
  // Made for this context (or one sharing its end).
  bool For(const Context& ctx) const { return ctx_.Done().SameAs(ctx.Done()); }

 private:
  Context ctx_;
  Fd fd_;
  Error err_;
  // Declared after the descriptor, so it is reset (waiting for a running
  // callback) before the descriptor closes.
  Registration reg_;
};

}  // namespace quorvane::base
