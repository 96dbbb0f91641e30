// The listener and the connections under the server: one thread per
// connection, HTTP/1.1 with keep-alive, plain TCP on the loopback address.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/error.h"
#include "server/http.h"

namespace quorvane::server {

// Request bodies up to this size are read; larger ones get 413.
inline constexpr std::size_t kMaxBodyBytes = std::size_t{32} << 20;
// Request line and header fields up to this size are read; larger get 431.
inline constexpr std::size_t kMaxHeaderBytes = (std::size_t{64} << 10) + (std::size_t{4} << 10);

// Opens a close-on-exec listening socket on "127.0.0.1:<port>". Errors read
// like "listen tcp 127.0.0.1:8976: bind: address already in use".
base::Result<int> listenLoopback(std::int64_t port);

// Accepts connections on listen_fd and serves each on a thread of its own
// with `handler`, until accepting fails for good. Then shuts down every open
// connection, waits for their threads to finish, and returns the error.
base::Error serveListener(int listen_fd, const Handler& handler);

}  // namespace quorvane::server
