/*
 * Contexts form a tree of shared states, each ending at most once and with one reason. Cancel
 * functions, deadline timers and the parent's done callback all go through State::End, which
 * records the reason under the mutex and then raises the signal. WithCancel links a child to its
 * parent; WithDeadline adds a timer only when the new deadline comes first.
 */
#include "base/context.h"

#include <mutex>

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
  Signal done;
  std::mutex mu;
  Error err;
  std::optional<Clock::time_point> deadline;
  bool never_ends = false;
  Registration parent_reg;  // unregistered when this context ends first
  std::uint64_t timer_id = 0;

  // Ends the context with `e` unless it has already ended.
  void End(const Error& e) {
    Registration parent;
    std::uint64_t timer = 0;
    {
      std::lock_guard lk(mu);
      // A set err doubles as the ended flag, so the first reason wins.
      if (err) return;
      err = e;
      parent = std::move(parent_reg);
      timer = timer_id;
      timer_id = 0;
    }
    // Raised after mu is released, because child callbacks call Err() on this context, which locks
    // mu again; they find err already set.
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
  std::lock_guard lk(state_->mu);
  return state_->err;
}

std::optional<Clock::time_point> Context::Deadline() const {
  std::lock_guard lk(state_->mu);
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
  auto s = std::make_shared<Context::State>();
  {
    std::lock_guard lk(parent.state_->mu);
    s->deadline = parent.state_->deadline;
  }
  // Weak, so that the callback held by the parent does not keep an abandoned child alive.
  std::weak_ptr<Context::State> weak = s;
  Context p = parent;
  auto reg = parent.OnDone([weak, p] {
    if (auto child = weak.lock()) child->End(p.Err());
  });
  {
    std::lock_guard lk(s->mu);
    // If the parent had already ended, the callback has run and ended s.
    if (!s->err) s->parent_reg = std::move(reg);
  }
  return ContextAndCancel{Context(s), CancelFunc(s)};
}

ContextAndCancel WithDeadline(const Context& parent, Clock::time_point deadline) {
  auto parent_deadline = parent.Deadline();
  // With a parent due in 5 s and a request for 10 s, no timer is made: the parent's end reaches
  // the child first. Equal deadlines take this path too.
  if (parent_deadline && *parent_deadline <= deadline) return WithCancel(parent);
  ContextAndCancel cc = WithCancel(parent);
  auto& s = cc.ctx.state_;
  std::weak_ptr<Context::State> weak = s;
  // Held until timer_id is stored, so that End on another thread cannot run between the check of
  // err and the store, leaving the timer uncancelled.
  std::lock_guard lk(s->mu);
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
