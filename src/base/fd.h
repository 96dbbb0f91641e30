// An owned file descriptor, closed when destroyed.
#pragma once

#include <unistd.h>

#include <utility>

#include "base/error.h"

namespace quorvane::base {
class Signal;
}

namespace quorvane::base {

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      Close();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { Close(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void Close() {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  }

 private:
  int fd_ = -1;
};

// Writes all of data; false on failure (EPIPE and the like; SIGPIPE is ignored).
bool WriteAll(int fd, const void* data, std::size_t n);

// Makes an eventfd readable for good: its counter is never read, so it
// stays readable, as the event it stands for stays raised.
void RaiseEventFd(int efd);

// Writes all of data to a non-blocking descriptor, giving up when stop is
// raised while the descriptor takes no more. A write that has finished is
// never undone by a later stop: the result says which of the two came first.
enum class WriteOutcome { Written, Stopped, Failed };
WriteOutcome WriteAllUntil(int fd, const void* data, std::size_t n, const Signal& stop);

// Both ends of a pipe, close-on-exec, never numbered below 3.
struct Pipe {
  Fd read;
  Fd write;
};
Result<Pipe> MakePipe();

}  // namespace quorvane::base
