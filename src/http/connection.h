// The listener and the connections under the server: one thread per
// connection, HTTP/1.1 with keep-alive, plain TCP on the loopback address.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "base/context.h"
#include "base/error.h"
#include "http/hangup_monitor.h"
#include "http/http.h"

namespace quorvane::http {

// Request bodies up to this size are read; larger ones get 413.
inline constexpr std::size_t kMaxBodyBytes = std::size_t{32} << 20;
// Request line and header fields up to this size are read; larger get 431.
inline constexpr std::size_t kMaxHeaderBytes = (std::size_t{64} << 10) + (std::size_t{4} << 10);

// How long a connection may keep the service waiting, and how many it
// serves at once. Every thread of a connection is held by one of these
// waits, so together they bound what clients that do nothing can hold.
struct ConnectionLimits {
  // The request line and header fields must all have arrived this long
  // after the connection opened or the request's first byte came; else the
  // connection closes, with 408 when the request had begun. A body must
  // keep coming: no byte of it for idleTimeout ends it the same way.
  std::chrono::milliseconds headerTimeout{std::chrono::seconds(30)};
  // A kept-alive connection without a new request is closed after this.
  std::chrono::milliseconds idleTimeout{std::chrono::seconds(120)};
  // A client that accepts no byte of the response for this long counts as
  // gone: the request's context ends and the connection closes.
  std::chrono::milliseconds stallTimeout{std::chrono::seconds(60)};
  // Connections served at once; the next ones are answered 503 and closed.
  std::size_t maxConnections = 4096;
  // After a graceful stop, how long the handlers still running may take to
  // write their last answer before their connections are shut down.
  std::chrono::milliseconds shutdownGrace{std::chrono::seconds(3)};
};

// Opens a close-on-exec listening socket on "127.0.0.1:<port>". Errors read
// like "listen tcp 127.0.0.1:8976: bind: address already in use".
base::Result<int> listenLoopback(std::int64_t port);

// Accepts connections on listen_fd and serves each on a thread of its own
// with `handler`, until accepting fails for good. Every request's context
// derives from `root`. Then the connections between requests are shut down
// at once; when `root` has ended (a graceful stop) those whose handler runs
// get shutdownGrace to finish first. Returns, with the accept error, once
// every connection's thread is done with it.
base::Error serveListener(int listen_fd, const Handler& handler, const base::Context& root,
                          HangupMonitor& monitor, const ConnectionLimits& limits);

}  // namespace quorvane::http
