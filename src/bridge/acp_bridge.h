// The ACP transport: a fixed pool of long-lived agent processes spoken to over
// JSON-RPC, handed to calls first come, first served (acp_pool.h), with agent
// sessions reused for a session key that comes back with the same model. A
// session that leaves the transport's memory (unused for the time-to-live,
// beyond the bound, its key's model changed, or ended by its key) is closed
// on its agent when the agent closes sessions; an agent that does not is
// restarted, once idle, after it has made kACPMaxAgentSessions.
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
#include "bridge/acp_pool.h"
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

// Where a call runs: the worker of the session it continues (none for a new
// session, which any worker may take), that session (empty for a new one)
// and the worker generation it belongs to; or, for a key whose session its
// agent no longer holds, why (sessionLostError), and the call runs nowhere.
struct acpTurnTarget {
  std::optional<std::size_t> worker;
  std::string sessionID;
  std::uint64_t generation = 0;
  base::Error lost;
};

// How many sessions an agent that does not close sessions may have made
// before its worker, once idle, is restarted: each one it keeps until it
// ends.
inline constexpr std::size_t kACPMaxAgentSessions = 1000;
// How long the close of a session waits for the agent's answer.
inline constexpr base::Duration kACPCloseWait = std::chrono::seconds(5);

class ACPBridge : public Bridge, public std::enable_shared_from_this<ACPBridge> {
 public:
  // Makes the workers (at least one); starts no process. A call waits at
  // most `queueTimeout` for a worker, and its turn is bounded by `timeout`
  // from the moment it has one.
  ACPBridge(std::string cursorPath, std::shared_ptr<base::Logger> logger, base::Duration timeout,
            bool chatOnly, std::size_t workers, WallClock now,
            base::Duration queueTimeout = kDefaultQueueTimeout);
  // Resets every worker, so that no agent process or workspace outlives the
  // bridge. The service never destroys its bridge; tests do.
  ~ACPBridge() override;
  ACPBridge(const ACPBridge&) = delete;
  ACPBridge& operator=(const ACPBridge&) = delete;

  base::Error CheckHealth(const base::Context& ctx) override;
  ExecuteStreams Execute(const base::Context& ctx, const std::string& prompt,
                         const std::string& model, const std::string& sessionKey) override;
  base::Result<std::vector<std::string>> ListModels(const base::Context& ctx) override;
  // Starts the agent of every idle worker for `model` on a task of its own
  // (spawn, "initialize", "authenticate"); a call that comes meanwhile waits
  // for a worker's start instead of making another. Failures are logged.
  void Warm(const std::string& model) override;
  // Forgets the key's session and closes it, when its agent closes sessions.
  void EndSession(const std::string& sessionKey) override;
  // Resets every worker (after the turn it runs, if any), so that no agent
  // process or workspace is left; workspaces whose removal failed are tried
  // once more, and those still left are logged.
  void Shutdown() override;

  // The worker and session of a call: a remembered key with the same model
  // and generation continues its session on its worker; a key whose session
  // went with a reset of its worker is forgotten and told so (`lost`); any
  // other call is a new session for any worker (a key's session for another
  // model is forgotten, and closed).
  acpTurnTarget resolveSession(const std::string& sessionKey, const std::string& model);
  // Remembers the session as the key's most recently used one; `generation`
  // is the worker's generation the session belongs to. A session being
  // closed is not remembered; one it replaces is closed.
  void storeSession(const std::string& sessionKey, const std::string& model,
                    const std::shared_ptr<acpWorker>& worker, const std::string& sessionID,
                    std::uint64_t generation);
  // How long a cancelled turn waits for the agent's answer (kACPCancelGrace
  // by default), on every worker.
  void setCancelGrace(base::Duration d);
  // How many sessions an agent that does not close them may make before its
  // worker is restarted (kACPMaxAgentSessions by default; tests lower it).
  void setAgentSessionLimit(std::size_t n) { agentSessionLimit_.store(n); }

  // Inspection, for tests and diagnostics.
  const std::vector<std::shared_ptr<acpWorker>>& workers() const { return workers_; }
  std::optional<acpSessionHandle> sessionHandle(const std::string& sessionKey) const;
  std::size_t sessionCount() const;
  // Calls waiting for a worker.
  std::size_t waitingCalls() const { return pool_.Waiting(); }
  // Waits until each worker in turn has been let go by whatever held it or
  // waited for it when its turn came (calls, warm starts, session closes);
  // the context's error when it ends first.
  base::Error WaitIdle(const base::Context& ctx);

 private:
  struct sessionEntry {
    std::string key;
    acpSessionHandle handle;
  };
  using sessionList = std::list<sessionEntry>;
  // Places that hold a worker on which closes are to be sent.
  using closeTasks = std::vector<acpPool::PlaceRef>;

  // One call, whose place in line is `place`: the wait for its worker (the
  // queue timeout), its turn there (the time limit), the session
  // remembered, the worker let go. A turn over for its caller before the
  // worker is done with it (its time is up, say) is told to `over` then,
  // with the call's error.
  base::Error runTurn(const base::Context& ctx, const std::string& prompt, const std::string& model,
                      const std::string& sessionKey, const acpTurnTarget& target,
                      const acpPool::PlaceRef& place, const acpSink& sink, StopReason& stop,
                      const acpTurnOver& over);
  // Whether the key's remembered session is still `sessionID` on the worker:
  // else it has been forgotten (and maybe closed), and is not continued.
  bool sessionCurrent(const std::string& sessionKey, std::size_t worker,
                      const std::string& sessionID) const;
  // Forgets the key's session when it is still `sessionID` on the worker:
  // its agent no longer holds it.
  void forgetLost(const std::string& sessionKey, std::size_t worker, const std::string& sessionID);
  // Lets go of the worker a call holds; closes waiting for it (and the
  // restart of its agent, with `restartModel`) go to a task of their own.
  void letGo(const acpPool::PlaceRef& place, std::optional<std::string> restartModel);
  // On the calling task, with the worker held: restarts its agent if asked,
  // sends `closes`, then those that come meanwhile, and lets go of it.
  void tend(const acpPool::PlaceRef& place, std::vector<acpSessionClose> closes,
            std::optional<std::string> restartModel);
  // Sends closes that wait for the worker a place holds on a task of their
  // own (here when none can start), and lets go of it.
  void tendAsync(const acpPool::PlaceRef& place, std::vector<acpSessionClose> closes,
                 std::optional<std::string> restartModel);
  // Queues the close of a session that leaves the map (when its agent still
  // runs and closes sessions).
  void closeLocked(const acpSessionHandle& h, closeTasks& tasks) QV_REQUIRES(sessionsMu_);
  // Forgets the sessions unused for the time-to-live. The list is in order
  // of use, so this looks at the ones it removes and one more.
  void sweepExpiredSessionsLocked(closeTasks& tasks) QV_REQUIRES(sessionsMu_);
  void eraseSessionLocked(sessionList::iterator it, closeTasks& tasks) QV_REQUIRES(sessionsMu_);

  const std::string cursorPath_;
  const std::shared_ptr<base::Logger> logger_;
  const base::Duration timeout_;
  const base::Duration queueTimeout_;
  const bool chatOnly_;
  // Ended by Shutdown: the bridge's own work (warm starts, closes) stops,
  // and so does the wait of a cancelled turn for its agent's answer.
  const base::ContextAndCancel life_;
  const std::vector<std::shared_ptr<acpWorker>> workers_;
  acpPool pool_;
  std::atomic<std::size_t> agentSessionLimit_{kACPMaxAgentSessions};
  // Guards the two below; never held across a turn, nor with a worker's
  // request lock (the pool's lock may be taken under it). lru_ is in order
  // of use, least recent first; sessions_ indexes it by key (the views
  // point into the entries' own keys).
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
                                     bool chatOnly, std::size_t workers,
                                     base::Duration queueTimeout = kDefaultQueueTimeout);

// The same with the wall clock given.
std::shared_ptr<ACPBridge> newACPBridgeWithClock(
    const std::string& cursorPath, std::shared_ptr<base::Logger> logger, base::Duration timeout,
    bool chatOnly, std::size_t workers, WallClock now,
    base::Duration queueTimeout = kDefaultQueueTimeout);

}  // namespace quorvane::bridge
