// Time as the service reckons it: Clock, which every deadline, timer and
// wait reads (a steady clock: the wall clock may jump), Duration, and the
// notation durations are written in for messages and log values:
// 5m0s, 1m30s, 45s, 1h0m0s, 1.25s, 250ms, 1.5µs, 0s.
#pragma once

#include <chrono>
#include <string>

namespace quorvane::base {

using Clock = std::chrono::steady_clock;
using Duration = std::chrono::nanoseconds;

std::string FormatDuration(Duration d);

}  // namespace quorvane::base
