// The ACP transport: a fixed pool of long-lived agent processes spoken to over
// JSON-RPC, with agent sessions reused for a session key that comes back with
// the same model.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "bridge/acp_worker.h"
#include "bridge/bridge.h"

namespace quorvane::bridge {

class acpWorker;

// Wall-clock source for session ages; tests pass their own to simulate time.
using WallClock = std::function<std::chrono::system_clock::time_point()>;

// How long a remembered session stays without being used.
inline constexpr std::chrono::minutes kACPSessionTTL{30};
// How many sessions are remembered at most; beyond it the least recently
// used one is forgotten.
inline constexpr std::size_t kACPMaxSessions = 10000;

// One remembered agent session, stored under its session key.
struct acpSessionHandle {
  int WorkerIndex = 0;
  std::string SessionID;
  std::string Model;  // normalised
  std::uint64_t Generation = 0;
  std::chrono::system_clock::time_point LastUsedAt;
};

// Where a call runs: the worker, the agent session to continue (empty for a
// new one) and the worker generation it belongs to, and whether the worker's
// request lock is already held for it.
struct acpTurnTarget {
  std::shared_ptr<acpWorker> worker;
  std::string sessionID;
  bool locked = false;
  std::uint64_t generation = 0;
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
  base::Result<std::vector<std::string>> ListModels(const base::Context& ctx) override;
  // Resets every worker (after the turn it runs, if any), so that no agent
  // process or workspace is left.
  void Shutdown() override;

  // The worker for a new session: the next idle one in round-robin order
  // among the idle ones, its request lock taken (locked); when every worker
  // is busy, the next in round-robin order, not locked.
  acpTurnTarget pickWorker();
  // The worker for a call and the agent session to continue: a remembered
  // key stays on its worker, busy or not; any other goes to pickWorker.
  acpTurnTarget resolveSession(const std::string& sessionKey, const std::string& model);
  // Remembers the session as the key's most recently used one; `generation`
  // is the worker's generation the session belongs to.
  void storeSession(const std::string& sessionKey, const std::string& model,
                    const std::shared_ptr<acpWorker>& worker, const std::string& sessionID,
                    std::uint64_t generation);
  // How long a cancelled turn waits for the agent's answer (kACPCancelGrace
  // by default), on every worker.
  void setCancelGrace(base::Duration d);

  // Inspection, for tests and diagnostics.
  const std::vector<std::shared_ptr<acpWorker>>& workers() const { return workers_; }
  std::optional<acpSessionHandle> sessionHandle(const std::string& sessionKey) const;
  std::size_t sessionCount() const;

 private:
  struct sessionEntry {
    std::string key;
    acpSessionHandle handle;
  };
  using sessionList = std::list<sessionEntry>;

  // One call: resolve, run the turn, remember the session.
  base::Error runTurn(const base::Context& ctx, const std::string& prompt, const std::string& model,
                      const std::string& sessionKey, const acpSink& sink, StopReason& stop);
  // Forgets the sessions unused for the time-to-live. The list is in order
  // of use, so this looks at the ones it removes and one more.
  void sweepExpiredSessionsLocked() QV_REQUIRES(sessionsMu_);
  void eraseSessionLocked(sessionList::iterator it) QV_REQUIRES(sessionsMu_);

  const std::string cursorPath_;
  const std::shared_ptr<base::Logger> logger_;
  const base::Duration timeout_;
  const bool chatOnly_;
  const std::vector<std::shared_ptr<acpWorker>> workers_;
  std::atomic<std::uint64_t> nextWorker_{0};
  // Guards the two below; never held across a turn. lru_ is in order of
  // use, least recent first; sessions_ indexes it by key (the views point
  // into the entries' own keys).
  mutable base::Mutex sessionsMu_;
  sessionList lru_ QV_GUARDED_BY(sessionsMu_);
  std::unordered_map<std::string_view, sessionList::iterator> sessions_ QV_GUARDED_BY(sessionsMu_);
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
