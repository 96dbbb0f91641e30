// One ACP worker: at most one long-lived agent process started with "acp",
// spoken to over JSON-RPC, and the prompt turns run on it one at a time. A
// worker heals: an agent found gone when a turn starts is replaced, and a
// turn whose caller goes is cancelled with "session/cancel" rather than by
// ending the agent and every session on it.
//
// The agent process's life and the request lock are in acp_agent.h, the
// JSON-RPC client of each process in acp_client.h; the prompt turn is here.
//
// Locks: the request lock is held by the task running a turn (every
// *Locked operation needs it); the client's stateMu guards its reply slots
// and the fields its reader records, and its writeMu serialises writes to
// the agent's input and guards the input pipe itself. The request lock comes
// before stateMu or writeMu; stateMu and writeMu are never held together.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/json.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/surrogates.h"
#include "base/thread_annotations.h"
#include "bridge/acp_agent.h"
#include "bridge/acp_channel.h"
#include "bridge/acp_client.h"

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

// How long a turn whose caller has gone waits, after "session/cancel", for
// the agent to answer the prompt before the worker is reset.
inline constexpr base::Duration kACPCancelGrace = std::chrono::seconds(5);

class acpWorker {
 public:
  static std::shared_ptr<acpWorker> newACPWorker(std::string cursorPath,
                                                 std::shared_ptr<base::Logger> logger,
                                                 bool chatOnly, base::Duration timeout);
  acpWorker(const acpWorker&) = delete;
  acpWorker& operator=(const acpWorker&) = delete;

  // Moves at every process start and every reset.
  std::uint64_t Generation() const { return agent_.Generation(); }

  // The wait for the agent's answer to a cancelled prompt (kACPCancelGrace
  // unless set; tests shorten it).
  void setCancelGrace(base::Duration d) { cancelGraceNs_.store(d.count()); }
  base::Duration cancelGrace() const { return base::Duration(cancelGraceNs_.load()); }

  // One prompt turn: takes the request lock (giving up with the context's
  // error if ctx ends first), then runLocked.
  base::Result<std::string> run(const base::Context& ctx, const std::string& prompt,
                                const std::string& model, std::string sessionID, acpSink sink,
                                std::uint64_t* generation = nullptr);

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
                                      std::uint64_t* generation = nullptr)
      QV_REQUIRES(agent_.requestLock());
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
      QV_REQUIRES(agent_.requestLock());
  void resetLocked() QV_REQUIRES(agent_.requestLock()) { agent_.resetLocked(); }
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
            base::Duration timeout);

  // After the caller of a prompt has gone: "session/cancel" for the
  // session, then a wait of cancelGrace() for the prompt's reply. True when
  // the agent answered, so that the worker is still in step with it.
  bool cancelTurnLocked(const std::string& sessionID, const acpPendingCall& call)
      QV_REQUIRES(agent_.requestLock());

  const std::shared_ptr<base::Logger> logger_;
  const base::Duration timeout_;
  std::atomic<std::int64_t> cancelGraceNs_{kACPCancelGrace.count()};
  acpAgent agent_;
};

}  // namespace quorvane::bridge
