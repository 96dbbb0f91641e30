/*
 * Runs timed callbacks on one detached thread that sleeps until the earliest due time. Schedule
 * and Cancel edit two maps under one mutex: by_time gives the order and entries holds the callback
 * for each id, so both must change together. The single condition variable serves the loop waiting
 * for work and cancellers waiting for a running callback. Timer builds on this by scheduling the
 * raising of its signal.
 */
#include "base/timer.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

namespace quorvane::base {

// ---- TimerService ----

struct TimerService::Impl {
  std::mutex mu;
  std::condition_variable cv;
  std::multimap<Clock::time_point, std::uint64_t> by_time;
  std::map<std::uint64_t, std::pair<Clock::time_point, std::function<void()>>> entries;
  std::uint64_t next_id = 1;
  // 0 means that no callback is running; ids start at 1, so none collides with it.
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
  // Only a new front entry shortens the loop's sleep; one with an equal time is placed after the
  // existing one. A canceller may wait on cv too, hence notify_all.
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
  // The entry is gone before its callback starts, so running_id is the only trace of it. The loop
  // thread must not wait here, as it would wait for itself.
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
    // Taken out of both maps before the lock is dropped, so a Cancel from now on returns false.
    impl_->by_time.erase(first);
    auto e = impl_->entries.find(id);
    std::function<void()> fn = std::move(e->second.second);
    impl_->entries.erase(e);
    impl_->running_id = id;
    // Unlocked so that the callback can itself call Schedule or Cancel.
    lk.unlock();
    fn();
    lk.lock();
    impl_->running_id = 0;
    impl_->cv.notify_all();
  }
}

// ---- Timer ----

Timer::Timer(Duration d) {
  // The callback holds a copy sharing the signal's state, so it does not refer to the Timer.
  Signal s = fired_;
  id_ = TimerService::Instance().Schedule(Clock::now() + d, [s] { s.Raise(); });
}

Timer::~Timer() { Stop(); }

bool Timer::Stop() { return TimerService::Instance().Cancel(id_); }

}  // namespace quorvane::base
