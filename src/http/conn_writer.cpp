#include "http/conn_writer.h"

#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>

#include <algorithm>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/status.hpp>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <ctime>
#include <stdexcept>

#include "http/replies.h"

namespace quorvane::http {

namespace {

namespace beast = boost::beast;
namespace http = boost::beast::http;

using namespace std::chrono_literals;

bool bodyAllowed(int status) { return status >= 200 && status != 204 && status != 304; }

bool isTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool validHeaderName(std::string_view n) {
  if (n.empty()) return false;
  for (char c : n) {
    if (!isTokenChar(c)) return false;
  }
  return true;
}

// A line break in a value would start a header (or a body) of the caller's
// choosing.
std::string cleanHeaderValue(std::string_view v) {
  std::string out(v);
  for (char& c : out) {
    if (c == '\r' || c == '\n' || c == '\0') c = ' ';
  }
  return out;
}

std::string httpDate() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&now, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

std::string reasonPhrase(int status) {
  auto s = http::int_to_status(static_cast<unsigned>(status));
  if (s == http::status::unknown) return "status code " + std::to_string(status);
  return std::string(http::obsolete_reason(s));
}

std::string hexSize(std::size_t n) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%zx\r\n", n);
  return buf;
}

}  // namespace

namespace {

// The connection's stall limit, as the listener set it on the socket; zero
// for none.
std::chrono::milliseconds stallLimit(int fd) {
  timeval tv{};
  socklen_t len = sizeof tv;
  if (::getsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, &len) != 0) return 0ms;
  return std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::seconds(tv.tv_sec) + std::chrono::microseconds(tv.tv_usec));
}

// What the client must acknowledge within the stall limit, while bytes wait
// for it, to count as reading.
constexpr long kMinProgressBytes = 256 * 1024;

// Bytes written to the socket that the peer has not acknowledged yet, or -1
// when the socket cannot tell.
long unacknowledged(int fd) {
  int queued = 0;
  if (::ioctl(fd, SIOCOUTQ, &queued) != 0) return -1;
  return queued;
}

}  // namespace

bool SendWatch::Stalled(int fd, std::chrono::milliseconds stall) {
  const auto now = std::chrono::steady_clock::now();
  const long queued = unacknowledged(fd);
  if (!started_) {
    started_ = true;
    baseline_ = queued;
    deadline_ = now + stall;
  }
  // Progress is what the client has acknowledged, not what the kernel
  // took: a send buffer that grows while the client reads nothing would
  // otherwise count as progress with every copy into it. Without the count,
  // any byte the kernel takes is progress.
  const long acked = queued < 0 || baseline_ < 0 ? written_ : written_ - (queued - baseline_);
  // A client that reads nothing still lets its kernel take a few bytes now
  // and then (tens of KiB a minute); one that reads takes far more, or
  // leaves nothing waiting.
  if (queued == 0 || acked - acknowledged_ >= kMinProgressBytes) {
    acknowledged_ = acked;
    deadline_ = now + stall;
  }
  return stall > 0ms && now >= deadline_;
}

std::chrono::milliseconds SendWatch::Left() const {
  return std::chrono::ceil<std::chrono::milliseconds>(deadline_ - std::chrono::steady_clock::now());
}

bool sendAll(int fd, const std::vector<std::string_view>& parts, SendWatch* watch) {
  std::vector<iovec> iov;
  iov.reserve(parts.size());
  for (auto p : parts) {
    if (!p.empty()) iov.push_back(iovec{const_cast<char*>(p.data()), p.size()});
  }
  if (iov.empty()) return true;
  SendWatch own;
  SendWatch& w = watch ? *watch : own;
  const std::chrono::milliseconds stall = stallLimit(fd);
  // A client that has taken nothing for the limit is cut even while the
  // kernel would still take more.
  if (w.Stalled(fd, stall)) {
    errno = ETIMEDOUT;
    return false;
  }
  std::size_t first = 0;
  while (first < iov.size()) {
    msghdr msg{};
    msg.msg_iov = iov.data() + first;
    msg.msg_iovlen = std::min<std::size_t>(iov.size() - first, IOV_MAX);
    ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
      if (w.Stalled(fd, stall)) {
        errno = ETIMEDOUT;
        return false;
      }
      pollfd p{fd, POLLOUT, 0};
      const int wait = stall > 0ms ? static_cast<int>(std::max(w.Left().count(), 1L)) : -1;
      if (::poll(&p, 1, wait) < 0 && errno != EINTR) return false;
      continue;
    }
    w.Wrote(n);
    auto left = static_cast<std::size_t>(n);
    while (first < iov.size() && left >= iov[first].iov_len) {
      left -= iov[first].iov_len;
      ++first;
    }
    if (left > 0) {
      iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + left;
      iov[first].iov_len -= left;
    }
  }
  return true;
}

void ConnWriter::WriteHeader(int status) {
  if (status_ != 0) return;
  if (status < 100 || status > 999) {
    throw std::invalid_argument("invalid WriteHeader code " + std::to_string(status));
  }
  status_ = status;
}

bool ConnWriter::Write(std::string_view data) {
  if (status_ == 0) status_ = 200;
  if (!bodyAllowed(status_)) return false;
  body_len_ += data.size();
  if (!head_) buf_.append(data);
  // A long stream without flushes should not pile up in memory.
  if (headers_sent_ && buf_.size() >= (std::size_t{64} << 10)) sendPending();
  return !gone();
}

bool ConnWriter::Flush() {
  if (status_ == 0) status_ = 200;
  if (!headers_sent_) {
    std::string head = buildHead(/*whole=*/false);
    headers_sent_ = true;
    if (framing_ == Framing::Chunked && !buf_.empty()) {
      std::string size = hexSize(buf_.size());
      send({head, size, buf_, "\r\n"});
    } else {
      send({head, buf_});
    }
    buf_.clear();
  } else {
    sendPending();
  }
  return !gone();
}

bool ConnWriter::Discard() {
  if (headers_sent_) return false;
  status_ = 0;
  buf_.clear();
  body_len_ = 0;
  return true;
}

bool ConnWriter::Finish() {
  if (status_ == 0) status_ = 200;
  if (!headers_sent_) {
    std::string head = buildHead(/*whole=*/true);
    headers_sent_ = true;
    send({head, buf_});
  } else if (framing_ == Framing::Chunked) {
    if (buf_.empty()) {
      send({"0\r\n\r\n"});
    } else {
      std::string size = hexSize(buf_.size());
      send({size, buf_, "\r\n0\r\n\r\n"});
    }
  } else if (framing_ == Framing::UntilClose) {
    send({buf_});
  }
  buf_.clear();
  return !failed_ && !close_;
}

void ConnWriter::send(const std::vector<std::string_view>& parts) {
  if (failed_) return;
  if (!sendAll(fd_, parts, &watch_)) {
    failed_ = true;
    gone_->store(true);
    cancel_();
  }
}

void ConnWriter::sendPending() {
  if (buf_.empty()) return;
  if (framing_ == Framing::Chunked) {
    std::string size = hexSize(buf_.size());
    send({size, buf_, "\r\n"});
  } else if (framing_ == Framing::UntilClose) {
    send({buf_});
  }
  buf_.clear();
}

std::string ConnWriter::buildHead(bool whole) {
  if (EqualFoldASCII(headers_.Get("Connection"), "close")) close_ = true;
  if (!bodyAllowed(status_)) {
    framing_ = Framing::None;
  } else if (whole || head_) {
    framing_ = Framing::Length;
  } else if (http10_) {
    framing_ = Framing::UntilClose;
    close_ = true;
  } else {
    framing_ = Framing::Chunked;
  }
  if (close_) headers_.Set("Connection", "close");

  std::string head = "HTTP/1.1 " + std::to_string(status_) + " " + reasonPhrase(status_) + "\r\n";
  for (const auto& [name, value] : headers_.All()) {
    // Framing is this layer's business.
    if (EqualFoldASCII(name, "Content-Length") || EqualFoldASCII(name, "Transfer-Encoding")) {
      continue;
    }
    if (!validHeaderName(name)) continue;
    head += name;
    head += ": ";
    head += cleanHeaderValue(value);
    head += "\r\n";
  }
  if (!headers_.Has("Date")) head += "Date: " + httpDate() + "\r\n";
  if (framing_ == Framing::Length) {
    head += "Content-Length: " + std::to_string(body_len_) + "\r\n";
  } else if (framing_ == Framing::Chunked) {
    head += "Transfer-Encoding: chunked\r\n";
  }
  head += "\r\n";
  return head;
}

// After an error answer the client may still be sending (a body that was
// too large, say). Closing with unread data would reset the connection and
// could destroy the answer before the client reads it, so the rest of its
// input is read and dropped for a bounded time first.
void lingeringClose(int fd) {
  ::shutdown(fd, SHUT_WR);
  const auto deadline = std::chrono::steady_clock::now() + 3s;
  std::size_t dropped = 0;
  char buf[64 << 10];
  while (dropped < (std::size_t{64} << 20)) {
    auto left = deadline - std::chrono::steady_clock::now();
    if (left <= 0s) break;
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(left).count();
    timeval tv{static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    dropped += static_cast<std::size_t>(n);
  }
}

void sendErrorAnswer(int fd, int status, std::string_view content_type, std::string_view body,
                     bool cors) {
  Headers h;
  if (cors) setCORSHeaders(h);
  std::string head = "HTTP/1.1 " + std::to_string(status) + " " + reasonPhrase(status) + "\r\n";
  for (const auto& [name, value] : h.All())
    head.append(name).append(": ").append(value).append("\r\n");
  head += "Content-Type: " + std::string(content_type) + "\r\n";
  head += "Connection: close\r\n";
  head += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  sendAll(fd, {head, body});
}

void rejectRequest(int fd, const beast::error_code& ec) {
  if (ec == http::error::end_of_stream || ec == http::error::partial_message ||
      ec.category() != http::make_error_code(http::error::end_of_stream).category()) {
    return;  // the client went away, or the socket failed
  }
  if (ec == http::error::body_limit) {
    std::string body = errorEnvelope("request body too large", "invalid_request_error") + "\n";
    sendErrorAnswer(fd, 413, "application/json", body, true);
  } else if (ec == http::error::header_limit) {
    sendErrorAnswer(fd, 431, "text/plain; charset=utf-8", "431 Request Header Fields Too Large",
                    false);
  } else {
    sendErrorAnswer(fd, 400, "text/plain; charset=utf-8", "400 Bad Request", false);
  }
  lingeringClose(fd);
}

}  // namespace quorvane::http
