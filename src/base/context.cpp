#include "base/context.h"

#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "base/timer.h"

namespace quorvane::base {

Error CanceledError() {
  static const Error e = Error::New("context canceled", ErrorKind::Canceled);
  return e;
}

Error DeadlineExceededError() {
  static const Error e = Error::New("context deadline exceeded", ErrorKind::DeadlineExceeded);
  return e;
}

Error ShuttingDownError() {
  static const Error e = Error::New("service shutting down", ErrorKind::ShuttingDown);
  return e;
}

struct Context::State {
  State() = default;
  // A derived context starts with its parent's deadline.
  explicit State(std::optional<Clock::time_point> d) : deadline(d) {}

  Signal done;
  Mutex mu;
  Error err QV_GUARDED_BY(mu);
  std::optional<Clock::time_point> deadline QV_GUARDED_BY(mu);
  bool never_ends = false;                    // set before the state is shared
  Registration parent_reg QV_GUARDED_BY(mu);  // unregistered when this context ends first
  std::uint64_t timer_id QV_GUARDED_BY(mu) = 0;

  // Ends the context with `e` unless it has already ended.
  void End(const Error& e) QV_EXCLUDES(mu) {
    Registration parent;
    std::uint64_t timer = 0;
    {
      MutexLock lk(mu);
      if (err) return;
      err = e;
      parent = std::move(parent_reg);
      timer = timer_id;
      timer_id = 0;
    }
    done.Raise();
    if (timer != 0) TimerService::Instance().Cancel(timer);
    // `parent` is released here: a child that ended on its own no longer sits
    // in its parent's callback list.
  }
};

Context Context::Background() {
  static const Context bg = [] {
    auto s = std::make_shared<State>();
    s->never_ends = true;
    return Context(s);
  }();
  return bg;
}

const Signal& Context::Done() const { return state_->done; }

Error Context::Err() const {
  MutexLock lk(state_->mu);
  return state_->err;
}

std::optional<Clock::time_point> Context::Deadline() const {
  MutexLock lk(state_->mu);
  return state_->deadline;
}

Registration Context::OnDone(std::function<void()> fn) const {
  if (state_->never_ends) return Registration();
  return state_->done.OnRaise(std::move(fn));
}

void CancelFunc::operator()() const {
  if (state_) state_->End(CanceledError());
}

void CancelFunc::operator()(const Error& cause) const {
  if (state_) state_->End(cause ? cause : CanceledError());
}

ContextAndCancel WithCancel(const Context& parent) {
  auto s = std::make_shared<Context::State>(parent.Deadline());
  std::weak_ptr<Context::State> weak = s;
  auto reg = parent.OnDone([weak, p = parent] {
    if (auto child = weak.lock()) child->End(p.Err());
  });
  {
    MutexLock lk(s->mu);
    // If the parent had already ended, the callback has run and ended s.
    if (!s->err) s->parent_reg = std::move(reg);
  }
  return ContextAndCancel{Context(s), CancelFunc(s)};
}

ContextAndCancel WithDeadline(const Context& parent, Clock::time_point deadline) {
  auto parent_deadline = parent.Deadline();
  if (parent_deadline && *parent_deadline <= deadline) return WithCancel(parent);
  ContextAndCancel cc = WithCancel(parent);
  auto& s = cc.ctx.state_;
  std::weak_ptr<Context::State> weak = s;
  MutexLock lk(s->mu);
  s->deadline = deadline;
  if (!s->err) {
    s->timer_id = TimerService::Instance().Schedule(deadline, [weak] {
      if (auto st = weak.lock()) st->End(DeadlineExceededError());
    });
  }
  return cc;
}

ContextAndCancel WithTimeout(const Context& parent, Duration timeout) {
  return WithDeadline(parent, Clock::now() + timeout);
}

}  // namespace quorvane::base
