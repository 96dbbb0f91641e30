#include "base/output_tail.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/strings.h"

namespace quorvane::base {

OutputTail::OutputTail(int fd, std::size_t capacity) : fd_(fd), capacity_(capacity) {
  if (fd_ < 0) {
    ended_ = true;
    return;
  }
  const int flags = ::fcntl(fd_, F_GETFL);
  if (flags < 0 || ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK) < 0) ended_ = true;
}

void OutputTail::Drain() {
  char chunk[4096];
  while (!ended_) {
    const ssize_t n = ::read(fd_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (n <= 0) {
      ended_ = true;
      return;
    }
    kept_.append(chunk, static_cast<std::size_t>(n));
    if (kept_.size() > 2 * capacity_) kept_.erase(0, kept_.size() - capacity_);
  }
}

std::string_view OutputTail::text() const {
  std::string_view t = kept_;
  if (t.size() > capacity_) t.remove_prefix(t.size() - capacity_);
  return t;
}

std::string OutputTail::LastLine() const {
  std::string_view rest = text();
  while (!rest.empty()) {
    const std::size_t nl = rest.find_last_of('\n', rest.size() - 1);
    const std::string_view line =
        TrimSpace(nl == std::string_view::npos ? rest : rest.substr(nl + 1));
    if (!line.empty()) return std::string(line);
    if (nl == std::string_view::npos) break;
    rest = rest.substr(0, nl);
  }
  return {};
}

}  // namespace quorvane::base
