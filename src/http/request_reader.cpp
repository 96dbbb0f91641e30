#include "http/request_reader.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/read.hpp>
#include <cerrno>
#include <cstdint>
#include <exception>
#include <optional>
#include <string_view>
#include <utility>

#include "base/log.h"
#include "base/strings.h"
#include "http/conn_tracker.h"
#include "http/conn_writer.h"
#include "http/fd_stream.h"

namespace quorvane::http {

namespace {

namespace beast = boost::beast;
namespace http = boost::beast::http;

using Clock = std::chrono::steady_clock;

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
  void on_request_impl(http::verb, beast::string_view method, beast::string_view target,
                       int version, beast::error_code&) override {
    r_.method.assign(method.data(), method.size());
    r_.target.assign(target.data(), target.size());
    version_ = version;
  }
  void on_response_impl(int, beast::string_view, int, beast::error_code&) override {}
  void on_field_impl(http::field, beast::string_view name, beast::string_view value,
                     beast::error_code&) override {
    r_.headers.Add(std::string_view(name.data(), name.size()),
                   std::string_view(value.data(), value.size()));
  }
  void on_header_impl(beast::error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>& length,
                         beast::error_code&) override {
    // The body limit has been checked against the length already.
    if (length) r_.body.reserve(static_cast<std::size_t>(*length));
  }
  std::size_t on_body_impl(beast::string_view body, beast::error_code&) override {
    r_.body.append(body.data(), body.size());
    return body.size();
  }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body,
                                 beast::error_code&) override {
    r_.body.append(body.data(), body.size());
    return body.size();
  }
  void on_finish_impl(beast::error_code&) override {}

  Request& r_;
  int version_ = 11;
};

// Waits up to `limit` for the next request to begin (or the connection to
// end); false when the time passes first.
bool awaitNextRequest(int fd, std::chrono::milliseconds limit) {
  const auto until = Clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    const int r = ::poll(
        &p, 1, static_cast<int>(std::min<std::chrono::milliseconds::rep>(left.count(), 1 << 30)));
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return true;  // the read that follows reports it
  }
}

void serveRequests(int fd, const std::string& remote, const ConnEnv& env,
                   Clock::time_point opened) {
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
      sendErrorAnswer(fd, 505, "text/plain; charset=utf-8", "505 HTTP Version Not Supported",
                      false);
      lingeringClose(fd);
      return;
    }
    // Two Host headers make the request's target ambiguous, and HTTP/1.1
    // requires one.
    const std::size_t hosts = r.headers.Values("Host").size();
    if (hosts > 1 || (hosts == 0 && version == 11)) {
      sendErrorAnswer(fd, 400, "text/plain; charset=utf-8",
                      hosts > 1 ? "400 Bad Request: too many Host headers"
                                : "400 Bad Request: missing required Host header",
                      false);
      lingeringClose(fd);
      return;
    }
    // Only chunked framing is understood; a body in another coding would be
    // read as something it is not.
    for (const std::string& te : r.headers.Values("Transfer-Encoding")) {
      if (!EqualFoldASCII(base::TrimSpace(te), "chunked")) {
        sendErrorAnswer(fd, 501, "text/plain; charset=utf-8",
                        "501 Not Implemented: unsupported transfer coding", false);
        lingeringClose(fd);
        return;
      }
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

}  // namespace

void serveConnection(int fd, const std::string& remote, const ConnEnv& env,
                     Clock::time_point opened) {
  try {
    serveRequests(fd, remote, env, opened);
  } catch (const std::exception& e) {
    // Out of memory while reading a request, say: this connection ends,
    // the others go on.
    base::DefaultLogger()->Error("connection failed", {{"error", std::string(e.what())}});
  }
}

}  // namespace quorvane::http
