#include "base/line_reader.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/fd_wait.h"

namespace quorvane::base {

namespace {

// What PollInput found ready, as bits.
enum Ready : unsigned { kInput = 1, kWake = 2, kExit = 4, kSide = 8 };

// Waits up to timeout_ms (-1: without limit) until fd has something to give
// (input, its end, or an error for the read to report), or until wake_fd,
// exit_fd or side_fd (each when not -1) is readable; returns all of them
// that are.
Result<unsigned> PollInput(int fd, int wake_fd, int exit_fd, int side_fd, int timeout_ms) {
  pollfd pfds[4];
  nfds_t n = 0;
  pfds[n++] = {fd, POLLIN, 0};
  const nfds_t wake_at = wake_fd >= 0 ? n++ : 0;
  if (wake_at) pfds[wake_at] = {wake_fd, POLLIN, 0};
  const nfds_t exit_at = exit_fd >= 0 ? n++ : 0;
  if (exit_at) pfds[exit_at] = {exit_fd, POLLIN, 0};
  const nfds_t side_at = side_fd >= 0 ? n++ : 0;
  if (side_at) pfds[side_at] = {side_fd, POLLIN, 0};
  while (::poll(pfds, n, timeout_ms) < 0) {
    if (errno != EINTR) return Fail(Error::New("poll: " + ErrnoText(errno)));
  }
  unsigned ready = 0;
  if (pfds[0].revents != 0) ready |= kInput;
  if (wake_at && pfds[wake_at].revents != 0) ready |= kWake;
  if (exit_at && pfds[exit_at].revents != 0) ready |= kExit;
  if (side_at && pfds[side_at].revents != 0) ready |= kSide;
  return ready;
}

// A line of NextView as a string of its own.
Result<std::optional<std::string>> Owned(Result<std::optional<std::string_view>> line) {
  if (!line) return Fail(line.error());
  if (!*line) return std::optional<std::string>();
  return std::optional<std::string>(std::string(**line));
}

}  // namespace

Error LineTooLongError() {
  static const Error e = Error::New("line too long");
  return e;
}

LineReader::LineReader(int fd, std::size_t initial_buffer, std::size_t max_line)
    : fd_(fd),
      initial_(std::clamp<std::size_t>(initial_buffer, 1, max_line + 1)),
      max_line_(max_line),
      read_size_(initial_) {
  buf_.resize(initial_);
}

LineReader::~LineReader() = default;

bool LineReader::Buffered() {
  if (failed_ || eof_) return true;
  // What is left after a line is never over the limit (the buffer holds at
  // most max_line + 1 bytes): only a line end can make a line whole.
  if (scan_ < end_ && std::memchr(buf_.data() + scan_, '\n', end_ - scan_) != nullptr) return true;
  scan_ = end_;
  return false;
}

Result<std::optional<std::string>> LineReader::Next() { return Owned(NextLine(nullptr)); }

Result<std::optional<std::string>> LineReader::Next(const Context& ctx) {
  return Owned(NextLine(&ctx));
}

Result<std::optional<std::string_view>> LineReader::NextView() { return NextLine(nullptr); }

Result<std::optional<std::string_view>> LineReader::NextView(const Context& ctx) {
  return NextLine(&ctx);
}

void LineReader::DrainAlongside(OutputTail* tail) { side_ = tail; }

void LineReader::EndAfterExit(int exit_fd, Duration grace) {
  exit_fd_ = exit_fd;
  exit_grace_ = grace;
}

bool LineReader::PastBounds(const Context* ctx) const {
  return (ctx != nullptr && ctx->Ended()) || (exit_deadline_ && Clock::now() >= *exit_deadline_);
}

Result<bool> LineReader::AwaitInput(const Context* ctx) {
  auto failed = [&](Error e) -> Result<bool> {
    failed_ = std::move(e);
    return Fail(failed_);
  };
  for (;;) {
    if (PastBounds(ctx)) {
      // Only what is there without waiting.
      if (read_after_end_ < kReadAfterContextEnd && Readable(fd_)) return true;
      if (ctx != nullptr && ctx->Ended()) return Fail(ctx->Err());
      return false;
    }
    if (ctx != nullptr && (!wake_ || !wake_->For(*ctx))) {
      wake_.reset();
      auto wake = std::make_unique<ContextWake>(*ctx);
      if (wake->error()) return failed(wake->error());
      wake_ = std::move(wake);
    }
    // The exit is watched also while input keeps coming, so that a writer
    // the exited process left behind cannot keep the reading going.
    const int watch = exit_fd_ >= 0 && !exit_deadline_ ? exit_fd_ : -1;
    auto ready = PollInput(fd_, ctx != nullptr ? wake_->fd() : -1, watch,
                           side_ != nullptr ? side_->fd() : -1,
                           exit_deadline_ ? TimeoutUntil(*exit_deadline_) : -1);
    if (!ready) return failed(ready.error());
    if (*ready & kSide) side_->Drain();
    if (*ready & kExit) exit_deadline_ = Clock::now() + exit_grace_;
    if (*ready & kInput) return true;
    if (*ready & kWake) return Fail(ctx->Err());
    // The exit, the end of its grace, or the side descriptor: look again.
  }
}

Result<std::optional<std::string_view>> LineReader::NextLine(const Context* ctx) {
  if (failed_) return Fail(failed_);
  for (;;) {
    const char* base = buf_.data();
    const void* nl = scan_ < end_ ? std::memchr(base + scan_, '\n', end_ - scan_) : nullptr;
    if (nl != nullptr) {
      std::size_t at = static_cast<std::size_t>(static_cast<const char*>(nl) - base);
      if (at - start_ > max_line_) break;
      std::size_t len = at - start_;
      if (len > 0 && base[at - 1] == '\r') --len;
      const std::string_view line(base + start_, len);
      start_ = scan_ = at + 1;
      return std::optional<std::string_view>(line);
    }
    scan_ = end_;
    if (end_ - start_ > max_line_) break;
    if (eof_) {
      if (start_ == end_) return std::optional<std::string_view>();
      std::size_t len = end_ - start_;
      if (base[end_ - 1] == '\r') --len;
      const std::string_view line(base + start_, len);
      start_ = scan_ = end_;
      return std::optional<std::string_view>(line);
    }
    // Make room: move the partial line to the front, give back a buffer that
    // a long line made large once what is left fits the first size, or grow.
    if (start_ > 0) {
      std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
      end_ -= start_;
      scan_ -= start_;
      start_ = 0;
    }
    // A buffer a long line made larger than any read goes back at once; one
    // that reads made large only once the reads have shrunk back to the
    // first size, so that a fast writer's varying reads do not make the
    // reader give back and take memory over and over.
    if (end_ < read_size_ && buf_.size() > read_size_ &&
        (buf_.size() > kMaxReadSize || read_size_ == initial_)) {
      std::string smaller(read_size_, '\0');
      std::memcpy(smaller.data(), buf_.data(), end_);
      buf_.swap(smaller);
    } else if (end_ == buf_.size()) {
      buf_.resize(std::min(buf_.size() * 2, max_line_ + 1));
    } else if (buf_.size() < read_size_) {
      buf_.resize(read_size_);
    }
    if (ctx != nullptr || exit_fd_ >= 0) {
      auto ready = AwaitInput(ctx);
      if (!ready) return Fail(ready.error());
      if (!*ready) {
        // The writer has exited and its grace has passed: what a process it
        // started may still write is not its output.
        cut_ = eof_ = true;
        continue;
      }
    }
    // Past the bounds only what is left is drained: in the sizes of a
    // reader that is not kept busy.
    const bool past = PastBounds(ctx);
    if (past) read_size_ = initial_;
    const std::size_t room = buf_.size() - end_;
    ssize_t n;
    do {
      n = ::read(fd_, buf_.data() + end_, room);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      failed_ = Error::New("read: " + ErrnoText(errno));
      return Fail(failed_);
    }
    if (static_cast<std::size_t>(n) == room && !past) {
      read_size_ = std::min({read_size_ * 2, kMaxReadSize, max_line_ + 1});
      read_size_ = std::max(read_size_, initial_);
    } else if (static_cast<std::size_t>(n) < room / 2) {
      read_size_ = std::max(read_size_ / 2, initial_);
    }
    if (n == 0) {
      eof_ = true;
    } else {
      end_ += static_cast<std::size_t>(n);
      if (PastBounds(ctx)) read_after_end_ += static_cast<std::size_t>(n);
    }
  }
  failed_ = LineTooLongError();
  return Fail(failed_);
}

}  // namespace quorvane::base
