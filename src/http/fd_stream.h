// A blocking socket as a Beast synchronous read stream, so Beast's parsers
// can read straight from a descriptor without an Asio socket around it.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/system/system_error.hpp>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <optional>
#include <utility>

namespace quorvane::http {

class FdStream {
 public:
  using Clock = std::chrono::steady_clock;

  explicit FdStream(int fd) : fd_(fd) {}

  // Reads after this point in time fail with timed_out instead of waiting
  // (a client that sends its request a byte at a time cannot hold the
  // connection); nullopt sets no such point.
  void SetDeadline(std::optional<Clock::time_point> d) { deadline_ = d; }
  // Each read waits at most this long for input, else fails with
  // timed_out; nullopt waits as long as it takes.
  void SetReadLimit(std::optional<std::chrono::milliseconds> d) { read_limit_ = d; }
  // Bytes received since the last call.
  std::size_t TakeReceived() { return std::exchange(received_, 0); }

  // Reads into the first non-empty buffer; the end of the stream is
  // reported as eof.
  template <class MutableBufferSequence>
  std::size_t read_some(const MutableBufferSequence& buffers, boost::beast::error_code& ec) {
    namespace net = boost::asio;
    for (auto it = net::buffer_sequence_begin(buffers); it != net::buffer_sequence_end(buffers);
         ++it) {
      net::mutable_buffer b = *it;
      if (b.size() == 0) continue;
      for (;;) {
        if ((deadline_ || read_limit_) && !awaitInput(ec)) return 0;
        ssize_t n = ::recv(fd_, b.data(), b.size(), 0);
        if (n > 0) {
          ec = {};
          received_ += static_cast<std::size_t>(n);
          return static_cast<std::size_t>(n);
        }
        if (n == 0) {
          ec = net::error::eof;
          return 0;
        }
        if (errno == EINTR) continue;
        ec.assign(errno, boost::system::system_category());
        return 0;
      }
    }
    ec = {};
    return 0;
  }

  template <class MutableBufferSequence>
  std::size_t read_some(const MutableBufferSequence& buffers) {
    boost::beast::error_code ec;
    std::size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

 private:
  // Waits for input until the deadline or the read limit, whichever comes
  // first; false (with ec set) when it passes.
  bool awaitInput(boost::beast::error_code& ec) {
    Clock::time_point until = Clock::time_point::max();
    if (deadline_) until = *deadline_;
    if (read_limit_) until = std::min(until, Clock::now() + *read_limit_);
    for (;;) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
      if (left.count() <= 0) {
        ec = boost::asio::error::timed_out;
        return false;
      }
      pollfd p{fd_, POLLIN, 0};
      const int r = ::poll(
          &p, 1, static_cast<int>(std::min<std::chrono::milliseconds::rep>(left.count(), 1 << 30)));
      if (r > 0) return true;  // readable, closed or failed: recv tells which
      if (r < 0 && errno != EINTR) {
        ec.assign(errno, boost::system::system_category());
        return false;
      }
    }
  }

  int fd_;
  std::optional<Clock::time_point> deadline_;
  std::optional<std::chrono::milliseconds> read_limit_;
  std::size_t received_ = 0;
};

}  // namespace quorvane::http
