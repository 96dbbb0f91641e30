// The service's duration notation, used in messages and log values:
// 5m0s, 1m30s, 45s, 1h0m0s, 1.25s, 250ms, 1.5µs, 0s.
#pragma once

#include <string>

#include "base/signal.h"

namespace quorvane::base {

std::string FormatDuration(Duration d);

}  // namespace quorvane::base
