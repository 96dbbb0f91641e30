// Serving one accepted connection: reading its requests (HTTP/1.1 with
// keep-alive, and HTTP/1.0) one after another and running the handler on
// each, on the connection's own thread.
//
// The caller (the listener) must have entered the descriptor in the
// tracker and set the socket's send time limit to the stall limit before
// the thread starts, and closes the descriptor (and drops its entry) once
// serveConnection returns; serveConnection never closes it, and a failure
// inside it (out of memory, say) is logged and ends only this connection.
// Between requests the connection is marked idle in the tracker; once the
// listener is stopping, no request after the current one is read.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "base/context.h"
#include "http/connection.h"
#include "http/hangup_monitor.h"
#include "http/http.h"

namespace quorvane::http {

struct ConnTracker;

// What the thread of one connection uses from its listener, which outlives
// every such thread.
struct ConnEnv {
  const Handler& handler;
  const base::Context& root;
  HangupMonitor& monitor;
  const ConnectionLimits& limits;
  std::shared_ptr<ConnTracker> tracker;
};

// Serves the requests on `fd` until the client leaves, a limit ends the
// connection or it cannot carry another request. `remote` becomes each
// request's remote address; the first request's header time runs from
// `opened`.
void serveConnection(int fd, const std::string& remote, const ConnEnv& env,
                     std::chrono::steady_clock::time_point opened);

}  // namespace quorvane::http
