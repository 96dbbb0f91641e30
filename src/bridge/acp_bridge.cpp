#include "bridge/acp_bridge.h"

#include <algorithm>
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
      workers_(makeWorkers(cursorPath_, logger_, chatOnly_, timeout_, std::max<std::size_t>(workers, 1))),
      sessionTTL_(kACPSessionTTL),
      now_(now ? std::move(now) : WallClock([] { return std::chrono::system_clock::now(); })) {}

ACPBridge::~ACPBridge() {
  for (const auto& w : workers_) {
    w->lockRequest();
    w->resetLocked();
    w->unlockRequest();
  }
}

std::shared_ptr<acpWorker> ACPBridge::pickWorker() {
  const std::uint32_t n = nextWorker_.fetch_add(1);
  return workers_[n % workers_.size()];
}

std::pair<std::shared_ptr<acpWorker>, std::string> ACPBridge::resolveSession(
    const std::string& sessionKey, const std::string& model) {
  const std::string m = normalizeModel(model);
  if (sessionKey.empty()) return {pickWorker(), ""};
  std::lock_guard g(sessionsMu_);
  cleanupExpiredSessionsLocked();
  auto it = sessions_.find(sessionKey);
  if (it == sessions_.end()) return {pickWorker(), ""};
  acpSessionHandle h = it->second;
  if (h.Model != m) {
    sessions_.erase(it);
    if (h.WorkerIndex >= 0 && static_cast<std::size_t>(h.WorkerIndex) < workers_.size()) {
      return {workers_[h.WorkerIndex], ""};
    }
    return {pickWorker(), ""};
  }
  if (h.WorkerIndex < 0 || static_cast<std::size_t>(h.WorkerIndex) >= workers_.size()) {
    sessions_.erase(it);
    return {pickWorker(), ""};
  }
  const auto& w = workers_[h.WorkerIndex];
  if (w->Generation() != h.Generation) {
    sessions_.erase(it);
    return {w, ""};
  }
  it->second.LastUsedAt = now_();
  return {w, h.SessionID};
}

void ACPBridge::storeSession(const std::string& sessionKey, const std::string& model,
                             const std::shared_ptr<acpWorker>& worker,
                             const std::string& sessionID) {
  if (sessionKey.empty() || sessionID.empty()) return;
  auto pos = std::find(workers_.begin(), workers_.end(), worker);
  if (pos == workers_.end()) return;
  acpSessionHandle h;
  h.WorkerIndex = static_cast<int>(pos - workers_.begin());
  h.SessionID = sessionID;
  h.Model = normalizeModel(model);
  h.Generation = worker->Generation();
  std::lock_guard g(sessionsMu_);
  cleanupExpiredSessionsLocked();
  h.LastUsedAt = now_();
  sessions_[sessionKey] = std::move(h);
}

void ACPBridge::cleanupExpiredSessionsLocked() {
  if (sessionTTL_ <= std::chrono::system_clock::duration::zero()) return;
  const auto cutoff = now_() - sessionTTL_;
  std::erase_if(sessions_, [&](const auto& entry) { return entry.second.LastUsedAt < cutoff; });
}

std::optional<acpSessionHandle> ACPBridge::sessionHandle(const std::string& sessionKey) const {
  std::lock_guard g(sessionsMu_);
  auto it = sessions_.find(sessionKey);
  if (it == sessions_.end()) return std::nullopt;
  return it->second;
}

ExecuteStreams ACPBridge::Execute(const base::Context& ctx, const std::string& prompt,
                                  const std::string& model, const std::string& sessionKey) {
  auto out = base::Queue<std::string>::Make(kOutputQueueCapacity);
  auto errs = base::Queue<Error>::Make(kErrorQueueCapacity);
  auto produce = [self = shared_from_this(), ctx, prompt, model, sessionKey, out, errs] {
    struct CloseQueues {
      base::Queue<Error>& errs;
      base::Queue<std::string>& out;
      ~CloseQueues() {
        errs.Close();
        out.Close();
      }
    } closer{*errs, *out};
    auto [worker, sessionID] = self->resolveSession(sessionKey, model);
    auto sink = [out](const base::Context& turn, const std::string& text) {
      if (text.empty()) return;
      (void)out->Send(turn, text);  // dropped once the caller has gone
    };
    auto used = worker->run(ctx, prompt, model, sessionID, sink);
    if (!used) {
      errs->TrySend(used.error());
      return;
    }
    self->storeSession(sessionKey, model, worker, *used);
  };
  try {
    std::thread(std::move(produce)).detach();
  } catch (const std::system_error& e) {
    errs->TrySend(Error::New(std::string("start task: ") + e.what()));
    errs->Close();
    out->Close();
  }
  return ExecuteStreams{base::Receiver<std::string>(out), base::Receiver<Error>(errs)};
}

base::Result<std::string> ACPBridge::ExecuteSync(const base::Context& ctx,
                                                 const std::string& prompt,
                                                 const std::string& model,
                                                 const std::string& sessionKey) {
  auto [worker, sessionID] = resolveSession(sessionKey, model);
  std::string text;
  auto used = worker->run(ctx, prompt, model, sessionID,
                          [&text](const base::Context&, const std::string& piece) { text += piece; });
  if (!used) return base::Fail(used.error());
  storeSession(sessionKey, model, worker, *used);
  return std::string(base::TrimSpace(text));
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
