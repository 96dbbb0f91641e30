// The only road from the HTTP front end to the agent CLI: the Bridge contract
// that both transports offer with the same meaning, and the factory.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <re2/re2.h>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/log.h"
#include "base/queue.h"
#include "base/signal.h"

namespace quorvane::bridge {

inline constexpr std::size_t kOutputQueueCapacity = 256;
inline constexpr std::size_t kErrorQueueCapacity = 1;

// The longest line either transport reads from an agent, without its line
// feed: a line may echo the whole prompt or hold the whole answer.
inline constexpr std::size_t kMaxAgentLine = (32u << 20) - 1;

// The agent's own token counts for a turn, as the agent counts them: input
// without what was read from or written to its prompt cache.
struct AgentUsage {
  std::int64_t InputTokens = 0;
  std::int64_t OutputTokens = 0;
  std::int64_t CacheReadTokens = 0;
  std::int64_t CacheWriteTokens = 0;
};

// Why the agent ended a turn it reported done.
enum class StopReason {
  EndTurn,          // it had answered (also for a reason it did not name)
  MaxTokens,        // cut at its token limit
  MaxTurnRequests,  // cut at its limit of model requests in one turn
  Refusal,          // it refused to go on
  Cancelled,        // it cancelled the turn itself
};

// The reason an ACP agent names in its answer to a prompt ("end_turn",
// "max_tokens", "max_turn_requests", "refusal", "cancelled"); EndTurn for
// any other.
StopReason stopReasonFromACP(std::string_view name);

// What the agent did, told by the transport that read its output (the CLI
// transport's stream-json lines, the ACP transport's updates), so that no
// layer above tells kinds apart by text.
struct AgentEvent {
  enum class Kind {
    Text,      // new answer text, never empty, to be passed on as it is
    Thinking,  // new text of the agent's reasoning, never empty
    Activity,  // the agent began one of its own tools: `text` is one short
               // line naming it and its main argument (never its output)
    TurnDone,  // the agent reported the end of its turn
    Failure,   // the agent reported a failure: `text` says why
  };
  Kind kind = Kind::Text;
  std::string text;
  // With TurnDone: the agent's token counts, when it gave them, and why it
  // stopped.
  std::optional<AgentUsage> usage;
  StopReason stop = StopReason::EndTurn;
};

// The receive-only ends of one Execute call. The producer closes `errors`
// before `output`, and puts at most one error on `errors`: the transport's
// own failures (the agent could not start, exited with a failure, ran out
// of time, or none became free in time: ErrorKind::Overloaded), as opposed
// to the agent's reported ones.
//
// `started` is raised once the agent has started on the call (it holds a
// slot or worker; its time limit runs from then), or, when the call fails
// before that, once its error is on `errors` and before the queues close:
// so a caller can wait for it and answer a call that never got an agent
// before anything of a reply is written.
struct ExecuteStreams {
  base::Receiver<AgentEvent> output;
  base::Receiver<base::Error> errors;
  base::Signal started{};
};

// How long a call may wait for a slot or worker by default.
inline constexpr base::Duration kDefaultQueueTimeout = std::chrono::minutes(5);

// "overloaded: waited <limit> for an agent" (ErrorKind::Overloaded): the
// error of a call that waited as long as it may for a slot or worker.
base::Error overloadedError(base::Duration waited);

// "agent session lost: <why>": the error of a call that continues a session
// its agent no longer holds (the agent was restarted since, or the session
// was ended while the call waited). Such a call fails rather than go to a
// new session, which would lack all that the old one had been sent.
base::Error sessionLostError(const std::string& why);
// Whether the error is, or wraps, one of sessionLostError.
bool isSessionLost(const base::Error& e);

class Bridge {
 public:
  virtual ~Bridge() = default;
  // None when the agent executable run with "--version" succeeds before ctx
  // ends; otherwise "health check: %w".
  virtual base::Error CheckHealth(const base::Context& ctx) = 0;
  // Returns at once; the work goes on in one task of its own. Calls wait
  // for an agent first come, first served, each at most the queue timeout
  // the transport was made with; the time limit runs from the agent's start.
  virtual ExecuteStreams Execute(const base::Context& ctx, const std::string& prompt,
                                 const std::string& model, const std::string& sessionKey) = 0;
  // The agent's model identifiers in printed order; "list models: %w" on
  // failure. Bounded by a limit of its own (kModelListLimit) and by ctx, and
  // never waits for, nor holds, a slot or worker of the calls.
  virtual base::Result<std::vector<std::string>> ListModels(const base::Context& ctx) = 0;
  // Empty when the transport can hand the prompt to the agent; else the
  // error Execute would give it before starting anything
  // (kind PromptTooLarge or InvalidPrompt), for the handlers to answer
  // before a stream opens. Every prompt fits by default.
  virtual base::Error CheckPrompt(const std::string& /*prompt*/) const { return base::Error(); }
  // The key's agent session is not to be continued (its conversation went
  // another way, or nobody can ask for it again): it is forgotten, and ended
  // as any session that leaves the transport's memory. Nothing to do by
  // default (a transport that keeps no sessions).
  virtual void EndSession(const std::string& /*sessionKey*/) {}
  // Starts, in the background, what the transport keeps between calls (its
  // agent processes, for `model`), so that the first calls find it ready;
  // failures are logged, and the calls then start it themselves. Returns at
  // once; nothing to do by default.
  virtual void Warm(const std::string& /*model*/) {}
  // Called once the service has stopped serving: ends what the transport
  // keeps between calls (agent processes, their workspaces, and tries again
  // the workspaces whose removal failed, logging those still left). Calls
  // still running end through their contexts; nothing to do by default.
  virtual void Shutdown() {}
};

// `timeout` bounds each call from the agent's start, `queueTimeout` the
// wait of a call for a slot or worker before it.
std::shared_ptr<Bridge> NewBridge(const std::string& cursorPath,
                                  std::shared_ptr<base::Logger> logger, bool useACP, bool chatOnly,
                                  std::int64_t maxConcurrent, base::Duration timeout,
                                  base::Duration queueTimeout = kDefaultQueueTimeout);

// Trimmed; "auto" for an empty name or exactly "default".
std::string normalizeModel(std::string_view m);

// "invalid model name" when the model, as a transport passes it to the agent
// (normalizeModel: trimmed), would read as an option of the agent's command
// line, or holds a NUL byte; else empty.
base::Error checkModelArgument(std::string_view model);

// Colour and cursor-control sequences: ESC [ digits/semicolons letter.
const re2::RE2& ansiEscapeRe();

}  // namespace quorvane::bridge
