#include "base/fd.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "base/signal.h"

namespace quorvane::base {

bool WriteAll(int fd, const void* data, std::size_t n) {
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        // A non-blocking descriptor: wait until it takes data again.
        pollfd pfd{fd, POLLOUT, 0};
        if (::poll(&pfd, 1, -1) < 0 && errno != EINTR) return false;
        continue;
      }
      return false;
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

void RaiseEventFd(int efd) {
  const std::uint64_t one = 1;
  ssize_t r;
  do {
    r = ::write(efd, &one, sizeof one);
  } while (r < 0 && errno == EINTR);
}

WriteOutcome WriteAllUntil(int fd, const void* data, std::size_t n, const Signal& stop) {
  const char* p = static_cast<const char*>(data);
  // Made only when the descriptor is full: most writes never wait.
  Fd wake;
  Registration reg;
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w >= 0) {
      p += w;
      n -= static_cast<std::size_t>(w);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return WriteOutcome::Failed;
    if (!wake.valid()) {
      wake = Fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
      if (!wake.valid()) return WriteOutcome::Failed;
      reg = stop.OnRaise([efd = wake.get()] { RaiseEventFd(efd); });
    }
    pollfd pfds[2] = {{fd, POLLOUT, 0}, {wake.get(), POLLIN, 0}};
    if (::poll(pfds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return WriteOutcome::Failed;
    }
    if (pfds[1].revents != 0) return WriteOutcome::Stopped;
  }
  return WriteOutcome::Written;
}

namespace {

// Moves a descriptor to a number of 3 or more (close-on-exec), so that a pipe
// made while a standard stream of the service is closed cannot be confused
// with the child's standard streams.
int AboveStdio(int fd) {
  if (fd >= 3) return fd;
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  int saved = errno;
  ::close(fd);
  errno = saved;
  return moved;
}

}  // namespace

Result<Pipe> MakePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Fail(Error::New(ErrnoText(errno)));
  int r = AboveStdio(fds[0]);
  int saved = errno;
  int w = AboveStdio(fds[1]);
  if (r < 0 || w < 0) {
    if (w < 0) saved = errno;
    if (r >= 0) ::close(r);
    if (w >= 0) ::close(w);
    return Fail(Error::New(ErrnoText(saved)));
  }
  return Pipe{Fd(r), Fd(w)};
}

}  // namespace quorvane::base
