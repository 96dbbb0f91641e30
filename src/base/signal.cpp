#include "base/signal.h"

#include <algorithm>
#include <map>

namespace quorvane::base {

void Waker::Notify() {
  {
    std::lock_guard lk(mu_);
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
  auto it = std::find(wakers_.begin(), wakers_.end(), w);
  if (it != wakers_.end()) wakers_.erase(it);
  size_.store(wakers_.size());
}

void WakerList::NotifyAll() {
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
  fn();
  return Registration();
}

void Signal::Unregister(const std::shared_ptr<void>& p, std::uint64_t id) {
  auto* s = static_cast<State*>(p.get());
  std::unique_lock lk(s->mu);
  if (s->callbacks.erase(id) > 0) return;
  // Already taken by Raise: wait until it has finished, unless we are it.
  if (s->running_id == id && s->running_thread == std::this_thread::get_id()) return;
  s->cv.wait(lk, [&] { return s->running_id != id; });
}

void Signal::AddWaker(const std::shared_ptr<Waker>& w) const { state_->wakers.Add(w); }
void Signal::RemoveWaker(const std::shared_ptr<Waker>& w) const { state_->wakers.Remove(w); }

// ---- TimerService ----

struct TimerService::Impl {
  std::mutex mu;
  std::condition_variable cv;
  std::multimap<Clock::time_point, std::uint64_t> by_time;
  std::map<std::uint64_t, std::pair<Clock::time_point, std::function<void()>>> entries;
  std::uint64_t next_id = 1;
  std::uint64_t running_id = 0;
  std::thread::id loop_thread;
};

TimerService& TimerService::Instance() {
  // Never destroyed: timers may be cancelled from static destructors.
  static TimerService* service = new TimerService();
  return *service;
}

TimerService::TimerService() : impl_(new Impl) {
  std::thread t([this] { Loop(); });
  impl_->loop_thread = t.get_id();
  t.detach();
}

std::uint64_t TimerService::Schedule(Clock::time_point when, std::function<void()> fn) {
  std::uint64_t id;
  bool earliest;
  {
    std::lock_guard lk(impl_->mu);
    id = impl_->next_id++;
    impl_->entries.emplace(id, std::make_pair(when, std::move(fn)));
    auto it = impl_->by_time.emplace(when, id);
    earliest = it == impl_->by_time.begin();
  }
  if (earliest) impl_->cv.notify_all();
  return id;
}

bool TimerService::Cancel(std::uint64_t id) {
  std::unique_lock lk(impl_->mu);
  auto it = impl_->entries.find(id);
  if (it != impl_->entries.end()) {
    auto range = impl_->by_time.equal_range(it->second.first);
    for (auto r = range.first; r != range.second; ++r) {
      if (r->second == id) {
        impl_->by_time.erase(r);
        break;
      }
    }
    impl_->entries.erase(it);
    return true;
  }
  if (impl_->running_id == id && std::this_thread::get_id() != impl_->loop_thread) {
    impl_->cv.wait(lk, [&] { return impl_->running_id != id; });
  }
  return false;
}

void TimerService::Loop() {
  std::unique_lock lk(impl_->mu);
  for (;;) {
    if (impl_->by_time.empty()) {
      impl_->cv.wait(lk);
      continue;
    }
    auto first = impl_->by_time.begin();
    if (Clock::now() < first->first) {
      // A copy: Cancel may erase the entry (and its key) during the wait.
      const Clock::time_point when = first->first;
      impl_->cv.wait_until(lk, when);
      continue;
    }
    std::uint64_t id = first->second;
    impl_->by_time.erase(first);
    auto e = impl_->entries.find(id);
    std::function<void()> fn = std::move(e->second.second);
    impl_->entries.erase(e);
    impl_->running_id = id;
    lk.unlock();
    fn();
    lk.lock();
    impl_->running_id = 0;
    impl_->cv.notify_all();
  }
}

// ---- Timer ----

Timer::Timer(Duration d) {
  Signal s = fired_;
  id_ = TimerService::Instance().Schedule(Clock::now() + d, [s] { s.Raise(); });
}

Timer::~Timer() { Stop(); }

bool Timer::Stop() { return TimerService::Instance().Cancel(id_); }

}  // namespace quorvane::base
