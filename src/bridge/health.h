// The agent commands that both transports run outside any pool: the
// availability probe and the model listing.
#pragma once

#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace quorvane::bridge {

// Runs cursorPath "--version" with the service's own environment and working
// directory, ignoring its output. Empty when it exits with success before ctx
// ends; otherwise "health check: %w". Concurrent callers for the same path
// share one running probe, so at most one such process runs at a time; it
// is killed once every caller waiting for it has gone.
base::Error checkAgentVersion(const base::Context& ctx, const std::string& cursorPath);

// Runs cursorPath "models" bound to ctx, with the service's own environment
// and working directory, standard output and error in one stream, and parses
// the listing; "list models: %w" on failure.
base::Result<std::vector<std::string>> listAgentModels(const base::Context& ctx,
                                                       const std::string& cursorPath);

}  // namespace quorvane::bridge
