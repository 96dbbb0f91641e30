// The service's version as reported to clients and to the agent.
#pragma once

namespace quorvane::base {

// Set once, in the build's project() line, and handed down as QV_VERSION.
inline constexpr char kVersion[] = QV_VERSION;

}  // namespace quorvane::base
