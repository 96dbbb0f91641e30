// One ACP worker: at most one long-lived agent process started with "acp",
// spoken to over JSON-RPC, and the prompt turns run on it one at a time. A
// worker heals: an agent found gone when a turn starts is replaced, and a
// turn whose caller goes is cancelled with "session/cancel" rather than by
// ending the agent and every session on it.
//
// The worker is the face of three parts: the agent process's life and the
// request lock (acp_agent.h), the JSON-RPC client of each process
// (acp_client.h) and the prompt turn (acp_turn.h).
//
// Locks: the request lock is held by the task running a turn (every
// *Locked operation needs it); the client's stateMu guards its reply slots
// and the fields its reader records, and its writeMu serialises writes to
// the agent's input and guards the input pipe itself. The request lock comes
// before stateMu or writeMu; stateMu and writeMu are never held together.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/json.h"
#include "base/log.h"
#include "base/thread_annotations.h"
#include "bridge/acp_agent.h"
#include "bridge/acp_channel.h"
#include "bridge/acp_client.h"
#include "bridge/acp_turn.h"

namespace quorvane::bridge {

class acpWorker {
 public:
  // `stopping` ends when the service stops: a cancelled turn's wait for its
  // answer ends with it.
  static std::shared_ptr<acpWorker> newACPWorker(
      std::string cursorPath, std::shared_ptr<base::Logger> logger, bool chatOnly,
      base::Duration timeout, base::Context stopping = base::Context::Background());
  acpWorker(const acpWorker&) = delete;
  acpWorker& operator=(const acpWorker&) = delete;

  // Moves at every process start and every reset.
  std::uint64_t Generation() const { return agent_.Generation(); }
  // Without the request lock: the model the current process runs (empty
  // while none runs), whether it closes sessions, and how many it holds.
  std::string liveModel() const { return agent_.liveModel(); }
  bool closesSessions() const { return agent_.closesSessions(); }
  std::size_t heldSessions() const { return agent_.heldSessions(); }
  // Why the process of `generation` was reset (see acpAgent::endOf).
  base::Error endOf(std::uint64_t generation) const { return agent_.endOf(generation); }

  // The wait for the agent's answer to a cancelled prompt (kACPCancelGrace
  // unless set; tests shorten it).
  void setCancelGrace(base::Duration d) { turn_.setCancelGrace(d); }
  base::Duration cancelGrace() const { return turn_.cancelGrace(); }

  // One prompt turn: takes the request lock (giving up with the context's
  // error if ctx ends first), then runLocked.
  base::Result<std::string> run(const base::Context& ctx, const std::string& prompt,
                                const std::string& model, std::string sessionID, acpSink sink,
                                std::uint64_t* generation = nullptr, StopReason* stop = nullptr,
                                const acpTurnOver& over = nullptr);

  // The request lock, for callers that run *Locked operations themselves.
  base::Error lockRequest(const base::Context& ctx) { return requestLock().Lock(ctx); }
  void lockRequest() QV_ACQUIRE(agent_.requestLock()) { agent_.requestLock().Lock(); }
  // Takes the lock only when no turn holds it: true when taken.
  bool tryLockRequest() QV_TRY_ACQUIRE(true, agent_.requestLock()) {
    return agent_.requestLock().TryLock();
  }
  void unlockRequest() QV_RELEASE(agent_.requestLock()) { agent_.requestLock().Unlock(); }
  acpRequestLock& requestLock() QV_RETURN_CAPABILITY(agent_.requestLock()) {
    return agent_.requestLock();
  }

  // ---- With the request lock held ----
  // The turn: resets a worker whose agent has gone and restarts it for
  // another model (which drops sessionID), starts it when needed, makes a
  // read-only session when sessionID is empty, sends "session/prompt" and
  // returns the session id used. A sessionID belongs to generation
  // *generation (with `generation` given, else to the current one): one
  // whose agent has gone since fails the turn with sessionLostError, once
  // the agent is up again. On success *generation is the generation of the
  // session used, and *stop (when given) why the agent ended the turn. The
  // answer text goes to sink. A turn whose caller goes (or whose time limit
  // passes) during the prompt is told to `over` at once, then cancelled with
  // "session/cancel"; the worker and its other sessions stay unless the
  // agent does not answer the prompt within cancelGrace() (or the service
  // stops first).
  base::Result<std::string> runLocked(const base::Context& ctx, const std::string& prompt,
                                      const std::string& model, std::string sessionID, acpSink sink,
                                      std::uint64_t* generation = nullptr,
                                      StopReason* stop = nullptr, const acpTurnOver& over = nullptr)
      QV_REQUIRES(agent_.requestLock()) {
    return turn_.runLocked(agent_, ctx, prompt, model, std::move(sessionID), std::move(sink),
                           generation, stop, over);
  }
  // Starts the process when none runs (first resetting one whose agent has
  // gone) and performs the handshake; a failed handshake resets the worker.
  base::Error ensureStartedLocked(const base::Context& ctx, const std::string& model)
      QV_REQUIRES(agent_.requestLock()) {
    return agent_.ensureStartedLocked(ctx, model);
  }
  // A new session ready for its first prompt: "session/new", then
  // "session/set_mode" to "ask" when the agent offers that mode (a warning,
  // once per agent process, when it does not). A failure resets the worker
  // unless the agent is still in step with it: its caller went first, or it
  // refused the mode.
  base::Result<std::string> createSessionLocked(const base::Context& ctx)
      QV_REQUIRES(agent_.requestLock()) {
    return turn_.createSessionLocked(agent_, ctx);
  }
  // Ends the agent and removes its workspace; `why` is what endOf tells.
  void resetLocked(const base::Error& why = base::Error()) QV_REQUIRES(agent_.requestLock()) {
    agent_.resetLocked(why);
  }
  // "session/close" for a session of the current process (see
  // acpTurnRunner::closeSessionLocked).
  base::Error closeSessionLocked(const base::Context& ctx, const std::string& sessionID)
      QV_REQUIRES(agent_.requestLock()) {
    return turn_.closeSessionLocked(agent_, ctx, sessionID);
  }
  // The sessions the current process has made.
  std::size_t sessionsMadeLocked() const QV_REQUIRES(agent_.requestLock()) {
    return agent_.sessionsMadeLocked();
  }
  // The model the current (or last) process was started for.
  const std::string& modelLocked() const QV_REQUIRES(agent_.requestLock()) {
    return agent_.modelLocked();
  }
  // One request and its reply (result and error both, as the agent sent them).
  // The write has no time limit, but if ctx ends before it is done the
  // process is killed (nothing else ends a write the agent does not read)
  // and the context's error is returned.
  acpResponse sendRequestLocked(const base::Context& ctx, const std::string& method,
                                const std::optional<base::json::Value>& params)
      QV_REQUIRES(agent_.requestLock()) {
    return agent_.sendRequestLocked(ctx, method, params);
  }
  void setActiveSinkLocked(std::shared_ptr<acpSinkHandle> sink) QV_REQUIRES(agent_.requestLock()) {
    agent_.setActiveSinkLocked(std::move(sink));
  }
  // Directory of the current workspace; empty when none.
  const std::string& workspaceLocked() const QV_REQUIRES(agent_.requestLock()) {
    return agent_.workspaceLocked();
  }
  bool runningLocked() const QV_REQUIRES(agent_.requestLock()) { return agent_.runningLocked(); }
  // Whether a process was started and can no longer be spoken to: it has
  // exited, was killed, or its output reader has stopped.
  bool agentGoneLocked() QV_REQUIRES(agent_.requestLock()) { return agent_.agentGoneLocked(); }

 private:
  acpWorker(std::shared_ptr<base::Logger> logger, std::string cursorPath, bool chatOnly,
            base::Duration timeout, base::Context stopping);

  const std::shared_ptr<base::Logger> logger_;
  acpAgent agent_;
  acpTurnRunner turn_;
};

}  // namespace quorvane::bridge
