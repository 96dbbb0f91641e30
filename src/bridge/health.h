// The agent commands that both transports run outside any pool: the
// availability probe and the model listing.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"

namespace quorvane::bridge {

// Runs cursorPath "--version" with the service's own environment and working
// directory, ignoring its output. Empty when it exits with success before ctx
// ends; otherwise "health check: %w". Concurrent callers for the same path
// share one running probe, so at most one such process runs at a time; it
// is killed once every caller waiting for it has gone.
base::Error checkAgentVersion(const base::Context& ctx, const std::string& cursorPath);

// How long the agent's "models" may take: as long as the "--version"
// probe is given at start-up.
inline constexpr base::Duration kModelListLimit = std::chrono::seconds(5);

// Runs cursorPath "models" bound to ctx and to `limit`, with the service's
// own environment and working directory, standard output and error in one
// stream, and parses the listing; "list models: %w" on failure ("list
// models: no listing within 5s" when the limit passed first). It takes no
// slot or worker of the calls.
base::Result<std::vector<std::string>> listAgentModels(const base::Context& ctx,
                                                       const std::string& cursorPath,
                                                       base::Duration limit = kModelListLimit);

}  // namespace quorvane::bridge
