// Exact-path router: one handler per method and path, 404 for an unknown
// path, 405 with the path's methods in Allow headers for another method.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "server/http.h"

namespace quorvane::server {

class Router {
 public:
  // Registering a method and path again replaces the handler. Not safe while
  // requests are being served.
  void Handle(std::string_view method, std::string_view path, Handler h);
  // Matches on r.path alone (the query string plays no part).
  void ServeHTTP(ResponseWriter& w, Request& r) const;

 private:
  struct Route {
    std::string method;
    std::string path;
    Handler handler;
  };
  std::vector<Route> routes_;  // in registration order
};

}  // namespace quorvane::server
