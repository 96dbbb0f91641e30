// The agent's model list, cached for 300 seconds: asking the agent means
// starting a process, and clients list models often. Each server has one,
// shared by its requests.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "bridge/bridge.h"

namespace quorvane::server {

class ModelCache {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds modelCacheTTL{300};

  explicit ModelCache(std::function<Clock::time_point()> now = Clock::now) : now_(std::move(now)) {}

  // The cached identifiers while fresh, else the agent's (the lock is held
  // while the agent is asked, so concurrent callers wait and then share the
  // fresh list). A failure leaves the cache as it was.
  base::Result<std::vector<std::string>> cachedListModels(const base::Context& ctx,
                                                          bridge::Bridge& br);

 private:
  std::function<Clock::time_point()> now_;
  base::Mutex modelCacheMu;
  std::optional<std::vector<std::string>> modelCacheData QV_GUARDED_BY(modelCacheMu);
  Clock::time_point modelCacheAt QV_GUARDED_BY(modelCacheMu);
};

}  // namespace quorvane::server
