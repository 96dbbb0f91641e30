// The life of a worker's one agent process, started with "acp": its
// workspace, its start and handshake, the reader thread of its output, and
// its reset. It also holds the worker's request lock, which the task running
// a turn holds and which every *Locked operation needs: the process, its
// client and its workspace are the holder's alone.
//
// Lock order: the request lock before the locks of the process's client
// (acp_client.h), which never come with it the other way round.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/fd.h"
#include "base/json.h"
#include "base/mutex.h"
#include "base/process.h"
#include "base/queue.h"
#include "base/signal.h"
#include "base/thread_annotations.h"
#include "bridge/acp_channel.h"
#include "bridge/acp_client.h"
#include "bridge/bridge.h"
#include "workspace/workspace.h"

namespace quorvane::bridge {

// The request lock. A lock whose wait can be abandoned: a caller whose
// context ends while another turn holds it gives up without touching the
// worker.
class QV_CAPABILITY("request lock") acpRequestLock {
 public:
  // Empty once held; the context's error when it ended first. A caller that
  // got it says so with an acpRequestHeld, which also lets it go.
  base::Error Lock(const base::Context& ctx);
  void Lock() QV_ACQUIRE();
  // Never waits: true when taken.
  bool TryLock() QV_TRY_ACQUIRE(true);
  void Unlock() QV_RELEASE();

 private:
  base::Queue<int> token_{1};
};

// Holds a request lock already taken (by Lock(ctx), or handed on by whoever
// took it) until the end of its scope.
class QV_SCOPED_CAPABILITY acpRequestHeld {
 public:
  explicit acpRequestHeld(acpRequestLock& l) QV_ACQUIRE(l);
  ~acpRequestHeld() QV_RELEASE();
  acpRequestHeld(const acpRequestHeld&) = delete;
  acpRequestHeld& operator=(const acpRequestHeld&) = delete;

 private:
  acpRequestLock& l_;
};

// The longest line read from the agent, as on the CLI transport: a longer
// one ends the reading, and with it the agent and every session it holds.
inline constexpr std::size_t kMaxACPLine = kMaxAgentLine;

// The argument list of the agent process: "--workspace" dir, then "--model"
// model unless it is empty, "auto" or "default", then "acp".
std::vector<std::string> buildACPCommandArgs(const std::string& workspace,
                                             const std::string& model);

class acpAgent {
 public:
  // `timeout` bounds the wait for the reply to each request.
  acpAgent(std::string cursorPath, bool chatOnly, base::Duration timeout);
  // Kills a process still running and removes the workspace; a reader still
  // running is let go, and ends with its process.
  ~acpAgent();
  acpAgent(const acpAgent&) = delete;
  acpAgent& operator=(const acpAgent&) = delete;

  // Moves at every process start and every reset.
  std::uint64_t Generation() const { return generation_.load(); }
  acpRequestLock& requestLock() const QV_RETURN_CAPABILITY(reqMu_) { return reqMu_; }
  // Told without the request lock, for the choice of a worker: the model
  // the current process was started for (empty while none runs), whether it
  // said in its handshake that it closes sessions, and how many sessions it
  // holds (made and not closed).
  std::string liveModel() const QV_EXCLUDES(liveMu_);
  bool closesSessions() const { return closesSessions_.load(); }
  std::size_t heldSessions() const { return heldSessions_.load(); }
  // Why the process of `generation` was reset (`generation` may also be the
  // one its reset moved to), when it is the last one that was and its reset
  // gave a reason; else empty. Told without the request lock, to the
  // callers of the sessions it took with it.
  base::Error endOf(std::uint64_t generation) const QV_EXCLUDES(liveMu_);

  // ---- With the request lock held ----
  // Starts the process for `model` when none runs (first resetting one whose
  // agent has gone) and performs the handshake; a failed handshake resets.
  base::Error ensureStartedLocked(const base::Context& ctx, const std::string& model)
      QV_REQUIRES(reqMu_);
  // Ends the process (killed, its reader joined or let go) and removes the
  // workspace; `why`, when given, is what endOf tells of it afterwards.
  void resetLocked(const base::Error& why = base::Error()) QV_REQUIRES(reqMu_);
  // Whether a process was started and can no longer be spoken to: it has
  // exited, was killed, or its output reader has stopped.
  bool agentGoneLocked() QV_REQUIRES(reqMu_);
  bool runningLocked() const QV_REQUIRES(reqMu_) { return cmd_ != nullptr; }
  // Directory of the current workspace; empty when none.
  const std::string& workspaceLocked() const QV_REQUIRES(reqMu_) { return workspace_; }
  // The model the current (or last) process was started for.
  const std::string& modelLocked() const QV_REQUIRES(reqMu_) { return currentModel_; }
  // Why the process's reader ended, or "acp process exited".
  base::Error readerErrLocked() const QV_REQUIRES(reqMu_);

  // The requests of the holder go to the current process's client (see
  // acpClient); without a process they fail with "acp stdin unavailable".
  base::Result<acpPendingCall> beginRequestLocked(const base::Context& ctx,
                                                  const std::string& method,
                                                  const std::optional<base::json::Value>& params)
      QV_REQUIRES(reqMu_);
  acpResponse sendRequestLocked(const base::Context& ctx, const std::string& method,
                                const std::optional<base::json::Value>& params) QV_REQUIRES(reqMu_);
  base::Error writeOrKillLocked(const base::Signal& stop, bool& cut, std::string line)
      QV_REQUIRES(reqMu_);
  // Where the current process's answer text goes (nothing while none runs).
  void setActiveSinkLocked(std::shared_ptr<acpTextSink> sink) QV_REQUIRES(reqMu_);
  // True the first time it is asked after each start: whether the warning
  // that the process offers no ask mode is still to be given.
  bool takeAskModeWarningLocked() QV_REQUIRES(reqMu_);
  // The sessions the current process has made: each one it keeps until it
  // ends, unless it closes sessions.
  std::size_t sessionsMadeLocked() const QV_REQUIRES(reqMu_) { return sessionsMade_; }
  void noteSessionMadeLocked() QV_REQUIRES(reqMu_) {
    ++sessionsMade_;
    heldSessions_.fetch_add(1);
  }
  // A session of the current process has been closed.
  void noteSessionClosedLocked() QV_REQUIRES(reqMu_) {
    if (heldSessions_.load() > 0) heldSessions_.fetch_sub(1);
  }

 private:
  // The reader of one process: hands its replies, its agent's requests and
  // its answer text on; at the end kills and reaps the process and fails
  // what still waits. Holds its own references, so it outlives any reset.
  static void readLoop(base::Fd stdoutPipe, const std::shared_ptr<base::Process>& proc,
                       const std::shared_ptr<acpClient>& client);

  const std::string cursorPath_;
  const bool chatOnly_;
  const base::Duration timeout_;

  // Mutable: taking it changes nothing a const reader sees.
  mutable acpRequestLock reqMu_;
  std::string workspace_ QV_GUARDED_BY(reqMu_);
  workspace::EnvOverrides envOverrides_ QV_GUARDED_BY(reqMu_);
  std::string currentModel_ QV_GUARDED_BY(reqMu_);
  // Whether the current process was found to offer no ask mode.
  bool askModeWarned_ QV_GUARDED_BY(reqMu_) = false;
  std::size_t sessionsMade_ QV_GUARDED_BY(reqMu_) = 0;
  // The reader thread of the current (or last) process.
  std::thread reader_ QV_GUARDED_BY(reqMu_);
  // The current process and its client, both absent while none runs.
  std::shared_ptr<base::Process> cmd_ QV_GUARDED_BY(reqMu_);
  std::shared_ptr<acpClient> client_ QV_GUARDED_BY(reqMu_);

  std::atomic<std::uint64_t> generation_{0};
  // Mirrors of what the holder of the request lock sets at each start and
  // reset, for readers without it.
  mutable base::Mutex liveMu_;
  std::string liveModel_ QV_GUARDED_BY(liveMu_);
  // The generation of the last process reset, and why.
  std::uint64_t endedGeneration_ QV_GUARDED_BY(liveMu_) = 0;
  base::Error endCause_ QV_GUARDED_BY(liveMu_);
  std::atomic<bool> closesSessions_{false};
  std::atomic<std::size_t> heldSessions_{0};
};

}  // namespace quorvane::bridge
