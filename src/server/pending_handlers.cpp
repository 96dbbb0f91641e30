// Temporary stand-ins for the endpoints that are still to be written, so
// that the server links; each answers 501. Weak, so that a real handler
// linked beside them takes their place.
#include "server/middleware.h"
#include "server/server.h"

namespace quorvane::server {

__attribute__((weak)) void Server::handleListModels(ResponseWriter& w, Request&) {
  writeJSON(w, 501, errorEnvelope("not implemented yet", "internal_error"));
}

__attribute__((weak)) void Server::handleChatCompletions(ResponseWriter& w, Request&) {
  writeJSON(w, 501, errorEnvelope("not implemented yet", "internal_error"));
}

}  // namespace quorvane::server
