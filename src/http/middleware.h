// The middleware layers of the server, outermost first: failure recoverer,
// request logger, CORS layer with the loopback origin and host checks.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "http/http.h"
#include "http/replies.h"

namespace quorvane::http {

// Where the request logger writes its lines.
using RequestLogSink = std::function<void(std::string_view line)>;

// Catches exceptions escaping `next`: reports them with a stack trace on
// standard error and answers 500 with an empty body while nothing has gone to
// the client. AbortResponse passes through.
Handler recoverer(Handler next);

// Writes one line per request to `sink` after `next` returns.
Handler requestLogger(Handler next, const RequestLogSink* sink, const bool* color);

// Sets the four CORS headers, refuses browser origins and hosts that are not
// loopback ones, answers OPTIONS with 204, and passes the rest on.
Handler corsMiddleware(Handler next, const std::vector<std::string>* allowed_origins);
// The pre-flight's answer: the headers the request asks for (in
// Access-Control-Request-Headers) after the ones allowed already, each a
// header name, none twice.
void allowRequestedHeaders(Headers& h, const std::vector<std::string>& requested);

// "http" or "https", "://", a loopback host, an optional port; nothing else.
bool isLoopbackOrigin(std::string_view origin);
// A loopback host (localhost, 127.x.y.z, [::1]) with an optional port.
bool isLoopbackHost(std::string_view hostport);

// The request-log line, with its final newline.
std::string formatRequestLogLine(const Request& r, int status, std::uint64_t bytes,
                                 base::Duration elapsed, bool color);

}  // namespace quorvane::http
