// The prompt turn on a worker's agent: a read-only session for a call that
// has none, the sink that the answer text goes to, "session/prompt" and the
// wait for its end. A turn whose caller goes (or whose time limit passes) is
// over for the caller at once, and is then cancelled with "session/cancel"
// rather than by ending the agent and every session on it; only an agent
// that does not answer within the grace (or before the service stops) is
// reset. Every operation runs with the agent's request lock held.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/surrogates.h"
#include "base/thread_annotations.h"
#include "bridge/acp_agent.h"
#include "bridge/acp_client.h"

namespace quorvane::bridge {

// Receives what the agent says on the worker's reader task: `text` is
// called for every non-empty piece of answer text, `note` (when there is
// one) for every piece of its reasoning and every line of its own tools'
// activity, in order, and `flush` (when there is one) once the reader has
// handed on the pieces it had already read: before it waits for more output
// and before it handles any other message, the answer that ends the turn
// included. A sink may so hold pieces back until its flush and hand them on
// together. `turn` ends when the caller's context ends or the turn is over;
// a sink that waits (for room in a queue, say) must give up when it ends.
struct acpSink {
  using TextFn = std::function<void(const base::Context& turn, const std::string& text)>;
  using NoteFn = std::function<void(const base::Context& turn, AgentEvent::Kind kind,
                                    const std::string& text)>;
  using FlushFn = std::function<void(const base::Context& turn)>;

  acpSink() = default;
  acpSink(std::nullptr_t) {}  // NOLINT(google-explicit-constructor): no sink, as for a function
  // Any callable that takes the pieces one at a time, without a flush.
  template <typename F, typename = std::enable_if_t<
                            std::is_invocable_v<F&, const base::Context&, const std::string&>>>
  acpSink(F fn) : text(std::move(fn)) {}  // NOLINT(google-explicit-constructor)
  acpSink(TextFn t, FlushFn f, NoteFn n = {})
      : text(std::move(t)), note(std::move(n)), flush(std::move(f)) {}

  TextFn text;
  NoteFn note;
  FlushFn flush;
};

// The sink of one turn as the reader sees it. Close ends the turn's context,
// waits for a call in progress and makes every later call a no-op, so a sink
// is never called once its turn has ended.
class acpSinkHandle final : public acpTextSink {
 public:
  acpSinkHandle(const base::Context& ctx, acpSink fn);
  // One piece of answer text or reasoning, with the lone surrogates at the
  // ends of its literals: half of a character at its end waits for the next
  // piece of the same kind.
  void Deliver(AgentEvent::Kind kind, const std::string& text, base::LoneSurrogates ends) override;
  void Flush() override;
  // The successful end of the turn: a half still waiting goes out (as
  // U+FFFD), then what the sink holds.
  void Finish();
  void Close();

 private:
  // Hands on a piece of the kind: text to `text`, the rest to `note`.
  void send(AgentEvent::Kind kind, const std::string& text) QV_REQUIRES(mu_);
  // The half of a character the kind's joiner holds, as U+FFFD.
  void release(AgentEvent::Kind kind) QV_REQUIRES(mu_);

  base::ContextAndCancel turn_;
  base::Mutex mu_;
  bool open_ QV_GUARDED_BY(mu_) = true;
  acpSink fn_ QV_GUARDED_BY(mu_);
  base::SurrogateJoiner joiner_ QV_GUARDED_BY(mu_);
  base::SurrogateJoiner thoughtJoiner_ QV_GUARDED_BY(mu_);
};

// Told, once, that a turn is over for its caller while the worker is still
// busy with it: the caller has gone or the time is up (`why`), and the turn
// is being cancelled on the agent, which may take the cancel grace.
using acpTurnOver = std::function<void(const base::Error& why)>;

// How long a turn whose caller has gone waits, after "session/cancel", for
// the agent to answer the prompt before the worker is reset.
inline constexpr base::Duration kACPCancelGrace = std::chrono::seconds(5);

class acpTurnRunner {
 public:
  // `timeout` bounds the wait for the prompt's answer; `stopping` ends with
  // the service, and with it the wait of a cancelled turn for its answer.
  explicit acpTurnRunner(base::Duration timeout,
                         base::Context stopping = base::Context::Background())
      : timeout_(timeout), stopping_(std::move(stopping)) {}

  // The wait for the agent's answer to a cancelled prompt (kACPCancelGrace
  // unless set; tests shorten it).
  void setCancelGrace(base::Duration d) { cancelGraceNs_.store(d.count()); }
  base::Duration cancelGrace() const { return base::Duration(cancelGraceNs_.load()); }

  // The turn: resets an agent started for another model (which drops
  // sessionID), starts it when needed, makes a read-only session when
  // sessionID is empty, sends
  // "session/prompt" and returns the session id used. A sessionID belongs to
  // generation *generation (with `generation` given, else to the current
  // one): when the agent has moved on since, the turn fails with
  // sessionLostError, naming why, once the agent is up again, and nothing
  // is prompted. On success *generation is the generation of the session
  // used, and *stop (when given) the reason the agent gave for ending the
  // turn. The answer text goes to sink. A turn whose caller goes or whose
  // time is up is told to `over` (when given) before it is cancelled on the
  // agent, so that its caller need not wait for that; runLocked returns
  // once the agent has settled (or been reset).
  base::Result<std::string> runLocked(acpAgent& agent, const base::Context& ctx,
                                      const std::string& prompt, const std::string& model,
                                      std::string sessionID, acpSink sink,
                                      std::uint64_t* generation, StopReason* stop = nullptr,
                                      const acpTurnOver& over = nullptr)
      QV_REQUIRES(agent.requestLock());
  // A new session ready for its first prompt: "session/new", then
  // "session/set_mode" to "ask" when the agent offers that mode (a warning,
  // once per agent process, when it does not). A failure resets the agent
  // unless it is still in step with the worker: its caller went first, or it
  // refused the mode.
  base::Result<std::string> createSessionLocked(acpAgent& agent, const base::Context& ctx)
      QV_REQUIRES(agent.requestLock());
  // "session/close" for a session of the agent's current process, which
  // says it closes sessions (acpAgent::closesSessions); the agent's refusal,
  // or why no answer came, on failure. Nothing is reset either way: an
  // agent that answers late has only its answer dropped.
  base::Error closeSessionLocked(acpAgent& agent, const base::Context& ctx,
                                 const std::string& sessionID) QV_REQUIRES(agent.requestLock());

 private:
  // After the caller of a prompt has gone: "session/cancel" for the
  // session, then a wait of cancelGrace() for the prompt's reply, which
  // also ends when the service stops. True when the agent answered, so that
  // the worker is still in step with it.
  bool cancelTurnLocked(acpAgent& agent, const std::string& sessionID, const acpPendingCall& call)
      QV_REQUIRES(agent.requestLock());

  const base::Duration timeout_;
  const base::Context stopping_;
  std::atomic<std::int64_t> cancelGraceNs_{kACPCancelGrace.count()};
};

}  // namespace quorvane::bridge
