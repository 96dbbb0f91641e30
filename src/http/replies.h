// Reply pieces that the connection layer needs as much as the middleware:
// the connection answers some requests before any handler runs, and those
// answers must look like the handlers' own. Kept free of the server's
// configuration and of the bridge.
#pragma once

#include <string>
#include <string_view>

#include "http/http.h"

namespace quorvane::http {

// The four CORS response headers, replacing earlier values.
void setCORSHeaders(Headers& h);

// {"error":{"message":...,"type":...}}
std::string errorEnvelope(std::string_view message, std::string_view type);

// Sets Content-Type "application/json", the status, and writes the already
// encoded body `json` and a newline.
void writeJSON(ResponseWriter& w, int status, std::string_view json);

}  // namespace quorvane::http
