// What /health says of the agent: the result of one probe, shared by every
// request within a few seconds of it and by those that come while it runs,
// so that a client that polls health does not start an agent process per
// poll. Thread-safe.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/signal.h"
#include "base/thread_annotations.h"

namespace quorvane::server {

// How old a probe's result /health may answer with.
inline constexpr base::Duration kHealthReuse = std::chrono::seconds(5);

class RecentHealth {
 public:
  using Probe = std::function<base::Error(const base::Context&)>;

  explicit RecentHealth(base::Duration maxAge) : maxAge_(maxAge) {}

  // The result of the last probe while it is at most maxAge old; else that
  // of the probe running, or of a new one run on this caller's task. A probe
  // whose caller went before it ended is no result: whoever still waits
  // runs another. "health check: <why>" for a caller whose ctx ends first.
  base::Error Check(const base::Context& ctx, const Probe& probe) QV_EXCLUDES(mu_);

 private:
  struct Flight {
    base::Signal done;
    base::Error result;  // set before done is raised, under mu_
    bool finished = false;
  };

  const base::Duration maxAge_;
  base::Mutex mu_;
  std::optional<base::Clock::time_point> lastAt_ QV_GUARDED_BY(mu_);
  base::Error last_ QV_GUARDED_BY(mu_);
  std::shared_ptr<Flight> running_ QV_GUARDED_BY(mu_);
};

}  // namespace quorvane::server
