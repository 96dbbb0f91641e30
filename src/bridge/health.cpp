#include "bridge/health.h"

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "base/process.h"
#include "bridge/cli_bridge.h"

namespace quorvane::bridge {

namespace {

// One running "--version" probe and the callers waiting for its result.
struct VersionProbe {
  base::Signal done;
  base::Error result;      // set before done is raised
  int waiters = 0;         // callers still waiting (under probes().mu)
  bool abandoned = false;  // every waiter has gone: it is being killed
  base::CancelFunc cancel;
};

// The probe running for each executable path. Never destroyed: a probe's
// task may still finish while the process exits.
struct Probes {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<VersionProbe>> running;
};
Probes& probes() {
  static Probes* p = new Probes();
  return *p;
}

void finishProbe(const std::string& cursorPath, const std::shared_ptr<VersionProbe>& p,
                 base::Error result) {
  {
    std::lock_guard g(probes().mu);
    p->result = std::move(result);
    auto& running = probes().running;
    auto it = running.find(cursorPath);
    if (it != running.end() && it->second == p) running.erase(it);
  }
  p->done.Raise();
}

// Runs the probe on a task of its own, bound to ctx.
void runProbe(const std::string& cursorPath, const std::shared_ptr<VersionProbe>& p,
              const base::Context& ctx) {
  try {
    std::thread([cursorPath, p, ctx] {
      base::ProcessOptions opts;
      opts.program = cursorPath;
      opts.args = {"--version"};
      // The output says nothing the service needs; only the exit status counts.
      auto [out, err] = base::RunCollect(ctx, std::move(opts), /*join_stderr=*/true);
      (void)out;
      finishProbe(cursorPath, p, base::Error::Wrap("health check", err));
    }).detach();
  } catch (const std::system_error& e) {
    finishProbe(cursorPath, p,
                base::Error::New(std::string("health check: start task: ") + e.what()));
  }
}

}  // namespace

base::Error checkAgentVersion(const base::Context& ctx, const std::string& cursorPath) {
  for (;;) {
    std::shared_ptr<VersionProbe> p;
    bool joined = false;
    std::optional<base::Context> probeCtx;
    {
      std::lock_guard g(probes().mu);
      auto& slot = probes().running[cursorPath];
      if (!slot) {
        slot = std::make_shared<VersionProbe>();
        slot->waiters = 1;
        // The probe's own context: it serves every waiter, so it ends only
        // when the last of them has gone.
        auto own = base::WithCancel(base::Context::Background());
        slot->cancel = own.cancel;
        probeCtx = own.ctx;
        p = slot;
        joined = true;
      } else {
        p = slot;
        if (!p->abandoned) {
          ++p->waiters;
          joined = true;
        }
      }
    }
    if (probeCtx) runProbe(cursorPath, p, *probeCtx);
    // What each wait below returns: the probe's end or the caller's.
    enum : std::size_t { kProbeDone, kCallerGone };
    if (!joined) {
      // A probe nobody waits for any more is being killed: the next one
      // starts once it has gone, so that only one runs at a time.
      if (base::WaitFirst({&p->done, &ctx}) == kCallerGone)
        return base::Error::Wrap("health check", ctx.Err());
      continue;
    }
    if (base::WaitFirst({&p->done, &ctx}) == kProbeDone) {
      std::lock_guard g(probes().mu);
      return p->result;
    }
    base::CancelFunc kill;
    bool last = false;
    {
      std::lock_guard g(probes().mu);
      if (--p->waiters == 0 && !p->done.Raised()) {
        p->abandoned = true;
        kill = p->cancel;
        last = true;
      }
    }
    if (last) {
      // The last waiter sees the process gone before it returns, so that a
      // service stopping during a probe leaves no agent behind.
      kill();
      p->done.Wait();
    }
    return base::Error::Wrap("health check", ctx.Err());
  }
}

base::Result<std::vector<std::string>> listAgentModels(const base::Context& ctx,
                                                       const std::string& cursorPath,
                                                       base::Duration limit) {
  auto [bounded, cancel] = base::WithTimeout(ctx, limit);
  base::ScopedCancel release(cancel);
  base::ProcessOptions opts;
  opts.program = cursorPath;
  opts.args = {"models"};
  auto [out, err] = base::RunCollect(bounded, std::move(opts), /*join_stderr=*/true);
  if (out.context_ended && !ctx.Ended()) {
    return base::Fail("list models: no listing within " + base::FormatDuration(limit));
  }
  if (out.context_ended) return base::Fail(base::Error::Wrap("list models", ctx.Err()));
  if (err) return base::Fail(base::Error::Wrap("list models", err));
  return parseModelsOutput(out.out);
}

}  // namespace quorvane::bridge
