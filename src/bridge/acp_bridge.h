// The ACP transport: a fixed pool of long-lived agent processes spoken to over
// JSON-RPC, with agent sessions reused for a session key that comes back with
// the same model.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "bridge/bridge.h"

namespace quorvane::bridge {

class acpWorker;

// Wall-clock source for session ages; tests pass their own to simulate time.
using WallClock = std::function<std::chrono::system_clock::time_point()>;

// How long a remembered session stays without being used.
inline constexpr std::chrono::minutes kACPSessionTTL{30};

// One remembered agent session, stored under its session key.
struct acpSessionHandle {
  int WorkerIndex = 0;
  std::string SessionID;
  std::string Model;  // normalised
  std::uint64_t Generation = 0;
  std::chrono::system_clock::time_point LastUsedAt;
};

class ACPBridge : public Bridge, public std::enable_shared_from_this<ACPBridge> {
 public:
  // Makes the workers (at least one); starts no process.
  ACPBridge(std::string cursorPath, std::shared_ptr<base::Logger> logger, base::Duration timeout,
            bool chatOnly, std::size_t workers, WallClock now);
  // Resets every worker, so that no agent process or workspace outlives the
  // bridge. The service never destroys its bridge; tests do.
  ~ACPBridge() override;
  ACPBridge(const ACPBridge&) = delete;
  ACPBridge& operator=(const ACPBridge&) = delete;

  base::Error CheckHealth(const base::Context& ctx) override;
  ExecuteStreams Execute(const base::Context& ctx, const std::string& prompt,
                         const std::string& model, const std::string& sessionKey) override;
  base::Result<std::string> ExecuteSync(const base::Context& ctx, const std::string& prompt,
                                        const std::string& model,
                                        const std::string& sessionKey) override;
  base::Result<std::vector<std::string>> ListModels(const base::Context& ctx) override;
  ItemKind itemKind() const override { return ItemKind::TextFragments; }

  // The next worker in round-robin order.
  std::shared_ptr<acpWorker> pickWorker();
  // The worker for a call and the agent session to continue (empty for a new one).
  std::pair<std::shared_ptr<acpWorker>, std::string> resolveSession(const std::string& sessionKey,
                                                                    const std::string& model);
  void storeSession(const std::string& sessionKey, const std::string& model,
                    const std::shared_ptr<acpWorker>& worker, const std::string& sessionID);

  // Inspection, for tests and diagnostics.
  const std::vector<std::shared_ptr<acpWorker>>& workers() const { return workers_; }
  std::optional<acpSessionHandle> sessionHandle(const std::string& sessionKey) const;

 private:
  void cleanupExpiredSessionsLocked();

  const std::string cursorPath_;
  const std::shared_ptr<base::Logger> logger_;
  const base::Duration timeout_;
  const bool chatOnly_;
  const std::vector<std::shared_ptr<acpWorker>> workers_;
  std::atomic<std::uint32_t> nextWorker_{0};
  mutable std::mutex sessionsMu_;
  std::map<std::string, acpSessionHandle> sessions_;
  const std::chrono::system_clock::duration sessionTTL_;
  const WallClock now_;
};

// The transport chosen with use_acp: `workers` workers (0 counts as 1), an
// empty session map and a session time-to-live of 30 minutes.
std::shared_ptr<Bridge> NewACPBridge(const std::string& cursorPath,
                                     std::shared_ptr<base::Logger> logger, base::Duration timeout,
                                     bool chatOnly, std::size_t workers);

// The same with the wall clock given.
std::shared_ptr<ACPBridge> newACPBridgeWithClock(const std::string& cursorPath,
                                                 std::shared_ptr<base::Logger> logger,
                                                 base::Duration timeout, bool chatOnly,
                                                 std::size_t workers, WallClock now);

}  // namespace quorvane::bridge
