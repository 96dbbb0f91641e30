// The availability probe shared by both transports.
#pragma once

#include <string>

#include "base/context.h"
#include "base/error.h"

namespace quorvane::bridge {

// Runs cursorPath "--version" bound to ctx, with the service's own
// environment and working directory, ignoring its output. Empty when it exits
// with success before ctx ends; otherwise "health check: %w".
base::Error checkAgentVersion(const base::Context& ctx, const std::string& cursorPath);

}  // namespace quorvane::bridge
