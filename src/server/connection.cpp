#include "server/connection.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/log.h"
#include "server/fd_stream.h"
#include "server/hangup_monitor.h"
#include "server/replies.h"

namespace quorvane::server {

namespace {

namespace beast = boost::beast;
namespace http = boost::beast::http;

using namespace std::chrono_literals;

using Clock = std::chrono::steady_clock;

// Sends every part, in order, as few system calls as the kernel allows.
// Fails when the socket does, and when the client accepts no byte for the
// socket's send time limit (the connection's stall limit).
bool sendAll(int fd, const std::vector<std::string_view>& parts) {
  std::vector<iovec> iov;
  iov.reserve(parts.size());
  for (auto p : parts) {
    if (!p.empty()) iov.push_back(iovec{const_cast<char*>(p.data()), p.size()});
  }
  std::size_t first = 0;
  while (first < iov.size()) {
    msghdr msg{};
    msg.msg_iov = iov.data() + first;
    msg.msg_iovlen = std::min<std::size_t>(iov.size() - first, IOV_MAX);
    ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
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

// The response of one request on one connection. Buffers the body; the
// reply goes out whole with Content-Length at the end, unless the handler
// flushes, which sends the header with chunked framing (close-delimited for
// HTTP/1.0) and every flush after it as one chunk.
class ConnWriter : public ResponseWriter {
 public:
  // `cancel` ends the request's context when a send fails: a client that
  // has stalled is treated as one that has gone.
  ConnWriter(int fd, bool head, bool http10, bool close,
             std::shared_ptr<std::atomic<bool>> gone, base::CancelFunc cancel)
      : fd_(fd),
        head_(head),
        http10_(http10),
        close_(close),
        gone_(std::move(gone)),
        cancel_(std::move(cancel)) {}

  Headers& Header() override { return headers_; }

  void WriteHeader(int status) override {
    if (status_ != 0) return;
    if (status < 100 || status > 999) {
      throw std::invalid_argument("invalid WriteHeader code " + std::to_string(status));
    }
    status_ = status;
  }

  bool Write(std::string_view data) override {
    if (status_ == 0) status_ = 200;
    if (!bodyAllowed(status_)) return false;
    body_len_ += data.size();
    if (!head_) buf_.append(data);
    // A long stream without flushes should not pile up in memory.
    if (headers_sent_ && buf_.size() >= (std::size_t{64} << 10)) sendPending();
    return !gone();
  }

  bool CanFlush() const override { return true; }

  bool Flush() override {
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

  bool HeadersSent() const override { return headers_sent_; }

  bool Discard() override {
    if (headers_sent_) return false;
    status_ = 0;
    buf_.clear();
    body_len_ = 0;
    return true;
  }

  // Completes the reply after the handler has returned. False when the
  // connection cannot carry another request.
  bool Finish() {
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

 private:
  enum class Framing { None, Length, Chunked, UntilClose };

  bool gone() const { return failed_ || gone_->load(); }

  void send(const std::vector<std::string_view>& parts) {
    if (failed_) return;
    if (!sendAll(fd_, parts)) {
      failed_ = true;
      gone_->store(true);
      cancel_();
    }
  }

  void sendPending() {
    if (buf_.empty()) return;
    if (framing_ == Framing::Chunked) {
      std::string size = hexSize(buf_.size());
      send({size, buf_, "\r\n"});
    } else if (framing_ == Framing::UntilClose) {
      send({buf_});
    }
    buf_.clear();
  }

  std::string buildHead(bool whole) {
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

  int fd_;
  bool head_;
  bool http10_;
  bool close_;
  std::shared_ptr<std::atomic<bool>> gone_;
  base::CancelFunc cancel_;
  Headers headers_;
  int status_ = 0;
  std::string buf_;
  std::size_t body_len_ = 0;
  bool headers_sent_ = false;
  bool failed_ = false;
  Framing framing_ = Framing::None;
};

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
  for (const auto& [name, value] : h.All()) head.append(name).append(": ").append(value).append("\r\n");
  head += "Content-Type: " + std::string(content_type) + "\r\n";
  head += "Connection: close\r\n";
  head += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  sendAll(fd, {head, body});
}

// Answers a request that could not be read, where an answer makes sense.
void rejectRequest(int fd, const beast::error_code& ec) {
  if (ec == http::error::end_of_stream || ec == http::error::partial_message ||
      ec.category() != http::make_error_code(http::error::end_of_stream).category()) {
    return;  // the client went away, or the socket failed
  }
  if (ec == http::error::body_limit) {
    std::string body = errorEnvelope("request body too large", "invalid_request_error") + "\n";
    sendErrorAnswer(fd, 413, "application/json", body, true);
  } else if (ec == http::error::header_limit) {
    sendErrorAnswer(fd, 431, "text/plain; charset=utf-8",
                    "431 Request Header Fields Too Large", false);
  } else {
    sendErrorAnswer(fd, 400, "text/plain; charset=utf-8", "400 Bad Request", false);
  }
  lingeringClose(fd);
}

std::string pathOf(std::string_view target) {
  return std::string(target.substr(0, target.find('?')));
}

// A request target in absolute form ("http://host/path?query") names its
// host itself, and that host counts instead of any Host header; the target
// becomes the origin form ("/path?query"). Other targets stay as they are.
void useAbsoluteTarget(Request& r) {
  std::string_view target = r.target;
  if (target.empty() || target.front() == '/') return;
  const std::size_t scheme = target.find("://");
  if (scheme == std::string_view::npos) return;
  std::string_view rest = target.substr(scheme + 3);
  const std::size_t end = rest.find_first_of("/?");
  std::string authority(rest.substr(0, end));
  std::string origin = end == std::string_view::npos ? "/" : std::string(rest.substr(end));
  if (origin.front() == '?') origin.insert(0, "/");
  r.headers.Set("Host", authority);
  r.target = std::move(origin);
}

// Parses straight into a Request; unlike Beast's own message container it
// has no per-field size limit of its own, so header_limit alone decides.
class RequestParser : public http::basic_parser<true> {
 public:
  explicit RequestParser(Request& r) : r_(r) {}
  int version() const { return version_; }

 private:
  void on_request_impl(http::verb, beast::string_view method, beast::string_view target, int version,
                       beast::error_code&) override {
    r_.method.assign(method.data(), method.size());
    r_.target.assign(target.data(), target.size());
    version_ = version;
  }
  void on_response_impl(int, beast::string_view, int, beast::error_code&) override {}
  void on_field_impl(http::field, beast::string_view name, beast::string_view value,
                     beast::error_code&) override {
    r_.headers.Add(std::string_view(name.data(), name.size()), std::string_view(value.data(), value.size()));
  }
  void on_header_impl(beast::error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>& length, beast::error_code&) override {
    // The body limit has been checked against the length already.
    if (length) r_.body.reserve(static_cast<std::size_t>(*length));
  }
  std::size_t on_body_impl(beast::string_view body, beast::error_code&) override {
    r_.body.append(body.data(), body.size());
    return body.size();
  }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, beast::error_code&) override {
    r_.body.append(body.data(), body.size());
    return body.size();
  }
  void on_finish_impl(beast::error_code&) override {}

  Request& r_;
  int version_ = 11;
};

// The open connections of one listener, and whether a handler runs on each.
struct ConnTracker {
  std::mutex mu;
  std::condition_variable changed;
  std::map<int, bool> conns;  // descriptor → a handler is running on it
  bool stopping = false;
  bool full = false;  // the last connection was refused for the limit
};

// What the thread of one connection uses from its listener, which outlives
// every such thread.
struct ConnEnv {
  const Handler& handler;
  const base::Context& root;
  HangupMonitor& monitor;
  const ConnectionLimits& limits;
  std::shared_ptr<ConnTracker> tracker;
};

// Records whether a handler runs on the connection; false once the
// listener is stopping.
bool setBusy(ConnTracker& t, int fd, bool busy) {
  std::lock_guard lk(t.mu);
  t.conns[fd] = busy;
  if (!busy) t.changed.notify_all();
  return !t.stopping;
}

// Waits up to `limit` for the next request to begin (or the connection to
// end); false when the time passes first.
bool awaitNextRequest(int fd, std::chrono::milliseconds limit) {
  const auto until = Clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(std::min<std::chrono::milliseconds::rep>(left.count(), 1 << 30)));
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return true;  // the read that follows reports it
  }
}

void serveRequests(int fd, const std::string& remote, const ConnEnv& env, Clock::time_point opened) {
  const ConnectionLimits& limits = env.limits;
  FdStream stream(fd);
  beast::flat_buffer buffer;
  for (bool first = true;; first = false) {
    if (!first) {
      if (!setBusy(*env.tracker, fd, false)) return;
      // With the next request already buffered it has begun.
      if (buffer.size() == 0 && !awaitNextRequest(fd, limits.idleTimeout)) return;
    }
    Request r;
    RequestParser parser(r);
    parser.header_limit(static_cast<std::uint32_t>(kMaxHeaderBytes));
    parser.body_limit(static_cast<std::uint64_t>(kMaxBodyBytes));
    beast::error_code ec;
    // The first request's time runs from the connection's start, a later
    // one's from its first byte (which is here or about to be read).
    stream.SetDeadline((first ? opened : Clock::now()) + limits.headerTimeout);
    stream.SetReadLimit(std::nullopt);
    const std::size_t buffered = buffer.size();
    stream.TakeReceived();
    http::read_header(stream, buffer, parser, ec);
    if (!ec && !parser.is_done()) {
      // A body that is being sent has no deadline, but it must keep coming.
      stream.SetDeadline(std::nullopt);
      stream.SetReadLimit(limits.idleTimeout);
      const bool expects_continue =
          parser.version() == 11 && EqualFoldASCII(r.headers.Get("Expect"), "100-continue");
      if (expects_continue && !sendAll(fd, {"HTTP/1.1 100 Continue\r\n\r\n"})) return;
      http::read(stream, buffer, parser, ec);
    }
    if (ec == boost::asio::error::timed_out) {
      // A request that had begun learns why; a connection that never sent
      // one is just closed.
      if (buffered > 0 || stream.TakeReceived() > 0) {
        sendErrorAnswer(fd, 408, "text/plain; charset=utf-8", "408 Request Timeout", false);
      }
      return;
    }
    if (ec) {
      rejectRequest(fd, ec);
      return;
    }

    const int version = parser.version();
    if (version / 10 != 1) {
      sendErrorAnswer(fd, 505, "text/plain; charset=utf-8", "505 HTTP Version Not Supported", false);
      lingeringClose(fd);
      return;
    }
    // Two Host headers make the request's target ambiguous.
    if (r.headers.Values("Host").size() > 1) {
      sendErrorAnswer(fd, 400, "text/plain; charset=utf-8", "400 Bad Request: too many Host headers",
                      false);
      lingeringClose(fd);
      return;
    }
    useAbsoluteTarget(r);
    r.path = pathOf(r.target);
    r.version = version == 10 ? "HTTP/1.0" : "HTTP/1.1";
    r.remote_addr = remote;

    // A request that arrives while the service stops still gets its answer
    // (its context has ended already), on a connection that then closes.
    const bool serving = setBusy(*env.tracker, fd, true);
    const bool keep_alive = version == 11 && parser.keep_alive() && serving;
    auto gone = std::make_shared<std::atomic<bool>>(false);
    auto [ctx, cancel] = base::WithCancel(env.root);
    r.ctx = ctx;
    ConnWriter w(fd, r.method == "HEAD", version == 10, !keep_alive, gone, cancel);

    // With the next request already buffered the client has not gone even
    // if it has stopped sending; only a failed socket counts then.
    const bool pipelined = buffer.size() > 0;
    std::uint64_t watch = env.monitor.Watch(fd, !pipelined, [gone, cancel = cancel] {
      gone->store(true);
      cancel();
    });
    bool aborted = false;
    try {
      env.handler(w, r);
    } catch (const AbortResponse&) {
      aborted = true;
    } catch (const std::exception& e) {
      base::DefaultLogger()->Error("request handler failed", {{"error", std::string(e.what())}});
      aborted = true;
    } catch (...) {
      base::DefaultLogger()->Error("request handler failed", {{"error", "unknown exception"}});
      aborted = true;
    }
    env.monitor.Unwatch(watch, fd);
    cancel();
    if (aborted) return;
    if (!w.Finish()) {
      ::shutdown(fd, SHUT_WR);
      return;
    }
  }
}

void serveConnection(int fd, const std::string& remote, const ConnEnv& env, Clock::time_point opened) {
  try {
    serveRequests(fd, remote, env, opened);
  } catch (const std::exception& e) {
    // Out of memory while reading a request, say: this connection ends,
    // the others go on.
    base::DefaultLogger()->Error("connection failed", {{"error", std::string(e.what())}});
  }
}

// Answers a connection over the limit without a thread of its own: the
// answer fits in the empty send buffer, and input already there is read
// first so that closing does not reset the connection under the answer.
void refuseConnection(int fd) {
  const std::string body = errorEnvelope("too many open connections", "overloaded_error") + "\n";
  const std::string answer = "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json\r\n"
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
  const auto stall = std::chrono::duration_cast<std::chrono::microseconds>(limits.stallTimeout).count();
  const timeval stall_tv{static_cast<time_t>(stall / 1000000), static_cast<suseconds_t>(stall % 1000000)};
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
        base::DefaultLogger()->Error("accept failed, retrying",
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
          base::DefaultLogger()->Warn("connection limit reached, refusing connections",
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
      base::DefaultLogger()->Error("cannot start connection thread", {{"error", std::string(e.what())}});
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

}  // namespace quorvane::server
