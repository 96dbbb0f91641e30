// The agent's model list, cached for 300 seconds: asking the agent means
// starting a process, and clients list models often. A failed listing is
// remembered for 30 seconds, so that a listing that fails (or hangs until
// its limit) is not run again for every request meanwhile. Requests that
// come while the agent is asked share that one run; each gives up its wait
// when its own context ends. Each server has one, shared by its requests.
// Thread-safe.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/signal.h"
#include "base/thread_annotations.h"
#include "bridge/bridge.h"

namespace quorvane::server {

class ModelCache {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds modelCacheTTL{300};
  static constexpr std::chrono::seconds failureTTL{30};

  explicit ModelCache(std::function<Clock::time_point()> now = Clock::now) : now_(std::move(now)) {}

  // The cached identifiers while fresh; else the failure of a listing less
  // than failureTTL ago; else the result of the listing under way, or of a
  // new one run on this caller's task. A listing whose caller went before it
  // ended is no result: whoever still waits runs another. An empty list is
  // not kept. "list models: <why>" for a caller whose ctx ends first.
  base::Result<std::vector<std::string>> cachedListModels(const base::Context& ctx,
                                                          bridge::Bridge& br)
      QV_EXCLUDES(modelCacheMu);

 private:
  // One run of the listing, and the callers that wait for it.
  struct Flight {
    base::Signal done;
    // Set before done is raised, under modelCacheMu; a run whose caller
    // went has none.
    std::optional<base::Result<std::vector<std::string>>> result;
  };

  std::function<Clock::time_point()> now_;
  base::Mutex modelCacheMu;
  std::optional<std::vector<std::string>> modelCacheData QV_GUARDED_BY(modelCacheMu);
  Clock::time_point modelCacheAt QV_GUARDED_BY(modelCacheMu);
  base::Error failure_ QV_GUARDED_BY(modelCacheMu);
  Clock::time_point failedAt_ QV_GUARDED_BY(modelCacheMu);
  std::shared_ptr<Flight> running_ QV_GUARDED_BY(modelCacheMu);
};

}  // namespace quorvane::server
