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

namespace quorvane::bridge {

using base::Error;

namespace {

std::vector<std::shared_ptr<acpWorker>> makeWorkers(const std::string& cursorPath,
                                                    const std::shared_ptr<base::Logger>& logger,
                                                    bool chatOnly, base::Duration timeout,
                                                    std::size_t n) {
  std::vector<std::shared_ptr<acpWorker>> workers;
  workers.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    workers.push_back(acpWorker::newACPWorker(cursorPath, logger, chatOnly, timeout));
  }
  return workers;
}

}  // namespace

ACPBridge::ACPBridge(std::string cursorPath, std::shared_ptr<base::Logger> logger,
                     base::Duration timeout, bool chatOnly, std::size_t workers, WallClock now)
    : cursorPath_(std::move(cursorPath)),
      logger_(std::move(logger)),
      timeout_(timeout),
      chatOnly_(chatOnly),
      workers_(makeWorkers(cursorPath_, logger_, chatOnly_, timeout_,
                           std::max<std::size_t>(workers, 1))),
      sessionTTL_(kACPSessionTTL),
      now_(now ? std::move(now) : WallClock([] { return std::chrono::system_clock::now(); })) {}

ACPBridge::~ACPBridge() { Shutdown(); }

void ACPBridge::Shutdown() {
  for (const auto& w : workers_) {
    w->lockRequest();
    w->resetLocked();
    w->unlockRequest();
  }
}

// The lock a target is taken with is handed on to runTurn, which the
// analysis cannot follow.
acpTurnTarget ACPBridge::pickWorker() QV_NO_THREAD_SAFETY_ANALYSIS {
  const std::size_t n = workers_.size();
  const std::uint64_t start = nextWorker_.fetch_add(1);
  // Taking the lock is the test of idleness, so two new sessions never both
  // count on the same idle worker.
  for (std::size_t k = 0; k < n; ++k) {
    const std::size_t i = (start + k) % n;
    if (workers_[i]->tryLockRequest()) {
      // The turn goes on after the worker taken, so the idle ones alternate.
      if (k > 0) nextWorker_.store(start + k + 1);
      return {workers_[i], "", true};
    }
  }
  return {workers_[start % n], "", false};
}

acpTurnTarget ACPBridge::resolveSession(const std::string& sessionKey, const std::string& model) {
  if (sessionKey.empty()) return pickWorker();
  const std::string m = normalizeModel(model);
  {
    base::MutexLock g(sessionsMu_);
    sweepExpiredSessionsLocked();
    auto found = sessions_.find(std::string_view(sessionKey));
    if (found != sessions_.end()) {
      const sessionList::iterator it = found->second;
      const acpSessionHandle& h = it->handle;
      if (h.WorkerIndex >= 0 && static_cast<std::size_t>(h.WorkerIndex) < workers_.size()) {
        const auto& w = workers_[static_cast<std::size_t>(h.WorkerIndex)];
        if (h.Model == m && w->Generation() == h.Generation) {
          it->handle.LastUsedAt = now_();
          lru_.splice(lru_.end(), lru_, it);
          return {w, h.SessionID, false, h.Generation};
        }
        // Another model, or a worker reset since: a new session, on the
        // same worker.
        eraseSessionLocked(it);
        return {w, "", false};
      }
      eraseSessionLocked(it);
    }
  }
  return pickWorker();
}

void ACPBridge::storeSession(const std::string& sessionKey, const std::string& model,
                             const std::shared_ptr<acpWorker>& worker, const std::string& sessionID,
                             std::uint64_t generation) {
  if (sessionKey.empty() || sessionID.empty()) return;
  auto pos = std::find(workers_.begin(), workers_.end(), worker);
  if (pos == workers_.end()) return;
  acpSessionHandle h;
  h.WorkerIndex = static_cast<int>(pos - workers_.begin());
  h.SessionID = sessionID;
  h.Model = normalizeModel(model);
  h.Generation = generation;
  base::MutexLock g(sessionsMu_);
  sweepExpiredSessionsLocked();
  h.LastUsedAt = now_();
  if (auto found = sessions_.find(std::string_view(sessionKey)); found != sessions_.end()) {
    const sessionList::iterator it = found->second;
    it->handle = std::move(h);
    lru_.splice(lru_.end(), lru_, it);
    return;
  }
  lru_.push_back(sessionEntry{sessionKey, std::move(h)});
  const sessionList::iterator it = std::prev(lru_.end());
  sessions_.emplace(std::string_view(it->key), it);
  if (lru_.size() > kACPMaxSessions) eraseSessionLocked(lru_.begin());
}

void ACPBridge::eraseSessionLocked(sessionList::iterator it) {
  sessions_.erase(std::string_view(it->key));
  lru_.erase(it);
}

void ACPBridge::sweepExpiredSessionsLocked() {
  if (sessionTTL_ <= std::chrono::system_clock::duration::zero()) return;
  const auto cutoff = now_() - sessionTTL_;
  // Every use moves its entry to the end, so the oldest come first.
  while (!lru_.empty() && lru_.front().handle.LastUsedAt < cutoff) eraseSessionLocked(lru_.begin());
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

Error ACPBridge::runTurn(const base::Context& ctx, const std::string& prompt,
                         const std::string& model, const std::string& sessionKey,
                         const acpSink& sink, StopReason& stop) {
  acpTurnTarget t = resolveSession(sessionKey, model);
  // The worker may move on while this call waits for it.
  std::uint64_t generation = t.generation;
  base::Result<std::string> used;
  if (t.locked) {
    // Taken by pickWorker, and let go here.
    acpRequestHeld held(t.worker->requestLock());
    used = t.worker->runLocked(ctx, prompt, model, t.sessionID, sink, &generation, &stop);
  } else {
    used = t.worker->run(ctx, prompt, model, t.sessionID, sink, &generation, &stop);
  }
  if (!used) return used.error();
  storeSession(sessionKey, model, t.worker, *used, generation);
  return Error();
}

ExecuteStreams ACPBridge::Execute(const base::Context& ctx, const std::string& prompt,
                                  const std::string& model, const std::string& sessionKey) {
  auto out = base::Queue<AgentEvent>::Make(kOutputQueueCapacity);
  auto errs = base::Queue<Error>::Make(kErrorQueueCapacity);
  auto produce = [self = shared_from_this(), ctx, prompt, model, sessionKey, out, errs] {
    struct CloseQueues {
      base::Queue<Error>& errs;
      base::Queue<AgentEvent>& out;
      ~CloseQueues() {
        errs.Close();
        out.Close();
      }
    } closer{*errs, *out};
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
    if (Error e = self->runTurn(ctx, prompt, model, sessionKey, sink, stop)) {
      errs->TrySend(e);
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
    errs->TrySend(Error::New(std::string("start task: ") + e.what()));
    errs->Close();
    out->Close();
  }
  return ExecuteStreams{base::Receiver<AgentEvent>(out), base::Receiver<Error>(errs)};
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
                                                 std::size_t workers, WallClock now) {
  return std::make_shared<ACPBridge>(cursorPath, std::move(logger), timeout, chatOnly, workers,
                                     std::move(now));
}

std::shared_ptr<Bridge> NewACPBridge(const std::string& cursorPath,
                                     std::shared_ptr<base::Logger> logger, base::Duration timeout,
                                     bool chatOnly, std::size_t workers) {
  return newACPBridgeWithClock(cursorPath, std::move(logger), timeout, chatOnly, workers, nullptr);
}

}  // namespace quorvane::bridge
