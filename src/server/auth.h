// The optional key: with one configured, every route but /health and CORS
// pre-flights (answered before routing) needs it, as "Authorization: Bearer
// KEY" or "x-api-key: KEY"; anything else is answered 401 in the error
// envelope of the API the path belongs to. Keys are compared in constant
// time and never logged.
#pragma once

#include <string>

#include "http/http.h"

namespace quorvane::server {

http::Handler requireKey(http::Handler next, std::string key);

// Whether the request carries the key (either header form).
bool carriesKey(const http::Request& r, const std::string& key);

}  // namespace quorvane::server
