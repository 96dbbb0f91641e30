#include "server/router.h"

namespace quorvane::server {

void Router::Handle(std::string_view method, std::string_view path, Handler h) {
  for (auto& rt : routes_) {
    if (rt.method == method && rt.path == path) {
      rt.handler = std::move(h);
      return;
    }
  }
  routes_.push_back(Route{std::string(method), std::string(path), std::move(h)});
}

void Router::ServeHTTP(ResponseWriter& w, Request& r) const {
  bool path_known = false;
  for (const auto& rt : routes_) {
    if (rt.path != r.path) continue;
    path_known = true;
    if (rt.method == r.method) {
      rt.handler(w, r);
      return;
    }
  }
  if (!path_known) {
    w.Header().Set("Content-Type", "text/plain; charset=utf-8");
    w.Header().Set("X-Content-Type-Options", "nosniff");
    w.WriteHeader(404);
    w.Write("404 page not found\n");
    return;
  }
  for (const auto& rt : routes_) {
    if (rt.path == r.path) w.Header().Add("Allow", rt.method);
  }
  w.WriteHeader(405);
}

}  // namespace quorvane::server
