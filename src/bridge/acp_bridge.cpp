#include "bridge/acp_bridge.h"

#include <algorithm>
#include <iterator>
#include <system_error>
#include <thread>
#include <utility>

#include "base/strings.h"
#include "bridge/acp_worker.h"
#include "bridge/cli_bridge.h"
#include "bridge/health.h"
#include "workspace/workspace.h"

namespace quorvane::bridge {

using base::Error;

namespace {

std::vector<std::shared_ptr<acpWorker>> makeWorkers(const std::string& cursorPath,
                                                    const std::shared_ptr<base::Logger>& logger,
                                                    bool chatOnly, base::Duration timeout,
                                                    std::size_t n, const base::Context& stopping) {
  std::vector<std::shared_ptr<acpWorker>> workers;
  workers.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    workers.push_back(acpWorker::newACPWorker(cursorPath, logger, chatOnly, timeout, stopping));
  }
  return workers;
}

}  // namespace

ACPBridge::ACPBridge(std::string cursorPath, std::shared_ptr<base::Logger> logger,
                     base::Duration timeout, bool chatOnly, std::size_t workers, WallClock now,
                     base::Duration queueTimeout)
    : cursorPath_(std::move(cursorPath)),
      logger_(std::move(logger)),
      timeout_(timeout),
      queueTimeout_(queueTimeout),
      chatOnly_(chatOnly),
      life_(base::WithCancel(base::Context::Background())),
      workers_(makeWorkers(cursorPath_, logger_, chatOnly_, timeout_,
                           std::max<std::size_t>(workers, 1), life_.ctx)),
      pool_(workers_),
      sessionTTL_(kACPSessionTTL),
      now_(now ? std::move(now) : WallClock([] { return std::chrono::system_clock::now(); })) {}

ACPBridge::~ACPBridge() { Shutdown(); }

void ACPBridge::Shutdown() {
  life_.cancel(base::ShuttingDownError());
  for (const auto& w : workers_) {
    w->lockRequest();
    w->resetLocked(base::ShuttingDownError());
    w->unlockRequest();
  }
  workspace::RemoveLeftovers();
}

// The request lock taken here is handed on to the task, which the analysis
// cannot follow.
void ACPBridge::Warm(const std::string& model) QV_NO_THREAD_SAFETY_ANALYSIS {
  const std::string m = normalizeModel(model);
  for (std::size_t i = 0; i < workers_.size(); ++i) {
    acpPool::PlaceRef place = pool_.TryTake(i);
    if (!place) continue;
    const std::shared_ptr<acpWorker>& w = workers_[i];
    // Both taken before Warm returns: a call that comes later waits for this
    // start, on this worker or for the first worker it frees.
    if (!w->tryLockRequest()) {
      pool_.Abandon(place);
      continue;
    }
    try {
      std::thread([self = shared_from_this(), place, w, m, i] {
        {
          acpRequestHeld held(w->requestLock());
          auto [ctx, cancel] = base::WithTimeout(self->life_.ctx, self->timeout_);
          base::ScopedCancel release(cancel);
          if (Error e = w->ensureStartedLocked(ctx, m)) {
            self->logger_->Warn("acp: warm start failed",
                                {{"worker", static_cast<std::int64_t>(i)}, {"err", e}});
          } else {
            self->logger_->Debug("acp: agent warm",
                                 {{"worker", static_cast<std::int64_t>(i)}, {"model", m}});
          }
        }
        self->tend(place, {}, std::nullopt);
      }).detach();
    } catch (const std::system_error& e) {
      w->unlockRequest();
      pool_.Abandon(place);
      logger_->Warn("acp: warm start not begun", {{"err", std::string(e.what())}});
    }
  }
}

acpTurnTarget ACPBridge::resolveSession(const std::string& sessionKey, const std::string& model) {
  if (sessionKey.empty()) return {};
  const std::string m = normalizeModel(model);
  acpTurnTarget t;
  closeTasks tasks;
  {
    base::MutexLock g(sessionsMu_);
    sweepExpiredSessionsLocked(tasks);
    auto found = sessions_.find(std::string_view(sessionKey));
    if (found != sessions_.end()) {
      const sessionList::iterator it = found->second;
      const acpSessionHandle& h = it->handle;
      const bool known =
          h.WorkerIndex >= 0 && static_cast<std::size_t>(h.WorkerIndex) < workers_.size();
      const std::shared_ptr<acpWorker>* w =
          known ? &workers_[static_cast<std::size_t>(h.WorkerIndex)] : nullptr;
      if (w && h.Model == m && (*w)->Generation() == h.Generation) {
        it->handle.LastUsedAt = now_();
        lru_.splice(lru_.end(), lru_, it);
        t.worker = static_cast<std::size_t>(h.WorkerIndex);
        t.sessionID = h.SessionID;
        t.generation = h.Generation;
      } else {
        // The same model on a worker reset since: the session went with its
        // agent, which the call is told. Another model: the session is over,
        // and the call is a new session wherever its model suits.
        if (w && h.Model == m) {
          const Error cause = (*w)->endOf(h.Generation);
          t.lost = sessionLostError(cause ? "its agent was restarted (" + cause.message() + ")"
                                          : "its agent was restarted");
        }
        eraseSessionLocked(it, tasks);
      }
    }
  }
  for (const auto& p : tasks) tendAsync(p, {}, std::nullopt);
  return t;
}

void ACPBridge::storeSession(const std::string& sessionKey, const std::string& model,
                             const std::shared_ptr<acpWorker>& worker, const std::string& sessionID,
                             std::uint64_t generation) {
  if (sessionKey.empty() || sessionID.empty()) return;
  auto pos = std::find(workers_.begin(), workers_.end(), worker);
  if (pos == workers_.end()) return;
  const std::size_t index = static_cast<std::size_t>(pos - workers_.begin());
  acpSessionHandle h;
  h.WorkerIndex = static_cast<int>(index);
  h.SessionID = sessionID;
  h.Model = normalizeModel(model);
  h.Generation = generation;
  closeTasks tasks;
  {
    base::MutexLock g(sessionsMu_);
    // It left the map while its turn ran, and is closed once the turn lets
    // go of its worker: it must not come back.
    if (pool_.Closing(index, sessionID)) return;
    sweepExpiredSessionsLocked(tasks);
    h.LastUsedAt = now_();
    if (auto found = sessions_.find(std::string_view(sessionKey)); found != sessions_.end()) {
      const sessionList::iterator it = found->second;
      if (it->handle.SessionID != h.SessionID || it->handle.WorkerIndex != h.WorkerIndex) {
        closeLocked(it->handle, tasks);
      }
      it->handle = std::move(h);
      lru_.splice(lru_.end(), lru_, it);
    } else {
      lru_.push_back(sessionEntry{sessionKey, std::move(h)});
      const sessionList::iterator it = std::prev(lru_.end());
      sessions_.emplace(std::string_view(it->key), it);
      if (lru_.size() > kACPMaxSessions) eraseSessionLocked(lru_.begin(), tasks);
    }
  }
  for (const auto& p : tasks) tendAsync(p, {}, std::nullopt);
}

void ACPBridge::EndSession(const std::string& sessionKey) {
  closeTasks tasks;
  {
    base::MutexLock g(sessionsMu_);
    if (auto found = sessions_.find(std::string_view(sessionKey)); found != sessions_.end()) {
      eraseSessionLocked(found->second, tasks);
    }
  }
  for (const auto& p : tasks) tendAsync(p, {}, std::nullopt);
}

void ACPBridge::forgetLost(const std::string& sessionKey, std::size_t worker,
                           const std::string& sessionID) {
  closeTasks tasks;
  {
    base::MutexLock g(sessionsMu_);
    auto found = sessions_.find(std::string_view(sessionKey));
    if (found == sessions_.end()) return;
    const acpSessionHandle& h = found->second->handle;
    if (h.WorkerIndex != static_cast<int>(worker) || h.SessionID != sessionID) return;
    eraseSessionLocked(found->second, tasks);
  }
  for (const auto& p : tasks) tendAsync(p, {}, std::nullopt);
}

bool ACPBridge::sessionCurrent(const std::string& sessionKey, std::size_t worker,
                               const std::string& sessionID) const {
  base::MutexLock g(sessionsMu_);
  auto found = sessions_.find(std::string_view(sessionKey));
  if (found == sessions_.end()) return false;
  const acpSessionHandle& h = found->second->handle;
  return h.WorkerIndex == static_cast<int>(worker) && h.SessionID == sessionID;
}

void ACPBridge::closeLocked(const acpSessionHandle& h, closeTasks& tasks) {
  if (h.WorkerIndex < 0 || static_cast<std::size_t>(h.WorkerIndex) >= workers_.size()) return;
  const std::size_t i = static_cast<std::size_t>(h.WorkerIndex);
  // A worker reset since has nothing of the session left, and an agent that
  // does not close sessions is restarted once it holds too many.
  const auto& w = workers_[i];
  if (w->Generation() != h.Generation || !w->closesSessions()) return;
  if (acpPool::PlaceRef p = pool_.QueueClose(i, {h.SessionID, h.Generation})) {
    tasks.push_back(std::move(p));
  }
}

void ACPBridge::eraseSessionLocked(sessionList::iterator it, closeTasks& tasks) {
  closeLocked(it->handle, tasks);
  sessions_.erase(std::string_view(it->key));
  lru_.erase(it);
}

void ACPBridge::sweepExpiredSessionsLocked(closeTasks& tasks) {
  if (sessionTTL_ <= std::chrono::system_clock::duration::zero()) return;
  const auto cutoff = now_() - sessionTTL_;
  // Every use moves its entry to the end, so the oldest come first.
  while (!lru_.empty() && lru_.front().handle.LastUsedAt < cutoff) {
    eraseSessionLocked(lru_.begin(), tasks);
  }
}

std::optional<acpSessionHandle> ACPBridge::sessionHandle(const std::string& sessionKey) const {
  base::MutexLock g(sessionsMu_);
  auto it = sessions_.find(std::string_view(sessionKey));
  if (it == sessions_.end()) return std::nullopt;
  return it->second->handle;
}

std::size_t ACPBridge::sessionCount() const {
  base::MutexLock g(sessionsMu_);
  return lru_.size();
}

void ACPBridge::setCancelGrace(base::Duration d) {
  for (const auto& w : workers_) w->setCancelGrace(d);
}

Error ACPBridge::WaitIdle(const base::Context& ctx) {
  for (std::size_t i = 0; i < workers_.size(); ++i) {
    acpPool::PlaceRef place = pool_.Join(i, "");
    if (pool_.Await(place, ctx, std::nullopt) != acpPool::Wait::Held) {
      pool_.Abandon(place);
      return ctx.Err();
    }
    std::vector<acpSessionClose> closes = pool_.Leave(place);
    if (!closes.empty()) tend(place, std::move(closes), std::nullopt);
  }
  return Error();
}

void ACPBridge::letGo(const acpPool::PlaceRef& place, std::optional<std::string> restartModel) {
  if (restartModel) {
    tendAsync(place, {}, std::move(restartModel));
    return;
  }
  std::vector<acpSessionClose> closes = pool_.Leave(place);
  if (!closes.empty()) tendAsync(place, std::move(closes), std::nullopt);
}

void ACPBridge::tendAsync(const acpPool::PlaceRef& place, std::vector<acpSessionClose> closes,
                          std::optional<std::string> restartModel) {
  try {
    std::thread([self = shared_from_this(), place, closes = std::move(closes),
                 restartModel = std::move(restartModel)]() mutable {
      self->tend(place, std::move(closes), std::move(restartModel));
    }).detach();
  } catch (const std::system_error& e) {
    // What waits for the worker goes to its next holder.
    pool_.Abandon(place);
    logger_->Warn("acp: closing sessions not begun", {{"err", std::string(e.what())}});
  }
}

void ACPBridge::tend(const acpPool::PlaceRef& place, std::vector<acpSessionClose> closes,
                     std::optional<std::string> restartModel) {
  const std::shared_ptr<acpWorker>& w = workers_[pool_.WorkerOf(place)];
  for (;;) {
    if (restartModel || !closes.empty()) {
      // The worker is this task's: only a reset of the whole bridge, or a
      // test, holds its request lock meanwhile, and briefly.
      (void)w->lockRequest(base::Context::Background());
      acpRequestHeld held(w->requestLock());
      if (restartModel && !life_.ctx.Ended()) {
        const auto made = static_cast<std::int64_t>(w->sessionsMadeLocked());
        logger_->Info("acp: restarting worker whose agent keeps too many sessions",
                      {{"sessions", made}});
        w->resetLocked(Error::New("it had made " + std::to_string(made) + " sessions"));
        auto [ctx, cancel] = base::WithTimeout(life_.ctx, timeout_);
        base::ScopedCancel release(cancel);
        if (Error e = w->ensureStartedLocked(ctx, *restartModel)) {
          logger_->Warn("acp: worker restart failed", {{"err", e}});
        }
      }
      restartModel.reset();
      for (const acpSessionClose& c : closes) {
        if (life_.ctx.Ended() || !w->runningLocked() || w->agentGoneLocked() ||
            w->Generation() != c.generation || !w->closesSessions()) {
          continue;
        }
        auto [ctx, cancel] = base::WithTimeout(life_.ctx, kACPCloseWait);
        base::ScopedCancel release(cancel);
        if (Error e = w->closeSessionLocked(ctx, c.sessionID)) {
          logger_->Warn("acp: session not closed", {{"session", c.sessionID}, {"err", e}});
        }
      }
    }
    closes = pool_.Leave(place);
    if (closes.empty()) return;
  }
}

Error ACPBridge::runTurn(const base::Context& ctx, const std::string& prompt,
                         const std::string& model, const std::string& sessionKey,
                         const acpTurnTarget& target, const acpPool::PlaceRef& place,
                         const acpSink& sink, StopReason& stop, const acpTurnOver& over) {
  // Workspaces a reset could not remove are tried again at every call.
  (void)workspace::RetryRemovals();
  switch (pool_.Await(place, ctx, queueTimeout_)) {
    case acpPool::Wait::Held: break;
    case acpPool::Wait::Ended: return ctx.Err();
    case acpPool::Wait::TimedOut: return overloadedError(queueTimeout_);
  }
  const std::size_t index = pool_.WorkerOf(place);
  const std::shared_ptr<acpWorker>& w = workers_[index];
  // A session forgotten while the call waited (and so maybe closed since)
  // is not continued, nor silently replaced.
  const std::string& sessionID = target.sessionID;
  if (!sessionID.empty() && !sessionCurrent(sessionKey, index, sessionID)) {
    letGo(place, std::nullopt);
    return sessionLostError("it was ended while the call waited for its agent");
  }
  // The time limit runs from here: the wait for the worker is not the agent's.
  auto [turn, cancel] = base::WithTimeout(ctx, timeout_);
  base::ScopedCancel release(cancel);
  // What the caller is told of a turn that ended with its context.
  auto callerError = [&ctx, turn = turn](const Error& e) {
    if (e && !ctx.Ended() && turn.Ended() && e.Is(base::ErrorKind::DeadlineExceeded)) {
      return Error::Wrap("agent stopped at the time limit", e);
    }
    return e;
  };
  // The worker may move on while this call waits for its request lock (held
  // by its warm start, say).
  std::uint64_t generation = target.generation;
  Error err;
  std::string used;
  std::optional<std::string> restartModel;
  if (Error e = w->lockRequest(turn)) {
    err = e;
  } else {
    acpRequestHeld held(w->requestLock());
    auto r = w->runLocked(turn, prompt, model, sessionID, sink, &generation, &stop,
                          [&](const Error& why) {
                            if (over) over(callerError(why));
                          });
    if (r) {
      used = *r;
    } else {
      err = r.error();
    }
    // An agent that keeps every session it made is restarted once it holds
    // too many, between turns.
    if (!w->closesSessions() && w->runningLocked() &&
        w->sessionsMadeLocked() > agentSessionLimit_.load()) {
      restartModel = w->modelLocked();
    }
  }
  if (isSessionLost(err)) {
    logger_->Info("acp: session lost", {{"err", err}});
    forgetLost(sessionKey, index, sessionID);
  }
  if (!err) {
    if (!sessionKey.empty()) {
      storeSession(sessionKey, model, w, used, generation);
    } else if (w->closesSessions() && w->Generation() == generation) {
      // Nobody can ask for it again. The worker is this call's, so the close
      // waits for it to be let go.
      (void)pool_.QueueClose(index, {used, generation});
    }
  }
  letGo(place, std::move(restartModel));
  return callerError(err);
}

ExecuteStreams ACPBridge::Execute(const base::Context& ctx, const std::string& prompt,
                                  const std::string& model, const std::string& sessionKey) {
  auto out = base::Queue<AgentEvent>::Make(kOutputQueueCapacity);
  auto errs = base::Queue<Error>::Make(kErrorQueueCapacity);
  base::Signal started;
  // The call's place in line is taken here, on arrival, not when its task
  // first runs.
  const acpTurnTarget target = resolveSession(sessionKey, model);
  if (target.lost) {
    logger_->Info("acp: session lost", {{"err", target.lost}});
    errs->TrySend(target.lost);
    started.Raise();
    errs->Close();
    out->Close();
    return ExecuteStreams{base::Receiver<AgentEvent>(out), base::Receiver<Error>(errs), started};
  }
  const acpPool::PlaceRef place = pool_.Join(target.worker, normalizeModel(model), started);
  auto produce = [self = shared_from_this(), ctx, prompt, model, sessionKey, target, place, out,
                  errs, started] {
    struct CloseQueues {
      const base::Signal& started;
      base::Queue<Error>& errs;
      base::Queue<AgentEvent>& out;
      // The call's end for its caller, with its error (if any) in place
      // first: a call that never got a worker has it before `started`.
      void End(const Error& err) {
        if (err) errs.TrySend(err);
        started.Raise();
        errs.Close();
        out.Close();
      }
      ~CloseQueues() { End(Error()); }
    } closer{started, *errs, *out};
    // Fragments wait here until the reader's flush hands them on together;
    // each is copied into storage the relay has given back, so the relay's
    // thread does not free what the worker's reader made.
    auto held = std::make_shared<base::Batch<AgentEvent>>();
    auto flush = [out, held](const base::Context& turn) {
      (void)held->SendTo(*out, turn);  // dropped once the caller has gone
    };
    auto add = [held, flush](const base::Context& turn, AgentEvent::Kind kind,
                             const std::string& text) {
      if (text.empty()) return;
      AgentEvent& ev = held->Next();
      ev.kind = kind;
      ev.text.assign(text);
      ev.usage.reset();
      ev.stop = StopReason::EndTurn;
      // The queue takes no more at once.
      if (held->size() == kOutputQueueCapacity) flush(turn);
    };
    acpSink sink([add](const base::Context& turn,
                       const std::string& text) { add(turn, AgentEvent::Kind::Text, text); },
                 flush, add);
    StopReason stop = StopReason::EndTurn;
    // A turn over for the caller ends the call there and then, while the
    // worker still settles with the agent.
    if (Error e = self->runTurn(ctx, prompt, model, sessionKey, target, place, sink, stop,
                                [&closer](const Error& why) { closer.End(why); })) {
      closer.End(e);
      return;
    }
    // The agent answered the prompt: its turn is done.
    AgentEvent done;
    done.kind = AgentEvent::Kind::TurnDone;
    done.stop = stop;
    (void)out->Send(ctx, std::move(done));  // dropped once the caller has gone
  };
  try {
    std::thread(std::move(produce)).detach();
  } catch (const std::system_error& e) {
    pool_.Abandon(place);
    errs->TrySend(Error::New(std::string("start task: ") + e.what()));
    started.Raise();
    errs->Close();
    out->Close();
  }
  return ExecuteStreams{base::Receiver<AgentEvent>(out), base::Receiver<Error>(errs), started};
}

// Both run beside the pool: no worker is involved, so they answer while every
// worker is busy.
Error ACPBridge::CheckHealth(const base::Context& ctx) {
  return checkAgentVersion(ctx, cursorPath_);
}

base::Result<std::vector<std::string>> ACPBridge::ListModels(const base::Context& ctx) {
  return listAgentModels(ctx, cursorPath_);
}

std::shared_ptr<ACPBridge> newACPBridgeWithClock(const std::string& cursorPath,
                                                 std::shared_ptr<base::Logger> logger,
                                                 base::Duration timeout, bool chatOnly,
                                                 std::size_t workers, WallClock now,
                                                 base::Duration queueTimeout) {
  return std::make_shared<ACPBridge>(cursorPath, std::move(logger), timeout, chatOnly, workers,
                                     std::move(now), queueTimeout);
}

std::shared_ptr<Bridge> NewACPBridge(const std::string& cursorPath,
                                     std::shared_ptr<base::Logger> logger, base::Duration timeout,
                                     bool chatOnly, std::size_t workers,
                                     base::Duration queueTimeout) {
  return newACPBridgeWithClock(cursorPath, std::move(logger), timeout, chatOnly, workers, nullptr,
                               queueTimeout);
}

}  // namespace quorvane::bridge
