#include "http/router.h"

namespace quorvane::http {

namespace {

void add(std::vector<Router::Route>& routes, Router::Route route) {
  for (auto& rt : routes) {
    if (rt.method == route.method && rt.path == route.path && rt.prefix == route.prefix) {
      rt.handler = std::move(route.handler);
      return;
    }
  }
  routes.push_back(std::move(route));
}

}  // namespace

bool Router::Route::Matches(std::string_view p) const {
  if (!prefix) return p == path;
  if (p.size() <= path.size() || !p.starts_with(path)) return false;
  return p.find('/', path.size()) == std::string_view::npos;
}

void Router::Handle(std::string_view method, std::string_view path, Handler h) {
  add(routes_, Route{std::string(method), std::string(path), std::move(h), false});
}

void Router::HandlePrefix(std::string_view method, std::string_view prefix, Handler h) {
  add(routes_, Route{std::string(method), std::string(prefix), std::move(h), true});
}

void Router::ServeHTTP(ResponseWriter& w, Request& r) const {
  // An exact path wins over a prefix that also covers it.
  bool exact = false;
  for (const auto& rt : routes_) exact = exact || (!rt.prefix && rt.path == r.path);
  auto matches = [&](const Route& rt) {
    return exact ? !rt.prefix && rt.path == r.path : rt.Matches(r.path);
  };
  bool path_known = false;
  for (const auto& rt : routes_) {
    if (!matches(rt)) continue;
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
    if (matches(rt)) w.Header().Add("Allow", rt.method);
  }
  w.WriteHeader(405);
}

}  // namespace quorvane::http
