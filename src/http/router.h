// Exact-path router (with routes for one segment under a prefix): one
// handler per method and path, 404 for an unknown path, 405 with the path's
// methods in Allow headers for another method.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "http/http.h"

namespace quorvane::http {

class Router {
 public:
  // One registered route.
  struct Route {
    std::string method;
    std::string path;
    Handler handler;
    bool prefix = false;

    bool Matches(std::string_view p) const;
  };

  // Registering a method and path again replaces the handler. Not safe while
  // requests are being served.
  void Handle(std::string_view method, std::string_view path, Handler h);
  // A route for every path that is prefix followed by one non-empty segment
  // ("/v1/models/" serves "/v1/models/gpt-5"). Exact paths come first.
  void HandlePrefix(std::string_view method, std::string_view prefix, Handler h);
  // Matches on r.path alone (the query string plays no part).
  void ServeHTTP(ResponseWriter& w, Request& r) const;

 private:
  std::vector<Route> routes_;  // in registration order
};

}  // namespace quorvane::http
