/*
 * Blocks threads until something happens, either one event out of several or a single one-shot
 * signal that also runs callbacks. A multi-event wait adds one shared waker to the list of each
 * event, and a change in an event notifies its list so that the waiter checks again. Raising a
 * signal sets its flag, wakes both kinds of waiter, then runs the callbacks on the raising thread.
 * A registration removes its callback when it is reset or destroyed, and may block while that
 * callback runs elsewhere.
 */
#include "base/signal.h"

#include <algorithm>
#include <map>

namespace quorvane::base {

void Waker::Notify() {
  {
    std::lock_guard lk(mu_);
    // The flag latches, so a notification that comes before Wait makes the next Wait return at
    // once; several before it count as one.
    notified_ = true;
  }
  cv_.notify_all();
}

void Waker::Wait() {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return notified_; });
  notified_ = false;
}

void WakerList::Add(const std::shared_ptr<Waker>& w) {
  std::lock_guard lk(mu_);
  wakers_.push_back(w);
  size_.store(wakers_.size());
}

void WakerList::Remove(const std::shared_ptr<Waker>& w) {
  std::lock_guard lk(mu_);
  // Takes out one entry only: an event listed twice in a WaitFirst call is added twice and removed
  // twice.
  auto it = std::find(wakers_.begin(), wakers_.end(), w);
  if (it != wakers_.end()) wakers_.erase(it);
  size_.store(wakers_.size());
}

void WakerList::NotifyAll() {
  // Spares the mutex when nobody waits. A waiter added just after this read loses nothing, since
  // WaitFirst checks the events again after adding.
  if (size_.load() == 0) return;
  std::vector<std::shared_ptr<Waker>> copy;
  {
    std::lock_guard lk(mu_);
    if (wakers_.empty()) return;
    copy = wakers_;
  }
  for (auto& w : copy) w->Notify();
}

std::size_t WaitFirst(std::initializer_list<const Waitable*> events) {
  return WaitFirst(std::vector<const Waitable*>(events));
}

// The lowest ready index wins: with entries 1 and 2 ready it returns 1. Null entries are skipped
// but keep their place. At least one entry must be non-null, or nothing can end the wait.
std::size_t WaitFirst(const std::vector<const Waitable*>& events) {
  auto check = [&]() -> std::size_t {
    for (std::size_t i = 0; i < events.size(); ++i) {
      if (events[i] && events[i]->Ready()) return i;
    }
    return events.size();
  };
  if (auto i = check(); i < events.size()) return i;
  // Subscribe first, then re-check, so a change between the two is not lost.
  auto waker = std::make_shared<Waker>();
  for (auto* e : events) {
    if (e) e->AddWaker(waker);
  }
  std::size_t found;
  while ((found = check()) == events.size()) waker->Wait();
  for (auto* e : events) {
    if (e) e->RemoveWaker(waker);
  }
  return found;
}

// ---- Registration ----

Registration::Registration(std::shared_ptr<void> state, std::uint64_t id,
                           void (*unregister)(const std::shared_ptr<void>&, std::uint64_t))
    : state_(std::move(state)), id_(id), unregister_(unregister) {}

Registration::Registration(Registration&& o) noexcept
    : state_(std::move(o.state_)), id_(o.id_), unregister_(o.unregister_) {
  o.unregister_ = nullptr;
}

Registration& Registration::operator=(Registration&& o) noexcept {
  if (this != &o) {
    // Drops the old callback first, which may wait for it to finish, so the caller must not hold a
    // lock that callback takes.
    Reset();
    state_ = std::move(o.state_);
    id_ = o.id_;
    unregister_ = o.unregister_;
    o.unregister_ = nullptr;
  }
  return *this;
}

Registration::~Registration() { Reset(); }

void Registration::Reset() {
  if (unregister_ && state_) unregister_(state_, id_);
  unregister_ = nullptr;
  state_.reset();
}

// ---- Signal ----

struct Signal::State {
  std::mutex mu;
  std::condition_variable cv;
  bool raised = false;
  // Ids start at 1 because a running_id of 0 means that no callback is running.
  std::uint64_t next_id = 1;
  std::map<std::uint64_t, std::function<void()>> callbacks;
  // The callback being run by Raise, so Unregister can wait for it.
  std::uint64_t running_id = 0;
  std::thread::id running_thread;
  WakerList wakers;
};

Signal::Signal() : state_(std::make_shared<State>()) {}

bool Signal::Raise() const {
  std::map<std::uint64_t, std::function<void()>> callbacks;
  {
    std::lock_guard lk(state_->mu);
    if (state_->raised) return false;
    state_->raised = true;
  }
  state_->cv.notify_all();
  state_->wakers.NotifyAll();
  // Run callbacks one by one; each is removed before it runs so that an
  // Unregister racing with it can see whether it still has to wait.
  for (;;) {
    std::function<void()> fn;
    {
      std::unique_lock lk(state_->mu);
      if (state_->callbacks.empty()) {
        state_->running_id = 0;
        break;
      }
      auto it = state_->callbacks.begin();
      state_->running_id = it->first;
      state_->running_thread = std::this_thread::get_id();
      fn = std::move(it->second);
      state_->callbacks.erase(it);
    }
    // Run without the mutex, so the callback may itself use this signal.
    fn();
    {
      std::lock_guard lk(state_->mu);
      state_->running_id = 0;
    }
    state_->cv.notify_all();
  }
  return true;
}

bool Signal::Raised() const {
  std::lock_guard lk(state_->mu);
  return state_->raised;
}

void Signal::Wait() const {
  std::unique_lock lk(state_->mu);
  state_->cv.wait(lk, [&] { return state_->raised; });
}

bool Signal::WaitFor(Duration d) const {
  std::unique_lock lk(state_->mu);
  return state_->cv.wait_for(lk, d, [&] { return state_->raised; });
}

Registration Signal::OnRaise(std::function<void()> fn) const {
  std::uint64_t id;
  {
    std::lock_guard lk(state_->mu);
    if (!state_->raised) {
      id = state_->next_id++;
      state_->callbacks.emplace(id, std::move(fn));
      return Registration(state_, id, &Signal::Unregister);
    }
  }
  // Already raised: fn runs here, on the caller's thread, before OnRaise returns, and there is
  // nothing left to unregister.
  fn();
  return Registration();
}

void Signal::Unregister(const std::shared_ptr<void>& p, std::uint64_t id) {
  auto* s = static_cast<State*>(p.get());
  std::unique_lock lk(s->mu);
  // Erased before Raise took it, so it will never run.
  if (s->callbacks.erase(id) > 0) return;
  // Already taken by Raise: wait until it has finished, unless we are it.
  if (s->running_id == id && s->running_thread == std::this_thread::get_id()) return;
  s->cv.wait(lk, [&] { return s->running_id != id; });
}

void Signal::AddWaker(const std::shared_ptr<Waker>& w) const { state_->wakers.Add(w); }
void Signal::RemoveWaker(const std::shared_ptr<Waker>& w) const { state_->wakers.Remove(w); }

}  // namespace quorvane::base
