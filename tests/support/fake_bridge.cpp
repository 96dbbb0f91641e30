#include "support/fake_bridge.h"

#include "base/timer.h"
#include "bridge/stream_json_events.h"
#include "support/agent_lines.h"

namespace quorvane::testing {

// Takes the threads out under the lock and joins them without it. A hold_open producer finishes
// only when its caller's context ends, so that context must end first or the join blocks.
FakeBridge::~FakeBridge() {
  std::vector<std::thread> producers;
  {
    std::lock_guard lk(mu_);
    producers.swap(producers_);
  }
  for (auto& t : producers) t.join();
}

void FakeBridge::SetHealth(base::Error err, base::Duration delay) {
  std::lock_guard lk(mu_);
  health_err_ = std::move(err);
  health_delay_ = delay;
}

void FakeBridge::SetExecute(Stream s) {
  std::lock_guard lk(mu_);
  stream_ = std::move(s);
  reply_.reset();
}

void FakeBridge::SetReply(base::Result<std::string> reply, base::Duration delay) {
  std::lock_guard lk(mu_);
  reply_ = std::move(reply);
  reply_delay_ = delay;
}

void FakeBridge::SetModels(base::Result<std::vector<std::string>> models, base::Duration delay) {
  std::lock_guard lk(mu_);
  models_ = std::move(models);
  models_delay_ = delay;
}

void FakeBridge::SetItemKind(AgentItems k) {
  std::lock_guard lk(mu_);
  kind_ = k;
}

void FakeBridge::Called(std::atomic<int>& counter) {
  {
    // The counter is atomic, yet it changes under mu_: otherwise a waiter could find it too low,
    // miss the notification that follows at once, and sleep until its timeout.
    std::lock_guard lk(mu_);
    ++counter;
  }
  called_.notify_all();
}

bool FakeBridge::WaitCalls(const std::atomic<int>& counter, int n, base::Duration timeout) const {
  std::unique_lock lk(mu_);
  // Calls log themselves before they count themselves, so once this returns true the first n log
  // entries are there. The calls may still be in their delay.
  return called_.wait_for(lk, timeout, [&] { return counter.load() >= n; });
}

bool FakeBridge::WaitHealthCalls(int n, base::Duration timeout) const {
  return WaitCalls(health_calls_, n, timeout);
}
bool FakeBridge::WaitExecuteCalls(int n, base::Duration timeout) const {
  return WaitCalls(execute_calls_, n, timeout);
}
bool FakeBridge::WaitModelsCalls(int n, base::Duration timeout) const {
  return WaitCalls(models_calls_, n, timeout);
}

bool FakeBridge::Pause(const base::Context& ctx, base::Duration d) {
  // Checked before the delay, so a context that has already ended fails the call even when no
  // delay is set.
  if (ctx.Ended()) return false;
  if (d <= base::Duration::zero()) return true;
  base::Timer t(d);
  // The result is the index of what came first: 0 for the context, 1 for the timer.
  return base::WaitFirst({&ctx, &t}) == 1;
}

base::Error FakeBridge::CheckHealth(const base::Context& ctx) {
  base::Error err;
  base::Duration delay;
  {
    std::lock_guard lk(mu_);
    health_log_.push_back(Call{.ctx = ctx, .at = base::Clock::now()});
    // Copied under the lock, so a later SetHealth affects later calls and not this one during its
    // delay.
    err = health_err_;
    delay = health_delay_;
  }
  Called(health_calls_);
  if (!Pause(ctx, delay)) return base::Error::Wrap("health check", ctx.Err());
  return err;
}

std::vector<bridge::AgentEvent> AgentItemReader::Item(std::string item) {
  std::vector<bridge::AgentEvent> events;
  if (kind_ == AgentItems::StreamJSONLines) {
    lines_.Line(item, [&events]() -> bridge::AgentEvent& { return events.emplace_back(); });
  } else if (!item.empty()) {
    events.emplace_back().text = std::move(item);
  }
  return events;
}

std::vector<bridge::AgentEvent> AgentItemReader::End() {
  std::vector<bridge::AgentEvent> events;
  if (kind_ == AgentItems::StreamJSONLines) {
    lines_.Finish([&events]() -> bridge::AgentEvent& { return events.emplace_back(); });
  } else {
    events.emplace_back().kind = bridge::AgentEvent::Kind::TurnDone;
  }
  return events;
}

void FakeBridge::Produce(const base::Context& ctx, Stream s, AgentItems kind,
                         const std::shared_ptr<base::Queue<bridge::AgentEvent>>& out,
                         const std::shared_ptr<base::Queue<base::Error>>& errs,
                         const base::Signal& started, const base::Signal& finished) {
  auto end = [&](const base::Error& err) {
    if (err) errs->TrySend(err);
    started.Raise();
    errs->Close();
    out->Close();
    finished.Raise();
  };
  if (!Pause(ctx, s.start_delay)) return end(ctx.Err());
  if (s.start_error) return end(s.start_error);
  started.Raise();
  base::Error err;
  if (s.error_first && s.error) {
    errs->TrySend(s.error);
    s.error = {};
  }
  AgentItemReader reader(kind);
  auto send = [&](std::vector<bridge::AgentEvent> events) -> base::Error {
    for (bridge::AgentEvent& ev : events) {
      if (base::Error e = out->Send(ctx, std::move(ev))) return e;
    }
    return {};
  };
  for (auto& item : s.items) {
    if (!Pause(ctx, s.item_delay)) {
      err = ctx.Err();
      break;
    }
    if ((err = send(reader.Item(std::move(item))))) break;
  }
  if (!err && !Pause(ctx, s.end_delay)) err = ctx.Err();
  if (!err) {
    if (s.hold_open) {
      ctx.Done().Wait();
      err = ctx.Err();
    } else {
      err = s.error;
    }
  }
  if (!err) err = send(reader.End());
  end(err);
}

bridge::ExecuteStreams FakeBridge::Execute(const base::Context& ctx, const std::string& prompt,
                                           const std::string& model,
                                           const std::string& sessionKey) {
  auto out = base::Queue<bridge::AgentEvent>::Make(bridge::kOutputQueueCapacity);
  auto errs = base::Queue<base::Error>::Make(bridge::kErrorQueueCapacity);
  base::Signal started;
  base::Signal finished;
  {
    std::lock_guard lk(mu_);
    execute_log_.push_back(Call{prompt, model, sessionKey, ctx, base::Clock::now(), finished});
    producers_.emplace_back(Produce, ctx, reply_ ? replyStream() : stream_, kind_, out, errs,
                            started, finished);
  }
  Called(execute_calls_);
  return bridge::ExecuteStreams{base::Receiver<bridge::AgentEvent>(out),
                                base::Receiver<base::Error>(errs), started};
}

FakeBridge::Stream FakeBridge::replyStream() const {
  Stream s;
  s.item_delay = reply_delay_;
  if (!*reply_) {
    s.error = reply_->error();
    s.end_delay = reply_delay_;
    return s;
  }
  const std::string& text = **reply_;
  if (kind_ == AgentItems::TextFragments) {
    s.items = {text};
    return s;
  }
  s.items = {agent_lines::AssistantLine(text), agent_lines::kResultLine};
  return s;
}

base::Result<std::vector<std::string>> FakeBridge::ListModels(const base::Context& ctx) {
  base::Result<std::vector<std::string>> models;
  base::Duration delay;
  {
    std::lock_guard lk(mu_);
    models_log_.push_back(Call{.ctx = ctx, .at = base::Clock::now()});
    models = models_;
    delay = models_delay_;
  }
  Called(models_calls_);
  if (!Pause(ctx, delay)) return base::Fail(base::Error::Wrap("list models", ctx.Err()));
  return models;
}

std::vector<FakeBridge::Call> FakeBridge::HealthLog() const {
  std::lock_guard lk(mu_);
  return health_log_;
}
std::vector<FakeBridge::Call> FakeBridge::ExecuteLog() const {
  std::lock_guard lk(mu_);
  return execute_log_;
}
std::vector<FakeBridge::Call> FakeBridge::ModelsLog() const {
  std::lock_guard lk(mu_);
  return models_log_;
}

}  // namespace quorvane::testing
