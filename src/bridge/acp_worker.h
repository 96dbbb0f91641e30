// One ACP worker: at most one long-lived agent process started with "acp",
// its start, session creation, reset and the prompt turn; the JSON-RPC
// client of each process is in acp_client.h. A worker heals: an agent found
// gone when a turn starts is replaced, and a turn whose caller goes is
// cancelled with "session/cancel" rather than by ending the agent and every
// session on it.
//
// Locks: reqMu is held by the task running a turn (every *Locked operation
// needs it); the client's stateMu guards its reply slots and the fields its
// reader records, and its writeMu serialises writes to the agent's input and
// guards the input pipe itself. reqMu comes before stateMu or writeMu;
// stateMu and writeMu are never held together.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/fd.h"
#include "base/json.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/process.h"
#include "base/queue.h"
#include "base/signal.h"
#include "base/surrogates.h"
#include "base/thread_annotations.h"
#include "bridge/acp_channel.h"
#include "bridge/acp_client.h"
#include "workspace/workspace.h"

namespace quorvane::bridge {

// Receives the agent's answer text on the worker's reader task: `text` is
// called for every non-empty piece, in order, and `flush` (when there is
// one) once the reader has handed on the pieces it had already read: before
// it waits for more output and before it handles any other message, the
// answer that ends the turn included. A sink may so hold pieces back until
// its flush and hand them on together. `turn` ends when the caller's context
// ends or the turn is over; a sink that waits (for room in a queue, say)
// must give up when it ends.
struct acpSink {
  using TextFn = std::function<void(const base::Context& turn, const std::string& text)>;
  using FlushFn = std::function<void(const base::Context& turn)>;

  acpSink() = default;
  acpSink(std::nullptr_t) {}  // NOLINT(google-explicit-constructor): no sink, as for a function
  // Any callable that takes the pieces one at a time, without a flush.
  template <typename F, typename = std::enable_if_t<
                            std::is_invocable_v<F&, const base::Context&, const std::string&>>>
  acpSink(F fn) : text(std::move(fn)) {}  // NOLINT(google-explicit-constructor)
  acpSink(TextFn t, FlushFn f) : text(std::move(t)), flush(std::move(f)) {}

  TextFn text;
  FlushFn flush;
};

// The sink of one turn as the reader sees it. Close ends the turn's context,
// waits for a call in progress and makes every later call a no-op, so a sink
// is never called once its turn has ended.
class acpSinkHandle final : public acpTextSink {
 public:
  acpSinkHandle(const base::Context& ctx, acpSink fn);
  // One piece of answer text, with the lone surrogates at the ends of its
  // literals: half of a character at its end waits for the next piece.
  void Deliver(const std::string& text, base::LoneSurrogates ends) override;
  void Flush() override;
  // The successful end of the turn: a half still waiting goes out (as
  // U+FFFD), then what the sink holds.
  void Finish();
  void Close();

 private:
  base::ContextAndCancel turn_;
  base::Mutex mu_;
  bool open_ QV_GUARDED_BY(mu_) = true;
  acpSink fn_ QV_GUARDED_BY(mu_);
  base::SurrogateJoiner joiner_ QV_GUARDED_BY(mu_);
};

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

// The argument list of the agent process: "--workspace" dir, then "--model"
// model unless it is empty, "auto" or "default", then "acp".
std::vector<std::string> buildACPCommandArgs(const std::string& workspace,
                                             const std::string& model);

// How long a turn whose caller has gone waits, after "session/cancel", for
// the agent to answer the prompt before the worker is reset.
inline constexpr base::Duration kACPCancelGrace = std::chrono::seconds(5);

class acpWorker {
 public:
  static std::shared_ptr<acpWorker> newACPWorker(std::string cursorPath,
                                                 std::shared_ptr<base::Logger> logger,
                                                 bool chatOnly, base::Duration timeout);
  ~acpWorker();
  acpWorker(const acpWorker&) = delete;
  acpWorker& operator=(const acpWorker&) = delete;

  // Moves at every process start and every reset.
  std::uint64_t Generation() const { return generation_.load(); }

  // The wait for the agent's answer to a cancelled prompt (kACPCancelGrace
  // unless set; tests shorten it).
  void setCancelGrace(base::Duration d) { cancelGraceNs_.store(d.count()); }
  base::Duration cancelGrace() const { return base::Duration(cancelGraceNs_.load()); }

  // One prompt turn: takes reqMu (giving up with the context's error if ctx
  // ends first), then runLocked.
  base::Result<std::string> run(const base::Context& ctx, const std::string& prompt,
                                const std::string& model, std::string sessionID, acpSink sink,
                                std::uint64_t* generation = nullptr);

  // The request lock, for callers that run *Locked operations themselves.
  base::Error lockRequest(const base::Context& ctx) { return reqMu_.Lock(ctx); }
  void lockRequest() QV_ACQUIRE(reqMu_) { reqMu_.Lock(); }
  // Takes the lock only when no turn holds it: true when taken.
  bool tryLockRequest() QV_TRY_ACQUIRE(true, reqMu_) { return reqMu_.TryLock(); }
  void unlockRequest() QV_RELEASE(reqMu_) { reqMu_.Unlock(); }
  acpRequestLock& requestLock() const QV_RETURN_CAPABILITY(reqMu_) { return reqMu_; }

  // ---- With reqMu held ----
  // The turn: resets a worker whose agent has gone and restarts it for
  // another model (either drops sessionID), starts it when needed, makes a
  // read-only session when sessionID is empty, sends "session/prompt" and
  // returns the session id used. With `generation` given, a sessionID is
  // taken to belong to generation *generation and dropped when the worker has
  // moved on since; on success *generation is the generation of the session
  // used. The answer text goes to sink. A turn whose caller goes (or whose time limit
  // passes) during the prompt is cancelled with "session/cancel"; the worker
  // and its other sessions stay unless the agent does not answer the prompt
  // within cancelGrace().
  base::Result<std::string> runLocked(const base::Context& ctx, const std::string& prompt,
                                      const std::string& model, std::string sessionID, acpSink sink,
                                      std::uint64_t* generation = nullptr) QV_REQUIRES(reqMu_);
  // Starts the process when none runs (first resetting one whose agent has
  // gone) and performs the handshake; a failed handshake resets the worker.
  base::Error ensureStartedLocked(const base::Context& ctx, const std::string& model)
      QV_REQUIRES(reqMu_);
  // A new session ready for its first prompt: "session/new", then
  // "session/set_mode" to "ask" when the agent offers that mode (a warning,
  // once per agent process, when it does not). A failure resets the worker
  // unless the agent is still in step with it: its caller went first, or it
  // refused the mode.
  base::Result<std::string> createSessionLocked(const base::Context& ctx) QV_REQUIRES(reqMu_);
  void resetLocked() QV_REQUIRES(reqMu_);
  // One request and its reply (result and error both, as the agent sent them).
  // The write has no time limit, but if ctx ends before it is done the
  // process is killed (nothing else ends a write the agent does not read)
  // and the context's error is returned.
  acpResponse sendRequestLocked(const base::Context& ctx, const std::string& method,
                                const std::optional<base::json::Value>& params) QV_REQUIRES(reqMu_);
  void setActiveSinkLocked(std::shared_ptr<acpSinkHandle> sink) QV_REQUIRES(reqMu_);
  // Directory of the current workspace; empty when none.
  const std::string& workspaceLocked() const QV_REQUIRES(reqMu_) { return workspace_; }
  bool runningLocked() const QV_REQUIRES(reqMu_) { return cmd_ != nullptr; }
  // Whether a process was started and can no longer be spoken to: it has
  // exited, was killed, or its output reader has stopped.
  bool agentGoneLocked() QV_REQUIRES(reqMu_);

 private:
  acpWorker(std::string cursorPath, std::shared_ptr<base::Logger> logger, bool chatOnly,
            base::Duration timeout);

  // Through the current process's client (see acpClient); without a process
  // they fail with "acp stdin unavailable".
  base::Result<acpPendingCall> beginRequestLocked(const base::Context& ctx,
                                                  const std::string& method,
                                                  const std::optional<base::json::Value>& params)
      QV_REQUIRES(reqMu_);
  base::Error writeOrKillLocked(const base::Signal& stop, bool& cut, std::string line)
      QV_REQUIRES(reqMu_);
  // Why the process's reader ended, or "acp process exited".
  base::Error readerErrLocked() const QV_REQUIRES(reqMu_);
  // After the caller of a prompt has gone: "session/cancel" for the
  // session, then a wait of cancelGrace() for the prompt's reply. True when
  // the agent answered, so that the worker is still in step with it.
  bool cancelTurnLocked(const std::string& sessionID, const acpPendingCall& call)
      QV_REQUIRES(reqMu_);

  // The reader of one process: hands its replies, its agent's requests and
  // its answer text on; at the end kills and reaps the process and fails
  // what still waits. Holds its own references, so it outlives any reset.
  static void readLoop(base::Fd stdoutPipe, const std::shared_ptr<base::Process>& proc,
                       const std::shared_ptr<acpClient>& client);

  // Settings.
  const std::string cursorPath_;
  const std::shared_ptr<base::Logger> logger_;
  const base::Duration timeout_;
  const bool chatOnly_;
  std::atomic<std::int64_t> cancelGraceNs_{kACPCancelGrace.count()};

  // Before the client's locks. Mutable: taking it changes nothing a const
  // reader sees.
  mutable acpRequestLock reqMu_;

  // Owned by the holder of reqMu.
  std::string workspace_ QV_GUARDED_BY(reqMu_);
  workspace::EnvOverrides envOverrides_ QV_GUARDED_BY(reqMu_);
  std::string currentModel_ QV_GUARDED_BY(reqMu_);
  // Whether the current process was found to offer no ask mode.
  bool askModeWarned_ QV_GUARDED_BY(reqMu_) = false;
  // The reader task of the current (or last) process.
  std::thread reader_ QV_GUARDED_BY(reqMu_);
  // The current process and its client, both absent while none runs.
  std::shared_ptr<base::Process> cmd_ QV_GUARDED_BY(reqMu_);
  std::shared_ptr<acpClient> client_ QV_GUARDED_BY(reqMu_);

  std::atomic<std::uint64_t> generation_{0};
};

}  // namespace quorvane::bridge
