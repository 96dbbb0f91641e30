#include "bridge/acp_turn.h"

#include <string_view>
#include <utility>

#include "base/json.h"
#include "base/log.h"
#include "base/signal.h"
#include "base/timer.h"
#include "bridge/bridge.h"

namespace quorvane::bridge {

namespace json = base::json;
using base::Error;

namespace {

// The mode in which a session cannot change files, as "--mode ask" is for
// "--print".
constexpr std::string_view kAskMode = "ask";

// What the "modes" of a "session/new" result say about its mode "ask".
struct sessionModes {
  bool inAsk = false;      // already its current mode
  bool offersAsk = false;  // among the modes it can be set to
  std::string offered;     // the ids offered, comma-separated
};

sessionModes modesOf(const json::Node& result) {
  sessionModes m;
  const json::Node* modes = result.Find("modes");
  if (!modes || modes->kind() != json::Kind::Object) return m;
  if (const json::Node* cur = modes->Find("currentModeId");
      cur && cur->kind() == json::Kind::String) {
    m.inAsk = cur->str() == kAskMode;
  }
  const json::Node* list = modes->Find("availableModes");
  if (!list || list->kind() != json::Kind::Array) return m;
  for (const json::Node& mode : list->items()) {
    if (mode.kind() != json::Kind::Object) continue;
    const json::Node* id = mode.Find("id");
    if (!id || id->kind() != json::Kind::String) continue;
    if (!m.offered.empty()) m.offered += ',';
    m.offered += id->str();
    m.offersAsk = m.offersAsk || id->str() == kAskMode;
  }
  return m;
}

std::string stopReasonOf(const std::string& result) {
  auto doc = json::ParseWhole(result);
  if (!doc || doc->root().kind() != json::Kind::Object) return {};
  const json::Node* v = doc->root().Find("stopReason");
  return v && v->kind() == json::Kind::String ? v->str() : std::string();
}

}  // namespace

// ---- acpSinkHandle ----

acpSinkHandle::acpSinkHandle(const base::Context& ctx, acpSink fn)
    : turn_(base::WithCancel(ctx)), fn_(std::move(fn)) {}

void acpSinkHandle::send(AgentEvent::Kind kind, const std::string& text) {
  if (text.empty()) return;
  if (kind == AgentEvent::Kind::Text) {
    if (fn_.text) fn_.text(turn_.ctx, text);
  } else if (fn_.note) {
    fn_.note(turn_.ctx, kind, text);
  }
}

void acpSinkHandle::release(AgentEvent::Kind kind) {
  const bool thought = kind == AgentEvent::Kind::Thinking;
  base::SurrogateJoiner& j = thought ? thoughtJoiner_ : joiner_;
  if (!j.holding()) return;
  std::string rest;
  j.Release(rest);
  send(kind, rest);
}

void acpSinkHandle::Deliver(AgentEvent::Kind kind, const std::string& text,
                            base::LoneSurrogates ends) {
  base::MutexLock g(mu_);
  if (!open_) return;
  // A half of a character waits for the next piece of its own kind, across
  // the others.
  if (kind == AgentEvent::Kind::Activity) {
    send(kind, text);
    return;
  }
  base::SurrogateJoiner& j = kind == AgentEvent::Kind::Thinking ? thoughtJoiner_ : joiner_;
  if (!ends.any() && !j.holding()) {
    send(kind, text);
    return;
  }
  std::string joined = text;
  j.Join(joined, ends);
  send(kind, joined);
}

void acpSinkHandle::Finish() {
  base::MutexLock g(mu_);
  if (!open_) return;
  release(AgentEvent::Kind::Thinking);
  release(AgentEvent::Kind::Text);
  if (fn_.flush) fn_.flush(turn_.ctx);
}

void acpSinkHandle::Flush() {
  base::MutexLock g(mu_);
  if (open_ && fn_.flush) fn_.flush(turn_.ctx);
}

void acpSinkHandle::Close() {
  // Ending the turn's context first lets a call that waits for its consumer
  // give up, so the lock below is not held up by it.
  turn_.cancel();
  base::MutexLock g(mu_);
  open_ = false;
  fn_ = {};
}

// ---- the turn ----

base::Result<std::string> acpTurnRunner::createSessionLocked(acpAgent& agent,
                                                             const base::Context& ctx) {
  json::Value params = json::Value::MakeObject();
  params["cwd"] = agent.workspaceLocked();
  params["mcpServers"] = json::Value::MakeArray();
  acpResponse r = agent.sendRequestLocked(ctx, "session/new", params);
  // A caller gone while the agent makes its session costs no other session
  // on the worker: the late reply is dropped.
  auto fail = [&](Error err) QV_REQUIRES(agent.requestLock()) -> base::Result<std::string> {
    if (!ctx.Ended() || agent.agentGoneLocked()) agent.resetLocked(err);
    return base::Fail(std::move(err));
  };
  if (r.err) return fail(Error::Wrap("session/new", r.err));
  auto doc = json::ParseWhole(r.result);
  std::string id;
  if (doc && doc->root().kind() == json::Kind::Object) {
    if (const json::Node* v = doc->root().Find("sessionId"); v && v->kind() == json::Kind::String) {
      id = v->str();
    }
  }
  if (id.empty()) return fail(Error::New("session/new invalid response: " + r.result));
  // The agent keeps it from now on, whatever becomes of this turn.
  agent.noteSessionMadeLocked();

  // In its default mode the agent edits files without asking: a session
  // that can be made read-only is, before its first prompt, or is not used.
  const sessionModes modes = modesOf(doc->root());
  if (modes.inAsk) return id;
  if (!modes.offersAsk) {
    if (agent.takeAskModeWarningLocked()) {
      base::DefaultLogger()->Warn("acp: agent offers no ask mode; sessions run in its default mode",
                                  {{"offered", modes.offered}});
    }
    return id;
  }
  json::Value mode = json::Value::MakeObject();
  mode["modeId"] = std::string(kAskMode);
  mode["sessionId"] = id;
  acpResponse set = agent.sendRequestLocked(ctx, "session/set_mode", mode);
  if (set.err) {
    // An agent that refused has answered and is still in step with the
    // worker, whose other sessions stay; only the new session is dropped.
    const Error err = Error::Wrap("session/set_mode", set.err);
    if (agent.agentGoneLocked() || !(set.replied || ctx.Ended())) agent.resetLocked(err);
    return base::Fail(err);
  }
  return id;
}

Error acpTurnRunner::closeSessionLocked(acpAgent& agent, const base::Context& ctx,
                                        const std::string& sessionID) {
  json::Value params = json::Value::MakeObject();
  params["sessionId"] = sessionID;
  if (Error e = agent.sendRequestLocked(ctx, "session/close", params).err) {
    return Error::Wrap("session/close", e);
  }
  agent.noteSessionClosedLocked();
  return Error();
}

bool acpTurnRunner::cancelTurnLocked(acpAgent& agent, const std::string& sessionID,
                                     const acpPendingCall& call) {
  auto log = base::DefaultLogger();
  const base::Duration grace = cancelGrace();
  // Over at the end of the grace, or at once when the service stops: an
  // agent kept then is of no use, and the stop has a limit of its own.
  auto [graceCtx, endGrace] = base::WithTimeout(stopping_, grace);
  base::ScopedCancel release(endGrace);
  json::Value params = json::Value::MakeObject();
  params["sessionId"] = sessionID;
  bool cut = false;
  const Error writeErr = agent.writeOrKillLocked(graceCtx.Done(), cut,
                                                 marshalACPNotification("session/cancel", params));
  enum : std::size_t { kReply, kReader, kGraceOver };
  std::size_t which = kReader;
  if (!writeErr && !cut) which = base::WaitFirst({call.slot.get(), &call.done, &graceCtx});
  acpResponse r;
  if (which == kReply && call.slot->TryRecv(r) == base::RecvStatus::Item && r.replied) {
    log->Debug("acp: turn cancelled", {{"stopReason", stopReasonOf(r.result)}});
    return true;
  }
  call.client->removePending(call.id);
  if (stopping_.Ended()) {
    log->Debug("acp: service stopping, cancelled turn not waited for");
  } else if (writeErr || cut) {
    log->Warn("acp: session/cancel not delivered, resetting worker",
              {{"err", cut ? Error::New("write did not finish within the grace") : writeErr}});
  } else {
    log->Warn("acp: cancelled turn not answered, resetting worker", {{"grace", grace}});
  }
  return false;
}

base::Result<std::string> acpTurnRunner::runLocked(acpAgent& agent, const base::Context& ctx,
                                                   const std::string& prompt,
                                                   const std::string& model, std::string sessionID,
                                                   acpSink sink, std::uint64_t* generation,
                                                   StopReason* stop, const acpTurnOver& over) {
  const auto start = base::Clock::now();
  auto elapsed = [&] { return base::Duration(base::Clock::now() - start); };
  auto log = base::DefaultLogger();
  const std::string wantModel = normalizeModel(model);
  // A session belongs to one process: a reset or start since the session was
  // made (while this call waited for the worker, say, or below) drops it.
  const std::uint64_t generationBefore =
      generation != nullptr && !sessionID.empty() ? *generation : agent.Generation();

  if (agent.runningLocked() && agent.modelLocked() != wantModel) {
    log->Debug("acp: model changed, restarting worker",
               {{"from", agent.modelLocked()}, {"to", wantModel}});
    agent.resetLocked(Error::New("to run model " + wantModel));
    // A session cannot change its model: the caller that asks for another
    // one starts anew.
    sessionID.clear();
  }
  if (Error e = agent.ensureStartedLocked(ctx, wantModel)) return base::Fail(e);
  // Otherwise the session went with the process that held it: a new one
  // would lack all that it had been sent, so the turn fails instead (the
  // agent is up for the next).
  if (!sessionID.empty() && agent.Generation() != generationBefore) {
    const Error cause = agent.endOf(generationBefore);
    return base::Fail(sessionLostError(cause ? "its agent was restarted (" + cause.message() + ")"
                                             : "its agent was restarted"));
  }
  log->Debug("acp: ensureStarted", {{"model", wantModel}, {"elapsed", elapsed()}});

  bool newSession = false;
  if (sessionID.empty()) {
    auto created = createSessionLocked(agent, ctx);
    if (!created) return base::Fail(created.error());
    sessionID = *created;
    newSession = true;
    log->Debug("acp: session created", {{"elapsed", elapsed()}});
  }

  auto handle = std::make_shared<acpSinkHandle>(ctx, std::move(sink));
  agent.setActiveSinkLocked(handle);
  log->Debug("acp: sending prompt", {{"newSession", newSession}, {"elapsed", elapsed()}});

  json::Value part = json::Value::MakeObject();
  part["type"] = "text";
  part["text"] = prompt;
  json::Value params = json::Value::MakeObject();
  params["sessionId"] = sessionID;
  params["prompt"] = json::Value::Array{std::move(part)};
  // Closed before any reset: the reset may wait for the reader, which must
  // not be held up by a sink waiting for its consumer.
  auto fail = [&](Error err) QV_REQUIRES(agent.requestLock()) -> base::Result<std::string> {
    handle->Close();
    agent.resetLocked(err);
    return base::Fail(std::move(err));
  };
  auto call = agent.beginRequestLocked(ctx, "session/prompt", params);
  if (!call) return fail(call.error());

  base::Timer timer(timeout_);
  enum : std::size_t { kReply, kCaller, kReader, kTimeLimit };
  const std::size_t which = base::WaitFirst({call->slot.get(), &ctx, &call->done, &timer});
  timer.Stop();
  if (which == kCaller || which == kTimeLimit) {
    // The caller has gone or the time is up: the turn is cancelled, and the
    // worker stays for its other sessions if the agent answers in time.
    const Error why =
        which == kCaller
            ? ctx.Err()
            : Error::New("acp session/prompt timed out after " + base::FormatDuration(timeout_));
    handle->Close();
    // The caller has its answer now; what the agent makes of the cancel is
    // the worker's own business.
    if (over) over(why);
    // While the service stops nothing is worth keeping: no wait for the agent.
    if (why.Is(base::ErrorKind::ShuttingDown)) {
      agent.resetLocked(why);
    } else if (!cancelTurnLocked(agent, sessionID, *call)) {
      agent.resetLocked(Error::New("a cancelled turn went unanswered"));
    }
    agent.setActiveSinkLocked(nullptr);
    return base::Fail(why);
  }
  acpResponse r;
  if (which != kReply || call->slot->TryRecv(r) != base::RecvStatus::Item) {
    r.err = call->client->readerErr();
  }
  if (r.err) return fail(r.err);
  log->Debug("acp: prompt complete", {{"elapsed", elapsed()}});
  agent.setActiveSinkLocked(nullptr);
  handle->Finish();
  handle->Close();
  if (generation) *generation = agent.Generation();
  if (stop) *stop = stopReasonFromACP(stopReasonOf(r.result));
  return sessionID;
}

}  // namespace quorvane::bridge
