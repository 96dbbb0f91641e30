#include "bridge/acp_worker.h"

#include <utility>

namespace quorvane::bridge {

acpWorker::acpWorker(std::shared_ptr<base::Logger> logger, std::string cursorPath, bool chatOnly,
                     base::Duration timeout, base::Context stopping)
    : logger_(std::move(logger)),
      agent_(std::move(cursorPath), chatOnly, timeout),
      turn_(timeout, std::move(stopping)) {}

std::shared_ptr<acpWorker> acpWorker::newACPWorker(std::string cursorPath,
                                                   std::shared_ptr<base::Logger> logger,
                                                   bool chatOnly, base::Duration timeout,
                                                   base::Context stopping) {
  return std::shared_ptr<acpWorker>(new acpWorker(std::move(logger), std::move(cursorPath),
                                                  chatOnly, timeout, std::move(stopping)));
}

base::Result<std::string> acpWorker::run(const base::Context& ctx, const std::string& prompt,
                                         const std::string& model, std::string sessionID,
                                         acpSink sink, std::uint64_t* generation, StopReason* stop,
                                         const acpTurnOver& over) {
  if (base::Error e = requestLock().Lock(ctx)) return base::Fail(e);
  acpRequestHeld held(requestLock());
  return runLocked(ctx, prompt, model, std::move(sessionID), std::move(sink), generation, stop,
                   over);
}

}  // namespace quorvane::bridge
