#include "server/health.h"

#include <chrono>

#include "base/context.h"
#include "base/json.h"
#include "base/version.h"
#include "server/server.h"

namespace quorvane::server {

base::Error RecentHealth::Check(const base::Context& ctx, const Probe& probe) {
  for (;;) {
    std::shared_ptr<Flight> flight;
    bool mine = false;
    {
      base::MutexLock g(mu_);
      if (lastAt_ && base::Clock::now() - *lastAt_ <= maxAge_) return last_;
      if (!running_) {
        running_ = std::make_shared<Flight>();
        mine = true;
      }
      flight = running_;
    }
    if (mine) {
      base::Error result = probe(ctx);
      {
        base::MutexLock g(mu_);
        if (!ctx.Ended()) {
          last_ = result;
          lastAt_ = base::Clock::now();
          flight->result = result;
          flight->finished = true;
        }
        running_.reset();
      }
      flight->done.Raise();
      return result;
    }
    enum : std::size_t { kProbeDone, kCallerGone };
    if (base::WaitFirst({&flight->done, &ctx}) == kCallerGone) {
      return base::Error::Wrap("health check", ctx.Err());
    }
    base::MutexLock g(mu_);
    if (flight->finished) return flight->result;
  }
}

void Server::handleHealth(ResponseWriter& w, Request& r) {
  using namespace std::chrono_literals;
  auto [ctx, cancel] = base::WithTimeout(r.ctx, 5s);
  base::ScopedCancel release(cancel);

  base::Error err =
      health_.Check(ctx, [this](const base::Context& c) { return br().CheckHealth(c); });
  std::string cli = err ? "unavailable: " + err.message() : "available";

  base::json::Value reply = base::json::Value::MakeObject();
  reply["cursor_cli"] = cli;
  reply["status"] = "ok";
  reply["version"] = base::kVersion;
  writeJSON(w, 200, base::json::Marshal(reply));
}

}  // namespace quorvane::server
